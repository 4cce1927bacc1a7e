#include "mgmt/acme_server.h"

#include "common/strings.h"
#include "mgmt/http_server.h"
#include "mgmt/tls_config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>

namespace kestal::mgmt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

// Reader walks a byte range; every read past its end sets `bad` and yields zeros.
struct Reader {
  std::span<const unsigned char> d;
  std::size_t pos = 0;
  bool bad = false;

  bool has(std::size_t n) const { return !bad && d.size() - pos >= n; }
  unsigned u8() {
    if (!has(1)) {
      bad = true;
      return 0;
    }
    return d[pos++];
  }
  unsigned u16() {
    unsigned hi = u8();
    return (hi << 8) | u8();
  }
  unsigned u24() {
    unsigned hi = u16();
    return (hi << 8) | u8();
  }
  Reader sub(std::size_t n) {
    if (!has(n)) {
      bad = true;
      return Reader{{}, 0, true};
    }
    Reader r{d.subspan(pos, n)};
    pos += n;
    return r;
  }
  bool done() const { return !bad && pos == d.size(); }
};

bool parseServerNameExt(Reader r, std::string& out) {
  Reader list = r.sub(r.u16());
  while (!list.bad && list.pos < list.d.size()) {
    unsigned type = list.u8();
    Reader name = list.sub(list.u16());
    if (list.bad) {
      return false;
    }
    if (type == 0) {
      out.assign(reinterpret_cast<const char*>(name.d.data()), name.d.size());
      return true;
    }
  }
  return !list.bad;
}

bool parseALPNExt(Reader r, std::vector<std::string>& out) {
  Reader list = r.sub(r.u16());
  while (!list.bad && list.pos < list.d.size()) {
    Reader p = list.sub(list.u8());
    if (list.bad || p.d.empty()) {
      return false;
    }
    out.emplace_back(reinterpret_cast<const char*>(p.d.data()), p.d.size());
  }
  return !list.bad && r.done();
}

bool isChallengeHello(const std::vector<std::string>& alpn) {
  return alpn.size() == 1 && alpn.front() == kACMETLSProtocol;
}

// onClientHello picks the certificate of each handshake: the TLS-ALPN-01 answer for a
// challenge handshake, otherwise the manager's certificate for the requested name.
int onClientHello(SSL* ssl, int* alert, void* arg) noexcept {
  auto* manager = static_cast<ACMEManager*>(arg);
  ClientHelloInfo info;
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1) {
    if (!parseServerNameExt(Reader{{data, len}}, info.serverName)) {
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &len) == 1) {
    if (!parseALPNExt(Reader{{data, len}}, info.alpn)) {
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  CertPtr cert;
  try {
    if (!info.serverName.empty()) {
      cert = isChallengeHello(info.alpn) ? manager->ChallengeCert(info.serverName)
                                         : manager->Cached(info.serverName);
    }
  } catch (...) {
    cert = nullptr;
  }
  if (!cert) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (SSL_use_certificate(ssl, cert->leaf.Native()) != 1 ||
      SSL_use_PrivateKey(ssl, cert->key.get()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain != nullptr) {
    for (const auto& c : cert->chain) {
      sk_X509_push(chain, c.Native());
    }
    SSL_set1_chain(ssl, chain);
    sk_X509_free(chain);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Waiter is woken on the server's thread when an order the handshake waits for has ended.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// prepareCertificate runs before each handshake: it peeks at the ClientHello and, for an
// allowed name without a valid certificate, waits (without blocking the thread) until the
// manager has obtained one. Challenge handshakes and everything else go straight on.
asio::awaitable<void> prepareCertificate(ACMEManager& manager, tcp::socket& sock,
                                         std::chrono::milliseconds peekLimit,
                                         std::chrono::milliseconds obtainLimit) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<unsigned char> buf(5 + 16384);
  ClientHelloInfo info;
  ClientHelloParse parsed = ClientHelloParse::Incomplete;
  const auto deadline = std::chrono::steady_clock::now() + peekLimit;
  for (int round = 0; round < 100 && parsed == ClientHelloParse::Incomplete; ++round) {
    asio::steady_timer limit(ex, deadline);
    auto ready =
        co_await (sock.async_wait(tcp::socket::wait_read, kTuple) || limit.async_wait(kTuple));
    if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) {
      co_return; // the handshake's own time limit deals with a silent client
    }
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) {
      co_return;
    }
    info = {};
    parsed = ParseClientHello({buf.data(), static_cast<std::size_t>(n)}, info);
    if (parsed == ClientHelloParse::Incomplete) {
      // The rest of the record is still in flight; peeking again at once would spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
    }
  }
  if (parsed != ClientHelloParse::Complete || info.serverName.empty() ||
      isChallengeHello(info.alpn) || !manager.HostPolicy(info.serverName) ||
      manager.Cached(info.serverName)) {
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->timer.expires_after(obtainLimit);
  std::weak_ptr<Waiter> weak = waiter;
  manager.Obtain(info.serverName, [weak, ex](const Result<CertPtr>&) {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) {
        w->timer.cancel();
      }
    });
  });
  // Ends when the order has ended, the limit has passed, or the connection was closed.
  co_await (waiter->timer.async_wait(kTuple) || sock.async_wait(tcp::socket::wait_error, kTuple));
}

} // namespace

