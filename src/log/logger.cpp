#include "log/logger.h"

#include "common/json_writer.h"
#include "common/rfc3339.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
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

int JournalPriority(std::string_view level, std::string_view msg) {
  if (level == "fatal") {
    return 2;
  }
  if (level == "error") {
    return 3;
  }
  if (level == "warn" || msg.starts_with("WARN: ")) {
    return 4;
  }
  return 6;
}

bool StdoutIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) {
    return false;
  }
  std::string_view text(v);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  auto a = std::from_chars(text.data(), text.data() + colon, dev);
  auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), ino);
  if (a.ec != std::errc() || a.ptr != text.data() + colon || b.ec != std::errc() ||
      b.ptr != text.data() + text.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) {
    return false;
  }
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

Logger::Logger(std::string service) : Logger(std::move(service), Sink{}) {
  journal_ = StdoutIsJournal();
}

Logger::Logger(std::string service, Sink sink) : sink_(std::move(sink)) {
  base_ = {{"node_id", ""},
           {"peer_id", ""},
           {"request_id", ""},
           {"error", ""},
           {"service", std::move(service)}};
}

namespace {

// Scratch of one line: every value encoded into one buffer, keys referring to their value by
// offset, so that a line costs no allocation once a thread's buffers have grown.
struct LineScratch {
  struct Entry {
    std::string_view key;
    size_t off = 0;
    size_t len = 0;
  };
  std::vector<Entry> entries;
  std::string values;

  void Clear() {
    entries.clear();
    values.clear();
  }
  // Begin starts the value of `key`; End puts it in place, a later put of a key overwriting an
  // earlier one.
  size_t Begin() const { return values.size(); }
  void End(std::string_view key, size_t off) {
    const size_t len = values.size() - off;
    for (auto& e : entries) {
      if (e.key == key) {
        e.off = off;
        e.len = len;
        return;
      }
    }
    entries.push_back(Entry{key, off, len});
  }
  void PutQuoted(std::string_view key, std::string_view text) {
    const size_t off = Begin();
    AppendJSONString(values, text);
    End(key, off);
  }
  bool Has(std::string_view key) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.key == key; });
  }
};

} // namespace

bool Logger::formatInto(std::string& line, std::string_view level, std::string_view msg,
                        const Fields& fields) const {
  // Encoding calls nothing that could log, so one scratch per thread is enough.
  thread_local LineScratch s;
  s.Clear();

  const size_t tsOff = s.Begin();
  s.values.push_back('"');
  AppendRFC3339Nano(s.values, std::chrono::system_clock::now());
  s.values.push_back('"');
  s.End("ts", tsOff);
  s.PutQuoted("level", level);
  s.PutQuoted("msg", msg);
  // Base keys are read under the lock, which stays held until the line is done: the entries
  // refer to them.
  std::shared_lock lock(mu_);
  for (const auto& [k, v] : base_) {
    s.PutQuoted(k, v);
  }
  for (const auto& [k, v] : fields) {
    const size_t off = s.Begin();
    if (!encodeValue(s.values, v.Get())) {
      return false;
    }
    s.End(k, off);
  }
  for (std::string_view k : {"service", "node_id", "peer_id", "request_id", "error"}) {
    if (!s.Has(k)) {
      s.PutQuoted(k, "");
    }
  }
  std::sort(s.entries.begin(), s.entries.end(),
            [](const LineScratch::Entry& a, const LineScratch::Entry& b) { return a.key < b.key; });
  line.push_back('{');
  for (size_t i = 0; i < s.entries.size(); ++i) {
    if (i > 0) {
      line.push_back(',');
    }
    AppendJSONString(line, s.entries[i].key);
    line.push_back(':');
    line.append(s.values, s.entries[i].off, s.entries[i].len);
  }
  line.push_back('}');
  return true;
}

std::string Logger::Format(std::string_view level, std::string_view msg,
                           const Fields& fields) const {
  std::string line;
  if (!formatInto(line, level, msg, fields)) {
    return {};
  }
  return line;
}

void Logger::write(std::string_view level, std::string_view msg, const Fields& fields) {
  // One buffer per thread for the common case; a sink that logs gets a fresh one.
  thread_local std::string buffer;
  thread_local bool inUse = false;
  std::string own;
  std::string& line = inUse ? own : buffer;
  const bool took = !inUse;
  inUse = true;
  struct Release {
    bool took;
    ~Release() {
      if (took) {
        inUse = false;
      }
    }
  } release{took};
  line.clear();
  if (journal_) {
    line.push_back('<');
    line.push_back(static_cast<char>('0' + JournalPriority(level, msg)));
    line.push_back('>');
  }
  if (!formatInto(line, level, msg, fields)) {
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
