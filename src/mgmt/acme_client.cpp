#include "mgmt/acme_client.h"

#include "common/json_writer.h"
#include "common/wait.h"
#include "mgmt/acme_crypto.h"
#include "pki/file_util.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestal::mgmt {

namespace json = boost::json;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A directory, order or certificate chain is small; refuse anything absurd.
  if (out->size() + size * n > (4u << 20)) {
    return 0;
  }
  out->append(data, size * n);
  return size * n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

size_t readHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<ACMEClient::Response*>(user);
  std::string_view line(data, size * n);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return size * n;
  }
  std::string name(line.substr(0, colon));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = trim(line.substr(colon + 1));
  if (name == "replay-nonce") {
    resp->nonce = value;
  } else if (name == "location") {
    resp->location = value;
  } else if (name == "content-type") {
    resp->contentType = value;
  } else if (name == "retry-after") {
    char* end = nullptr;
    long secs = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0' && secs > 0) {
      resp->retryAfter = std::chrono::seconds(std::min<long>(secs, 60));
    }
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct ExtraRoots {
  std::vector<pki::Certificate> certs;
};

CURLcode addRoots(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : static_cast<const ExtraRoots*>(user)->certs) {
    X509_STORE_add_cert(store, c.Native());
  }
  return CURLE_OK;
}

std::string str(const json::object& o, std::string_view key) {
  if (const json::value* v = o.if_contains(key); v != nullptr && v->is_string()) {
    return std::string(v->as_string());
  }
  return "";
}

Result<json::object> parseObject(const std::string& body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return Fail("acme: " + std::string(what) + ": invalid JSON answer");
  }
  return std::move(v.as_object());
}

ACMEOrder orderFrom(const json::object& o, std::string url) {
  ACMEOrder order;
  order.url = std::move(url);
  order.status = str(o, "status");
  order.finalize = str(o, "finalize");
  order.certificate = str(o, "certificate");
  if (const json::value* a = o.if_contains("authorizations"); a != nullptr && a->is_array()) {
    for (const json::value& u : a->as_array()) {
      if (u.is_string()) {
        order.authorizations.emplace_back(u.as_string());
      }
    }
  }
  return order;
}

} // namespace

std::string DefaultACMEDirectoryURL() {
  if (const char* v = std::getenv("KESTAL_ACME_DIRECTORY_URL"); v != nullptr && *v != '\0') {
    return v;
  }
  return kDefaultACMEDirectoryURL;
}

std::optional<ACMEProblem> ParseProblem(int status, const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  const json::object& o = v.as_object();
  ACMEProblem p;
  p.status = status;
  p.type = str(o, "type");
  p.detail = str(o, "detail");
  if (p.type.empty() && p.detail.empty()) {
    return std::nullopt;
  }
  return p;
}

ACMEClient::ACMEClient(ACMEClientOptions opts, std::shared_ptr<EVP_PKEY> accountKey)
    : opts_(std::move(opts)), key_(std::move(accountKey)) {
  globalInit();
  if (Result<std::string> jwk = JWKJSON(key_.get()); jwk) {
    jwk_ = *jwk;
  }
  if (Result<std::string> tp = JWKThumbprint(key_.get()); tp) {
    thumbprint_ = *tp;
  }
}

ACMEClient::~ACMEClient() = default;

std::string ACMEClient::KeyAuthorization(const std::string& token) const {
  return token + "." + thumbprint_;
}

