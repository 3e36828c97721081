#include "foundation/clog/clog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/clog/internal.h"
#include "foundation/clog/levelsource.h"
#include "foundation/czk/czk.h"

namespace tef::clog {

namespace detail {
// Debug until a set-up says otherwise.
std::atomic<unsigned> g_state{static_cast<unsigned>(Level::Debug)};
}  // namespace detail

namespace {

using detail::g_state;
using detail::kLevelMask;
using detail::kSetUp;

using Clock = std::chrono::steady_clock;

// After a failed set-up, log calls start the next one no sooner than this,
// doubling up to the cap.
constexpr std::chrono::milliseconds kBackoffMin{1000};
constexpr std::chrono::milliseconds kBackoffMax{30000};

struct SetUpState {
  std::mutex mu;  // held while a set-up runs
  std::shared_ptr<LevelStream> stream;
  std::thread levelThread;
  int threadsStarted = 0;

  // Retries of a failed set-up, started by log calls that never wait for
  // them: at most one runs (the one that claimed `attempting`), and none
  // starts before `notBefore`.
  std::atomic<bool> attempting{false};
  std::atomic<bool> tried{false};  // the first set-up of the process has run
  std::atomic<Clock::rep> notBefore{0};
  std::atomic<int> attempts{0};
  // Milliseconds: the next pause, its first value and its cap.
  std::atomic<std::int64_t> backoff{kBackoffMin.count()};
  std::atomic<std::int64_t> backoffMin{kBackoffMin.count()};
  std::atomic<std::int64_t> backoffMax{kBackoffMax.count()};
  std::mutex attemptMu;  // the retry thread handle and `exiting`
  std::thread attemptThread;
  bool exiting = false;  // the process is ending: no new retry thread

  std::mutex sourceMu;
  LevelSource source;

