#include "firewall/seclog.h"

#include "common/duration.h"

#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <type_traits>

namespace kestal::firewall {
namespace {

// appendPlain writes a value in its plain text form: texts as they are, integers in decimal,
// booleans as true/false.
void appendPlain(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof(buf), v);
          out.append(buf, res.ptr);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += fmt::format("[{}]", fmt::join(v, " "));
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(v);
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          out += v.json;
        }
      },
      value.Get());
}

} // namespace

std::string FormatSecurityEvent(std::string_view event, std::string_view ip,
                                std::string_view component, const Fields& fields) {
  std::string line = fmt::format("security_event event={} ip={}", event, ip);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    appendPlain(line, value);
  }
  line += " component=";
  line += component;
  return line;
}

void LogSecurityEvent(EventLogger& logger, std::string_view event, std::string_view ip,
                      std::string_view component, const Fields& fields) {
  logger.Warn(FormatSecurityEvent(event, ip, component, fields));
}

} // namespace kestal::firewall
