#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestal {

// AppendJSONString appends `s` as a JSON string literal with the relay's escaping: the standard
// escapes, "<", ">" and "&" as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, other
// control characters as \u00XX and every invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// AppendJSONDouble appends the shortest decimal text that reads back to `v` (exponent form for
// very large or small magnitudes, e.g. 1e+21, 1e-7). Returns false for NaN or infinities
// (which have no JSON form) and appends nothing then.
bool AppendJSONDouble(std::string& out, double v);

// JSONWriter builds one compact JSON document in call order (fixed key order for wire
// records). Keys and values are written exactly as given; no sorting.
class JSONWriter {
public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);
  JSONWriter& String(std::string_view v);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Double(double v); // NaN/Inf mark the document invalid
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  JSONWriter& Raw(std::string_view json); // an already-encoded value

  bool Valid() const { return valid_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

private:
  void sep();
  std::string out_;
  bool needComma_ = false;
  bool valid_ = true;
};

} // namespace kestal
