// kestal-devcoord: a local coordinator for development, demos and tests. It serves the relay
// API over HTTPS with a CA of its own, registers relays with a one-time token, records
// heartbeats, mints relay certificates with a mesh CA, and answers scripted responses queued
// through its admin endpoints.

#include "buildinfo.h"
#include "control/wire.h"
#include "https_server.h"
#include "mint.h"
#include "pki/file_util.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <openssl/rand.h>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using kestal::devcoord::Minted;
using kestal::devcoord::Request;
using kestal::devcoord::Response;

struct Options {
  std::string dir;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string token;
  bool requestClientCert = false;
  bool meshServerCert = false;
  std::string adminToken;
  int certHours = 24;
};

void usage(std::ostream& out = std::cerr) {
  out << "usage: kestal-devcoord -dir DIR -token TOKEN [-listen HOST:PORT] "
         "[-request-client-cert] [-mesh-server-cert] [-admin-token T] [-cert-hours N]\n"
         "  DIR receives tls-ca.pem (trust it through SSL_CERT_FILE), mesh-ca.pem and\n"
         "  url; admin endpoints: POST /admin/script, /admin/command, /admin/mesh-ca-cert,\n"
         "  GET /admin/heartbeats.\n"
         "  -request-client-cert asks clients for a mesh certificate (mutual-TLS heartbeats);\n"
         "  -mesh-server-cert serves a certificate issued by the mesh CA instead of the\n"
         "  coordinator CA, as relays need for mutual TLS (then trust mesh-ca.pem).\n";
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

void writeFile(const std::filesystem::path& p, const std::string& content, unsigned mode) {
  if (auto st = kestal::pki::ReplaceFile(p, content, mode); !st) {
    throw std::runtime_error(st.error().Message());
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// loadOrMintCA keeps a CA across restarts so that relays keep trusting it.
Minted loadOrMintCA(const std::filesystem::path& dir, const std::string& name,
                    const std::string& cn) {
  auto cert = dir / (name + ".pem");
  auto key = dir / (name + ".key");
  if (std::filesystem::exists(cert) && std::filesystem::exists(key)) {
    return {readFile(cert), readFile(key)};
  }
  Minted ca = kestal::devcoord::MintCA(cn, 365);
  writeFile(cert, ca.certPem, 0644);
  writeFile(key, ca.keyPem, 0600);
  return ca;
}

// parseNumber accepts decimal digits only, up to `max`.
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v > max) {
    return std::nullopt;
  }
  return v;
}

Response json200(int status, const std::string& body) {
  return Response{status, body, "application/json", {}};
}

class Coordinator {
public:
  Coordinator(Options opts, Minted mesh) : opts_(std::move(opts)), mesh_(std::move(mesh)) {}

  Response Handle(const Request& r) {
    std::lock_guard lock(mu_);
    if (r.target.starts_with("/admin/")) {
      return admin(r);
    }
    log(r);
    if (auto& q = scripts_[r.target]; !q.empty()) {
      Response out = q.front();
      q.pop_front();
      return out;
    }
    if (r.method != "POST") {
      return json200(405, R"({"error":"method not allowed"})");
    }
    if (r.target == kestal::control::kRegisterPath) {
      return registerRelay(r);
    }
    if (r.target == kestal::control::kHeartbeatPath) {
      return heartbeat(r);
    }
    if (r.target == kestal::control::kCertRenewPath) {
      return renew(r);
    }
    return json200(404, R"({"error":"not found"})");
  }

private:
  struct Relay {
    std::string secret;
    std::deque<kestal::control::RelayCommand> commands;
    std::string meshCACert;
  };

  void log(const Request& r) {
    json::object line{{"msg", "devcoord_request"},
                      {"path", r.target},
                      {"client_cert_verified", r.clientCertVerified},
                      {"client_cert_cn", r.clientCertCN}};
    std::cout << json::serialize(line) << std::endl;
  }

  bool authorised(const Request& r, const std::string& relayID) {
    auto it = relays_.find(relayID);
    return it != relays_.end() && !r.Header("x-kestal-relay-secret").empty() &&
           r.Header("x-kestal-relay-secret") == it->second.secret;
  }

  Response registerRelay(const Request& r) {
    kestal::control::RelayRegisterRequest req;
    if (!kestal::control::Decode(r.body, req)) {
      return json200(400, R"({"error":"invalid body"})");
    }
    if (!req.RelayID.empty()) { // re-registration under a known identifier
      if (!relays_.contains(req.RelayID)) {
        return json200(404, R"({"error":"unknown relay"})");
      }
      relays_[req.RelayID].secret = randomHex(32);
      return json200(200, *kestal::control::Encode(kestal::control::RelayRegisterResponse{
                              req.RelayID, relays_[req.RelayID].secret}));
    }
    if (opts_.token.empty() || req.Token != opts_.token) {
      return json200(403, R"({"error":"invalid registration token"})");
    }
    opts_.token.clear(); // one-time
    std::string id = "relay-" + randomHex(6);
    relays_[id].secret = randomHex(32);
    return json200(201, *kestal::control::Encode(
                            kestal::control::RelayRegisterResponse{id, relays_[id].secret}));
  }

  Response heartbeat(const Request& r) {
    kestal::control::RelayHeartbeatRequest req;
    (void)kestal::control::Decode(r.body, req);
    if (!authorised(r, req.RelayID)) {
      return json200(401, R"({"error":"unauthorized"})");
    }
    json::error_code ec;
    json::value body = json::parse(r.body, ec);
    if (ec) {
      body = json::string(r.body); // recorded as received
    }
    heartbeats_.push_back(json::object{
        {"relay_id", req.RelayID}, {"client_cert_verified", r.clientCertVerified}, {"body", body}});
    Relay& relay = relays_[req.RelayID];
    if (relay.commands.empty() && relay.meshCACert.empty()) {
      return Response{204, "", "application/json", {}};
    }
    kestal::control::RelayHeartbeatResponse resp;
    resp.Commands.assign(relay.commands.begin(), relay.commands.end());
    relay.commands.clear();
    resp.MeshCACert = relay.meshCACert;
    return json200(200, *kestal::control::Encode(resp));
  }

  Response renew(const Request& r) {
    kestal::control::CertRenewRequest req;
    if (!kestal::control::Decode(r.body, req) || !authorised(r, req.RelayID)) {
      return json200(401, R"({"error":"unauthorized"})");
    }
    Minted leaf = kestal::devcoord::MintLeaf(mesh_, req.RelayID, opts_.certHours, {"localhost"},
                                             {"127.0.0.1"});
    kestal::control::CertRenewResponse resp{mesh_.certPem, "", leaf.certPem, leaf.keyPem};
    return json200(200, *kestal::control::Encode(resp));
  }

  Response admin(const Request& r) {
    if (!opts_.adminToken.empty() && r.Header("x-admin-token") != opts_.adminToken) {
      return json200(403, R"({"error":"admin token required"})");
    }
    if (r.target == "/admin/heartbeats") {
      return json200(200, json::serialize(heartbeats_));
    }
    json::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      return json200(400, R"({"error":"invalid body"})");
    }
    auto& o = v.as_object();
    auto str = [&](const char* k) {
      auto* p = o.if_contains(k);
      return p != nullptr && p->is_string() ? std::string(p->as_string()) : std::string();
    };
    auto integer = [&](const char* k, int64_t def) {
      auto* p = o.if_contains(k);
      return p != nullptr && p->is_int64() ? p->as_int64() : def;
    };
    if (r.target == "/admin/script") {
      // {"path": "/v1/relay/heartbeat", "status": 401, "body": "", "times": 5, "delay_ms": 0,
      //  "body_repeat": 1}; body_repeat sends the body that many times over (oversized answers).
      int64_t times = integer("times", 1);
      const int64_t repeat = std::clamp<int64_t>(integer("body_repeat", 1), 1, 1 << 20);
      std::string body;
      const std::string once = str("body");
      body.reserve(once.size() * static_cast<size_t>(repeat));
      for (int64_t i = 0; i < repeat && body.size() < (size_t{64} << 20); ++i) {
        body += once;
      }
      for (int64_t i = 0; i < times && i < 10000; ++i) {
        scripts_[str("path")].push_back(
            Response{static_cast<int>(integer("status", 200)), body, "application/json",
                     std::chrono::milliseconds(integer("delay_ms", 0))});
      }
      return json200(200, "{}");
    }
    if (r.target == "/admin/command") {
      // {"relay_id": "...", "type": "redirect", "agent_id": "...", "target": "..."}
      auto it = relays_.find(str("relay_id"));
      if (it == relays_.end()) {
        return json200(404, R"({"error":"unknown relay"})");
      }
      it->second.commands.push_back(
          {str("type").empty() ? "redirect" : str("type"), str("agent_id"), str("target")});
      return json200(200, "{}");
    }
    if (r.target == "/admin/mesh-ca-cert") {
      // {"relay_id": "...", "pem": "..."}: returned with every later heartbeat of that relay.
      auto it = relays_.find(str("relay_id"));
      if (it == relays_.end()) {
        return json200(404, R"({"error":"unknown relay"})");
      }
      it->second.meshCACert = str("pem");
      return json200(200, "{}");
    }
    return json200(404, R"({"error":"not found"})");
  }

  std::mutex mu_;
  Options opts_;
  Minted mesh_;
  std::map<std::string, Relay> relays_;
  std::map<std::string, std::deque<Response>> scripts_;
  json::array heartbeats_;
};

} // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.starts_with("--")) {
      a.erase(0, 1);
    }
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "-help") {
      usage(std::cout);
      return 0;
    }
    if (a == "-version") {
      std::cout << "kestal-devcoord " << kestal::buildinfo::kVersion << " (commit "
                << kestal::buildinfo::kCommit << ", built " << kestal::buildinfo::kDate << ")\n";
      return 0;
    }
    if (a == "-dir") {
      opts.dir = next();
    } else if (a == "-token") {
      opts.token = next();
    } else if (a == "-listen") {
      std::string hp = next();
      auto colon = hp.rfind(':');
      if (colon == std::string::npos) {
        usage();
        return 2;
      }
      opts.host = hp.substr(0, colon);
      auto port = parseNumber(hp.substr(colon + 1), 65535);
      if (!port) {
        usage();
        return 2;
      }
      opts.port = static_cast<unsigned short>(*port);
    } else if (a == "-request-client-cert") {
      opts.requestClientCert = true;
    } else if (a == "-mesh-server-cert") {
      opts.meshServerCert = true;
    } else if (a == "-admin-token") {
      opts.adminToken = next();
    } else if (a == "-cert-hours") {
      auto hours = parseNumber(next(), 24 * 365);
      if (!hours || *hours == 0) {
        usage();
        return 2;
      }
      opts.certHours = static_cast<int>(*hours);
    } else {
      usage();
      return 2;
    }
  }
  if (opts.dir.empty()) {
    usage();
    return 2;
  }
  try {
    std::filesystem::create_directories(opts.dir);
    const std::filesystem::path dir(opts.dir);
    Minted tlsCA = loadOrMintCA(dir, "tls-ca", "Kestal Dev Coordinator CA");
    Minted mesh = loadOrMintCA(dir, "mesh-ca", "Kestal Dev Mesh CA");
    Minted serverCert = kestal::devcoord::MintLeaf(
        opts.meshServerCert ? mesh : tlsCA, "kestal-devcoord", 24 * 30, {"localhost"}, {opts.host});

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // before the server thread starts

    Coordinator coord(opts, mesh);
    kestal::devcoord::HttpsServer server(
        serverCert.certPem, serverCert.keyPem, opts.requestClientCert ? mesh.certPem : "",
        [&coord](const Request& r) { return coord.Handle(r); }, opts.host, opts.port);
    const std::string url = "https://" + opts.host + ":" + std::to_string(server.Port());
    writeFile(dir / "url", url, 0644);
    json::object ready{
        {"msg", "devcoord_listening"},
        {"url", url},
        {"tls_ca", (dir / (opts.meshServerCert ? "mesh-ca.pem" : "tls-ca.pem")).string()},
        {"mesh_ca", (dir / "mesh-ca.pem").string()}};
    std::cout << json::serialize(ready) << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestal-devcoord: " << e.what() << "\n";
    return 1;
  }
}
