/*
 * Runs one management server on the calling thread, from opening the listener to the end of a
 * graceful stop. Run and RunTLS differ in the TLS context they prepare; both then hand over to
 * serve, which drives the network on an io_context and gives the server a thread pool for
 * handlers. Stop requests and certificate reloads may come from other threads, so they are posted
 * to the io_context and carried out by the thread inside io.run(). newRequestID stands apart and
 * makes random identifiers.
 */
#include "mgmt/server.h"

#include "mgmt/http_server.h"
#include "mgmt/tls_config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sys/random.h>
#include <utility>

namespace kestal::mgmt {

namespace {

// serve runs one server on the calling thread until it has stopped. `tls` null: plain HTTP;
// otherwise the key pair is loaded after the listener is open.
Status serve(std::stop_token stop, const std::string& addr, Handler handler, EventLogger* logger,
             const ServerOptions& opts, std::shared_ptr<ServerTLS> tls, const std::string& certFile,
             const std::string& keyFile) {
  boost::asio::io_context io(1);
  // Zero configured threads still gives one, since a pool without threads would run no handler.
  boost::asio::thread_pool pool(std::max<std::size_t>(1, opts.handlerThreads));
  HttpServer server(io, pool, std::move(handler), opts, tls, logger);

  Status listening = server.Listen(addr);
  if (listening && tls) {
    // Loaded only once the address is bound, so when both the address and the key files are bad
    // the caller gets the listen error.
    listening = LoadKeyPair(*tls, certFile, keyFile);
  }
  if (!listening) {
    pool.join();
    return listening;
  }
  if (opts.onListening) {
    opts.onListening(server.BoundAddr());
  }
  const bool reloadable = tls && !certFile.empty() && opts.onReloadable;
  if (reloadable) {
    // The function holds `io` by reference and must not be called once serve has returned; the
    // empty function passed after io.run() withdraws it. The posted work owns copies of everything
    // else, apart from the logger it points to.
    opts.onReloadable([&io, tls, certFile, keyFile, logger] {
      boost::asio::post(io, [tls, certFile, keyFile, logger] {
        // A pair is tried on a scratch context first: loading a bad one into the live context
        // could leave it half replaced and fail every handshake.
        Result<std::shared_ptr<ServerTLS>> scratch = NewServerTLS({"http/1.1"});
        Status st =
            scratch ? LoadKeyPair(**scratch, certFile, keyFile) : Status(Fail(scratch.error()));
        if (st) {
          st = LoadKeyPair(*tls, certFile, keyFile);
        }
        if (logger == nullptr) {
          return;
        }
        if (st) {
          logger->Info("tls_certificate_reloaded", {{"cert", certFile}, {"key", keyFile}});
        } else {
          logger->Error("tls_certificate_reload_failed", {{"error", st.error()}});
        }
      });
    });
  }

  std::optional<Status> served;
  server.Serve([&](Status st) {
    served = st;
    // ErrServerClosed counts as a normal end, here and in the final check. Any other error closes
    // the server and becomes the result of serve.
    if (!st && !Is(st.error(), ErrServerClosed)) {
      server.Close();
    }
  });
  // The shutdown watcher: only a stop that arrives while serving starts a graceful shutdown.
  std::stop_callback onStop(stop, [&] {
    // A stop callback runs on the thread that requests the stop, or right here if the stop came
    // earlier. Posting moves the look at `served` and the shutdown onto the io thread.
    boost::asio::post(io, [&] {
      if (served.has_value()) {
        return;
      }
      server.Shutdown(opts.shutdownTimeout, [&](Status st) {
        if (logger == nullptr) {
          return;
        }
        if (st) {
          logger->Info("graceful_shutdown_complete", {{"addr", addr}});
        } else {
          logger->Error("graceful_shutdown_failed", {{"error", st.error()}, {"addr", addr}});
        }
      });
    });
  });
  io.run();
  if (reloadable) {
    opts.onReloadable({});
  }
  // Handlers may still be running on the pool; they must finish before the locals of this function
  // are destroyed.
  pool.join();
  if (served.has_value() && !*served && !Is(served->error(), ErrServerClosed)) {
    return *served;
  }
  return {};
}

} // namespace

Status Run(std::stop_token stop, std::string_view /*service*/, const std::string& addr,
           Handler handler, EventLogger* logger, const ServerOptions& opts) {
  if (logger != nullptr) {
    logger->Info("http_listening", {{"addr", addr}});
  }
  // The null context selects plain HTTP, which also rules out certificate reloading.
  return serve(std::move(stop), addr, std::move(handler), logger, opts, nullptr, "", "");
}

Status RunTLS(std::stop_token stop, std::string_view /*service*/, const std::string& addr,
              Handler handler, EventLogger* logger, const std::string& certFile,
              const std::string& keyFile, const std::string& caCertFile,
              const ServerOptions& opts) {
  Result<std::shared_ptr<ServerTLS>> tls = NewServerTLS({"http/1.1"});
  if (!tls) {
    return Fail(tls.error());
  }
  if (!caCertFile.empty()) {
    if (Status st = SetClientCA(**tls, caCertFile); !st) {
      return st;
    }
  }
  // Logged before serve opens the listener, so a listen or key error can still follow this line.
  if (logger != nullptr) {
    logger->Info("https_listening", {{"addr", addr}, {"mtls", !caCertFile.empty()}});
  }
  return serve(std::move(stop), addr, std::move(handler), logger, opts, std::move(*tls), certFile,
               keyFile);
}

std::string newRequestID() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until all 16 are there.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "fallback-" + std::to_string(ns);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    // High half first: a first byte of 0xaf fills positions 0 and 1 with "af", and 16 bytes fill
    // all 32.
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  return out;
}

} // namespace kestal::mgmt
