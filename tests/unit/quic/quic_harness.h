#pragma once

// Loopback harness for transport tests: a CA, certificate files on disk, an io_context driven
// by the test thread, and helpers that run a coroutine to completion within a time limit.

#include "fixtures/test_certs.h"
#include "quic/endpoint.h"
#include "quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kestal::quic::qtest {

namespace asio = boost::asio;
using kestal::testing::CertOptions;
using kestal::testing::TempDir;
using kestal::testing::TestCA;
using kestal::testing::TestCert;
using kestal::testing::WriteFile;

// Runs `aw` on `io` from the calling thread until it completes or `limit` passes (then the test
// fails and the result is empty).
template <typename T>
std::optional<T> RunCo(asio::io_context& io, asio::awaitable<T> aw,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
      return std::nullopt;
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return fut.get();
}

// Void coroutines: returns whether it finished in time.
inline bool RunCo(asio::io_context& io, asio::awaitable<void> aw,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto wrapped = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  return RunCo<bool>(io, wrapped(std::move(aw)), limit).has_value();
}

// Drives the loop for `d`: for letting time pass (a timer, or showing that something does not
// happen). To wait for something, use PumpUntil.
inline void Pump(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

// Drives the loop until `cond` holds or `limit` passes; returns `cond`.
template <typename Cond>
bool PumpUntil(asio::io_context& io, Cond cond,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return cond();
    }
    Pump(io, std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the handlers that are ready now (a coroutine just spawned reaches its first wait).
inline void RunReady(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Races `aw` against a timer; empty when the timer wins (the operation is cancelled).
template <typename T>
asio::awaitable<std::optional<T>> WithTimeout(asio::awaitable<T> aw, std::chrono::milliseconds d) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(aw) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) {
    co_return std::get<0>(std::move(r));
  }
  co_return std::nullopt;
}

// Connection::Done as an optional, so that it can travel through a future.
inline asio::awaitable<std::optional<Error>> DoneOf(std::shared_ptr<Connection> c) {
  co_return co_await c->Done();
}

inline QUICConfig FastConfig() {
  QUICConfig c;
  c.handshakeIdleTimeout = std::chrono::seconds(5);
  c.maxIdleTimeout = std::chrono::seconds(10);
  c.keepAlivePeriod = std::chrono::seconds(0);
  return c;
}

// PKI writes a CA, a server certificate and client certificates to a temporary directory.
class PKI {
public:
  PKI() : ca_("Kestal Test CA") {
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    Put("server", ca_.Issue("relay-1"));
    Put("client", ca_.Issue("agent-a"));
  }

  void Put(const std::string& name, const TestCert& c) {
    WriteFile(dir_ / (name + ".pem"), c.certPem);
    WriteFile(dir_ / (name + ".key"), c.keyPem);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CA() const { return Path("ca.pem"); }
  std::string Cert(const std::string& who) const { return Path(who + ".pem"); }
  std::string Key(const std::string& who) const { return Path(who + ".key"); }
  const TestCA& Authority() const { return ca_; }

  // Server settings as the relay builds them: published by ServerTLSFiles and followed by the
  // listener when the files change.
  std::shared_ptr<TLSConfig> ServerTLS() const {
    auto cfg = NewFollowingServerTLSConfig("KESTAL", CA(), Cert("server"), Key("server"));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    return *cfg;
  }

  std::shared_ptr<TLSConfig> ClientTLS(const std::string& who = "client") const {
    auto cfg = NewClientTLSConfigFromFiles(CA(), who.empty() ? "" : Cert(who),
                                           who.empty() ? "" : Key(who));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    return *cfg;
  }

private:
  TempDir dir_;
  TestCA ca_;
};

// Server is a listener on 127.0.0.1:0 with the PKI's server settings.
struct Server {
  Server(asio::io_context& io, const PKI& pki, QUICConfig cfg = FastConfig()) {
    auto ep = NewEndpoint(pki.ServerTLS(), cfg);
    EXPECT_TRUE(ep.has_value());
    auto l = ep->Listen(io.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    listener = *l;
  }
  ~Server() {
    if (listener) {
      listener->CloseAll();
    }
  }
  std::string Addr() const { return listener->Addr(); }
  std::shared_ptr<Listener> listener;
};

} // namespace kestal::quic::qtest
