#include "dataservice/s3mapper/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/base/paths.h"
#include "foundation/clog/clog.h"

namespace tef::s3mapper {
namespace {

constexpr std::string_view kExtraRootsPath = "/certs/rootCAs/SSCert.pem";
// The bundle that start-up merges the installation's extra CA file into.
constexpr std::string_view kMergedBundlePath = "/etc/ssl/ca-bundle.pem";

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Reads a whole file; on failure gives why ("open PATH: no such file or
// directory").
bool ReadFile(const std::string& path, std::string* out, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    std::string msg = std::strerror(e != 0 ? e : ENOENT);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    *why = "open " + path + ": " + msg;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *why = "read " + path + ": input/output error";
    return false;
  }
  *out = ss.str();
  return true;
}

// The platform's default CA file, as libcurl was built to use it.
const std::string& DefaultCAFile() {
  static const std::string path = [] {
    GlobalInit();
    std::string p;
    CURL* h = curl_easy_init();
    if (h != nullptr) {
      char* v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v != nullptr) p = v;
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

CURLcode SslCtxCallback(CURL*, void* sslCtx, void* userp) {
  static_cast<const RootSet*>(userp)->Install(sslCtx);
  return CURLE_OK;
}

}  // namespace

RootSet::~RootSet() {
  for (void* c : certs_) X509_free(static_cast<X509*>(c));
}

std::size_t RootSet::AddPEM(const std::string& pem) {
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  std::size_t n = 0;
  // Like a PEM pool: blocks that are not certificates are skipped.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certs_.push_back(x);
    ++n;
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

void RootSet::Install(void* sslCtx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (store == nullptr) return;
  for (void* c : certs_) {
    // A certificate already in the store is refused; that is fine.
    (void)X509_STORE_add_cert(store, static_cast<X509*>(c));
  }
  ERR_clear_error();
}

HttpClient::HttpClient(std::shared_ptr<const RootSet> extraRoots, std::size_t idleCap)
    : roots_(extraRoots ? std::move(extraRoots) : std::make_shared<const RootSet>()), idle_cap_(idleCap) {
  GlobalInit();
}

HttpClient::~HttpClient() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* HttpClient::Acquire() {
  CURL* h = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (h == nullptr) {
    h = curl_easy_init();
    if (h == nullptr) return nullptr;
  } else {
    // Keeps the handle's live connections and TLS sessions.
    curl_easy_reset(h);
  }
  ApplyFixed(h);
  return h;
}

void HttpClient::Release(CURL* h) {
  if (h == nullptr) return;
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < idle_cap_) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

void HttpClient::ApplyFixed(CURL* h) {
  // Only http and https: the endpoint comes from stored rows and requests,
  // and libcurl would otherwise also open files and other protocols.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns the environment's proxy variables off.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& ca = DefaultCAFile();
  if (ca.empty() || ::access(ca.c_str(), R_OK) != 0) {
    // No system roots to load: trust only the extra ones.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (roots_->Size() > 0) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<RootSet*>(roots_.get()));
  }
}

std::shared_ptr<HttpClient> customHttpClient() {
  auto roots = std::make_shared<RootSet>();
  std::string text;
  std::string why;

  // Counted among the system roots: start-up appends the installation's CA
  // bundle to this file.
  if (ReadFile(FsPath(kMergedBundlePath), &text, &why)) roots->AddPEM(text);

  const std::string extra = FsPath(kExtraRootsPath);
  text.clear();
  if (!ReadFile(extra, &text, &why)) {
    clog::LogFields{clog::mname::DATA, clog::op::S3OPERATION, tef::Errorf(why)}.Errorf(
        "Failed to append %q to RootCAs: %v", extra, why);
  } else if (roots->AddPEM(text) == 0) {
    clog::LogFields{clog::mname::DATA, clog::op::S3OPERATION}.Debugf("No RootCA certificates found to be appended.");
  }
  return std::make_shared<HttpClient>(std::move(roots));
}

}  // namespace tef::s3mapper
