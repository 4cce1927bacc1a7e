// The monitoring examples under deploy/ (alert rules, scrape jobs, dashboard) only name metrics
// that a running relay exports, and agree with each other on the scrape job.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path deployDir() {
  const char* src = std::getenv("KESTAL_SOURCE_DIR");
  return fs::path(src != nullptr ? src : KESTAL_SOURCE_TREE) / "deploy";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The monitoring files: every YAML and JSON file under deploy/.
std::vector<fs::path> deployFiles() {
  std::vector<fs::path> files;
  if (!fs::is_directory(deployDir())) {
    return files;
  }
  for (const auto& e : fs::recursive_directory_iterator(deployDir())) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".yml" || ext == ".yaml" || ext == ".json")) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::set<std::string> matches(const std::string& text, const std::regex& re, int group = 0) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.insert((*it)[group].str());
  }
  return out;
}

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// httpGet returns the status and body of a plain-HTTP GET (status 0 when nothing answered).
std::pair<long, std::string> httpGet(const std::string& url) {
  std::string body;
  long status = 0;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(h);
  return {status, body};
}

// exportedNames reads the metric families of an exposition text; a histogram also provides its
// _bucket, _sum and _count series.
std::set<std::string> exportedNames(const std::string& exposition) {
  std::set<std::string> names;
  static const std::regex typeLine(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (\w+)$)",
                                   std::regex::multiline);
  for (std::sregex_iterator it(exposition.begin(), exposition.end(), typeLine), end; it != end;
       ++it) {
    const std::string name = (*it)[1].str();
    names.insert(name);
    if ((*it)[2].str() == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        names.insert(name + suffix);
      }
    }
  }
  return names;
}

TEST(DeployMetricsTest, EveryMetricNamedByRulesAndDashboardIsExported) {
  const auto files = deployFiles();
  ASSERT_FALSE(files.empty()) << "no monitoring files under " << deployDir();

  static const std::regex metricName(R"(\bkestal_[a-z0-9_]+)");
  std::map<std::string, std::set<std::string>> usedBy; // metric -> files naming it
  bool sawRules = false;
  bool sawDashboard = false;
  for (const auto& f : files) {
    const std::string text = readFile(f);
    if (f.extension() == ".json") {
      boost::system::error_code ec;
      auto doc = boost::json::parse(text, ec);
      ASSERT_FALSE(ec) << f << ": " << ec.message();
      sawDashboard = sawDashboard || (doc.is_object() && doc.as_object().contains("panels"));
    }
    sawRules = sawRules || text.find("alert:") != std::string::npos;
    for (const auto& name : matches(text, metricName)) {
      usedBy[name].insert(f.lexically_relative(deployDir()).string());
    }
  }
  ASSERT_TRUE(sawRules) << "no alert rules found under deploy/";
  ASSERT_TRUE(sawDashboard) << "no dashboard found under deploy/";
  ASSERT_FALSE(usedBy.empty());

  TempDir dir;
  // A stored identity lets the relay start without a coordinator.
  WriteFile(dir / "relay.state",
            "{\n  \"relay_id\": \"relay-test\",\n  \"relay_secret\": \"s3cret\"\n}");
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen="},
                {{"KESTAL_RELAY_RELAY_STATE", (dir / "relay.state").string()},
                 {"KESTAL_RELAY_API_TOKEN", std::nullopt},
                 // The stored secret would otherwise guard /metrics.
                 {"KESTAL_RELAY_METRICS_PUBLIC", "true"},
                 {"KESTAL_RELAY_METRICS_ALLOWED_IPS", std::nullopt},
                 {"NOTIFY_SOCKET", notify.Path()}});
  auto listening = notify.WaitListening(relay, 20s);
  ASSERT_TRUE(listening);
  const auto scrape = httpGet("http://" + (*listening)["http"] + "/metrics");
  ASSERT_EQ(scrape.first, 200) << relay.Describe();

  const auto exported = exportedNames(scrape.second);
  ASSERT_FALSE(exported.empty()) << scrape.second;
  for (const auto& [name, where] : usedBy) {
    std::string users;
    for (const auto& w : where) {
      users += " " + w;
    }
    EXPECT_TRUE(exported.contains(name)) << name << " (used in" << users << ") is not exported";
  }
}

