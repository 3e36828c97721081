// A libcurl client for the profiling listener's pages, shared by the listener
// tests (sanitizer build) and the CPU profile tests (build with the profiler).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "common/wait_for.h"
#include "dataservice/profiling/profiling.h"

namespace tef::profiling::testing {

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  CURLcode code = CURLE_OK;
};

inline std::size_t Collect(char* p, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

inline Reply Get(std::uint16_t port, const std::string& path, const char* method = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 40L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.content_type = ct;
  curl_easy_cleanup(c);
  return r;
}

inline Options Loopback() {
  Options o;
  o.address = "127.0.0.1:0";
  return o;
}

// Waits until the status page says a profile is being taken.
inline bool WaitProfileRunning(std::uint16_t port) {
  return testenv::WaitFor(
      [port] { return Get(port, "/debug/pprof/status").body.find("cpu_profile: running") != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// Whether `body` starts as a gperftools CPU profile does: the words 0, 3
// (header size), 0, the sampling period, 0.
inline bool IsCpuProfile(const std::string& body) {
  std::uintptr_t words[5];
  if (body.size() < sizeof words) return false;
  std::memcpy(words, body.data(), sizeof words);
  return words[0] == 0 && words[1] == 3 && words[2] == 0 && words[3] > 0 && words[4] == 0;
}

}  // namespace tef::profiling::testing
