/*
 * Runs scripts/stack as a child process to bring services up in a folder of their own under /tmp,
 * and points this process's environment at them. Of builds the one PrivateStack; its constructor
 * clears stale folders, makes its own, starts the services and merges the env files. Commands
 * report failure as text, and an error kept in error_ makes Run answer with it instead of running
 * anything more. The destructor saves the logs if a test failed, then stops the services and
 * deletes the folder.
 */
#include "private_stack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/stack_env.h"
#include "dataservice/e2e/harness.h"

extern char** environ;

namespace tef::fault {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ::tef::testenv::ReadFile;

// Walks back one newline at a time and returns from the newline it stops at: "a\nb\nc" with 2
// lines gives "\nb\nc". That leading newline is why RunStack joins the result straight after its
// colon.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

std::string SelfExe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::map<std::string, std::string> ThisEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// scripts/stack on the folder's stack; its output also goes to the folder's
// log.
std::string RunStack(const std::string& dir, std::vector<std::string> args, std::chrono::seconds limit) {
  std::map<std::string, std::string> env = ThisEnvironment();
  env["TEF_STACK_DIR"] = dir + "/stack";
  env["TEF_MOCK_KAFKA"] = TEF_MOCK_KAFKA_EXE;
  // The service holds the shared stack's client certificate and trusts its
  // CA only: the private services' certificates come from the same CA.
  if (auto ca = testenv::Var("TEF_ZK_CA")) env["TEF_STACK_CA"] = fs::path(*ca).parent_path().string();
  std::vector<std::string> argv = {TEF_SOURCE_DIR "/scripts/stack"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = RunProgram(argv, env, "", limit);
  std::ofstream(dir + "/stack.log", std::ios::app) << r.output;
  if (r.status == 0) return "";
  std::string what = "scripts/stack";
  for (const auto& a : args) what += " " + a;
  return what + " failed (status " + std::to_string(r.status) + "):" + Tail(r.output, 20);
}

// Stacks left by a test process of this executable that has died (ended by
// a time-out, say): their services would run on for ever.
void StopStale() {
  const std::string self = SelfExe();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("tef-fault.")) continue;
    std::istringstream owner(ReadFile(e.path().string() + "/owner"));
    pid_t pid = 0;
    std::string exe;
    // std::ws skips the blank after the pid and getline takes the rest, so a path with spaces
    // stays whole. Folders of another executable are left alone.
    if (!(owner >> pid) || !std::getline(owner >> std::ws, exe) || exe != self) continue;
    std::error_code ec2;
    // A pid may have been reused, so a live process counts as the owner only if it runs this same
    // executable.
    if (pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec2).string() == self) continue;
    (void)RunStack(e.path().string(), {"down", "--clean"}, 120s);
    fs::remove_all(e.path(), ec2);
  }
}

// The shared env file's lines, then the private stack's: the last
// assignment of a name wins.
std::string MergeEnv(const std::string& dir) {
  const std::string merged = dir + "/env";
  std::ofstream out(merged, std::ios::trunc);
  // The added newline keeps the first private assignment off the shared file's last line if that
  // has no line end.
  out << ReadFile(testenv::EnvFilePath()) << "\n" << ReadFile(dir + "/stack/env");
  out.close();
  // Checked after close, which flushes: a full disk may show only then.
  if (!out) return "cannot write " + merged;
  // The process environment would win over the file.
  std::istringstream in(ReadFile(dir + "/stack/env"));
  for (std::string kv; std::getline(in, kv);) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) ::unsetenv(kv.substr(0, eq).c_str());
  }
  ::setenv("TEF_STACK_ENV", merged.c_str(), 1);
  return "";
}

}  // namespace

// Polls the child every 20 ms so that the limit can be enforced, while the output collects in a
// temporary file rather than a pipe, which would block the child once full. A child ended by a
// signal gives 128 plus its number, 137 for SIGKILL; one killed here at the limit keeps -1.
Ran RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd, std::chrono::seconds limit) {
  Ran out;
  char tmpl[] = "/tmp/tef-fault-out.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return out;
  const std::string file = tmpl;
  ::close(fd);
  const pid_t pid = e2e::Spawn(argv, env, cwd, file, &out.output);
  if (pid < 0) {
    ::unlink(file.c_str());
    return out;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  bool ended = false;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  out.output = ReadFile(file);
  ::unlink(file.c_str());
  if (!ended) {
    out.output += "\n(ended after " + std::to_string(limit.count()) + " s)";
  } else if (WIFEXITED(st)) {
    out.status = WEXITSTATUS(st);
  } else {
    out.status = 128 + WTERMSIG(st);
  }
  return out;
}

PrivateStack& PrivateStack::Of(const std::vector<std::string>& services) {
  static std::unique_ptr<PrivateStack> stack;
  if (!stack) {
    stack.reset(new PrivateStack(services));
  } else if (stack->services_ != services) {
    // The order counts too: {"db", "kafka"} and then {"kafka", "db"} is a mismatch. The error set
    // here also stops later commands of the first caller, as both hold the same object.
    stack->error_ = "each fault test runs in a process of its own (as ctest runs them): choose one with --gtest_filter";
  }
  return *stack;
}

PrivateStack::PrivateStack(std::vector<std::string> services) : services_(std::move(services)) {
  StopStale();
  char tmpl[] = "/tmp/tef-fault.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  {
    // Written and closed before the services start, so that if this process dies while they come
    // up, a later StopStale can still find and stop them.
    std::ofstream owner(dir_ + "/owner");
    owner << ::getpid() << " " << SelfExe() << "\n";
  }
  std::vector<std::string> args = {"up"};
  args.insert(args.end(), services_.begin(), services_.end());
  error_ = RunStack(dir_, args, 180s);
  // Set even when the start failed, since some services may be running and the destructor must
  // take them down.
  up_ = true;
  if (error_.empty()) error_ = MergeEnv(dir_);
}

PrivateStack::~PrivateStack() {
  if (dir_.empty()) return;
  // The logs of a failed run are kept (the data is not: it is large).
  const ::testing::UnitTest* ut = ::testing::UnitTest::GetInstance();
  if (ut != nullptr && ut->failed_test_count() > 0) {
    char tmpl[] = "/tmp/tef-fault-logs.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      std::error_code ec;
      fs::copy(dir_ + "/stack/logs", tmpl, fs::copy_options::recursive, ec);
      fs::copy(dir_ + "/stack.log", std::string(tmpl) + "/stack.log", ec);
      std::fprintf(stderr, "fault: the private stack's logs are in %s\n", tmpl);
    }
  }
  if (up_) (void)RunStack(dir_, {"down", "--clean"}, 120s);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PrivateStack::Run(std::vector<std::string> args) {
  if (!error_.empty()) return error_;
  return RunStack(dir_, std::move(args), 120s);
}

}  // namespace tef::fault
