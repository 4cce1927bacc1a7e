#include "metrics/exposition_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <iterator>

namespace kestal::metrics {

namespace {

bool appendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

} // namespace

void AppendShortest(std::string& out, double v) {
  if (appendSpecial(out, v)) {
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Scientific shortest form gives the significant digits and the exponent directly:
  // "[-]d[.ddd]e(+|-)XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t epos = s.find('e');
  const std::string_view mantissa = s.substr(0, epos);
  std::string_view expText = s.substr(epos + 1);
  const bool expNegative = expText.front() == '-';
  expText.remove_prefix(1); // to_chars always writes the sign
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (expNegative) {
    exp = -exp;
  }
  // Significant digits without the point.
  char digits[32];
  size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') {
      digits[nd++] = c;
    }
  }
  const std::string_view d(digits, nd);

  if (exp < -4 || exp > 5) {
    out += d.front();
    if (nd > 1) {
      out += '.';
      out.append(d.substr(1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) {
      out += '0';
    }
    AppendUint(out, static_cast<uint64_t>(a));
    return;
  }
  if (exp >= 0) {
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
      out.append(d);
      out.append(intDigits - nd, '0');
    } else {
      out.append(d.substr(0, intDigits));
      out += '.';
      out.append(d.substr(intDigits));
    }
    return;
  }
  out += "0.";
  out.append(static_cast<size_t>(-exp - 1), '0');
  out.append(d);
}

void AppendFixed(std::string& out, double v, int decimals) {
  if (appendSpecial(out, v)) {
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.{}f}", v, decimals);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out += c;
    }
  }
}

std::string BoundText(double bound) {
  if (bound > 1e300) {
    return "+Inf";
  }
  std::string s;
  AppendShortest(s, bound);
  return s;
}

} // namespace kestal::metrics
