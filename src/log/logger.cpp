#include "log/logger.h"

#include "common/json_writer.h"
#include "common/rfc3339.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace kestal {
namespace {

// encodeValue appends the JSON form of `v`; false when it has none (NaN, infinities).
bool encodeValue(std::string& out, const FieldValue::Storage& v) {
  struct Visitor {
    std::string& out;
    bool operator()(std::monostate) const {
      out += "null";
      return true;
    }
    bool operator()(const std::string& s) const {
      AppendJSONString(out, s);
      return true;
    }
    bool operator()(int64_t i) const {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), i);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return true;
    }
    bool operator()(uint64_t i) const {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), i);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return true;
    }
    bool operator()(double d) const { return AppendJSONDouble(out, d); }
    bool operator()(bool b) const {
      out += b ? "true" : "false";
      return true;
    }
    bool operator()(const std::vector<std::string>& list) const {
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
          out.push_back(',');
        }
        AppendJSONString(out, list[i]);
      }
      out.push_back(']');
      return true;
    }
    bool operator()(Duration d) const { return (*this)(static_cast<int64_t>(d.count())); }
    bool operator()(const RawJSON& r) const {
      out += r.json;
      return true;
    }
  };
  return std::visit(Visitor{out}, v);
}

void writeAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // One write for the whole line; loop only for a short write or an interrupted call.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

} // namespace

Logger::Logger(std::string service) : Logger(std::move(service), Sink{}) {}

Logger::Logger(std::string service, Sink sink) : sink_(std::move(sink)) {
  base_ = {{"node_id", ""},
           {"peer_id", ""},
           {"request_id", ""},
           {"error", ""},
           {"service", std::move(service)}};
}

std::string Logger::Format(std::string_view level, std::string_view msg,
                           const Fields& fields) const {
  // Each entry holds a key and its encoded JSON value; later puts overwrite earlier ones.
  std::vector<std::pair<std::string_view, std::string>> table;
  table.reserve(8 + fields.size());
  auto put = [&table](std::string_view key, std::string encoded) {
    for (auto& entry : table) {
      if (entry.first == key) {
        entry.second = std::move(encoded);
        return;
      }
    }
    table.emplace_back(key, std::move(encoded));
  };
  auto quoted = [](std::string_view s) {
    std::string out;
    AppendJSONString(out, s);
    return out;
  };
  put("ts", quoted(FormatRFC3339Nano(std::chrono::system_clock::now())));
  put("level", quoted(level));
  put("msg", quoted(msg));
  std::vector<std::pair<std::string, std::string>> base;
  {
    std::shared_lock lock(mu_);
    base = base_;
  }
  for (const auto& [k, v] : base) {
    put(k, quoted(v));
  }
  for (const auto& [k, v] : fields) {
    std::string encoded;
    if (!encodeValue(encoded, v.Get())) {
      return {};
    }
    put(k, std::move(encoded));
  }
  for (std::string_view k : {"service", "node_id", "peer_id", "request_id", "error"}) {
    bool present =
        std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == k; });
    if (!present) {
      table.emplace_back(k, "\"\"");
    }
  }
  std::sort(table.begin(), table.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line;
  line.reserve(256);
  line.push_back('{');
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) {
      line.push_back(',');
    }
    AppendJSONString(line, table[i].first);
    line.push_back(':');
    line += table[i].second;
  }
  line.push_back('}');
  return line;
}

void Logger::write(std::string_view level, std::string_view msg, const Fields& fields) {
  std::string line = Format(level, msg, fields);
  if (line.empty()) {
    return;
  }
  line.push_back('\n');
  if (sink_) {
    sink_(line);
  } else {
    writeAll(line);
  }
}

void Logger::Info(std::string_view msg, const Fields& fields) {
  write("info", msg, fields);
}
void Logger::Warn(std::string_view msg, const Fields& fields) {
  write("warn", msg, fields);
}
void Logger::Error(std::string_view msg, const Fields& fields) {
  write("error", msg, fields);
}

void Logger::Fatal(std::string_view msg, const Fields& fields) {
  write("fatal", msg, fields);
  std::_Exit(1);
}

void Logger::SetNodeID(std::string id) {
  std::unique_lock lock(mu_);
  for (auto& [k, v] : base_) {
    if (k == "node_id") {
      v = std::move(id);
      return;
    }
  }
  base_.emplace_back("node_id", std::move(id));
}

void RelayLogger::Info(std::string_view msg, const Fields& fields) {
  if (logger_ != nullptr) {
    logger_->Info(msg, fields);
  }
}

void RelayLogger::Warn(std::string_view msg, const Fields& fields) {
  if (logger_ != nullptr) {
    std::string prefixed = "WARN: ";
    prefixed += msg;
    logger_->Info(prefixed, fields);
  }
}

void RelayLogger::Error(std::string_view msg, const Fields& fields) {
  if (logger_ != nullptr) {
    logger_->Error(msg, fields);
  }
}

void RelayLogger::Fatal(std::string_view msg, const Fields& fields) {
  if (logger_ != nullptr) {
    logger_->Fatal(msg, fields);
  }
  std::_Exit(1);
}

void RelayLogger::SetNodeID(std::string id) {
  if (logger_ != nullptr) {
    logger_->SetNodeID(std::move(id));
  }
}

} // namespace kestal
