// A libcurl client for the profiling listener's pages, shared by the listener
// tests (sanitizer build) and the CPU profile tests (build with the profiler).
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

// What a gperftools CPU profile holds, read from its binary form: machine
// words, a header 0, 3, 0, period, 0; sample records (a count, a depth n,
// n program counters); a trailer 0, 1, 0; then the text of /proc/self/maps.
struct CpuProfile {
  std::uintptr_t period_us = 0;
  std::size_t records = 0;    // sample records
  std::uint64_t samples = 0;  // their counts, summed
  std::size_t trailer_at = 0;
  std::string_view maps;      // into the body parsed
  std::string error;          // empty when the whole body parsed
};

// Never reads outside `body`, whatever it holds.
inline CpuProfile ParseCpuProfile(std::string_view body) {
  constexpr std::size_t kW = sizeof(std::uintptr_t);
  CpuProfile p;
  std::size_t off = 0;
  auto left = [&] { return (body.size() - off) / kW; };
  auto word = [&] {
    std::uintptr_t w;
    std::memcpy(&w, body.data() + off, kW);
    off += kW;
    return w;
  };
  auto fail = [&](const std::string& why) {
    p.error = why + " at byte " + std::to_string(off) + " of " + std::to_string(body.size());
    return p;
  };
  if (left() < 5) return fail("no room for the header");
  std::uintptr_t h[5];
  for (auto& w : h) w = word();
  if (h[0] != 0 || h[1] != 3 || h[2] != 0 || h[4] != 0) return fail("not a CPU profile header");
  if (h[3] == 0) return fail("a sampling period of 0");
  p.period_us = h[3];
  for (;;) {
    if (left() < 2) return fail("no trailer after " + std::to_string(p.records) + " sample records");
    const std::size_t at = off;
    const std::uintptr_t count = word();
    const std::uintptr_t depth = word();
    if (count == 0) {
      if (depth != 1 || left() < 1 || word() != 0) {
        off = at;
        return fail("a record with count 0 that is not the trailer");
      }
      p.trailer_at = at;
      break;
    }
    if (const std::size_t room = left(); depth == 0 || depth > room) {
      off = at;
      return fail("a sample record of depth " + std::to_string(depth) + " with " + std::to_string(room) +
                  " words left");
    }
    if (count > UINT64_MAX - p.samples) return fail("sample counts that overflow");
    p.samples += count;
    ++p.records;
    off += depth * kW;
  }
  p.maps = body.substr(off);
  return p;
}

inline std::string Describe(const CpuProfile& p, std::size_t bytes) {
  std::string s = std::to_string(bytes) + " bytes: ";
  if (!p.error.empty()) return s + p.error;
  return s + std::to_string(p.samples) + " samples in " + std::to_string(p.records) + " records, period " +
         std::to_string(p.period_us) + " us, trailer at byte " + std::to_string(p.trailer_at) + ", maps " +
         std::to_string(p.maps.size()) + " bytes";
}

// The path of this program, as the maps of this process name it.
inline std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A whole profile of this process: header, records, trailer and maps that
// name this program, and at least `min_samples` samples.
inline ::testing::AssertionResult CheckCpuProfile(const std::string& body, std::uint64_t min_samples) {
  const CpuProfile p = ParseCpuProfile(body);
  const std::string what = Describe(p, body.size());
  if (!p.error.empty()) return ::testing::AssertionFailure() << what;
  const std::string exe = SelfExe();
  if (exe.empty() || p.maps.find(" " + exe + "\n") == std::string_view::npos) {
    return ::testing::AssertionFailure() << what << "; the maps do not name this program ("
                                         << (exe.empty() ? "/proc/self/exe unreadable" : exe) << ")";
  }
  if (p.samples < min_samples) return ::testing::AssertionFailure() << "too few samples: " << what;
  return ::testing::AssertionSuccess() << what;
}

// For a profile taken while this process was idle, which may hold no sample.
inline ::testing::AssertionResult IsCpuProfile(const std::string& body) { return CheckCpuProfile(body, 0); }

inline ::testing::AssertionResult IsSampledCpuProfile(const std::string& body) { return CheckCpuProfile(body, 1); }

}  // namespace tef::profiling::testing
