#include "mgmt/http_server.h"

#include "mgmt/http_exchange.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace kestal::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTLSCloseTimeout = std::chrono::seconds(1);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) {
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// splitHostPort splits "host:port" and "[host]:port"; the port is required.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return true;
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) {
    return false; // an IPv6 address needs brackets
  }
  port = std::string(addr.substr(colon + 1));
  return true;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

} // namespace

struct Conn {
  enum class Phase { Handshake, Idle, Reading, Active };
  Phase phase = Phase::Handshake;
  // Closes the socket at once; empty once the connection has ended.
  std::function<void()> close;
  std::stop_source handlerStop;
};

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ioc, asio::thread_pool& p, Handler h, ServerOptions o,
       std::shared_ptr<ServerTLS> t, EventLogger* l)
      : io(ioc), pool(p), handler(std::move(h)), opts(std::move(o)), tls(std::move(t)), logger(l),
        acceptor(ioc) {}

  asio::io_context& io;
  asio::thread_pool& pool;
  const Handler handler;
  const ServerOptions opts;
  const std::shared_ptr<ServerTLS> tls;
  EventLogger* const logger;

  tcp::acceptor acceptor;
  std::string boundAddr;
  bool closing = false;      // Shutdown or Close was called
  bool shuttingDown = false; // connections end after their current request
  std::set<std::shared_ptr<Conn>> conns;
  std::function<void(Status)> onEnd;
  std::function<void(Status)> shutdownDone;
  std::optional<asio::steady_timer> shutdownTimer;

  awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  template <class Stream>
  awaitable<void> serveConn(std::shared_ptr<Impl> self, Stream stream, std::shared_ptr<Conn> conn,
                            std::string remote);
  template <class Stream>
  awaitable<void> connLoop(Stream& stream, Conn& conn, const std::string& remote);
  template <class Stream>
  awaitable<void> writeParseError(Stream& stream, const boost::system::error_code& ec);
  // readBody reads the rest of a request whose header has been parsed, into `parser`.
  template <class Stream>
  awaitable<boost::system::error_code> readBody(Stream& stream, beast::flat_buffer& buffer,
                                                HTTPRequestParser& parser);

  void endServing(Status st) {
    if (onEnd) {
      auto cb = std::move(onEnd);
      onEnd = nullptr;
      cb(std::move(st));
    }
  }
  void finishShutdown(Status st) {
    if (shutdownTimer) {
      shutdownTimer->cancel();
    }
    if (shutdownDone) {
      auto cb = std::move(shutdownDone);
      shutdownDone = nullptr;
      cb(std::move(st));
    }
  }
  void connEnded(const std::shared_ptr<Conn>& conn) {
    conns.erase(conn);
    if (shuttingDown && conns.empty()) {
      finishShutdown({});
    }
  }
  void closeAll() {
    for (const auto& c : std::set<std::shared_ptr<Conn>>(conns)) {
      c->handlerStop.request_stop();
      if (c->close) {
        c->close();
      }
    }
  }
};

HttpServer::HttpServer(asio::io_context& io, asio::thread_pool& pool, Handler handler,
                       ServerOptions opts, std::shared_ptr<ServerTLS> tls, EventLogger* logger)
    : impl_(std::make_shared<Impl>(io, pool, std::move(handler), std::move(opts), std::move(tls),
                                   logger)) {}

HttpServer::~HttpServer() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Status HttpServer::Listen(const std::string& addr) {
  auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
    return Fail("listen tcp " + addr + ": " + std::string(what) + lowerFirst(ec.message()));
  };
  std::string host;
  std::string port;
  if (!splitHostPort(addr, host, port)) {
    return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: the IPv6 wildcard also takes IPv4 when dual-stack is available.
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(tcp::v6(), "::", port,
                                    tcp::resolver::numeric_host | tcp::resolver::passive, ec);
    if (ec) {
      return fail("", ec);
    }
    for (const auto& r : results) {
      candidates.push_back(r.endpoint());
      candidates.emplace_back(asio::ip::address_v4::any(), r.endpoint().port());
      break;
    }
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) {
      return fail("", ec);
    }
    for (const auto& r : results) {
      candidates.push_back(r.endpoint());
      break;
    }
  }
  if (candidates.empty()) {
    return Fail("listen tcp " + addr + ": no suitable address");
  }
  boost::system::error_code lastErr;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& acc = impl_->acceptor;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec;
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
      // An address in use is final; a missing IPv6 stack falls back to IPv4.
      if (ec == asio::error::address_in_use) {
        return fail("bind: ", ec);
      }
      lastErr = ec;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return fail("listen: ", ec);
    }
    impl_->boundAddr = endpointText(acc.local_endpoint(ec));
    return {};
  }
  return fail("bind: ", lastErr);
}

