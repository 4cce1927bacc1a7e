#include "control/http_client.h"

#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestal::control {

struct HttpClient::MutualTLSConfig {
  pki::KeyPair pair;
  std::vector<pki::Certificate> roots;
};

HttpClient HttpClient::Plain(Duration timeout) {
  return HttpClient(timeout, nullptr);
}

HttpClient HttpClient::MutualTLS(Duration timeout, pki::KeyPair pair,
                                 std::vector<pki::Certificate> roots) {
  auto cfg = std::make_shared<MutualTLSConfig>(MutualTLSConfig{std::move(pair), std::move(roots)});
  return HttpClient(timeout, std::move(cfg));
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// BodySink collects a response body up to kMaxResponseBody.
struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (len > kMaxResponseBody - sink->body->size()) {
    sink->tooLarge = true;
    return 0; // anything but `len` makes curl abort the transfer
  }
  sink->body->append(data, len);
  return len;
}

// Installs the mesh trust store and client certificate on curl's TLS context. Runs after curl
// has set up its own verify locations, so the store set here is the only one in use.
CURLcode setupMutualTLS(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* cfg = static_cast<const HttpClient::MutualTLSConfig*>(user);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return CURLE_OUT_OF_MEMORY;
  }
  for (const auto& root : cfg->roots) {
    X509_STORE_add_cert(store, root.Native());
  }
  SSL_CTX_set_cert_store(ctx, store); // takes ownership; frees curl's store
  if (SSL_CTX_use_certificate(ctx, cfg->pair.leaf.Native()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cfg->pair.key.get()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  for (const auto& extra : cfg->pair.chain) {
    SSL_CTX_add1_chain_cert(ctx, extra.Native());
  }
  return CURLE_OK;
}

bool isVerifyCode(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

Result<HttpResponse> HttpClient::Post(std::stop_token st, const HttpRequest& req) const {
  globalInit();
  const std::string prefix = "Post \"" + req.url + "\"";
  if (st.stop_requested()) {
    return FailWrap(prefix, ErrCanceled);
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return Fail(prefix + ": cannot create HTTP client");
  }
  CURL* h = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  HttpResponse resp;
  BodySink sink{&resp.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (tls_) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, setupMutualTLS);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls_.get());
  } else {
    // Honour the trust-store overrides that OpenSSL-based programs read.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    std::stop_callback wake(st, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      if (st.stop_requested()) {
        canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return Fail(prefix + ": " + curl_multi_strerror(mc));
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
          }
        }
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (canceled) {
    return FailWrap(prefix, ErrCanceled);
  }
  if (sink.tooLarge) {
    return Fail(Error::WithCause(prefix + ": response body larger than " +
                                     std::to_string(kMaxResponseBody) + " bytes",
                                 ErrResponseTooLarge));
  }
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    std::string text = prefix + ": " + reason;
    if (isVerifyCode(result)) {
      return Fail(Error::WithCause(std::move(text), ErrTLSVerify));
    }
    return Fail(std::move(text));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  return resp;
}

bool isTLSVerifyError(const Error* err) {
  if (err == nullptr) {
    return false;
  }
  if (err->Is(ErrTLSVerify)) {
    return true;
  }
  const std::string& text = err->Message();
  for (std::string_view needle :
       {"unknown authority", "certificate is not trusted", "failed to verify certificate"}) {
    if (text.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace kestal::control
