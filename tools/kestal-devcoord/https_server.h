#pragma once

// A small HTTPS/1.1 server on Boost.Beast for the development coordinator and for tests:
// one request per connection, an optional (never required) client certificate, and a handler
// that answers each request, optionally after a delay.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <thread>

namespace kestal::devcoord {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  bool clientCertPresented = false;
  bool clientCertVerified = false; // chains to the configured client CA
  std::string clientCertCN;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
};

using Handler = std::function<Response(const Request&)>;

class HttpsServer {
public:
  // certPem/keyPem: the server's certificate (chain) and key. clientCAPem: when not empty,
  // client certificates are requested and checked against it (but not required).
  HttpsServer(const std::string& certPem, const std::string& keyPem, const std::string& clientCAPem,
              Handler handler, const std::string& host = "127.0.0.1", unsigned short port = 0)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(ioc_), handler_(std::move(handler)) {
    namespace ssl = boost::asio::ssl;
    ssl_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ssl_.use_certificate_chain(boost::asio::buffer(certPem));
    ssl_.use_private_key(boost::asio::buffer(keyPem), ssl::context::pem);
    if (!clientCAPem.empty()) {
      ssl_.add_certificate_authority(boost::asio::buffer(clientCAPem));
      ssl_.set_verify_mode(ssl::verify_peer);
      // Accept any client certificate; the request records whether it verified.
      ssl_.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    }
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(host), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~HttpsServer() { Stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  unsigned short Port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    if (thread_.joinable()) {
      ioc_.stop();
      thread_.join();
      boost::system::error_code ec;
      acceptor_.close(ec); // refuse new connections from now on
    }
  }

private:
  using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        if (ec == boost::asio::error::operation_aborted) {
          co_return;
        }
        continue;
      }
      boost::asio::co_spawn(ioc_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
    Stream stream(std::move(sock), ssl_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, tok);
    if (hec) {
      co_return;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buf, req, tok);
    (void)n;
    if (rec) {
      co_return;
    }
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.body = req.body();
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      r.headers[name] = std::string(f.value());
    }
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      r.clientCertPresented = true;
      r.clientCertVerified = SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      r.clientCertCN = cn;
      X509_free(peer);
    }
    Response out;
    try {
      out = handler_(r);
    } catch (const std::exception& e) {
      out = Response{500, std::string("handler failed: ") + e.what(), "text/plain", {}};
    }
    if (out.delay.count() > 0) {
      boost::asio::steady_timer timer(ioc_, out.delay);
      co_await timer.async_wait(tok);
    }
    http::response<http::string_body> resp{static_cast<http::status>(out.status), 11};
    resp.set(http::field::content_type, out.contentType);
    resp.keep_alive(false);
    resp.body() = out.body;
    resp.prepare_payload();
    co_await http::async_write(stream, resp, tok);
    co_await stream.async_shutdown(tok);
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  unsigned short port_ = 0;
  std::thread thread_;
};

} // namespace kestal::devcoord
