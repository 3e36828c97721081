// The HTTP side of a session: a pool of libcurl easy handles (each keeps its
// own live connections, so a handle taken again reuses them) and the root
// certificates its TLS connections trust.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef void CURL;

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

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const RootSet> extraRoots, std::size_t idleCap = 64);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A handle ready for one transfer: reset, with this client's fixed
  // settings (protocols, no proxy, TLS) applied; null when none can be made.
  CURL* Acquire();
  // Back to the pool (or freed past the idle cap).
  void Release(CURL* h);

  const RootSet& Roots() const { return *roots_; }

 private:
  void ApplyFixed(CURL* h);

  std::shared_ptr<const RootSet> roots_;
  std::size_t idle_cap_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// A new client for one session: the system's roots plus the installation's
// extra roots file, TLS 1.2 to 1.3, no proxy, no time-outs of its own.
std::shared_ptr<HttpClient> customHttpClient();

}  // namespace tef::s3mapper
