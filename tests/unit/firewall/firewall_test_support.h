#pragma once

// Shared helpers of the host-protection tests: a capturing logger, a scripted command runner,
// and a network namespace owned by one test.

#include "firewall/command_runner.h"
#include "log/logger.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kestal::firewall::testing {

struct LogEntry {
  std::string level;
  std::string msg;
  Fields fields;

  const FieldValue* Field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) {
        return &v;
      }
    }
    return nullptr;
  }
  std::string Text(std::string_view key) const {
    const FieldValue* v = Field(key);
    if (v == nullptr) {
      return "<missing>";
    }
    if (const auto* s = std::get_if<std::string>(&v->Get())) {
      return *s;
    }
    if (const auto* i = std::get_if<int64_t>(&v->Get())) {
      return std::to_string(*i);
    }
    if (const auto* u = std::get_if<uint64_t>(&v->Get())) {
      return std::to_string(*u);
    }
    return "<other>";
  }
};

class CaptureLogger : public EventLogger {
public:
  void Info(std::string_view msg, const Fields& fields = {}) override { add("info", msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) override { add("warn", msg, fields); }
  void Error(std::string_view msg, const Fields& fields = {}) override {
    add("error", msg, fields);
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      out.push_back(e.msg);
    }
    return out;
  }
  std::optional<LogEntry> Find(std::string_view msg) const {
    for (const auto& e : Entries()) {
      if (e.msg == msg) {
        return e;
      }
    }
    return std::nullopt;
  }
  size_t Count(std::string_view msg) const {
    size_t n = 0;
    for (const auto& e : Entries()) {
      n += e.msg == msg ? 1 : 0;
    }
    return n;
  }

private:
  void add(std::string_view level, std::string_view msg, const Fields& fields) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(level), std::string(msg), fields});
  }
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// FakeRunner records every call and answers from a script (first match wins); unscripted
// calls succeed with empty output.
class FakeRunner : public CommandRunner {
public:
  struct Call {
    std::string name;
    std::optional<std::string> stdin_data;
    std::vector<std::string> args;
    std::string Line() const {
      std::string s = name;
      for (const auto& a : args) {
        s += " " + a;
      }
      return s;
    }
  };
  using Matcher = std::function<bool(const Call&)>;

  void On(Matcher match, CommandOutput out) {
    script_.push_back({std::move(match), std::move(out)});
  }
  // OnLine answers calls whose "name args..." text equals `line`.
  void OnLine(std::string line, std::string stderr_text, std::string error) {
    CommandOutput out;
    out.Stderr = std::move(stderr_text);
    if (!error.empty()) {
      out.Result = Fail(std::move(error));
    }
    On([line](const Call& c) { return c.Line() == line; }, std::move(out));
  }

  CommandOutput Run(std::stop_token, const std::string& name,
                    const std::optional<std::string>& stdin_data,
                    const std::vector<std::string>& args) override {
    Call call{name, stdin_data, args};
    calls_.push_back(call);
    for (const auto& [match, out] : script_) {
      if (match(call)) {
        return out;
      }
    }
    return {};
  }

  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      out.push_back(c.Line());
    }
    return out;
  }

private:
  std::vector<std::pair<Matcher, CommandOutput>> script_;
  std::vector<Call> calls_;
};

// Run runs a program for a test and returns its output; the test fails when it fails.
inline CommandOutput Run(const std::string& name, std::vector<std::string> args,
                         std::optional<std::string> stdin_data = std::nullopt) {
  RealCommandRunner runner;
  return runner.Run({}, name, stdin_data, args);
}

inline bool HaveTool(const std::string& name) {
  return LookPath(name).has_value();
}

// MissingPrivilegeOrTools names what keeps a real-component test from running, or is empty.
inline std::string MissingPrivilegeOrTools(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) {
    return "needs root (network namespaces, nftables, BPF)";
  }
  for (const auto& t : tools) {
    if (!HaveTool(t)) {
      return t + " is not installed";
    }
  }
  return "";
}

// NetNS is a network namespace created for one test with "ip netns add" and deleted after it.
// Its name is <prefix>-<pid>-<sequence>, unique among tests running at the same time.
class NetNS {
public:
  explicit NetNS(std::string_view prefix = "kestal-fw") {
    static std::atomic<int> seq{0};
    name_ = fmt::format("{}-{}-{}", prefix, ::getpid(), seq++);
    CommandOutput out = Run("ip", {"netns", "add", name_});
    ok_ = out.Result.has_value();
    error_ = out.Stderr;
    if (ok_) {
      Run("ip", {"-n", name_, "link", "set", "lo", "up"});
    }
  }
  ~NetNS() {
    if (ok_) {
      Run("ip", {"netns", "del", name_});
    }
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }

  // Exec runs a program inside the namespace.
  CommandOutput Exec(std::vector<std::string> args,
                     std::optional<std::string> stdin_data = std::nullopt) const {
    std::vector<std::string> full = {"netns", "exec", name_};
    full.insert(full.end(), args.begin(), args.end());
    return Run("ip", full, std::move(stdin_data));
  }

  // Enter moves the calling thread (and so the child processes it starts) into the namespace
  // until the returned guard ends.
  class Entered {
  public:
    explicit Entered(const std::string& name) {
      self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) {
        ::close(fd);
      }
    }
    ~Entered() {
      if (self_ >= 0) {
        ::setns(self_, CLONE_NEWNET);
        ::close(self_);
      }
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    bool Ok() const { return ok_; }

  private:
    int self_ = -1;
    bool ok_ = false;
  };
  Entered Enter() const { return Entered(name_); }

private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// ScopedEnv sets one environment variable for a test and restores it afterwards.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace kestal::firewall::testing
