#include "common/rfc3339.h"

#include "common/strings.h"

#include <ctime>
#include <fmt/format.h>

namespace kestal {
namespace {

// days_from_civil: proleptic Gregorian date to days since 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// appendDigits writes `v` as exactly `width` decimal digits.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// The calendar fields of a time point given in nanoseconds since the epoch (UTC).
struct CivilTime {
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int64_t secondOfDay = 0;
  int64_t nanos = 0;
};

CivilTime civilTime(int64_t ns) {
  CivilTime c;
  int64_t secs = ns / 1'000'000'000;
  c.nanos = ns % 1'000'000'000;
  if (c.nanos < 0) {
    c.nanos += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  c.secondOfDay = secs % 86400;
  if (c.secondOfDay < 0) {
    c.secondOfDay += 86400;
    days -= 1;
  }
  civilFromDays(days, c.year, c.month, c.day);
  return c;
}

} // namespace

void AppendRFC3339Nano(std::string& out, SystemTime t) {
  const CivilTime c = civilTime(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  const int64_t y = c.year, sod = c.secondOfDay;
  const unsigned m = c.month, d = c.day;
  int64_t frac = c.nanos;
  // Nanosecond time points span the years 1677 to 2262: always four digits.
  appendDigits(out, y, 4);
  out.push_back('-');
  appendDigits(out, m, 2);
  out.push_back('-');
  appendDigits(out, d, 2);
  out.push_back('T');
  appendDigits(out, sod / 3600, 2);
  out.push_back(':');
  appendDigits(out, (sod / 60) % 60, 2);
  out.push_back(':');
  appendDigits(out, sod % 60, 2);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, frac, width);
  }
  out.push_back('Z');
}

std::string FormatRFC3339Nano(SystemTime t, int utcOffsetSeconds) {
  using namespace std::chrono;
  const CivilTime c = civilTime(duration_cast<nanoseconds>(t.time_since_epoch()).count() +
                                static_cast<int64_t>(utcOffsetSeconds) * 1'000'000'000);
  const int64_t y = c.year, sod = c.secondOfDay, frac = c.nanos;
  const unsigned m = c.month, d = c.day;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    out += '.';
    out += f;
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = utcOffsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) {
      off = -off;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string FormatRFC3339Nano(SystemTime t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FormatRFC3339Nano(t, static_cast<int>(tm.tm_gmtoff));
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail("parsing time " + Quote(text) + ": not RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > text.size()) {
      return false;
    }
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return bad();
    }
    for (size_t i = digits; i < 9; ++i) {
      frac *= 10;
    }
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh = 0, om = 0;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) {
    return bad();
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

} // namespace kestal
