#pragma once

#include "common/duration.h"
#include "common/error.h"

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestal {

// RawJSON is an already-encoded JSON value placed into a line as it is (records, objects).
struct RawJSON {
  std::string json;
};

// FieldValue is one call-field value: null, text, integers, double, bool, list of text,
// duration (encoded as integer nanoseconds), error (encoded as its text) or raw JSON.
class FieldValue {
public:
  using Storage = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                               std::vector<std::string>, Duration, RawJSON>;
  FieldValue() = default;
  FieldValue(std::nullptr_t) {}
  FieldValue(const char* s) : v_(std::string(s)) {}
  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(bool b) : v_(b) {}
  FieldValue(int i) : v_(static_cast<int64_t>(i)) {}
  FieldValue(long i) : v_(static_cast<int64_t>(i)) {}
  FieldValue(long long i) : v_(static_cast<int64_t>(i)) {}
  FieldValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  FieldValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  FieldValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(std::vector<std::string> l) : v_(std::move(l)) {}
  template <typename Rep, typename Period>
  FieldValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  FieldValue(const Error& e) : v_(e.Message()) {}
  FieldValue(RawJSON r) : v_(std::move(r)) {}

  const Storage& Get() const { return v_; }

private:
  Storage v_;
};

using Field = std::pair<std::string, FieldValue>;
using Fields = std::vector<Field>;

// EventLogger is the narrow view that components take (the hub, host protection, storage):
// Info, Warn and Error. Implementations are safe to call from any thread.
class EventLogger {
public:
  virtual ~EventLogger() = default;
  virtual void Info(std::string_view msg, const Fields& fields = {}) = 0;
  virtual void Warn(std::string_view msg, const Fields& fields = {}) = 0;
  virtual void Error(std::string_view msg, const Fields& fields = {}) = 0;
};

// Logger writes one JSON object per call on standard output (keys sorted, one write per line).
class Logger : public EventLogger {
public:
  using Sink = std::function<void(std::string_view line)>;

  // NewLogger: base fields node_id, peer_id, request_id, error = "" and service = `service`.
  explicit Logger(std::string service);
  // Test constructor: every line (with its trailing newline) goes to `sink` instead of stdout.
  Logger(std::string service, Sink sink);

  void Info(std::string_view msg, const Fields& fields = {}) override;
  void Warn(std::string_view msg, const Fields& fields = {}) override;
  void Error(std::string_view msg, const Fields& fields = {}) override;
  // Writes the line with level "fatal", then exits the process with status 1 at once.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {});
  void SetNodeID(std::string id);

  // SetJournalPriorities makes every line start with its journal priority in the "<N>" form
  // that the service manager's stdout reader takes off again (the line's JSON is unchanged).
  // The standard-output logger turns it on by itself when stdout is the journal stream.
  void SetJournalPriorities(bool on) { journal_ = on; }

  // Builds the line a call would write, without the trailing newline; empty when the line
  // cannot be encoded (NaN or infinite numbers).
  std::string Format(std::string_view level, std::string_view msg, const Fields& fields) const;

private:
  void write(std::string_view level, std::string_view msg, const Fields& fields);
  // Appends the line to `line`; false when it cannot be encoded.
  bool formatInto(std::string& line, std::string_view level, std::string_view msg,
                  const Fields& fields) const;

  mutable std::shared_mutex mu_;
  std::vector<std::pair<std::string, std::string>> base_; // guarded by mu_
  Sink sink_;                                             // empty: standard output
  bool journal_ = false;                                  // set before the logger is shared
};

// JournalPriority is the syslog priority of a line: fatal 2 (critical), error 3, warn 4, info
// 6, except that an info line whose message starts with "WARN: " (the relay command's warning
// form) is 4 too.
int JournalPriority(std::string_view level, std::string_view msg);

// StdoutIsJournal reports whether standard output is the stream that $JOURNAL_STREAM
// ("<device>:<inode>") names, i.e. the service manager connected it to the journal.
bool StdoutIsJournal();

// RelayLogger is the relay command's adaptor: Warn writes an info line "WARN: <event>".
// With no Logger every call does nothing.
class RelayLogger : public EventLogger {
public:
  explicit RelayLogger(Logger* logger) : logger_(logger) {}
  void Info(std::string_view msg, const Fields& fields = {}) override;
  void Warn(std::string_view msg, const Fields& fields = {}) override;
  void Error(std::string_view msg, const Fields& fields = {}) override;
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {});
  void SetNodeID(std::string id);
  Logger* Base() const { return logger_; }

private:
  Logger* logger_;
};

} // namespace kestal
