#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestal::metrics {

// Number and label forms of the text exposition format. Infinities are written "+Inf" and
// "-Inf", not-a-number "NaN", in every floating-point form.

// AppendShortest writes the shortest decimal text that reads back as v: plain notation when
// the decimal exponent of the first significant digit is in [-4, 5], otherwise exponent
// notation with a sign and at least two exponent digits (1e+06, 1.5e-05).
void AppendShortest(std::string& out, double v);
// AppendFixed writes v with exactly `decimals` digits after the point (none and no point for
// 0), rounded to nearest.
void AppendFixed(std::string& out, double v, int decimals);
void AppendUint(std::string& out, uint64_t v);
// AppendLabelValue writes v escaping backslash, double quote and line feed.
void AppendLabelValue(std::string& out, std::string_view v);

// BoundText is the le value of a histogram bound: shortest form, "+Inf" above 1e300.
std::string BoundText(double bound);

} // namespace kestal::metrics
