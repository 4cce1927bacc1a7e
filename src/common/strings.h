#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal {

// StringHash lets a std::string-keyed unordered map (with std::equal_to<>) be searched with a
// string_view, without building a string per look-up.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// ParseList splits a comma-separated text into trimmed, non-empty items, in order.
std::vector<std::string> ParseList(std::string_view value);

// TrimSpace removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// ErrnoText is the system's text for an errno value as error texts here write it: with a
// lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

// Quote renders `s` as a double-quoted literal with backslash escapes for quotes, backslashes
// and control characters (the %q form of error texts).
std::string Quote(std::string_view s);

} // namespace kestal
