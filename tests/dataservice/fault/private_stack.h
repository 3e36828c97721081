// The services a fault test injects faults into, started privately (its own
// folder, free ports) with scripts/stack, so killing or pausing them never
// touches the stack other tests share. The tests' stack variables are
// pointed at them; the other services stay the shared ones.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tef::fault {

// A program run to its end (no shell): its exit status (-1 when it could not
// run or was ended after `limit`) and what it wrote on stdout and stderr.
struct Ran {
  int status = -1;
  std::string output;
};
// `env` is the whole environment; `cwd` empty: this process's.
Ran RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd, std::chrono::seconds limit);

class PrivateStack {
 public:
  // The process's private stack of these services (db zk kafka s3), started
  // on first use; every test of a process must ask for the same ones (ctest
  // runs each test in a process of its own). Stopped when the process ends.
  static PrivateStack& Of(const std::vector<std::string>& services);

  // Empty when the stack is up, else why not.
  const std::string& Error() const { return error_; }

  // Faults, each on the service's own port and data; the error text, or ""
  // once done (Start: once the service serves again).
  std::string Kill(const std::string& service) { return Run({"kill", service}); }
  std::string Pause(const std::string& service) { return Run({"pause", service}); }
  std::string Resume(const std::string& service) { return Run({"resume", service}); }
  std::string Start(const std::string& service) { return Run({"start", service}); }

  const std::string& Dir() const { return dir_; }

  ~PrivateStack();
  PrivateStack(const PrivateStack&) = delete;
  PrivateStack& operator=(const PrivateStack&) = delete;

 private:
  explicit PrivateStack(std::vector<std::string> services);
  std::string Run(std::vector<std::string> args);

  std::vector<std::string> services_;
  std::string dir_;
  std::string error_;
  bool up_ = false;
};

}  // namespace tef::fault
