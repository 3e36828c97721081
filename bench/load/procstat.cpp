/*
 * Reads a process's figures from its files under /proc, opening them anew on every call. Where a
 * file cannot be read or parsed, the readers that take a pid give an empty optional, not a zero.
 * Memory and thread figures share one search through the status file, while CPU time is picked by
 * position from the stat line.
 */
#include "procstat.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tef::bench {
namespace {

std::string ProcPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

std::optional<uint64_t> StatusNumber(pid_t pid, const std::string& field) {
  std::ifstream in(ProcPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer field name with the same beginning does
    // not match. From "VmRSS:   2048 kB" the extraction skips the blanks and stops before the
    // unit, giving 2048.
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      std::istringstream v(line.substr(field.size() + 1));
      uint64_t kib = 0;
      if (v >> kib) return kib;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string all;
  if (!std::getline(in, all)) return std::nullopt;
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> utime >> stime)) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  // Clock ticks become seconds: 250 user and 50 system ticks at 100 per second give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(hz > 0 ? hz : 100);
}

std::optional<uint64_t> PeakRssKiB(pid_t pid) { return StatusNumber(pid, "VmHWM"); }
std::optional<uint64_t> RssKiB(pid_t pid) { return StatusNumber(pid, "VmRSS"); }
std::optional<uint64_t> ThreadCount(pid_t pid) { return StatusNumber(pid, "Threads"); }

std::optional<uint64_t> OpenFds(pid_t pid) {
  std::error_code ec;
  uint64_t n = 0;
  // The error_code forms keep a vanished process or refused access from throwing; an error midway
  // discards the partial count.
  for (auto it = std::filesystem::directory_iterator(ProcPath(pid, "fd"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (ec) return std::nullopt;
  return n;
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream out(ProcPath(pid, "clear_refs"));
  if (!out) return false;
  out << "5";
  // The stream buffers the write, so a refusal by the kernel shows in its state only after the
  // flush.
  out.flush();
  return static_cast<bool>(out);
}

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace tef::bench