Result<ACMEClient::Response> ACMEClient::httpDo(std::stop_token st, const std::string& method,
                                                const std::string& url, const std::string& body) {
  if (st.stop_requested()) {
    return Fail("acme: " + method + " " + url + ": context canceled");
  }
  ExtraRoots roots;
  if (!opts_.caFile.empty()) {
    Result<std::string> pem = pki::ReadFile(opts_.caFile);
    if (!pem) {
      return FailWrap("acme: read ca file", pem.error());
    }
    for (const auto& block : pki::DecodePEMBlocks(*pem)) {
      if (block.type == "CERTIFICATE" && block.valid) {
        if (auto c = pki::ParseCertificate(block.bytes); c) {
          roots.certs.push_back(*c);
        }
      }
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    return Fail("acme: curl init failed");
  }
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = curl_slist_append(nullptr, "User-Agent: kestal-relay-acme/1");
  if (method == "POST") {
    list = curl_slist_append(list, "Content-Type: application/jose+json");
  }
  headers.reset(list);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.requestTimeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  if (!roots.certs.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &roots);
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (st.stop_requested()) {
      return Fail("acme: " + method + " " + url + ": context canceled");
    }
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail("acme: " + method + " " + url + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

Status ACMEClient::loadDirectory(std::stop_token st) {
  {
    std::lock_guard lock(mu_);
    if (haveDirectory_) {
      return {};
    }
  }
  Result<Response> r = httpDo(st, "GET", opts_.directoryURL, "");
  if (!r) {
    return FailWrap("acme: directory", r.error());
  }
  if (r->status != 200) {
    return Fail("acme: directory: unexpected status " + std::to_string(r->status));
  }
  Result<json::object> o = parseObject(r->body, "directory");
  if (!o) {
    return std::unexpected(o.error());
  }
  std::lock_guard lock(mu_);
  newNonceURL_ = str(*o, "newNonce");
  newAccountURL_ = str(*o, "newAccount");
  newOrderURL_ = str(*o, "newOrder");
  if (newNonceURL_.empty() || newAccountURL_.empty() || newOrderURL_.empty()) {
    return Fail("acme: directory: missing newNonce, newAccount or newOrder");
  }
  haveDirectory_ = true;
  return {};
}

Result<std::string> ACMEClient::nonce(std::stop_token st) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
    url = newNonceURL_;
  }
  Result<Response> r = httpDo(st, "HEAD", url, "");
  if (!r) {
    return FailWrap("acme: new nonce", r.error());
  }
  if (r->nonce.empty()) {
    return Fail("acme: new nonce: no Replay-Nonce in answer (status " + std::to_string(r->status) +
                ")");
  }
  return r->nonce;
}

Result<ACMEClient::Response> ACMEClient::post(std::stop_token st, const std::string& url,
                                              const std::string& payload, bool withJWK) {
  if (Status d = loadDirectory(st); !d) {
    return std::unexpected(d.error());
  }
  if (jwk_.empty()) {
    return Fail("acme: account key is not ECDSA P-256");
  }
  std::string next;
  for (int attempt = 0;; ++attempt) {
    std::string n;
    if (!next.empty()) {
      n = std::move(next);
      next.clear();
    } else {
      Result<std::string> fresh = nonce(st);
      if (!fresh) {
        return std::unexpected(fresh.error());
      }
      n = *fresh;
    }
    std::string kid;
    {
      std::lock_guard lock(mu_);
      kid = kid_;
    }
    std::string prot = R"({"alg":"ES256",)";
    if (withJWK || kid.empty()) {
      prot += R"("jwk":)" + jwk_;
    } else {
      prot += R"("kid":)";
      AppendJSONString(prot, kid);
    }
    prot += R"(,"nonce":)";
    AppendJSONString(prot, n);
    prot += R"(,"url":)";
    AppendJSONString(prot, url);
    prot += "}";
    Result<std::string> body = SignJWS(key_.get(), prot, payload);
    if (!body) {
      return std::unexpected(body.error());
    }
    Result<Response> r = httpDo(st, "POST", url, *body);
    if (!r) {
      return r;
    }
    if (r->status < 400) {
      if (!r->nonce.empty()) {
        std::lock_guard lock(mu_);
        // Keep a few spare nonces; each saves a round trip.
        if (nonces_.size() < 8) {
          nonces_.push_back(r->nonce);
        }
      }
      return r;
    }
    std::optional<ACMEProblem> p = ParseProblem(r->status, r->body);
    if (p && p->type == kBadNonceProblem && attempt < opts_.nonceRetries) {
      // The rejection carries a fresh nonce; without one, ask for a new one.
      next = r->nonce;
      continue;
    }
    if (!p) {
      return Fail("acme: POST " + url + ": unexpected status " + std::to_string(r->status));
    }
    if (opts_.logger != nullptr) {
      opts_.logger->Warn(
          "acme_problem",
          {{"url", url}, {"status", r->status}, {"type", p->type}, {"detail", p->detail}});
    }
    return Fail(Error::WithCause(
        "acme: " + std::to_string(p->status) + " " + p->type + ": " + p->detail, ErrACMEProblem));
  }
}

Status ACMEClient::Register(std::stop_token st, const std::string& email) {
  {
    std::lock_guard lock(mu_);
    if (!kid_.empty()) {
      return {};
    }
  }
  if (Status d = loadDirectory(st); !d) {
    return d;
  }
  json::object payload;
  payload["termsOfServiceAgreed"] = true;
  if (!email.empty()) {
    payload["contact"] = json::array{json::string("mailto:" + email)};
  }
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = newAccountURL_;
  }
  Result<Response> r = post(st, url, json::serialize(payload), true);
  if (!r) {
    return FailWrap("acme: register account", r.error());
  }
  if (r->location.empty()) {
    return Fail("acme: register account: no account URL in answer");
  }
  std::lock_guard lock(mu_);
  kid_ = r->location;
  return {};
}

Result<ACMEOrder> ACMEClient::NewOrder(std::stop_token st,
                                       const std::vector<std::string>& domains) {
  json::array ids;
  for (const std::string& d : domains) {
    ids.push_back(json::object{{"type", "dns"}, {"value", d}});
  }
  json::object payload{{"identifiers", std::move(ids)}};
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = newOrderURL_;
  }
  Result<Response> r = post(st, url, json::serialize(payload));
  if (!r) {
    return FailWrap("acme: new order", r.error());
  }
  Result<json::object> o = parseObject(r->body, "new order");
  if (!o) {
    return std::unexpected(o.error());
  }
  if (r->location.empty()) {
    return Fail("acme: new order: no order URL in answer");
  }
  return orderFrom(*o, r->location);
}

