#pragma once

// A private pebble ACME test server (with pebble-challtestsrv as its DNS server, answering
// 127.0.0.1 for every name) on loopback ports, and a small HTTPS client that connects to a
// named host on a loopback port.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <chrono>
#include <curl/curl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestal::mgmt::testing {

inline constexpr const char* kPebbleBin = "/usr/bin/pebble";
inline constexpr const char* kChallSrvBin = "/usr/bin/pebble-challtestsrv";

struct HTTPSResult {
  bool ok = false;
  long status = 0;
  std::string body;
  std::string error;
  std::string location;
};

namespace detail {
inline size_t appendTo(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}
} // namespace detail

// HTTPSGet fetches https://<host>:<port><path> from 127.0.0.1, trusting only `caFile`.
inline HTTPSResult HTTPSGet(const std::string& host, int port, const std::string& path,
                            const std::string& caFile,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  HTTPSResult out;
  CURL* c = curl_easy_init();
  std::string url = "https://" + host + ":" + std::to_string(port) + path;
  std::string resolve = host + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, res);
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  out.ok = rc == CURLE_OK;
  out.error = err[0] != '\0' ? err : curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(res);
  curl_easy_cleanup(c);
  return out;
}

// PlainHTTP sends one plain request with an explicit Host header.
inline HTTPSResult PlainHTTP(const std::string& method, const std::string& addr,
                             const std::string& target, const std::string& hostHeader) {
  HTTPSResult out;
  CURL* c = curl_easy_init();
  std::string url = "http://" + addr + target;
  std::string hh = "Host: " + hostHeader;
  curl_slist* hdrs = curl_slist_append(nullptr, hh.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  out.ok = rc == CURLE_OK;
  out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* loc = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) {
    out.location = loc;
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return out;
}

// Pebble picks its ports when constructed (so that its directory URL is known at once) and
// starts when told which ports the relay's challenge server and HTTPS server listen on.
class Pebble {
public:
  Pebble()
      : acmePort_(kestal::testing::FreePort()), mgmtPort_(kestal::testing::FreePort()),
        dnsPort_(kestal::testing::FreePort()), chalMgmtPort_(kestal::testing::FreePort()) {
    kestal::testing::CertOptions o;
    o.dnsNames = {"localhost"};
    o.ipAddresses = {"127.0.0.1"};
    auto leaf = ca_.Issue("localhost", o);
    kestal::testing::WriteFile(dir_ / "ca.pem", ca_.CertPem());
    kestal::testing::WriteFile(dir_ / "cert.pem", leaf.certPem);
    kestal::testing::WriteFile(dir_ / "key.pem", leaf.keyPem);
  }

  static bool Available() {
    return std::filesystem::exists(kPebbleBin) && std::filesystem::exists(kChallSrvBin);
  }

  // Start runs both programs and waits (bounded) until the directory answers. `nonceReject`
  // is the percentage of good nonces pebble rejects
  // (negative: pebble's default).
  bool Start(int httpPort, int tlsPort, int nonceReject = 0) {
    std::string cfg = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(acmePort_) +
                      R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmtPort_) +
                      R"(","certificate":")" + (dir_ / "cert.pem").string() +
                      R"(","privateKey":")" + (dir_ / "key.pem").string() + R"(","httpPort":)" +
                      std::to_string(httpPort) + R"(,"tlsPort":)" + std::to_string(tlsPort) +
                      R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    kestal::testing::WriteFile(dir_ / "pebble.json", cfg);
    const std::string dns = "127.0.0.1:" + std::to_string(dnsPort_);
    chall_ = std::make_unique<kestal::testing::Process>(
        kChallSrvBin,
        std::vector<std::string>{"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", dns,
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(chalMgmtPort_)});
    if (!kestal::testing::WaitUntil([&] { return canConnect(chalMgmtPort_); },
                                    std::chrono::seconds(15))) {
      return false;
    }
    pebble_ = std::make_unique<kestal::testing::Process>(
        kPebbleBin,
        std::vector<std::string>{"-config", (dir_ / "pebble.json").string(), "-dnsserver", dns},
        std::map<std::string, std::optional<std::string>>{
            {"PEBBLE_VA_NOSLEEP", "1"},
            // Negative: pebble's own default rejection rate.
            {"PEBBLE_WFE_NONCEREJECT",
             nonceReject < 0 ? std::nullopt : std::optional(std::to_string(nonceReject))},
            {"PEBBLE_AUTHZREUSE", "0"}});
    if (!kestal::testing::WaitUntil([&] { return canConnect(acmePort_) && canConnect(mgmtPort_); },
                                    std::chrono::seconds(20))) {
      return false;
    }
    // Pebble makes a new root at every start; fetch the one of this run.
    for (int i = 0; i < 50 && rootPEM_.empty(); ++i) {
      HTTPSResult r =
          HTTPSGet("127.0.0.1", mgmtPort_, "/roots/0", CAFile(), std::chrono::seconds(5));
      if (r.ok && r.status == 200) {
        rootPEM_ = r.body;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (rootPEM_.empty()) {
      return false;
    }
    kestal::testing::WriteFile(dir_ / "root.pem", rootPEM_);
    return true;
  }

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
  }
  // The CA of pebble's own listener certificate.
  std::string CAFile() const { return (dir_ / "ca.pem").string(); }
  // The root that pebble's issued certificates chain to.
  std::string RootFile() const { return (dir_ / "root.pem").string(); }
  std::string Output() const { return pebble_ ? pebble_->Stdout() + pebble_->Stderr() : ""; }

private:
  static bool canConnect(int port) {
    CURL* c = curl_easy_init();
    std::string url = "telnet://127.0.0.1:" + std::to_string(port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 500L);
    bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    return ok;
  }

  kestal::testing::TempDir dir_;
  kestal::testing::TestCA ca_{"Pebble Listener Test CA"};
  int acmePort_;
  int mgmtPort_;
  int dnsPort_;
  int chalMgmtPort_;
  std::unique_ptr<kestal::testing::Process> chall_;
  std::unique_ptr<kestal::testing::Process> pebble_;
  std::string rootPEM_;
};

} // namespace kestal::mgmt::testing
