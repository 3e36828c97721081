// The HTTP side of a session: the root certificates its TLS connections
// trust, and the connections it keeps for reuse.
//
// Every transfer gets a fresh easy handle. A handle used again (even after
// curl_easy_reset) keeps, in Debian 12's libcurl 7.88.1, a pointer into the
// last transfer's freed headers, and an answer whose first header line is
// folded then makes libcurl read freed memory. Connections outlive the
// handles in a pool of multi handles, each lent to one transfer at a time:
// libcurl does not support one connection cache used by concurrent threads.
// TLS sessions and DNS answers are shared by the whole client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace tef::s3mapper {

// Parsed root certificates, added to every TLS context a handle makes.
class RootSet {
 public:
  RootSet() = default;
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // Adds every certificate of a PEM text; gives how many were added.
  std::size_t AddPEM(const std::string& pem);
  std::size_t Size() const { return certs_.size(); }
  // Puts the certificates into an OpenSSL SSL_CTX's store.
  void Install(void* sslCtx) const;

 private:
  std::vector<void*> certs_;  // X509*
};

struct EasyCleanup {
  void operator()(CURL* h) const noexcept;
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const RootSet> extraRoots, std::size_t idleCap = 64);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A fresh handle for one transfer, with this client's fixed settings
  // (protocols, no proxy, TLS) applied; null when none can be made.
  EasyHandle NewHandle();
  // Runs the transfer of a handle from NewHandle, as curl_easy_perform
  // would, on one of this client's idle connections when there is one.
  CURLcode Perform(CURL* h);

  const RootSet& Roots() const { return *roots_; }

 private:
  struct Locks;
  void ApplyFixed(CURL* h);
  CURLM* TakeMulti();
  void GiveMulti(CURLM* m);

  std::shared_ptr<const RootSet> roots_;
  std::size_t idle_cap_;
  bool system_roots_ = true;
  std::unique_ptr<Locks> locks_;
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// From now on every transfer of every client ends within a second with
// CURLE_ABORTED_BY_CALLBACK, and none starts: for a stop, so that a store
// that does not answer cannot hold it until the calls' own deadlines.
void CancelTransfers();
bool TransfersCanceled();
// Waits until `until` unless CancelTransfers comes first (then at once);
// false when the transfers are cancelled. The pause between attempts.
bool PauseUntil(std::chrono::steady_clock::time_point until);
// Lets transfers run again (tests).
void ResumeTransfersForTest();

// A new client for one session: the system's roots plus the installation's
// extra roots file, TLS 1.2 to 1.3, no proxy, no time-outs of its own.
std::shared_ptr<HttpClient> customHttpClient();

}  // namespace tef::s3mapper