// Families the relay registers (shared with other services, or kept for compatibility) but
// never sets: an alert or panel on one of them reads 0 or nothing forever.
const std::set<std::string>& neverUpdated() {
  static const std::set<std::string> names = {
      // Service set: duties of other services.
      "kestal_enrolls_total", "kestal_heartbeats_total", "kestal_auth_failures_total",
      "kestal_sse_connections", "kestal_mesh_ingress_streams_total",
      "kestal_mesh_ingress_proxy_errors_total", "kestal_mesh_ingress_handshake_failures_total",
      "kestal_db_connections_active", "kestal_db_connections_idle", "kestal_db_connections_max",
      "kestal_relay_command_queue_depth", "kestal_peers_total", "kestal_peers_online",
      "kestal_peers_offline", "kestal_availability_percent", "kestal_af_xdp_ready",
      "kestal_af_xdp_rx_errors_total", "kestal_af_xdp_drops_total",
      // Relay family members without a figure behind them.
      "kestal_relay_info", "kestal_relay_isp_info", "kestal_relay_config_version",
      "kestal_relay_streams_active", "kestal_relay_cpu_usage_percent",
      "kestal_relay_memory_usage_percent", "kestal_relay_network_errors_total",
      "kestal_relay_traffic_direct_ratio", "kestal_relay_redirects_issued_total",
      "kestal_relay_queue_depth", "kestal_relay_queue_max_depth",
      "kestal_relay_queue_dropped_total", "kestal_relay_buffer_usage_bytes",
      "kestal_relay_quic_connections_active", "kestal_relay_quic_connection_duration_seconds",
      "kestal_relay_quic_stream_errors_total"};
  return names;
}

TEST(DeployMetricsTest, RulesAndDashboardUseOnlyMetricsTheRelayUpdates) {
  static const std::regex metricName(R"(\bkestal_[a-z0-9_]+)");
  static const std::regex histogramSuffix("_(bucket|sum|count)$");
  for (const auto& f : deployFiles()) {
    for (const auto& name : matches(readFile(f), metricName)) {
      EXPECT_FALSE(neverUpdated().contains(std::regex_replace(name, histogramSuffix, "")))
          << f.filename() << " uses " << name << ", which the relay never updates";
    }
  }
}

// Rules select the scrape job by name (the relay-down alert in particular); a job renamed on
// one side only silently disables them.
TEST(DeployMetricsTest, RulesSelectTheJobTheScrapeExamplesDefine) {
  static const std::regex jobName(R"(job_name:\s*["']?([A-Za-z0-9_.-]+))");
  static const std::regex jobSelector(R"(job\s*=\s*\\?"([A-Za-z0-9_.-]+)\\?")");
  std::set<std::string> defined;
  std::map<std::string, std::string> selected; // job -> a file selecting it
  for (const auto& f : deployFiles()) {
    const std::string text = readFile(f);
    for (const auto& j : matches(text, jobName, 1)) {
      defined.insert(j);
    }
    for (const auto& j : matches(text, jobSelector, 1)) {
      selected.emplace(j, f.filename().string());
    }
  }
  ASSERT_FALSE(defined.empty()) << "no scrape job under deploy/";
  ASSERT_FALSE(selected.empty()) << "no rule selects a job";
  for (const auto& [job, file] : selected) {
    EXPECT_TRUE(defined.contains(job))
        << file << " selects job \"" << job << "\", which no scrape example defines";
  }
  // The dashboard's job variable defaults to a defined job as well.
  for (const auto& f : deployFiles()) {
    if (f.extension() != ".json") {
      continue;
    }
    auto doc = boost::json::parse(readFile(f));
    for (const auto& v : doc.at("templating").at("list").as_array()) {
      if (v.at("name") == "job") {
        EXPECT_TRUE(defined.contains(std::string(v.at("query").as_string())))
            << f.filename() << " job variable " << v.at("query");
      }
    }
  }
}

} // namespace
} // namespace kestal::testing
