#pragma once

#include "common/error.h"

#include <cstdint>
#include <string_view>

namespace kestal::config {

// Causes carried by number and boolean parse errors; test with Is().
inline const Error ErrSyntax{"invalid syntax"};
inline const Error ErrRange{"value out of range"};

// ParseInt32 parses a signed 32-bit integer. Base 10 takes an optional sign and decimal digits
// only. Base 0 also takes the prefixes 0x, 0o, 0b, a leading 0 for octal, and '_' between
// digits. Errors read `strconv.ParseInt: parsing "<s>": invalid syntax` (or `value out of
// range`) and wrap ErrSyntax or ErrRange.
Result<int32_t> ParseInt32(std::string_view s, int base);

// ParseBoolWord accepts 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False. Other
// input gives `strconv.ParseBool: parsing "<s>": invalid syntax` wrapping ErrSyntax.
Result<bool> ParseBoolWord(std::string_view s);

// parseInt reads a decimal integer variable: empty gives `def`.
Result<int32_t> parseInt(std::string_view value, int32_t def);

// parseBool reads a boolean variable with the standard words: empty gives `def`.
Result<bool> parseBool(std::string_view value, bool def);

} // namespace kestal::config
