/*
 * Turns address strings and TLS settings into running transports: a group of listening workers on
 * the server side, one socket with one connection on the client side. Listening resolves the
 * address, settles the reset secret, opens and joins the transports one by one, and starts them
 * only when all are open, so a failed bind leaves no worker accepting. The workers share a port, a
 * secret and one half-open budget. Listener calls forward to the transport behind them. Dialing
 * builds a private transport, starts it before connecting, and waits for the handshake to be
 * confirmed.
 */
#include "quic/endpoint.h"

#include "quic/transport.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <string_view>

namespace kestal::quic {

// Splits at the last colon, so "[::1]:4433" gives host "[::1]", then "::1", and port "4433". An
// unbracketed "::1:4433" leaves "::1" as host and is refused, since its port cannot be told from
// the address.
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
  // The port must be a number: a service name such as "https" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (host.empty()) {
    host = passive ? "0.0.0.0" : "127.0.0.1";
  }
  addrinfo* res = nullptr;
  // This call is synchronous: a host name that needs a lookup holds the calling thread until it is
  // answered.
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
  // The address is copied out before the result list is freed; resize then records its length,
  // which differs between IPv4 and IPv6.
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.resize(pick->ai_addrlen);
  ::freeaddrinfo(res);
  return ep;
}

// Runs HKDF-SHA256 over the private key's DER encoding, with no random input, so the same key
// gives the same secret in every process. Each buffer that held key material is wiped before it is
// released or goes out of scope, on failures too.
Result<std::array<uint8_t, 32>> StatelessResetSecret(const std::string& keyPath) {
  // A fixed label keeps this secret apart from anything else derived from the same key.
  static constexpr std::string_view kLabel = "kestal quic stateless reset v1";
  auto failed = [&](std::string_view what, int rv) {
    return Fail(
        fmt::format("stateless reset secret from {}: {}: {}", keyPath, what, gnutls_strerror(rv)));
  };
  gnutls_datum_t pem{};
  if (int rv = gnutls_load_file(keyPath.c_str(), &pem); rv < 0) {
    return failed("read key", rv);
  }
  gnutls_x509_privkey_t key = nullptr;
  // From here rv carries the first failure past the later steps, so the wiping and freeing below
  // run on every path before the error is returned.
  int rv = gnutls_x509_privkey_init(&key);
  if (rv >= 0) {
    rv = gnutls_x509_privkey_import2(key, &pem, GNUTLS_X509_FMT_PEM, nullptr, 0);
  }
  // gnutls_memset is used because a plain memset on memory about to be freed may be optimised
  // away.
  gnutls_memset(pem.data, 0, pem.size);
  gnutls_free(pem.data);
  // The key's canonical encoding, not the file's bytes: rewriting the same key in another
  // PEM form keeps the secret.
  gnutls_datum_t der{};
  if (rv >= 0) {
    rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                           &der);
  }
  if (key != nullptr) {
    gnutls_x509_privkey_deinit(key);
  }
  if (rv < 0) {
    return failed("parse key", rv);
  }
  std::array<uint8_t, 32> prk{};
  std::array<uint8_t, 32> out{};
  gnutls_datum_t salt{reinterpret_cast<unsigned char*>(const_cast<char*>(kLabel.data())),
                      static_cast<unsigned>(kLabel.size())};
  // The label serves as salt here and as the info input of the expand step. Changing its text
  // changes the secret, and reset tokens issued before would no longer match.
  rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &der, &salt, prk.data());
  gnutls_memset(der.data, 0, der.size);
  gnutls_free(der.data);
  if (rv >= 0) {
    gnutls_datum_t prkd{prk.data(), static_cast<unsigned>(prk.size())};
    rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prkd, &salt, out.data(), out.size());
  }
  gnutls_memset(prk.data(), 0, prk.size());
  if (rv < 0) {
    return failed("derive", rv);
  }
  return out;
}

Listener::Listener(std::shared_ptr<Transport> t, std::shared_ptr<const WorkerGroup> group)
    : t_(std::move(t)), group_(std::move(group)) {}

bool Listener::Steered() const {
  return group_ && group_->Steered();
}

bool Listener::GSO() const {
  return t_->GSO();
}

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

// IPv6 addresses get brackets so that the port stays separable, and ResolveUDP can read the text
// back.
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
  // A group of one: no port sharing or steering, and on success exactly one listener, so front()
  // is valid.
  auto group = ListenWorkers({ex}, addr);
  if (!group) {
    return Fail(group.error());
  }
  return std::move(group->front());
}