ClientHelloParse ParseClientHello(std::span<const unsigned char> data, ClientHelloInfo& out) {
  if (data.size() < 5) {
    return data.empty() || data[0] == 0x16 ? ClientHelloParse::Incomplete
                                           : ClientHelloParse::Invalid;
  }
  if (data[0] != 0x16 || data[1] != 0x03) {
    return ClientHelloParse::Invalid;
  }
  const std::size_t recLen = (std::size_t(data[3]) << 8) | data[4];
  if (recLen == 0 || recLen > 16384 + 2048) {
    return ClientHelloParse::Invalid;
  }
  if (data.size() < 5 + recLen) {
    return ClientHelloParse::Incomplete;
  }
  Reader rec{data.subspan(5, recLen)};
  if (rec.u8() != 0x01) {
    return ClientHelloParse::Invalid;
  }
  const unsigned hsLen = rec.u24();
  // A ClientHello spread over several records is left to the handshake itself.
  Reader body = rec.sub(hsLen);
  if (rec.bad) {
    return ClientHelloParse::Invalid;
  }
  body.u16();           // legacy version
  body.sub(32);         // random
  body.sub(body.u8());  // session id
  body.sub(body.u16()); // cipher suites
  body.sub(body.u8());  // compression methods
  if (body.bad) {
    return ClientHelloParse::Invalid;
  }
  if (body.pos == body.d.size()) {
    return ClientHelloParse::Complete; // no extensions
  }
  Reader exts = body.sub(body.u16());
  if (body.bad) {
    return ClientHelloParse::Invalid;
  }
  while (exts.pos < exts.d.size()) {
    unsigned type = exts.u16();
    Reader ext = exts.sub(exts.u16());
    if (exts.bad) {
      return ClientHelloParse::Invalid;
    }
    if (type == 0 && !parseServerNameExt(ext, out.serverName)) {
      return ClientHelloParse::Invalid;
    }
    if (type == 16 && !parseALPNExt(ext, out.alpn)) {
      return ClientHelloParse::Invalid;
    }
  }
  return ClientHelloParse::Complete;
}

