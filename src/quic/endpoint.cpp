#include "quic/endpoint.h"

#include "quic/transport.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <fmt/format.h>
#include <netdb.h>

namespace kestal::quic {

Result<asio::ip::udp::endpoint> ResolveUDP(std::string_view addr, bool passive) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(fmt::format("address {}: too many colons in address", addr));
  }
  if (port.empty()) {
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (host.empty()) {
    host = passive ? "0.0.0.0" : "127.0.0.1";
  }
  addrinfo* res = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rv != 0) {
    return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rv)));
  }
  asio::ip::udp::endpoint ep;
  // Prefer IPv4 for names that resolve to both (localhost), matching what agents expect.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.resize(pick->ai_addrlen);
  ::freeaddrinfo(res);
  return ep;
}

Listener::Listener(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

Listener::~Listener() = default;

asio::awaitable<Result<std::shared_ptr<Connection>>> Listener::Accept() {
  return t_->Accept();
}

void Listener::Close() {
  t_->StopAccepting();
}

void Listener::CloseAll() {
  t_->Close();
}

asio::ip::udp::endpoint Listener::LocalEndpoint() const {
  return t_->LocalEndpoint();
}

std::string Listener::Addr() const {
  auto ep = t_->LocalEndpoint();
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

size_t Listener::ConnectionCount() const {
  return t_->ConnectionCount();
}

const TransportStats& Listener::Stats() const {
  return t_->Stats();
}

Result<Endpoint> NewEndpoint(std::shared_ptr<const TLSConfig> tls, const QUICConfig& quic) {
  if (!tls) {
    return Fail("tls config is nil");
  }
  return Endpoint(std::move(tls), quic);
}

Result<std::shared_ptr<Listener>> Endpoint::Listen(const asio::any_io_executor& ex,
                                                   std::string_view addr) const {
  if (addr.empty()) {
    return Fail("address is empty");
  }
  auto ep = ResolveUDP(addr, true);
  if (!ep) {
    return Fail(ep.error());
  }
  auto t = std::make_shared<Transport>(ex, true, quic_, tls_);
  if (auto st = t->Open(*ep); !st) {
    return Fail(st.error());
  }
  t->SetAccepting(true);
  t->Start();
  return std::make_shared<Listener>(std::move(t));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(asio::any_io_executor ex,
                                                          std::string_view addr,
                                                          std::shared_ptr<const TLSConfig> tls,
                                                          QUICConfig quic) {
  if (!tls) {
    co_return Fail("tls config is nil");
  }
  auto remote = ResolveUDP(addr, false);
  if (!remote) {
    co_return Fail(remote.error());
  }
  auto t = std::make_shared<Transport>(ex, false, quic, tls);
  asio::ip::udp::endpoint local(remote->address().is_v6()
                                    ? asio::ip::address(asio::ip::address_v6::any())
                                    : asio::ip::address(asio::ip::address_v4::any()),
                                0);
  if (auto st = t->Open(local); !st) {
    co_return Fail(st.error());
  }
  t->Start();
  auto conn = t->Connect(*remote);
  if (!conn) {
    t->Close();
    co_return Fail(conn.error());
  }
  auto c = *conn;
  // The handshake counts as done only once confirmed: a TLS 1.3 client finishes before the
  // server has judged its certificate.
  if (auto st = co_await c->HandshakeConfirmed(); !st) {
    if (Is(st.error(), ErrCanceled)) {
      c->CloseWithError(0, "dial canceled");
      co_return Fail(ErrCanceled);
    }
    co_return Fail(Error::Wrap("dial " + std::string(addr), st.error()));
  }
  co_return c;
}

asio::awaitable<Result<Bytes>> ReceiveDatagram(const std::shared_ptr<Connection>& conn) {
  if (!conn) {
    co_return Fail("connection is nil");
  }
  co_return co_await conn->ReceiveDatagram();
}

} // namespace kestal::quic
