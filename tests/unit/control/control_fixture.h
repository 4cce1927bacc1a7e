#pragma once

// Shared pieces of the control-plane tests: a virtual clock, a scripted HTTPS coordinator on
// loopback, log capture and a fake hub.

#include "../../../tools/kestal-devcoord/https_server.h"
#include "config/config.h"
#include "control/heartbeat.h"
#include "control/runtime.h"
#include "fixtures/test_certs.h"
#include "log/logger.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestal::control::testing {

using kestal::devcoord::Request;
using kestal::devcoord::Response;

// FakeClock advances virtual time on every wait and records the waits. After `maxSleeps`
// waits it requests stop on `stopper`, which the test passes as the loop's stop token.
class FakeClock final : public Clock {
public:
  explicit FakeClock(int maxSleeps = 1000) : maxSleeps_(maxSleeps) {}
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token st, TimePoint t) override {
    std::lock_guard lock(mu_);
    if (st.stop_requested()) {
      return false;
    }
    waits_.push_back(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(t - now_)));
    if (static_cast<int>(waits_.size()) > maxSleeps_) {
      stopper.request_stop();
      return false;
    }
    now_ = std::max(now_, t);
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::stop_source stopper;

private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
  std::vector<Duration> waits_;
  int maxSleeps_;
};

// LogCapture collects the JSON lines of a relay logger.
class LogCapture {
public:
  LogCapture()
      : base_("relay",
              [this](std::string_view line) {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
              }),
        relay_(&base_) {}
  EventLogger* Logger() { return &relay_; }
  std::vector<boost::json::object> Lines() {
    std::lock_guard lock(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) {
      out.push_back(boost::json::parse(l).as_object());
    }
    return out;
  }
  std::vector<std::string> Msgs() {
    std::vector<std::string> out;
    for (const auto& o : Lines()) {
      out.emplace_back(o.at("msg").as_string().c_str());
    }
    return out;
  }
  std::vector<boost::json::object> With(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (auto& o : Lines()) {
      if (o.at("msg").as_string() == msg) {
        out.push_back(o);
      }
    }
    return out;
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) {
      all += l;
    }
    return all;
  }

private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  kestal::Logger base_;
  kestal::RelayLogger relay_;
};

// ScriptedCoordinator answers each path from a queue of scripted responses (then a default)
// and records every request.
class ScriptedCoordinator {
public:
  // serverCert: the certificate the coordinator presents; clientCA: requested client certs.
  ScriptedCoordinator(const kestal::testing::TestCert& serverCert, const std::string& clientCA = "")
      : server_(serverCert.certPem, serverCert.keyPem, clientCA,
                [this](const Request& r) { return answer(r); }) {}

  void Script(const std::string& path, Response r) {
    std::lock_guard lock(mu_);
    scripts_[path].push_back(std::move(r));
  }
  void Script(const std::string& path, int status, std::string body = "", int times = 1) {
    for (int i = 0; i < times; ++i) {
      Script(path, Response{status, body, "application/json", {}});
    }
  }
  void Default(const std::string& path, Response r) {
    std::lock_guard lock(mu_);
    defaults_[path] = std::move(r);
  }
  std::vector<Request> Requests(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.target == path) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::string URL() const { return server_.URL(); }
  // Stop closes the listener: later requests fail to connect.
  void Stop() { server_.Stop(); }

private:
  Response answer(const Request& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    auto& q = scripts_[r.target];
    if (!q.empty()) {
      Response out = q.front();
      q.pop_front();
      return out;
    }
    if (auto it = defaults_.find(r.target); it != defaults_.end()) {
      return it->second;
    }
    return Response{404, "no script", "text/plain", {}};
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Response>> scripts_;
  std::map<std::string, Response> defaults_;
  std::vector<Request> requests_;
  kestal::devcoord::HttpsServer server_;
};

// CoordinatorTrust points the plain HTTPS client at a private CA for the test's lifetime.
class CoordinatorTrust {
public:
  explicit CoordinatorTrust(const std::string& caPem) : path_(dir_ / "coordinator-ca.pem") {
    kestal::testing::WriteFile(path_, caPem);
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) {
      saved_ = old;
    }
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~CoordinatorTrust() {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

private:
  kestal::testing::TempDir dir_;
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

inline kestal::testing::TestCert LoopbackServerCert(const kestal::testing::TestCA& ca) {
  kestal::testing::CertOptions o;
  o.ipAddresses = {"127.0.0.1"};
  o.dnsNames = {"localhost"};
  return ca.Issue("coordinator", o);
}

// FakeHub records redirect signals and reports fixed counts.
class FakeHub : public HeartbeatHub {
public:
  int64_t ConnectionCount() override { return connections; }
  std::vector<RelayPeerActivity> GetPeerActivities() override { return activities; }
  void SignalRedirect(const std::string& agentID, const std::string& target) override {
    std::lock_guard lock(mu);
    redirects.emplace_back(agentID, target);
  }
  metrics::HostTelemetrySnapshot TelemetrySnapshot() override { return telemetry; }

  int64_t connections = 0;
  std::vector<RelayPeerActivity> activities;
  metrics::HostTelemetrySnapshot telemetry;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> redirects;
};

inline int64_t IntField(const boost::json::object& o, const char* key) {
  return o.at(key).as_int64();
}
inline std::string StrField(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string().c_str());
}

} // namespace kestal::control::testing
