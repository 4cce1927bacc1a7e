#include "app/sd_notify.h"
#include "fixtures/test_certs.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestal::app {
namespace {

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

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifySocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool Bound() const { return bound_; }
  // Receives one message, or nothing within the receive time-out.
  std::optional<std::string> Receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) {
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  // Receives without waiting.
  std::optional<std::string> Poll() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  }

private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyReadyTest, SendsReadyToTheManagersSocket) {
  testing::TempDir dir;
  const std::string path = (dir / "notify.sock").string();
  NotifySocket sock(path);
  ASSERT_TRUE(sock.Bound());
  ScopedEnv env("NOTIFY_SOCKET", path);
  NotifyReady();
  EXPECT_EQ(sock.Receive(), "READY=1");
}

TEST(NotifyReadyTest, WithoutAManagerOrWithAGoneSocketNothingHappens) {
  {
    ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
    NotifyReady();
  }
  testing::TempDir dir;
  const std::string path = (dir / "notify.sock").string();
  NotifySocket sock(path);
  ASSERT_TRUE(sock.Bound());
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
  EXPECT_EQ(sock.Poll(), std::nullopt);
}

} // namespace
} // namespace kestal::app
