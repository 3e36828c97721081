// What a load run reads of a process from /proc: CPU time and peak resident
// memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tef::bench {

// User plus system CPU seconds the process has used so far.
std::optional<double> CpuSeconds(pid_t pid);
// Peak resident set (VmHWM) in KiB.
std::optional<uint64_t> PeakRssKiB(pid_t pid);
// Current resident set (VmRSS) in KiB.
std::optional<uint64_t> RssKiB(pid_t pid);
// Threads of the process now.
std::optional<uint64_t> ThreadCount(pid_t pid);
// Open file descriptors of the process now (needs the right to read its
// /proc/PID/fd, as its owner has).
std::optional<uint64_t> OpenFds(pid_t pid);
// Starts a new peak at the current resident set; false where the kernel or
// the permissions do not allow it (the peak then counts from the start).
bool ResetPeakRss(pid_t pid);
// This process's own user plus system CPU seconds.
double SelfCpuSeconds();

}  // namespace tef::bench
