#pragma once

// HttpServer: one listener with its connections, on a caller-owned io_context; handlers run on
// a caller-owned thread pool. Every member must be called on the io_context's thread, except
// the constructor and destructor.

#include "common/error.h"
#include "log/logger.h"
#include "mgmt/http.h"
#include "mgmt/server.h"
#include "mgmt/tls_config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestal::mgmt {

// ErrServerClosed ends serving after Shutdown or Close.
inline const Error ErrServerClosed{"http: Server closed"};

class HttpServer {
public:
  // `tls` null: plain HTTP. `logger` may be null.
  HttpServer(boost::asio::io_context& io, boost::asio::thread_pool& pool, Handler handler,
             ServerOptions opts, std::shared_ptr<ServerTLS> tls, EventLogger* logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen opens the listener: "host:port", "[v6]:port" or ":port" (every interface).
  Status Listen(const std::string& addr);
  // The address the listener is bound to, "" before Listen.
  std::string BoundAddr() const;
  // Serve starts accepting; `onEnd` is called once when accepting stops, with ErrServerClosed
  // after Shutdown/Close and the accept error otherwise.
  void Serve(std::function<void(Status)> onEnd);
  // Shutdown stops accepting, closes idle connections and lets requests in flight finish;
  // `done` is called once every connection has ended (success), or after `timeout` when some
  // have not (they are then closed and their handlers asked to stop).
  void Shutdown(std::chrono::milliseconds timeout, std::function<void(Status)> done);
  // Close stops accepting and closes every connection now.
  void Close();

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace kestal::mgmt
