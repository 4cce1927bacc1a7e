#pragma once

// QUIC server endpoint (Endpoint, Listen, Listener) and client dial.

#include "common/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/tls.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::quic {

class HandshakeThread;
class Transport;
struct TransportStats;
class WorkerGroup;

// Listener is a listening UDP socket with its connections. Its methods run on its executor
// unless noted.
class Listener {
public:
  explicit Listener(std::shared_ptr<Transport> t,
                    std::shared_ptr<const WorkerGroup> group = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accept waits for the next connection whose handshake completed (client certificate
  // verified). Fails once the listener is closed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> Accept();
  // Close stops accepting. Connections already handed out keep running until they close; the
  // socket closes with the last of them.
  void Close();
  // CloseAll closes every connection (code 0, "shutdown") and the socket at once.
  void CloseAll();

  asio::ip::udp::endpoint LocalEndpoint() const; // any thread
  std::string Addr() const;                      // "ip:port" (any thread)
  size_t ConnectionCount() const;
  const TransportStats& Stats() const; // any thread
  // Whether the kernel steers this listener's group by connection ID (any thread).
  bool Steered() const;
  // Whether sends are grouped into segmentation offload batches (set at open; any thread).
  bool GSO() const;

private:
  std::shared_ptr<Transport> t_;
  std::shared_ptr<const WorkerGroup> group_; // keeps the members' index alive
};

// Endpoint holds the TLS and QUIC settings used to listen.
class Endpoint {
public:
  Endpoint(std::shared_ptr<const TLSConfig> tls, QUICConfig quic)
      : tls_(std::move(tls)), quic_(quic) {}

  // Listen opens a UDP socket on `addr` ("host:port", "[v6]:port" or ":port") and accepts QUIC
  // connections on `ex`. Errors: "address is empty"; resolution and socket errors unchanged.
  Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex,
                                           std::string_view addr) const;

  // ListenWorkers opens one socket per executor on the same `addr` (SO_REUSEPORT), each
  // accepting on its own executor: a group of workers (see WorkerGroup). With `steer`, the
  // kernel is asked to deliver each packet to the worker that owns its connection; without it
  // (or when the kernel refuses) packets spread by address and are handed over in-process.
  // One executor is Listen.
  // With the settings' handshakeThread, new handshakes run on `handshakes` while a worker
  // carries datagrams (null: the process's shared one); it must outlive the listeners' close.
  Result<std::vector<std::shared_ptr<Listener>>>
  ListenWorkers(const std::vector<asio::any_io_executor>& executors, std::string_view addr,
                bool steer = true, HandshakeThread* handshakes = nullptr) const;

  const std::shared_ptr<const TLSConfig>& TLS() const { return tls_; }
  const QUICConfig& Config() const { return quic_; }

private:
  std::shared_ptr<const TLSConfig> tls_;
  QUICConfig quic_;
};

// NewEndpoint fails with "tls config is nil" when `tls` is absent.
Result<Endpoint> NewEndpoint(std::shared_ptr<const TLSConfig> tls, const QUICConfig& quic);

// Dial connects to `addr` and completes once the server confirmed the handshake (that is, it
// accepted our certificate). The connection owns its own UDP socket.
asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(asio::any_io_executor ex,
                                                          std::string_view addr,
                                                          std::shared_ptr<const TLSConfig> tls,
                                                          QUICConfig quic);

// ResolveUDP turns "host:port" into an address (numeric hosts without a lookup).
Result<asio::ip::udp::endpoint> ResolveUDP(std::string_view addr, bool passive);

// StatelessResetSecret derives the secret behind a listener's stateless reset tokens from its
// private key (a PEM file), so that tokens handed out before a restart still let agents learn
// after it that their connection is gone. Listen uses it for the TLS settings' key file (a
// random secret when there is none).
Result<std::array<uint8_t, 32>> StatelessResetSecret(const std::string& keyPath);

} // namespace kestal::quic