std::string HttpServer::BoundAddr() const {
  return impl_->boundAddr;
}

void HttpServer::Serve(std::function<void(Status)> onEnd) {
  impl_->onEnd = std::move(onEnd);
  if (impl_->closing || !impl_->acceptor.is_open()) {
    impl_->endServing(Fail(ErrServerClosed));
    return;
  }
  asio::co_spawn(impl_->io, impl_->acceptLoop(impl_), asio::detached);
}

void HttpServer::Shutdown(std::chrono::milliseconds timeout, std::function<void(Status)> done) {
  Impl& s = *impl_;
  s.closing = true;
  s.shuttingDown = true;
  s.shutdownDone = std::move(done);
  boost::system::error_code ec;
  s.acceptor.close(ec);
  // Connections waiting for a request (or still in the handshake) have nothing to finish.
  for (const auto& c : std::set<std::shared_ptr<Conn>>(s.conns)) {
    if ((c->phase == Conn::Phase::Idle || c->phase == Conn::Phase::Handshake) && c->close) {
      c->close();
    }
  }
  if (s.conns.empty()) {
    asio::post(s.io, [self = impl_] { self->finishShutdown({}); });
    return;
  }
  s.shutdownTimer.emplace(s.io, timeout);
  s.shutdownTimer->async_wait([self = impl_](const boost::system::error_code& wec) {
    if (wec || !self->shutdownDone) {
      return;
    }
    self->closeAll();
    self->finishShutdown(Fail("graceful shutdown: time limit exceeded with requests in flight"));
  });
}

void HttpServer::Close() {
  Impl& s = *impl_;
  s.closing = true;
  boost::system::error_code ec;
  s.acceptor.close(ec);
  s.closeAll();
}

awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (closing) {
        endServing(Fail(ErrServerClosed));
        co_return;
      }
      if (isTemporaryAcceptError(ec)) {
        asio::steady_timer t(io, backoff);
        co_await t.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      endServing(Fail("accept: " + lowerFirst(ec.message())));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    if (closing) {
      continue; // the next accept fails with the closed acceptor
    }
    // Setting up one connection must not end serving for the others.
    std::shared_ptr<Conn> conn;
    try {
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      tcp::endpoint peer = sock.remote_endpoint(ignored);
      std::string remote = ignored ? std::string() : endpointText(peer);
      conn = std::make_shared<Conn>();
      conns.insert(conn);
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls->ctx);
        asio::co_spawn(io, serveConn(self, std::move(stream), conn, std::move(remote)),
                       asio::detached);
      } else {
        asio::co_spawn(io,
                       serveConn(self, beast::tcp_stream(std::move(sock)), conn, std::move(remote)),
                       asio::detached);
      }
    } catch (const std::exception& e) {
      if (conn) {
        conns.erase(conn);
      }
      if (logger != nullptr) {
        logger->Error("http_connection_failed", {{"error", e.what()}});
      }
    }
  }
}

template <class Stream>
awaitable<void> HttpServer::Impl::serveConn(std::shared_ptr<Impl> self, Stream stream,
                                            std::shared_ptr<Conn> conn, std::string remote) {
  auto& lowest = beast::get_lowest_layer(stream);
  conn->close = [&lowest] { lowest.close(); };
  try {
    co_await connLoop(stream, *conn, remote);
  } catch (const std::exception& e) {
    if (logger != nullptr) {
      logger->Error("http_connection_failed", {{"error", e.what()}, {"remote_addr", remote}});
    }
  } catch (...) {
    if (logger != nullptr) {
      logger->Error("http_connection_failed",
                    {{"error", "unknown exception"}, {"remote_addr", remote}});
    }
  }
  lowest.close();
  conn->close = nullptr;
  self->connEnded(conn);
}

template <class Stream>
awaitable<void> HttpServer::Impl::writeParseError(Stream& stream,
                                                  const boost::system::error_code& ec) {
  const int status = ParseErrorStatus(ec);
  if (status == 0) {
    co_return;
  }
  HTTPResponse res = ParseErrorResponse(status);
  beast::get_lowest_layer(stream).expires_after(opts.writeTimeout);
  co_await http::async_write(stream, res, kTuple);
}

