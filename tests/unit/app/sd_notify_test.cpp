#include "app/sd_notify.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace kestal::app {
namespace {

using namespace std::chrono_literals;

// ScopedEnv sets (or removes) one variable for the test and restores it afterwards.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NotifyReadyTest, SendsReadyAndTheStatusToTheManagersSocket) {
  testing::NotifySocket sock;
  ScopedEnv env("NOTIFY_SOCKET", sock.Path());
  NotifyReady();
  EXPECT_EQ(sock.Next(2s), "READY=1");
  // A listener without an address (no QUIC listener here) is left out.
  const std::string status =
      ListeningStatus({{"http", "127.0.0.1:8082"}, {"quic", ""}, {"acme-http", "[::1]:80"}});
  NotifyReady(status);
  EXPECT_EQ(sock.Next(2s), "READY=1\nSTATUS=listening: http=127.0.0.1:8082 acme-http=[::1]:80");
  // What process tests read back from it.
  EXPECT_EQ(
      testing::ListeningAddrs(status),
      (std::map<std::string, std::string>{{"http", "127.0.0.1:8082"}, {"acme-http", "[::1]:80"}}));
}

TEST(NotifyReadyTest, WithoutAManagerOrWithAGoneSocketNothingHappens) {
  {
    ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
    NotifyReady();
  }
  testing::NotifySocket sock;
  testing::TempDir dir;
  {
    // A socket path that does not exist (the manager went away): the relay keeps running.
    ScopedEnv env("NOTIFY_SOCKET", (dir / "missing.sock").string());
    NotifyReady();
  }
  {
    // Not an absolute path or abstract name: ignored as invalid.
    ScopedEnv env("NOTIFY_SOCKET", "relative.sock");
    NotifyReady();
  }
  EXPECT_EQ(sock.Next(0ms), std::nullopt);
}

} // namespace
} // namespace kestal::app
