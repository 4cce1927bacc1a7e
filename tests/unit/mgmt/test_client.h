#pragma once

// A bounded HTTP(S) client and a server runner for management server tests. Every exchange
// runs on its own io_context for at most kClientTimeout.

#include "common/error.h"
#include "mgmt/http.h"
#include "mgmt/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestal::mgmt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

inline constexpr auto kClientTimeout = std::chrono::seconds(10);

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Header header;
  std::string body;
};

struct ClientTLS {
  std::string caPem;   // trusted server CA
  std::string certPem; // client certificate (optional)
  std::string keyPem;
  std::string alpnWire = std::string("\x08http/1.1", 9); // offered protocols, wire form
  bool tls12Only = false;                                // refuse TLS 1.3
};

struct ClientResult {
  std::vector<ClientResponse> responses;
  std::string alpn; // negotiated protocol (TLS)
};

inline asio::ip::tcp::endpoint ParseEndpoint(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  return {asio::ip::make_address(host),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

namespace detail {

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const std::vector<ClientRequest>& reqs,
                               ClientResult& out, std::string& err) {
  beast::flat_buffer buffer;
  for (const ClientRequest& cr : reqs) {
    http::request<http::string_body> req;
    req.method_string(cr.method);
    req.target(cr.target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : cr.headers) {
      req.insert(k, v);
    }
    if (!cr.body.empty()) {
      req.body() = cr.body;
      req.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      err = "write: " + wec.message();
      co_return;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    if (cr.method == "HEAD") {
      parser.skip(true);
    }
    auto [rec, rn] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      err = "read: " + rec.message();
      co_return;
    }
    auto res = parser.release();
    ClientResponse r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      r.header.Add(f.name_string(), f.value());
    }
    r.body = std::move(res.body());
    out.responses.push_back(std::move(r));
  }
}

} // namespace detail

// Exchange sends `reqs` in order on one connection and reads each response.
inline Result<ClientResult> Exchange(const std::string& addr,
                                     const std::vector<ClientRequest>& reqs,
                                     const std::optional<ClientTLS>& tls = std::nullopt) {
  asio::io_context io;
  ClientResult out;
  std::string err;
  bool done = false;
  std::optional<asio::ssl::context> ctx;
  if (tls) {
    ctx.emplace(asio::ssl::context::tls_client);
    ctx->add_certificate_authority(asio::buffer(tls->caPem));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (!tls->certPem.empty()) {
      ctx->use_certificate_chain(asio::buffer(tls->certPem));
      ctx->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
    }
    SSL_CTX_set_alpn_protos(ctx->native_handle(),
                            reinterpret_cast<const unsigned char*>(tls->alpnWire.data()),
                            static_cast<unsigned>(tls->alpnWire.size()));
    if (tls->tls12Only) {
      SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    }
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream tcp(io);
        auto [cec] =
            co_await tcp.async_connect(ParseEndpoint(addr), asio::as_tuple(asio::use_awaitable));
        if (cec) {
          err = "connect: " + cec.message();
          done = true;
          co_return;
        }
        if (!ctx) {
          co_await detail::exchange(tcp, reqs, out, err);
        } else {
          beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *ctx);
          auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                       asio::as_tuple(asio::use_awaitable));
          if (hec) {
            err = "handshake: " + hec.message();
            done = true;
            co_return;
          }
          const unsigned char* proto = nullptr;
          unsigned int len = 0;
          SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
          out.alpn.assign(reinterpret_cast<const char*>(proto), len);
          co_await detail::exchange(stream, reqs, out, err);
        }
        done = true;
      },
      asio::detached);
  io.run_for(kClientTimeout);
  if (!done) {
    return Fail("client timed out");
  }
  if (!err.empty()) {
    return Fail(err);
  }
  return out;
}

inline Result<ClientResponse> Do(const std::string& addr, ClientRequest req,
                                 const std::optional<ClientTLS>& tls = std::nullopt) {
  auto r = Exchange(addr, {std::move(req)}, tls);
  if (!r) {
    return Fail(r.error());
  }
  return r->responses.at(0);
}

// RawResult is what a raw client saw: the bytes received, and whether the server closed the
// connection within the time limit.
struct RawResult {
  std::string received;
  bool closed = false;
};