Status RunACME(std::stop_token stop, std::string_view service, const std::string& httpsAddr,
               const std::string& httpChallengeAddr, const std::vector<std::string>& hostnames,
               const std::string& cacheDir, const std::string& email, Handler handler,
               EventLogger* logger, const std::string& caCertFile, const ServerOptions& opts,
               const ACMEOptions& acme) {
  std::vector<std::string> hosts;
  for (const std::string& h : hostnames) {
    std::string_view t = TrimSpace(h);
    if (!t.empty()) {
      hosts.emplace_back(t);
    }
  }
  if (hosts.empty()) {
    return Fail("acme hostnames are empty");
  }
  Result<std::shared_ptr<ServerTLS>> tls =
      NewServerTLS({"http/1.1", std::string(kACMETLSProtocol)});
  if (!tls) {
    return Fail(tls.error());
  }
  if (!caCertFile.empty()) {
    if (Status st = SetClientCA(**tls, caCertFile); !st) {
      return st;
    }
  }

  ACMEManagerOptions mopts;
  mopts.hosts = hosts;
  mopts.cacheDir = cacheDir;
  mopts.email = std::string(TrimSpace(email));
  mopts.directoryURL = acme.directoryURL;
  mopts.caFile = acme.caFile;
  if (!acme.challengeTypes.empty()) {
    mopts.challengeTypes = acme.challengeTypes;
  }
  mopts.clock = acme.clock;
  mopts.logger = logger;
  if (acme.failureBackoff) {
    mopts.failureBackoff = *acme.failureBackoff;
  }

  // Declaration order is destruction order in reverse: the servers go first, then the manager
  // (whose order threads post to the io contexts), then the io contexts.
  asio::io_context io(1);
  asio::thread_pool pool(std::max<std::size_t>(1, opts.handlerThreads));
  asio::io_context chIO(1);
  asio::thread_pool chPool(2);
  ACMEManager manager(std::move(mopts));

  SSL_CTX_set_client_hello_cb((*tls)->ctx.native_handle(), onClientHello, &manager);
  const auto peekLimit = opts.readHeaderTimeout;
  const auto obtainLimit = acme.obtainTimeout;
  (*tls)->beforeHandshake = [&manager, peekLimit, obtainLimit](tcp::socket& sock) {
    return prepareCertificate(manager, sock, peekLimit, obtainLimit);
  };

  ServerOptions chOpts = opts;
  chOpts.onListening = nullptr;
  chOpts.handlerThreads = 2;
  HttpServer chServer(chIO, chPool, manager.HTTPHandler(), chOpts, nullptr, logger);
  HttpServer server(io, pool, std::move(handler), opts, *tls, logger);

  // The challenge server's context keeps running until the very end, so that the shutdown
  // sequence can always reach it.
  auto chGuard = asio::make_work_guard(chIO);
  // Raised once the challenge listener is open (or failed to open): the main server reports
  // itself listening only after that, so that readiness covers both.
  std::promise<void> chOpened;
  std::thread chThread([&] {
    if (logger != nullptr) {
      logger->Info("acme_http_listening", {{"addr", httpChallengeAddr}});
    }
    auto ended = [&](const Status& st) {
      if (!st && !Is(st.error(), ErrServerClosed)) {
        if (logger != nullptr) {
          logger->Error("acme_http_error", {{"error", st.error()}});
        }
        chServer.Close();
      }
    };
    if (Status st = chServer.Listen(httpChallengeAddr); !st) {
      chOpened.set_value();
      ended(st);
    } else {
      if (acme.onChallengeListening) {
        acme.onChallengeListening(chServer.BoundAddr());
      }
      chOpened.set_value();
      chServer.Serve(ended);
    }
    chIO.run();
  });
  chOpened.get_future().wait();

  if (logger != nullptr) {
    Fields fields{{"addr", httpsAddr}, {"service", std::string(service)}};
    if (!hosts.empty()) {
      fields.emplace_back("hostnames", hosts);
    }
    if (!cacheDir.empty()) {
      fields.emplace_back("cache_dir", cacheDir);
    }
    logger->Info("acme_https_listening", fields);
  }

  std::optional<Status> served;
  if (Status listening = server.Listen(httpsAddr); !listening) {
    served = listening;
  } else {
    if (opts.onListening) {
      opts.onListening(server.BoundAddr());
    }
    server.Serve([&](Status st) {
      served = st;
      if (!st && !Is(st.error(), ErrServerClosed)) {
        server.Close();
      }
    });
    const auto shutdownLimit = opts.shutdownTimeout;
    // The shutdown watcher: one time limit for both servers, challenge server first.
    std::stop_callback onStop(stop, [&] {
      asio::post(io, [&] {
        if (served.has_value()) {
          return;
        }
        const auto deadline = std::chrono::steady_clock::now() + shutdownLimit;
        auto remaining = [deadline] {
          return std::max(std::chrono::milliseconds(0),
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
        };
        asio::post(chIO, [&, remaining] {
          chServer.Shutdown(remaining(), [&, remaining](Status st) {
            if (!st && logger != nullptr) {
              logger->Error("acme_http_shutdown_failed", {{"error", st.error()}});
            }
            asio::post(io, [&, remaining] {
              if (served.has_value()) {
                return;
              }
              server.Shutdown(remaining(), [&](Status mst) {
                if (logger == nullptr) {
                  return;
                }
                if (mst) {
                  logger->Info("acme_graceful_shutdown_complete");
                } else {
                  logger->Error("acme_graceful_shutdown_failed", {{"error", mst.error()}});
                }
              });
            });
          });
        });
      });
    });
    io.run();
  }
  pool.join();
  asio::post(chIO, [&] { chServer.Close(); });
  chGuard.reset();
  chThread.join();
  chPool.join();
  if (served.has_value() && !*served && !Is(served->error(), ErrServerClosed)) {
    return *served;
  }
  return {};
}

} // namespace kestal::mgmt