template <class Stream>
awaitable<boost::system::error_code>
HttpServer::Impl::readBody(Stream& stream, beast::flat_buffer& buffer, HTTPRequestParser& parser) {
  // Not http::async_read: the bytes go to the parser through PutRequestBytes.
  parser.eager(true);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      buffer.consume(
          PutRequestBytes(parser, {static_cast<const char*>(data.data()), data.size()}, ec));
      if (!ec) {
        continue;
      }
      if (ec != http::error::need_more) {
        co_return ec;
      }
    }
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
    if (rec == asio::error::eof) {
      // The client closed its side before the body was complete.
      co_return http::error::partial_message;
    }
    if (rec) {
      co_return rec;
    }
    buffer.commit(n);
  }
  co_return boost::system::error_code{};
}

template <class Stream>
awaitable<void> HttpServer::Impl::connLoop(Stream& stream, Conn& conn, const std::string& remote) {
  constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (kTLS) {
    conn.phase = Conn::Phase::Handshake;
    if (tls->beforeHandshake) {
      co_await tls->beforeHandshake(lowest.socket());
    }
    lowest.expires_after(opts.readHeaderTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      co_return;
    }
  }
  beast::flat_buffer buffer;
  bool first = true;
  bool keepAlive = true;
  while (keepAlive) {
    if (buffer.size() == 0) {
      conn.phase = Conn::Phase::Idle;
      if (shuttingDown) {
        break;
      }
      lowest.expires_after(first ? opts.readHeaderTimeout : opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        co_return;
      }
      buffer.commit(n);
    }
    first = false;
    conn.phase = Conn::Phase::Reading;
    const auto start = Clock::now();
    HTTPRequestParser parser;
    LimitRequestParser(parser, opts.maxBodyBytes);
    lowest.expires_at(start + std::min(opts.readHeaderTimeout, opts.readTimeout));
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (ec) {
        co_await writeParseError(stream, ec);
        co_return;
      }
    }
    if (!parser.is_done()) {
      auto& hdr = parser.get();
      if (beast::iequals(hdr[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
        lowest.expires_after(opts.writeTimeout);
        auto [ec, n] = co_await http::async_write(stream, cont, kTuple);
        if (ec) {
          co_return;
        }
      }
      lowest.expires_at(start + opts.readTimeout);
      if (auto ec = co_await readBody(stream, buffer, parser); ec) {
        co_await writeParseError(stream, ec);
        co_return;
      }
    }
    conn.phase = Conn::Phase::Active;
    const auto writeDeadline = Clock::now() + opts.writeTimeout;
    HTTPRequest hreq = parser.release();

    Request req;
    if (!ToRequest(hreq, req)) {
      co_await writeParseError(stream, http::make_error_code(http::error::bad_target));
      co_return;
    }
    req.remoteAddr = remote;
    req.tls = kTLS;
    req.stop = conn.handlerStop.get_token();

    BufferedResponse resp;
    bool aborted = false;
    co_await asio::co_spawn(
        pool,
        [&]() -> awaitable<void> {
          try {
            handler(resp, req);
          } catch (const AbortHandler&) {
            aborted = true;
          } catch (const std::exception& e) {
            aborted = true;
            if (logger != nullptr) {
              logger->Error("http_handler_failed",
                            {{"error", e.what()}, {"method", req.method}, {"path", req.path}});
            }
          } catch (...) {
            aborted = true;
            if (logger != nullptr) {
              logger->Error(
                  "http_handler_failed",
                  {{"error", "unknown exception"}, {"method", req.method}, {"path", req.path}});
            }
          }
          co_return;
        },
        asio::use_awaitable);
    if (aborted) {
      co_return;
    }

    HTTPResponse res = ToResponse(resp, hreq);
    keepAlive = hreq.keep_alive() && !shuttingDown;
    res.keep_alive(keepAlive);
    lowest.expires_at(writeDeadline);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    if (ec) {
      co_return;
    }
  }
  // Orderly end: TLS sends its close alert, plain TCP half-closes.
  if constexpr (kTLS) {
    lowest.expires_after(kTLSCloseTimeout);
    co_await stream.async_shutdown(kTuple);
  } else {
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

} // namespace kestal::mgmt
