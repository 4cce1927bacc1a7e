#include "common/duration.h"

#include "common/strings.h"

#include <cstdint>
#include <limits>

namespace kestal {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

bool unitScale(std::string_view unit, uint64_t& scale) {
  if (unit == "ns") {
    scale = kNanosecond;
  } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
    scale = kMicrosecond;
  } else if (unit == "ms") {
    scale = kMillisecond;
  } else if (unit == "s") {
    scale = kSecond;
  } else if (unit == "m") {
    scale = kMinute;
  } else if (unit == "h") {
    scale = kHour;
  } else {
    return false;
  }
  return true;
}

// leadingInt consumes decimal digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) {
      return false;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) {
      return false;
    }
  }
  s.remove_prefix(i);
  return true;
}

// leadingFraction consumes digits after the decimal point, keeping as many as fit.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) {
      continue;
    }
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

} // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return Duration{0};
  }
  if (s.empty()) {
    return invalid();
  }
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return invalid();
    }
    uint64_t v = 0;
    size_t before = s.size();
    if (!leadingInt(s, v)) {
      return invalid();
    }
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      leadingFraction(s, f, scale);
      post = b != s.size();
    }
    if (!pre && !post) {
      return invalid();
    }
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) {
      ++i;
    }
    if (i == 0) {
      return Fail("time: missing unit in duration " + Quote(orig));
    }
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unitNs = 0;
    if (!unitScale(unit, unitNs)) {
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    if (v > (uint64_t{1} << 63) / unitNs) {
      return invalid();
    }
    v *= unitNs;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unitNs) / scale));
      if (v > (uint64_t{1} << 63)) {
        return invalid();
      }
    }
    total += v;
    if (total > (uint64_t{1} << 63)) {
      return invalid();
    }
  }
  if (neg) {
    return Duration{-static_cast<int64_t>(total - 1) - 1};
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return invalid();
  }
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// fmtFrac writes v/10^prec with trailing zeros (and a bare point) omitted, into the end of
// buf; returns the new start index and v/10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
  return w;
}

} // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) {
    u = -u;
  }
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µs" in UTF-8 needs two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

} // namespace kestal
