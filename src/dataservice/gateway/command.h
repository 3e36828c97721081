// Runs a helper program the way a daemon should: an argument vector (no
// shell parses our input), default signal dispositions and an empty mask,
// no descriptor of ours but the standard three, and a bound on its run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/base/error.h"

namespace tef::dcal {

struct CommandOptions {
  // The program is killed (its whole process group) after this long.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  // Standard error kept; the rest is read and dropped so the program never
  // blocks on a full pipe.
  std::size_t stderr_cap = 64u << 10;
};

struct CommandResult {
  // Standard error as collected, also when the run failed.
  std::string stderr_text;
  // Null when the program ran and exited with status 0; else "exit status
  // N", "signal: killed", the time-out or the failure to start it.
  error err;
};

// argv[0] is looked up on PATH. Standard input and output are /dev/null,
// standard error a pipe read here; the environment and working directory
// are the process's own. Returns once the program has exited; descendants
// it left running in the background do not hold the call up.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

}  // namespace tef::dcal
