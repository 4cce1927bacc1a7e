#pragma once

#include "common/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kestal {

using Duration = std::chrono::nanoseconds;

// ParseDuration accepts the unit-suffixed form: an optional sign, then one or more terms of a
// decimal number (fraction allowed) and a unit (ns, us, µs, μs, ms, s, m, h), e.g. "300ms",
// "1h30m", "1.5s". "0" alone is allowed. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "x"` or `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// FormatDuration renders the canonical text: "0s", "300ms", "1.6s", "1h30m0s", "24h0m0s",
// "1.5µs", "-2s".
std::string FormatDuration(Duration d);

} // namespace kestal