Result<ACMEAuthorization> ACMEClient::GetAuthorization(std::stop_token st, const std::string& url) {
  Result<Response> r = post(st, url, "");
  if (!r) {
    return FailWrap("acme: authorization", r.error());
  }
  Result<json::object> o = parseObject(r->body, "authorization");
  if (!o) {
    return std::unexpected(o.error());
  }
  ACMEAuthorization a;
  a.url = url;
  a.status = str(*o, "status");
  if (const json::value* id = o->if_contains("identifier"); id != nullptr && id->is_object()) {
    a.identifier = str(id->as_object(), "value");
  }
  if (const json::value* cs = o->if_contains("challenges"); cs != nullptr && cs->is_array()) {
    for (const json::value& c : cs->as_array()) {
      if (!c.is_object()) {
        continue;
      }
      const json::object& co = c.as_object();
      ACMEChallenge chal{
          str(co, "type"), str(co, "url"), str(co, "token"), str(co, "status"), "", ""};
      if (const json::value* err = co.if_contains("error"); err != nullptr && err->is_object()) {
        chal.errorType = str(err->as_object(), "type");
        chal.errorDetail = str(err->as_object(), "detail");
      }
      a.challenges.push_back(std::move(chal));
    }
  }
  return a;
}

Status ACMEClient::Accept(std::stop_token st, const ACMEChallenge& chal) {
  Result<Response> r = post(st, chal.url, "{}");
  if (!r) {
    return FailWrap("acme: accept challenge", r.error());
  }
  return {};
}

Result<ACMEAuthorization> ACMEClient::WaitAuthorization(std::stop_token st,
                                                        const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.pollTimeout;
  auto delay = opts_.pollInitial;
  for (;;) {
    Result<ACMEAuthorization> a = GetAuthorization(st, url);
    if (!a) {
      return a;
    }
    if (a->status == "valid") {
      return a;
    }
    if (a->status != "pending" && a->status != "processing") {
      // The failed challenge carries the reason.
      std::string why;
      for (const ACMEChallenge& c : a->challenges) {
        if (c.errorType.empty() && c.errorDetail.empty()) {
          continue;
        }
        why = c.errorType + ": " + c.errorDetail;
        if (opts_.logger != nullptr) {
          opts_.logger->Warn("acme_problem",
                             {{"url", url}, {"type", c.errorType}, {"detail", c.errorDetail}});
        }
      }
      return Fail(Error::WithCause("acme: authorization for " + a->identifier + " is " + a->status +
                                       (why.empty() ? "" : ": " + why),
                                   ErrACMEProblem));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("acme: authorization for " + a->identifier + ": time limit exceeded");
    }
    if (!SleepFor(st, delay)) {
      return Fail("acme: authorization: context canceled");
    }
    delay = std::min(delay * 2, opts_.pollMax);
  }
}

Result<ACMEOrder> ACMEClient::getOrder(std::stop_token st, const std::string& url) {
  Result<Response> r = post(st, url, "");
  if (!r) {
    return FailWrap("acme: order", r.error());
  }
  Result<json::object> o = parseObject(r->body, "order");
  if (!o) {
    return std::unexpected(o.error());
  }
  return orderFrom(*o, url);
}

Result<ACMEOrder> ACMEClient::waitOrder(std::stop_token st, const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.pollTimeout;
  auto delay = opts_.pollInitial;
  for (;;) {
    Result<ACMEOrder> o = getOrder(st, url);
    if (!o) {
      return o;
    }
    if (o->status == "valid") {
      return o;
    }
    if (o->status == "invalid") {
      return Fail(Error::WithCause("acme: order is invalid", ErrACMEProblem));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("acme: order: time limit exceeded");
    }
    if (!SleepFor(st, delay)) {
      return Fail("acme: order: context canceled");
    }
    delay = std::min(delay * 2, opts_.pollMax);
  }
}

Result<ACMEOrder> ACMEClient::Finalize(std::stop_token st, const ACMEOrder& order,
                                       const std::string& csrDER) {
  json::object payload{{"csr", Base64URL(csrDER)}};
  Result<Response> r = post(st, order.finalize, json::serialize(payload));
  if (!r) {
    return FailWrap("acme: finalize", r.error());
  }
  return waitOrder(st, order.url);
}

Result<std::string> ACMEClient::Download(std::stop_token st, const std::string& url) {
  Result<Response> r = post(st, url, "");
  if (!r) {
    return FailWrap("acme: download certificate", r.error());
  }
  return r->body;
}

} // namespace kestal::mgmt
