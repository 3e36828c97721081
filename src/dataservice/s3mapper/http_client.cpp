#include "dataservice/s3mapper/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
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

void EasyCleanup::operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }

// One lock per kind of shared data, as libcurl asks of a share used by
// several threads.
struct HttpClient::Locks {
  std::mutex mu[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Locks*>(p)->mu[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Locks*>(p)->mu[d].unlock(); }
};

HttpClient::HttpClient(std::shared_ptr<const RootSet> extraRoots, std::size_t idleCap)
    : roots_(extraRoots ? std::move(extraRoots) : std::make_shared<const RootSet>()),
      idle_cap_(idleCap),
      locks_(std::make_unique<Locks>()) {
  GlobalInit();
  const std::string& ca = DefaultCAFile();
  system_roots_ = !ca.empty() && ::access(ca.c_str(), R_OK) == 0;
  // Without the share every transfer still works; only TLS sessions and
  // DNS answers are not kept between them.
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Locks::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Locks::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, locks_.get());
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpClient::~HttpClient() {
  // The multi handles close their connections; no easy handle is left on
  // the share by then.
  for (CURLM* m : idle_) curl_multi_cleanup(m);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

EasyHandle HttpClient::NewHandle() {
  EasyHandle h(curl_easy_init());
  if (h) ApplyFixed(h.get());
  return h;
}

CURLM* HttpClient::TakeMulti() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void HttpClient::GiveMulti(CURLM* m) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < idle_cap_) {
      idle_.push_back(m);
      return;
    }
  }
  curl_multi_cleanup(m);
}

namespace {
std::atomic<bool> g_canceled{false};
// Wakes the pauses between attempts at a stop.
std::mutex g_pause_mu;
std::condition_variable g_pause_cv;
}  // namespace

void CancelTransfers() {
  {
    std::lock_guard lk(g_pause_mu);
    g_canceled = true;
  }
  g_pause_cv.notify_all();
}
bool TransfersCanceled() { return g_canceled.load(); }
void ResumeTransfersForTest() {
  std::lock_guard lk(g_pause_mu);
  g_canceled = false;
}

bool PauseUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(g_pause_mu);
  g_pause_cv.wait_until(lk, until, [] { return g_canceled.load(); });
  return !g_canceled.load();
}

CURLcode HttpClient::Perform(CURL* h) {
  if (g_canceled) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* m = TakeMulti();
  if (m == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    GiveMulti(m);
    return CURLE_FAILED_INIT;
  }
  // What curl_easy_perform does: the handle's own time-outs end the loop.
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      rc = CURLE_GOT_NOTHING;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
    if (g_canceled) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  curl_multi_remove_handle(m, h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // Its connection was left mid-transfer.
    curl_multi_cleanup(m);
    return rc;
  }
  if (mc != CURLM_OK) {
    // A multi handle in an unknown state is not lent again.
    curl_multi_cleanup(m);
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  }
  GiveMulti(m);
  return rc;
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
  if (!system_roots_) {
    // No system roots to load: trust only the extra ones.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (roots_->Size() > 0) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<RootSet*>(roots_.get()));
  }
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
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