Result<std::vector<std::shared_ptr<Listener>>>
Endpoint::ListenWorkers(const std::vector<asio::any_io_executor>& executors, std::string_view addr,
                        bool steer, HandshakeThread* handshakes) const {
  if (addr.empty()) {
    return Fail("address is empty");
  }
  if (executors.empty() || executors.size() > WorkerGroup::kMaxWorkers) {
    return Fail(
        fmt::format("quic workers: {} (1 to {})", executors.size(), WorkerGroup::kMaxWorkers));
  }
  auto ep = ResolveUDP(addr, true);
  if (!ep) {
    return Fail(ep.error());
  }
  std::array<uint8_t, 32> secret{};
  // Without a key file the first transport keeps its own secret and the others copy it in the loop
  // below.
  const bool keyedSecret = !tls_->keyPath.empty();
  if (keyedSecret) {
    auto s = StatelessResetSecret(tls_->keyPath);
    if (!s) {
      return Fail(s.error());
    }
    secret = *s;
  }
  const size_t n = executors.size();
  const bool grouped = n > 1;
  auto group = std::make_shared<WorkerGroup>(n);
  // Half-open connections are bounded for the listener as a whole: their memory is the
  // process's, whichever worker or thread holds them.
  auto halfOpen = std::make_shared<HalfOpenBudget>(quic_.maxHandshakes, quic_.retryAboveHalfOpen,
                                                   quic_.retryAbovePerSecond);
  std::vector<std::shared_ptr<Transport>> ts;
  for (size_t i = 0; i < n; ++i) {
    auto t = std::make_shared<Transport>(executors[i], true, quic_, tls_);
    t->ShareHalfOpenBudget(halfOpen);
    if (quic_.handshakeThread) {
      t->UseHandshakeThread(handshakes != nullptr ? handshakes : &HandshakeThread::Shared());
    }
    if (keyedSecret) {
      t->SetStaticSecret(secret);
    } else if (i > 0) {
      // One secret for the group: any worker may answer for another's connection IDs.
      t->SetStaticSecret(ts.front()->StaticSecret());
    }
    // The group binds in worker order (the kernel numbers the sockets so), all on the port
    // the first one got.
    if (auto st = t->Open(*ep, grouped); !st) {
      // Only the workers opened earlier are in ts; the one that failed has not been added yet.
      for (auto& o : ts) {
        o->Close();
      }
      return Fail(st.error());
    }
    if (i == 0) {
      // With port 0 the system picks one for the first socket, say 50123; storing it in ep makes
      // the later workers bind 50123 too instead of a port each.
      ep->port(t->LocalEndpoint().port());
    }
    if (grouped) {
      // The index must equal the bind order, because the kernel's socket numbering and the group's
      // member table have to agree.
      group->SetMember(i, t);
      t->JoinGroup(group, i);
    }
    ts.push_back(std::move(t));
  }
  if (grouped && steer) {
    (void)group->AttachSteering(ts.front()->NativeHandle());
  }
  std::vector<std::shared_ptr<Listener>> out;
  // A separate loop, so that no worker starts before every member has joined the group and can be
  // handed packets. Accepting is switched on before the start.
  for (auto& t : ts) {
    t->SetAccepting(true);
    t->Start();
    out.push_back(std::make_shared<Listener>(std::move(t), group));
  }
  return out;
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
  // The local wildcard takes the remote's address family, as an IPv4 socket cannot send to an IPv6
  // address; port 0 lets the system choose.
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
    // The transport is already running at this point, so it is closed explicitly.
    t->Close();
    co_return Fail(conn.error());
  }
  auto c = *conn;
  // The handshake counts as done only once confirmed: a TLS 1.3 client finishes before the
  // server has judged its certificate.
  if (auto st = co_await c->HandshakeConfirmed(); !st) {
    // Cancelling ends only the wait, not the connection, so it is closed here. The error goes back
    // unwrapped for callers that compare it by identity; other failures gain the dialed address.
    if (Is(st.error(), ErrCanceled)) {
      c->CloseWithError(0, "dial canceled");
      co_return Fail(ErrCanceled);
    }
    co_return Fail(Error::Wrap("dial " + std::string(addr), st.error()));
  }
  co_return c;
}

} // namespace kestal::quic
