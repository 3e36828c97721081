/*
 * Spawns one child, collects its standard error through a pipe and turns its end into an error or
 * null. RunCommand prepares the spawn actions and attributes, then alternates a non-blocking
 * waitpid with a bounded poll until the child is reaped or the deadline passes. Drain empties the
 * pipe along the way and once more at the end, and StatusText words a failed exit. The loop ends
 * on the child's exit, not on the end of the pipe, which a descendant may hold open.
 */
#include "dataservice/gateway/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "posix_spawn_file_actions_addclosefrom_np (glibc 2.34) is needed to spawn without inherited descriptors"
#endif

extern char** environ;

namespace tef::dcal {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int e) { return std::strerror(e); }

// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The two flags record which objects were initialised, so the destructor destroys just those on
// whichever path RunCommand returns.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool fa_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Appends what the pipe holds now; false once it has reached its end.
bool Drain(int fd, std::string& out, std::size_t cap) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the cap are read but dropped: with a cap of 65536 and 65000 bytes kept, a read
      // of 4096 appends 536 and later reads append nothing.
      std::size_t room = out.size() < cap ? cap - out.size() : 0;
      out.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Needs a non-blocking descriptor: an empty pipe that still has a writer then gives EAGAIN and
    // stays open. Other failures count as its end, so the caller stops polling it.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::string StatusText(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* s = ::strsignal(WTERMSIG(wstatus));
    std::string name = s ? s : "signal " + std::to_string(WTERMSIG(wstatus));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return "signal: " + name;
  }
  return "wait status " + std::to_string(wstatus);
}

pid_t WaitBlocking(pid_t pid, int& wstatus) {
  while (true) {
    pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  CommandResult res;
  if (argv.empty()) {
    res.err = Errorf("exec: no command");
    return res;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn call
  // returns. The cast only satisfies its signature; the strings are not written to.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.err = Errorf("exec: pipe: " + ErrnoText(errno));
    return res;
  }
  Fd rd{p[0]}, wr{p[1]};

  SpawnSetup s;
  // The posix_spawn family returns the error number instead of setting errno, so rc carries the
  // first failure past the remaining steps to the one check below.
  int rc = posix_spawn_file_actions_init(&s.fa);
  s.fa_ok = rc == 0;
  if (rc == 0) rc = posix_spawnattr_init(&s.attr);
  s.attr_ok = s.fa_ok && rc == 0;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy; everything from 3 up is closed,
  // whatever other threads opened without O_CLOEXEC.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.fa, wr.fd, 2);
  // File actions run in the child in the order they were added. Placed before the dup2, this would
  // close the pipe's write end before it was copied to 2.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Our threads block the stop signals for the signal thread and the
  // servers ignore SIGPIPE; the child must start with neither.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  // Its own process group, so a time-out can end whatever it started.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) {
    res.err = Errorf("exec: " + argv[0] + ": " + ErrnoText(rc));
    return res;
  }

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], &s.fa, &s.attr, args.data(), environ);
  // While our own copy of the write end is open, the pipe cannot report its end, even after the
  // child has closed its side.
  wr.Close();
  if (rc != 0) {
    res.err = Errorf("exec: \"" + argv[0] + "\": " + ErrnoText(rc));
    return res;
  }

  ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
  // Wakes poll when the child ends; without it, poll in short steps.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};

  const auto deadline = Clock::now() + opts.timeout;
  bool pipe_open = true;
  int wstatus = 0;
  bool timed_out = false;
  while (true) {
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      res.err = Errorf("wait: " + ErrnoText(errno));
      ::kill(-pid, SIGKILL);
      return res;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      // Reaps the killed child so that no zombie is left. The status is not looked at, because the
      // time-out message takes precedence below.
      WaitBlocking(pid, wstatus);
      break;
    }
    long step = left.count();
    // With 90000 ms left, a step is 1000 ms when there is a pidfd and 20 ms when there is none,
    // since then only the next waitpid notices the exit. With 5 ms left it is 5 either way.
    if (pidfd.fd < 0) step = std::min<long>(step, 20);
    step = std::min<long>(step, 1000);
    // poll skips a negative descriptor, which retires the pipe once it has ended. Left in, its
    // hang-up would make every poll return at once and the loop would spin until the child exits.
    pollfd fds[2] = {{pipe_open ? rd.fd : -1, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(step));
    if (n > 0 && pipe_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      pipe_open = Drain(rd.fd, res.stderr_text, opts.stderr_cap);
    }
  }
  // What it wrote before it ended; a background descendant still holding
  // the pipe does not keep us waiting.
  if (pipe_open) Drain(rd.fd, res.stderr_text, opts.stderr_cap);

  if (timed_out) {
    // Fractions survive the conversion to double: 1500 ms reads "1.5s" and two minutes "120s".
    auto secs = std::chrono::duration<double>(opts.timeout).count();
    char buf[96];
    std::snprintf(buf, sizeof buf, "did not end within %gs and was killed", secs);
    res.err = Errorf(buf);
  } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
    res.err = Errorf(StatusText(wstatus));
  }
  return res;
}

}  // namespace tef::dcal
