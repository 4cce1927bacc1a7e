#pragma once

#include "common/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kestal {

using SystemTime = std::chrono::system_clock::time_point;

// FormatRFC3339Nano renders `t` in UTC as 2025-03-04T05:06:07.123456789Z, with trailing zeros
// of the fraction removed and no decimal point for a whole second.
std::string FormatRFC3339Nano(SystemTime t);

// AppendRFC3339Nano appends the FormatRFC3339Nano form of `t` to `out`.
void AppendRFC3339Nano(std::string& out, SystemTime t);

// Same form with an explicit zone offset (seconds east of UTC): "Z" for 0, else "+01:00".
std::string FormatRFC3339Nano(SystemTime t, int utcOffsetSeconds);

// Same form in the process's local zone (the zone of the recording clock).
std::string FormatRFC3339NanoLocal(SystemTime t);

// ParseRFC3339 accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (fraction up to 9 digits).
Result<SystemTime> ParseRFC3339(std::string_view text);

} // namespace kestal