  std::mutex nameMu;
  std::string compName = "KEL";
};

struct Output {
  std::mutex mu;
  int stdoutFd = 1;
  std::FILE* file = nullptr;  // set: time-first lines to this file
  // What a write cut short (a full disk) left unwritten of its lines: it
  // goes out before anything else, so no line is glued to a fragment.
  std::string pending;
  // Lines that could not be written at all since the last one that could,
  // and why the last of them failed; the next line that gets through is
  // preceded by one that says so.
  std::atomic<std::uint64_t> lost{0};
  int lostErrno = 0;
};

// Never destroyed: threads may log while the process exits.
SetUpState& S() {
  static SetUpState* s = new SetUpState;
  return *s;
}
Output& Out() {
  static Output* o = new Output;
  return *o;
}

// Set on the thread running the set-up: its own log calls must neither wait
// for the set-up lock nor start another set-up.
thread_local bool t_inSetUp = false;

void StoreLevel(Level l) {
  unsigned w = g_state.load(std::memory_order_relaxed);
  unsigned next;
  do {
    next = (w & ~kLevelMask) | static_cast<unsigned>(l);
  } while (!g_state.compare_exchange_weak(w, next, std::memory_order_acq_rel));
}

void MarkSetUp() { g_state.fetch_or(kSetUp, std::memory_order_acq_rel); }

// False when no thread can be made: the set-up runs inside log calls that
// must not throw.
bool StartLevelThread(const std::shared_ptr<LevelStream>& stream) {
  SetUpState& s = S();
  try {
    s.levelThread = std::thread([stream] {
      pthread_setname_np(pthread_self(), "clog-level");
      while (auto text = stream->Pop()) {
        // A bad text is reported by SetLogLevel itself; nothing to do here.
        (void)SetLogLevel(*text);
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  s.stream = stream;
  s.threadsStarted++;
  return true;
}

// Caller holds S().mu (or is the set-up thread itself).
void RunSetUp(const Logger& opts) {
  SetUpState& s = S();
  t_inSetUp = true;
  struct Leave {
    ~Leave() { t_inSetUp = false; }
  } leave;

  {
    std::lock_guard lk(Out().mu);
    if (Out().file != opts.File) Out().pending.clear();
    Out().file = opts.File;
  }

  if (!opts.LogLevel.empty()) {
    (void)SetLogLevel(opts.LogLevel);
    MarkSetUp();
  } else if (s.levelThread.joinable()) {
    // Already following the level; a second stream would mean a second thread.
    MarkSetUp();
  } else {
    LevelSource src;
    {
      std::lock_guard lk(s.sourceMu);
      src = s.source;
    }
    tef::Result<LevelWatch> r;
    try {
      r = src ? src() : czk::GetLogLevelW();
    } catch (const std::exception& e) {
      r.err = tef::Errorf(std::string("level source failed: ") + e.what());
    } catch (...) {
      r.err = tef::Errorf("level source failed");
    }
    if (r.err) {
      (void)SetLogLevel("debug");
    } else {
      (void)SetLogLevel(r.value.level);
      if (!r.value.changes || StartLevelThread(r.value.changes)) {
        MarkSetUp();
      } else {
        // Not following the level counts as a failed set-up: the next call
        // tries again. Closing the stream ends its producer.
        r.value.changes->Close();
        (void)SetLogLevel("debug");
      }
    }
  }
}

// One set-up attempt of a log call; the caller holds S().mu. A failure
// puts the next attempt off by the back-off, which doubles up to its cap.
void Attempt() {
  SetUpState& s = S();
  s.attempts.fetch_add(1, std::memory_order_relaxed);
  RunSetUp(Logger{});
  if (g_state.load(std::memory_order_acquire) & kSetUp) {
    s.backoff.store(s.backoffMin.load());
    return;
  }
  const std::int64_t pause = s.backoff.load();
  s.notBefore.store((Clock::now() + std::chrono::milliseconds(pause)).time_since_epoch().count(),
                    std::memory_order_release);
  s.backoff.store(std::min(pause * 2, s.backoffMax.load()));
}

// At exit: an attempt still running would use what the exit is tearing
// down (the tree client's globals), so it is waited for, and none starts.
void EndAttemptsAtExit() {
  SetUpState& s = S();
  std::lock_guard al(s.attemptMu);
  s.exiting = true;
  if (s.attemptThread.joinable() && s.attemptThread.get_id() != std::this_thread::get_id()) {
    s.attemptThread.join();
  }
}

// Runs the claimed attempt on a thread of its own, so that no log call
// waits for the tree. The caller holds the claim.
void StartAttemptThread() {
  SetUpState& s = S();
  static const bool atExit = std::atexit(EndAttemptsAtExit) == 0;
  (void)atExit;
  std::lock_guard al(s.attemptMu);
  if (s.exiting) {
    s.attempting.store(false, std::memory_order_release);
    return;
  }
  // The last one has already given the claim back: it is ending.
  if (s.attemptThread.joinable()) s.attemptThread.join();
  try {
    s.attemptThread = std::thread([&s] {
      pthread_setname_np(pthread_self(), "clog-setup");
      {
        std::lock_guard lk(s.mu);
        Attempt();
      }
      s.attempting.store(false, std::memory_order_release);
    });
  } catch (const std::exception&) {
    // No thread now: try again after the pause.
    s.notBefore.store((Clock::now() + std::chrono::milliseconds(s.backoffMax.load())).time_since_epoch().count(),
                      std::memory_order_release);
    s.attempting.store(false, std::memory_order_release);
  }
}

std::string_view BaseName(std::string_view path) {
  auto p = path.rfind('/');
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

// Characters that let a value go unquoted in the file form.
bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendFileValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    text::AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

// RFC 3339, local time, seconds: 2006-01-02T15:04:05+07:00 ("Z" for UTC).
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, (off / 3600) % 100, (off % 3600) / 60);
    out += z;
  }
  return out;
}

// Writes `out` with one write where it can. Gives how much went out; on a
// failure before all of it did, `*err` is the reason.
std::size_t WriteSome(int fd, std::string_view out, int* err) {
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  return off;
}

void AppendLine(std::string& line, bool fileForm, Level l, std::string_view msg, const std::string* source) {
  if (fileForm) {
    line += "time=";
    AppendFileValue(line, Rfc3339Now());
    line += " level=";
    AppendFileValue(line, LevelName(l));
    line += " msg=";
    AppendFileValue(line, msg);
    if (source) {
      line += " source=";
      AppendFileValue(line, *source);
    }
  } else {
    line += "level=";
    text::AppendQuoted(line, LevelName(l));
    line += " msg=";
    text::AppendQuoted(line, msg);
    if (source) {
      line += " source=";
      text::AppendQuoted(line, *source);
    }
  }
  line += '\n';
}

// Writes one rendered line, after what an earlier write left unwritten and
// the count of lines lost meanwhile. A line is written whole or not at all:
// one the output refuses outright is counted as lost; one it takes only in
// part is finished by the next write that gets through. At most one cut line
// is held: a line that finds a remainder the output does not take in full is
// not begun and counts as lost, so an output that keeps taking a few bytes
// at a time costs no more memory than its longest line. Caller holds o.mu.
void WriteLine(Output& o, int fd, bool fileForm, std::string_view line, bool withSource) {
  std::string joined;
  std::string_view out = line;
  const std::uint64_t lost = o.lost.load(std::memory_order_relaxed);
  const std::size_t held = o.pending.size();
  std::size_t countEnd = held;  // where the count line ends in `out`
  if (!o.pending.empty() || lost > 0) {
    joined = o.pending;
    if (lost > 0) {
      std::string msg = "Lost " + std::to_string(lost) + " log lines";
      if (o.lostErrno != 0) {
        msg += ": writing the log failed: " + std::error_code(o.lostErrno, std::generic_category()).message();
      }
      const std::string source = internal::SourceText(std::source_location::current());
      AppendLine(joined, fileForm, Level::Error, msg, withSource ? &source : nullptr);
      countEnd = joined.size();
    }
    joined += line;
    out = joined;
  }
  int err = 0;
  const std::size_t done = WriteSome(fd, out, &err);
  if (done == out.size()) {
    o.pending.clear();
    o.lost.fetch_sub(lost, std::memory_order_relaxed);
    o.lostErrno = 0;
  } else if (done <= held) {
    // Nothing of the count or this line went out: the rest of the cut line
    // stays owed, and this line is lost.
    o.pending.erase(0, done);
    o.lost.fetch_add(1, std::memory_order_relaxed);
    o.lostErrno = err;
  } else if (done < countEnd) {
    // The count line was cut: its rest is owed, and this line is lost.
    o.pending.assign(out.substr(done, countEnd - done));
    o.lost.fetch_sub(lost, std::memory_order_relaxed);
    o.lost.fetch_add(1, std::memory_order_relaxed);
    o.lostErrno = err;
  } else {
    // This line was cut: its rest is owed before the next line.
    o.pending.assign(out.substr(done));
    o.lost.fetch_sub(lost, std::memory_order_relaxed);
    o.lostErrno = 0;
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view t) {
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

tef::error ClogInit(const Logger& opts) {
  SetUpState& s = S();
  if (t_inSetUp) {
    RunSetUp(opts);
    return nullptr;
  }
  std::lock_guard lk(s.mu);
  s.tried.store(true, std::memory_order_release);
  RunSetUp(opts);
  return nullptr;
}

tef::error SetLogLevel(std::string_view level) {
  if (auto l = ParseLevel(level)) {
    StoreLevel(*l);
    return nullptr;
  }
  tef::error err = tef::Errorf("not a valid log level: " + text::Quote(level));
  StoreLevel(Level::Error);
  LogFields{mname::CLOG, op::SETLOGLEVEL, err}.Errorf("Set to default log level Error");
  return err;
}

Level GetLogLevel() {
  return static_cast<Level>(g_state.load(std::memory_order_acquire) & kLevelMask);
}

bool IsSetUp() { return (g_state.load(std::memory_order_acquire) & kSetUp) != 0; }

void SetCompName(std::string_view name) {
  std::lock_guard lk(S().nameMu);
  S().compName = std::string(name);
}

std::string CompName() {
  std::lock_guard lk(S().nameMu);
  return S().compName;
}

void SetLevelSource(LevelSource src) {
  std::lock_guard lk(S().sourceMu);
  S().source = std::move(src);
}

namespace detail {

unsigned SetUpSlow() {
  unsigned w = g_state.load(std::memory_order_acquire);
  if (t_inSetUp) return w;
  SetUpState& s = S();
  if (Clock::now().time_since_epoch().count() < s.notBefore.load(std::memory_order_acquire)) return w;
  bool idle = false;
  if (!s.attempting.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return w;
  if (g_state.load(std::memory_order_acquire) & kSetUp) {
    s.attempting.store(false, std::memory_order_release);
    return g_state.load(std::memory_order_acquire);
  }
  if (!s.tried.load(std::memory_order_acquire)) {
    // The first call of the process sets logging up itself, so start-up
    // lines already follow the tree's level; calls of other threads
    // meanwhile do not wait and go on at the default level.
    std::unique_lock lk(s.mu, std::try_to_lock);
    if (lk.owns_lock()) {
      s.tried.store(true, std::memory_order_release);
      Attempt();
    }
    s.attempting.store(false, std::memory_order_release);
    return g_state.load(std::memory_order_acquire);
  }
  StartAttemptThread();
  return w;
}

void Emit(Level l, std::string_view msg, const std::source_location& loc, int configured) noexcept {
  Output& o = Out();
  try {
    std::string source;
    const bool withSource = configured == static_cast<int>(Level::Debug);
    if (withSource) source = internal::SourceText(loc);

    std::lock_guard lk(o.mu);
    std::string line;
    line.reserve(msg.size() + source.size() + 48);
    const bool fileForm = o.file != nullptr;
    AppendLine(line, fileForm, l, msg, withSource ? &source : nullptr);
    int fd = o.stdoutFd;
    if (fileForm) {
      std::fflush(o.file);
      fd = fileno(o.file);
    }
    WriteLine(o, fd, fileForm, line, withSource);
  } catch (...) {
    // Out of memory while building a line: the line is lost, the caller goes on.
    o.lost.fetch_add(1, std::memory_order_relaxed);
  }
}

void FatalExit() noexcept {
  Output& o = Out();
  // Holding the writer lock keeps another thread from starting a line we
  // would cut off.
  o.mu.lock();
  std::fflush(stdout);
  if (o.file) std::fflush(o.file);
  std::_Exit(1);
}

void RaiseFault(std::string msg) { throw tef::Fault(std::move(msg)); }

std::string FormatFailed() noexcept {
  try {
    return "%!(FORMAT FAILED)";
  } catch (...) {
    return {};
  }
}

std::string JoinList(std::string first, std::string rest, bool haveRest) {
  if (!haveRest) return first;
  // "[a]" + "[b c]" -> "[a b c]"
  if (first.size() >= 2 && first.back() == ']' && rest.size() >= 2 && rest.front() == '[') {
    first.back() = ' ';
    first.append(rest, 1, std::string::npos);
    return first;
  }
  return first + " " + rest;
}

}  // namespace detail

namespace internal {

void SetStdoutFd(int fd) {
  std::lock_guard lk(Out().mu);
  Out().stdoutFd = fd < 0 ? 1 : fd;
  Out().pending.clear();
  Out().lost.store(0, std::memory_order_relaxed);
}

void Reset() {
  SetUpState& s = S();
  {
    std::lock_guard al(s.attemptMu);
    if (s.attemptThread.joinable()) s.attemptThread.join();
  }
  std::thread t;
  {
    std::lock_guard lk(s.mu);
    if (s.stream) s.stream->Close();
    s.stream.reset();
    t = std::move(s.levelThread);
  }
  // Joined before the state goes back, so the old thread cannot see a
  // not-set-up state and run a set-up of its own.
  if (t.joinable()) t.join();
  std::lock_guard lk(s.mu);
  s.threadsStarted = 0;
  {
    std::lock_guard sl(s.sourceMu);
    s.source = nullptr;
  }
  {
    std::lock_guard ol(Out().mu);
    Out().file = nullptr;
    Out().pending.clear();
    Out().lost.store(0, std::memory_order_relaxed);
  }
  g_state.store(static_cast<unsigned>(Level::Debug), std::memory_order_release);
  s.tried.store(false, std::memory_order_release);
  s.notBefore.store(0, std::memory_order_release);
  s.attempts.store(0, std::memory_order_release);
  s.backoffMin.store(kBackoffMin.count());
  s.backoffMax.store(kBackoffMax.count());
  s.backoff.store(kBackoffMin.count());
  s.attempting.store(false, std::memory_order_release);
}

int LevelThreadsStarted() {
  std::lock_guard lk(S().mu);
  return S().threadsStarted;
}

void SetSetUpBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  S().backoffMin.store(min.count());
  S().backoffMax.store(std::max(min, max).count());
  S().backoff.store(min.count());
  S().notBefore.store(0, std::memory_order_release);
}

int SetUpAttempts() { return S().attempts.load(std::memory_order_acquire); }

bool SetUpRunning() { return S().attempting.load(std::memory_order_acquire); }

std::string SourceText(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  std::string_view fn = loc.function_name() ? loc.function_name() : "";
  if (file.empty() && fn.empty() && loc.line() == 0) return "???:???:0";
  std::string out;
  out += file.empty() ? std::string_view("???") : BaseName(file);
  out += ':';
  out += QualifiedName(fn);
  out += ':';
  out += std::to_string(loc.line());
  return out;
}

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index of the ')' matching the '(' at i, or npos.
std::size_t MatchParen(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '(') {
      depth++;
    } else if (s[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// "<lambda(const std::string&)>" -> "<lambda>": parameter lists of a tail
// that follows the function name.
std::string DropParens(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth > 0) depth--;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The compiler's text is "[return type ]qualified-name(params)[ cv/ref][ [with ...]]",
// with "::<lambda(params)>" or "::Local::f(params)" tails for local entities.
std::string QualifiedName(std::string_view s) {
  if (s.empty()) return "???";
  if (auto w = s.find(" [with "); w != std::string_view::npos) s = s.substr(0, w);

  std::string name;
  std::size_t tokStart = 0;
  int depth = 0;  // of <> and [] (template arguments, array bounds)
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (depth == 0 && s.compare(i, 8, "operator") == 0 && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ') &&
        (i + 8 == s.size() || !IdentChar(s[i + 8]))) {
      // The operator's own symbol may hold ( ) < > or a blank: take all of it.
      std::size_t j = i + 8;
      if (s.compare(j, 2, "()") == 0) j += 2;
      while (j < s.size() && s[j] != '(') j++;
      i = j;
      continue;
    }
    if (c == '<' || c == '[') {
      depth++;
    } else if ((c == '>' || c == ']') && depth > 0) {
      depth--;
    } else if (c == '(' && depth == 0 && i > tokStart) {
      name.append(s.substr(tokStart, i - tokStart));
      std::size_t close = MatchParen(s, i);
      if (close == std::string_view::npos) return std::string(s);
      i = close + 1;
      if (s.compare(i, 2, "::") == 0) {
        name += "::";
        i += 2;
        tokStart = i;
        continue;
      }
      return name;
    } else if (c == '(') {
      // A parenthesised declarator (function-pointer return type): not a name.
      std::size_t close = MatchParen(s, i);
      if (close == std::string_view::npos) return std::string(s);
      i = close + 1;
      continue;
    } else if (c == ' ' && depth == 0) {
      tokStart = i + 1;
    }
    i++;
  }
  if (name.empty()) return std::string(s);
  name += DropParens(s.substr(tokStart));
  return name;
}

}  // namespace internal

}  // namespace tef::clog
