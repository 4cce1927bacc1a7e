#pragma once

// TLS settings of the management servers.

#include "common/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestal::mgmt {

// ServerTLS owns a server TLS context and the ALPN list its selection callback reads.
struct ServerTLS {
  ServerTLS() : ctx(boost::asio::ssl::context::tls_server) {}
  ServerTLS(const ServerTLS&) = delete;
  ServerTLS& operator=(const ServerTLS&) = delete;

  boost::asio::ssl::context ctx;
  std::string alpnWire; // protocols in ALPN wire form, server preference order
  // Optional: awaited on the server's thread before each handshake, with the accepted socket
  // from which nothing has been read yet. Lets the owner prepare the certificate for the
  // handshake (which may take long) without blocking the server's thread. Whatever it does,
  // the handshake follows; a closed socket makes it fail.
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)> beforeHandshake;
};

// NewServerTLS returns a context that accepts TLS 1.3 or newer and picks the first protocol of
// `alpn` the client offers (a client that offers only others is refused).
Result<std::shared_ptr<ServerTLS>> NewServerTLS(const std::vector<std::string>& alpn);

// SetClientCA makes the server request a client certificate and verify it against the
// certificates of the PEM file `caCertFile` when one is presented; clients without one are
// still accepted.
Status SetClientCA(ServerTLS& tls, const std::string& caCertFile);

// LoadKeyPair installs the certificate chain and private key of two PEM files.
Status LoadKeyPair(ServerTLS& tls, const std::string& certFile, const std::string& keyFile);

} // namespace kestal::mgmt
