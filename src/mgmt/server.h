#pragma once

#include "common/error.h"
#include "log/logger.h"
#include "mgmt/http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestal::mgmt {

// ServerOptions are the limits of one management server. The defaults are the relay's; tests
// shorten them.
struct ServerOptions {
  // From the first byte of a request (or, for a new connection, from its accept) until the
  // end of its header; also bounds the TLS handshake.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // From the first byte of a request until the end of its body.
  std::chrono::milliseconds readTimeout{30000};
  // From the end of reading a request until its response is written (so it also bounds the
  // handler).
  std::chrono::milliseconds writeTimeout{30000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // How long a graceful shutdown waits for requests in flight before closing them.
  std::chrono::milliseconds shutdownTimeout{30000};
  // Handlers run on this many threads, off the network thread.
  std::size_t handlerThreads = 4;
  // Larger request bodies are refused with 413.
  std::size_t maxBodyBytes = 1 << 20;
  // Called once the listener is open, with the bound address ("127.0.0.1:41234"); lets a
  // caller that listens on port 0 learn its port.
  std::function<void(const std::string& boundAddr)> onListening;
  // TLS server with certificate files (RunTLS): called once the key pair is loaded with a
  // function that re-reads it from the same files (any thread; the work is done on the
  // server's thread, new connections get the new pair, a pair that does not load leaves the
  // old one in use, and either outcome is logged), and with an empty function before the server
  // returns. The call with the empty function waits for one in progress if the caller's slot
  // is guarded by the same lock as its calls.
  std::function<void(std::function<void()> reload)> onReloadable;
};

// Run serves plain HTTP on `addr` until `stop` is requested, then shuts down gracefully and
// returns success. Any other end of serving (listen failure, ...) returns its error. `logger`
// may be null. `service` is not used by the plain and TLS servers.
Status Run(std::stop_token stop, std::string_view service, const std::string& addr, Handler handler,
           EventLogger* logger, const ServerOptions& opts = {});

// RunTLS is Run over TLS (1.3 or newer, ALPN "http/1.1") with the certificate chain and key
// read from the two PEM files at start. With a non-empty `caCertFile`, a client certificate is
// requested and, when one is presented, verified against that file's certificates; a client
// without one is still served. Errors "read ca cert: ..." and "invalid ca cert" come before
// anything is started.
Status RunTLS(std::stop_token stop, std::string_view service, const std::string& addr,
              Handler handler, EventLogger* logger, const std::string& certFile,
              const std::string& keyFile, const std::string& caCertFile,
              const ServerOptions& opts = {});

// newRequestID returns 32 lower-case hexadecimal characters from the system's secure random
// source, or "fallback-<unix nanoseconds>" when that source fails.
std::string newRequestID();

} // namespace kestal::mgmt
