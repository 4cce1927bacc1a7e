#include "config/parse.h"

#include "common/strings.h"

#include <cstdint>
#include <string>

namespace kestal::config {
namespace {

Error numError(std::string_view fn, std::string_view input, const Error& cause) {
  std::string text = "strconv.";
  text.append(fn).append(": parsing ").append(Quote(input)).append(": ").append(cause.Message());
  return Error::WithCause(std::move(text), cause);
}

char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// underscoreOK reports whether the '_' in s sit only between digits (or right after a base
// prefix), which is the only place base-0 parsing lets them appear.
bool underscoreOK(std::string_view s) {
  char saw = '^'; // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

} // namespace

Result<int32_t> ParseInt32(std::string_view s0, int base) {
  constexpr std::string_view fn = "ParseInt";
  std::string_view s = s0;
  if (s.empty()) {
    return Fail(numError(fn, s0, ErrSyntax));
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return Fail(numError(fn, s0, ErrSyntax));
  }
  const std::string_view unsignedText = s;
  bool allowUnderscores = false;
  if (base == 0) {
    allowUnderscores = true;
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // Accumulate as an unsigned 64-bit magnitude (overflow there is reported at once, before
  // any later bad digit), then apply the 32-bit signed range.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_' && allowUnderscores) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(numError(fn, s0, ErrSyntax));
    }
    if (d >= base) {
      return Fail(numError(fn, s0, ErrSyntax));
    }
    if (n >= cutoff) {
      return Fail(numError(fn, s0, ErrRange));
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) {
      return Fail(numError(fn, s0, ErrRange));
    }
    n = n1;
  }
  if (underscores && !underscoreOK(unsignedText)) {
    return Fail(numError(fn, s0, ErrSyntax));
  }
  constexpr uint64_t limit = uint64_t{1} << 31;
  if ((!neg && n >= limit) || (neg && n > limit)) {
    return Fail(numError(fn, s0, ErrRange));
  }
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(n)) : static_cast<int32_t>(n);
}

Result<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(numError("ParseBool", s, ErrSyntax));
}

Result<int32_t> parseInt(std::string_view value, int32_t def) {
  if (value.empty()) {
    return def;
  }
  return ParseInt32(value, 10);
}

Result<bool> parseBool(std::string_view value, bool def) {
  if (value.empty()) {
    return def;
  }
  return ParseBoolWord(value);
}

} // namespace kestal::config
