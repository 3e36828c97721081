// Soak mode: a mixed load (uploads, byte-checked downloads, deletes and
// releases) for a given time, sampling the service's resident memory,
// threads and open descriptors, and saying whether each one levels off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "payload.h"
#include "targets.h"

namespace tef::bench {

struct SoakOptions {
  std::chrono::seconds duration{std::chrono::minutes(30)};
  std::chrono::seconds sample{std::chrono::seconds(30)};
  std::size_t livePerClient = 16;  // chunks a client keeps before it deletes
  std::size_t maxErrors = 10;
  pid_t pid = 0;
};

// Runs the soak with one thread per client; prints a line per sample and the
// verdicts. 0 when every figure levels off and no request failed.
int RunSoak(const SoakOptions& o, std::vector<std::unique_ptr<Client>>& clients, const Payload& p);

// Whether a series levels off: after the first fifth (warm-up), the highest
// value of the last two fifths is at most the highest of the two before,
// plus `rel` of it plus `abs`.
bool Plateaus(const std::vector<double>& v, double rel, double abs);

}  // namespace tef::bench
