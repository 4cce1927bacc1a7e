#pragma once

// Small fakes for management handler tests: a response recorder, a request builder and a
// logger that keeps events as values.

#include "log/logger.h"
#include "mgmt/http.h"

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kestal::mgmt::testing {

class ResponseRecorder final : public ResponseWriter {
public:
  Header& HeaderMap() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) {
      return;
    }
    wrote_ = true;
    code = status;
    sent = header_;
  }
  std::size_t Write(std::string_view data) override {
    if (!wrote_) {
      WriteHeader(200);
    }
    body.append(data);
    return data.size();
  }
  // Headers as they were when the status was written (what a client would see).
  const Header& Sent() const { return wrote_ ? sent : header_; }

  int code = 200;
  std::string body;
  Header sent;

private:
  Header header_;
  bool wrote_ = false;
};

inline Request MakeRequest(std::string method, std::string path,
                           std::string remote = "127.0.0.1:5555") {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.remoteAddr = std::move(remote);
  return r;
}

struct LoggedEvent {
  std::string level;
  std::string msg;
  Fields fields;

  const FieldValue* Find(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) {
        return &v;
      }
    }
    return nullptr;
  }
  std::string Text(std::string_view key) const {
    const FieldValue* v = Find(key);
    if (v == nullptr) {
      return "<absent>";
    }
    if (const auto* s = std::get_if<std::string>(&v->Get())) {
      return *s;
    }
    return "<not text>";
  }
  int64_t Int(std::string_view key) const {
    const FieldValue* v = Find(key);
    if (v == nullptr) {
      return -1;
    }
    if (const auto* i = std::get_if<int64_t>(&v->Get())) {
      return *i;
    }
    return -2;
  }
  bool Bool(std::string_view key) const {
    const FieldValue* v = Find(key);
    const bool* b = v ? std::get_if<bool>(&v->Get()) : nullptr;
    return b != nullptr && *b;
  }
};

class FakeLogger final : public EventLogger {
public:
  void Info(std::string_view msg, const Fields& fields = {}) override { add("info", msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) override { add("warn", msg, fields); }
  void Error(std::string_view msg, const Fields& fields = {}) override {
    add("error", msg, fields);
  }

  std::vector<LoggedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<LoggedEvent> Named(std::string_view msg) const {
    std::vector<LoggedEvent> out;
    for (auto& e : Events()) {
      if (e.msg == msg) {
        out.push_back(e);
      }
    }
    return out;
  }

private:
  void add(std::string_view level, std::string_view msg, const Fields& fields) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(level), std::string(msg), fields});
  }
  mutable std::mutex mu_;
  std::vector<LoggedEvent> events_;
};

} // namespace kestal::mgmt::testing
