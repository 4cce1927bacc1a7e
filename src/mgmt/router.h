#pragma once

#include "common/error.h"
#include "mgmt/http.h"

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestal::mgmt {

// ReadyCheck reports whether the service is ready; it should give up when `stop` is requested
// (the time limit ran out or the request was abandoned).
using ReadyCheck = std::function<Status(std::stop_token stop)>;

inline constexpr std::chrono::milliseconds kReadyCheckTimeout{2000};

// Info is the body of /info.
struct Info {
  std::string Service;
  std::string Version;
  std::string Commit;
  std::string Date;
};

// EncodeInfo renders `info` as one JSON object (keys service, version, commit, date) followed
// by a line feed.
std::string EncodeInfo(const Info& info);

// BuildInfo returns the Info of this binary for `service`.
Info BuildInfo(std::string service);

// ServeMux routes requests by exact path, for every method; other paths get NotFound. It is a
// value: copying it into a Handler freezes its routes.
class ServeMux {
public:
  // Handle adds (or replaces) the handler of `path`.
  void Handle(std::string path, Handler handler);
  // Routes reports whether `path` has a handler.
  bool Routes(std::string_view path) const;
  // Serves the request; sets Request::route when a route matched.
  void operator()(ResponseWriter& w, Request& r) const;

private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// NewMuxWithReady returns a router with /healthz, /readyz and /info. `ready` may be empty;
// otherwise both health endpoints run it under `readyTimeout`.
ServeMux NewMuxWithReady(std::string service, ReadyCheck ready,
                         std::chrono::milliseconds readyTimeout = kReadyCheckTimeout);

// NewMux is NewMuxWithReady without a readiness check.
ServeMux NewMux(std::string service);

} // namespace kestal::mgmt