// Raw writes `bytes` as they are and reads until the server closes or `limit` passes.
inline RawResult Raw(const std::string& addr, const std::string& bytes,
                     std::chrono::milliseconds limit = kClientTimeout) {
  asio::io_context io;
  RawResult out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(io);
        auto [cec] =
            co_await sock.async_connect(ParseEndpoint(addr), asio::as_tuple(asio::use_awaitable));
        if (cec) {
          co_return;
        }
        if (!bytes.empty()) {
          auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(bytes),
                                                      asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) {
            co_return;
          }
        }
        char buf[4096];
        for (;;) {
          auto [rec, n] =
              co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          out.received.append(buf, n);
          if (rec) {
            out.closed = true;
            co_return;
          }
        }
      },
      asio::detached);
  io.run_for(limit);
  return out;
}

// RawPieces writes each of `pieces` in its own write, `gap` apart so that the server reads
// them apart, closes its sending side if `endAfter`, then reads until the server closes or
// `limit` passes.
inline RawResult RawPieces(const std::string& addr, const std::vector<std::string>& pieces,
                           std::chrono::milliseconds gap, bool endAfter = false,
                           std::chrono::milliseconds limit = kClientTimeout) {
  asio::io_context io;
  RawResult out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(io);
        auto [cec] =
            co_await sock.async_connect(ParseEndpoint(addr), asio::as_tuple(asio::use_awaitable));
        if (cec) {
          co_return;
        }
        sock.set_option(asio::ip::tcp::no_delay(true));
        asio::steady_timer timer(io);
        for (const std::string& piece : pieces) {
          auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(piece),
                                                      asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) {
            co_return;
          }
          timer.expires_after(gap);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (endAfter) {
          boost::system::error_code ignored;
          sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        }
        char buf[4096];
        for (;;) {
          auto [rec, n] =
              co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          out.received.append(buf, n);
          if (rec) {
            out.closed = true;
            co_return;
          }
        }
      },
      asio::detached);
  io.run_for(limit);
  return out;
}

// CanConnect reports whether a TCP connection to `addr` can be opened now.
inline bool CanConnect(const std::string& addr) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(ParseEndpoint(addr), ec);
  return !ec;
}

// HeldConnection keeps one plain connection open across a test step.
class HeldConnection {
public:
  explicit HeldConnection(const std::string& addr) : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect(ParseEndpoint(addr), ec);
  }
  // Request writes one request and reads until the end of one response header + body of
  // the announced length (small answers only).
  bool Request(const std::string& bytes) {
    bool ok = false;
    http::response<http::string_body> res;
    asio::async_write(sock_, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        return;
      }
      http::async_read(sock_, buf_, res, [&](boost::system::error_code rec, std::size_t) {
        ok = !rec && res.result_int() == 200;
      });
    });
    io_.restart();
    io_.run_for(kClientTimeout);
    return ok;
  }
  // WaitClosed waits (bounded) for the server to close the connection.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool closed = false;
    char b[64];
    io_.restart();
    sock_.async_read_some(asio::buffer(b), [&](boost::system::error_code ec, std::size_t) {
      closed = static_cast<bool>(ec);
    });
    io_.run_for(limit);
    return closed;
  }

private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  beast::flat_buffer buf_;
};

// ServerRunner runs Run or RunTLS on its own thread, the way the relay runs it on its main
// thread, and stops it through the stop token.
class ServerRunner {
public:
  struct TLSFiles {
    std::string cert;
    std::string key;
    std::string ca; // "" = no client CA
  };

  ServerRunner(Handler handler, EventLogger* logger, ServerOptions opts,
               std::optional<TLSFiles> tls = std::nullopt, std::string listenAddr = "127.0.0.1:0") {
    opts.onListening = [this](const std::string& bound) {
      std::lock_guard lock(mu_);
      addr_ = bound;
      cv_.notify_all();
    };
    thread_ = std::thread([this, handler = std::move(handler), logger, opts, tls, listenAddr] {
      Status st = tls ? RunTLS(stop_.get_token(), "relay", listenAddr, handler, logger, tls->cert,
                               tls->key, tls->ca, opts)
                      : Run(stop_.get_token(), "relay", listenAddr, handler, logger, opts);
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return addr_ || result_; });
  }
  ~ServerRunner() {
    stop_.request_stop();
    thread_.join();
  }
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  // The bound address, "" when the server did not start.
  std::string Addr() {
    std::lock_guard lock(mu_);
    return addr_.value_or("");
  }
  // Result waits (bounded) for the run operation to return; without a stop it returns early
  // only on failure.
  std::optional<Status> Result(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return result_.has_value(); });
    return result_;
  }
  void RequestStop() { stop_.request_stop(); }
  std::optional<Status> Stop() {
    stop_.request_stop();
    return Result();
  }

private:
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> addr_;
  std::optional<Status> result_;
  std::thread thread_;
};

} // namespace kestal::mgmt::testing
