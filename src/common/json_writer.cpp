#include "common/json_writer.h"

#include <charconv>
#include <cmath>

namespace kestal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// decodeRune returns the length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t validRuneLen(std::string_view s, size_t i, uint32_t& rune) {
  auto c0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (c0 < 0x80) {
    rune = c0;
    return 1;
  }
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    rune = ((c0 & 0x1Fu) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    rune = ((c0 & 0x0Fu) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) {
      return 0;
    }
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    rune = ((c0 & 0x07u) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (rune < 0x10000 || rune > 0x10FFFF) {
      return 0;
    }
    return 4;
  }
  return 0;
}

} // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = validRuneLen(s, i, rune);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

bool AppendJSONDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return false;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r{};
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    // Shortest form writes "e-07"; the relay's JSON writes "e-7" (two-digit exponents stay).
    size_t e = text.find('e');
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 1] == '-' &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return true;
    }
    out.append(text);
    return true;
  }
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}

void JSONWriter::sep() {
  if (needComma_) {
    out_.push_back(',');
  }
  needComma_ = true;
}

JSONWriter& JSONWriter::BeginObject() {
  sep();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  sep();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view k) {
  sep();
  AppendJSONString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view v) {
  sep();
  AppendJSONString(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

JSONWriter& JSONWriter::Double(double v) {
  sep();
  if (!AppendJSONDouble(out_, v)) {
    valid_ = false;
    out_ += "null";
  }
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  sep();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  sep();
  out_.append(json);
  return *this;
}

} // namespace kestal
