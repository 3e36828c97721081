// Levelled log lines on standard output.
//
//   clog::LogFields{clog::mname::THREADPOOL, clog::op::ENQUEUE}.Errorf("Started %s", name);
//   clog::LogFields{clog::mname::DATABASE, clog::op::INIT, err}.Error("Failed", x);
//   clog::Warn("no policy yet");
//
// The caller's place is taken through default arguments, so no macros: the
// first parameter of every operation is a small type built implicitly from
// the first argument that also records std::source_location::current().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <source_location>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/base/error.h"
#include "foundation/text/format.h"

namespace tef::clog {

// Most to least severe. A call of level L is admitted when the configured
// level is L or higher. Trace is only a configured level: no call has it.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic" ... "debug", "trace".
std::string_view LevelName(Level l);
// The level a name gives, in any letter case ("warn" too); none for others.
std::optional<Level> ParseLevel(std::string_view name);

// Component tags.
namespace mname {
inline constexpr std::string_view AREST = "AREST";
inline constexpr std::string_view AUTH = "AUTH";
inline constexpr std::string_view AUTHVAL = "AUTHVAL";
inline constexpr std::string_view CAL = "CAL";
inline constexpr std::string_view KELCONFIG = "KELCONFIG";
inline constexpr std::string_view CLOG = "CLOG";
inline constexpr std::string_view DATA = "DATA";
inline constexpr std::string_view DATABASE = "DATABASE";
inline constexpr std::string_view DCAL = "DCAL";
inline constexpr std::string_view DREST = "DREST";
inline constexpr std::string_view ENCRYPT = "ENCRYPT";
inline constexpr std::string_view MCAL = "MCAL";
inline constexpr std::string_view MDATA = "MDATA";
inline constexpr std::string_view MESSAGE_QUEUE = "MESSAGE QUEUE";
inline constexpr std::string_view MGMT = "MGMT";
inline constexpr std::string_view POLICY = "POLICY";
inline constexpr std::string_view PREST = "PREST";
inline constexpr std::string_view RECALL_AGENT = "RECALL-AGENT";
inline constexpr std::string_view REST = "REST";
inline constexpr std::string_view THREADPOOL = "THREADPOOL";
}  // namespace mname

// Operation tags.
namespace op {
inline constexpr std::string_view AUTHVAL = "AUTHVAL";
inline constexpr std::string_view CREATE = "CREATE";
inline constexpr std::string_view CRYPT = "CRYPT";
inline constexpr std::string_view DELETE = "DELETE";
inline constexpr std::string_view DEQUEUE = "DEQUEUE";
inline constexpr std::string_view DOWNLOAD = "DOWNLOAD";
inline constexpr std::string_view ENQUEUE = "ENQUEUE";
inline constexpr std::string_view EXECUTE = "EXECUTE";
inline constexpr std::string_view HANDLER = "HANDLER";
inline constexpr std::string_view INIT = "INIT";
inline constexpr std::string_view JWTTOKEN = "JWTTOKEN";
inline constexpr std::string_view KEEPALIVE = "KEEPALIVE";
inline constexpr std::string_view KELDOWNLOAD = "KELDOWNLOAD";
inline constexpr std::string_view MODIFY = "MODIFY";
inline constexpr std::string_view READ = "READ";
inline constexpr std::string_view S3OPERATION = "S3OPERATION";
inline constexpr std::string_view SETLOGLEVEL = "SETLOGLEVEL";
inline constexpr std::string_view STOP = "STOP";
inline constexpr std::string_view UPLOAD = "UPLOAD";
}  // namespace op

// Set-up options. The process passes an empty one: standard output, and the
// level from the configuration tree.
struct Logger {
  std::FILE* File = nullptr;  // lines go here (time first, logfmt quoting) when set
  std::string LogLevel;       // applied instead of asking the tree when not empty
  std::string Cname;          // not used by the set-up
};

// Sets logging up; runs by itself on the first log call. Always returns no
// error. A set-up that cannot reach the level source leaves the level at
// debug and logging not set up. A later log call then starts the next
// attempt, after a pause that doubles from 1 s up to 30 s and on a thread of
// its own: no log call waits for the tree, and one attempt runs at a time.
tef::error ClogInit(const Logger& opts = {});

// Any letter case: panic, fatal, error, warn, warning, info, debug, trace.
// Anything else sets error, logs "Set to default log level Error" and returns
// the parse error.
tef::error SetLogLevel(std::string_view level);

Level GetLogLevel();
bool IsSetUp();

void SetCompName(std::string_view name);
std::string CompName();

namespace detail {

// Low bits: the configured level; kSetUp: the set-up has completed. One word
// so that a call the level refuses costs a single atomic read.
inline constexpr unsigned kLevelMask = 0xffu;
inline constexpr unsigned kSetUp = 0x100u;
extern std::atomic<unsigned> g_state;

// Runs the set-up (or waits for the one running) and returns the state after.
unsigned SetUpSlow();

// The configured level when it admits `l`, else -1.
inline int Gate(Level l) {
  unsigned w = g_state.load(std::memory_order_acquire);
  if (!(w & kSetUp)) [[unlikely]] w = SetUpSlow();
  int cur = static_cast<int>(w & kLevelMask);
  return cur >= static_cast<int>(l) ? cur : -1;
}

}  // namespace detail

// True when a line of level `l` would be written: texts built only for such
// a line are built behind it.
inline bool Enabled(Level l) { return detail::Gate(l) >= 0; }

namespace detail {

// Writes one whole line; `configured` is the level the gate saw, which
// decides the "source" field.
void Emit(Level l, std::string_view msg, const std::source_location& loc, int configured) noexcept;
[[noreturn]] void FatalExit() noexcept;
[[noreturn]] void RaiseFault(std::string msg);
std::string FormatFailed() noexcept;

// "[a b c]" of a first argument given type-erased and the typed rest.
std::string JoinList(std::string first, std::string rest, bool haveRest);

template <class T>
std::string ListOf(const void* p) {
  return text::SprintList(*static_cast<const T*>(p));
}
inline std::string ListOfCStr(const void* p) { return text::SprintList(std::string_view(static_cast<const char*>(p))); }

}  // namespace detail

// The format text of an f-operation plus the caller's place.
struct FmtLoc {
  std::string_view fmt;
  std::source_location loc;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// The first argument of a plain operation (kept by address, formatted only
// when the line is admitted) plus the caller's place.
struct ArgLoc {
  const void* p;
  std::string (*list)(const void*);
  std::source_location loc;

  template <class T>
  ArgLoc(const T& v, std::source_location l = std::source_location::current())
      : p(&v), list(&detail::ListOf<T>), loc(l) {}
  template <std::size_t N>
  ArgLoc(const char (&s)[N], std::source_location l = std::source_location::current())
      : p(s), list(&detail::ListOfCStr), loc(l) {}
};

namespace detail {

template <class... A>
std::string Fill(std::string_view fmt, const A&... a) noexcept {
  try {
    return text::Sprintf(fmt, a...);
  } catch (...) {
    return FormatFailed();
  }
}

template <class... A>
std::string List(const ArgLoc& first, const A&... rest) noexcept {
  try {
    if constexpr (sizeof...(A) == 0) {
      return first.list(first.p);
    } else {
      return JoinList(first.list(first.p), text::SprintList(rest...), true);
    }
  } catch (...) {
    return FormatFailed();
  }
}

template <class... A>
void Plain(Level l, const ArgLoc& first, const A&... rest) noexcept {
  int cur = Gate(l);
  if (cur < 0) return;
  Emit(l, List(first, rest...), first.loc, cur);
}

inline void PlainEmpty(Level l, const std::source_location& loc) noexcept {
  int cur = Gate(l);
  if (cur < 0) return;
  Emit(l, "[]", loc, cur);
}

template <class... A>
void Formatted(Level l, const FmtLoc& f, const A&... a) noexcept {
  int cur = Gate(l);
  if (cur < 0) return;
  Emit(l, Fill(f.fmt, a...), f.loc, cur);
}

}  // namespace detail

// The handle of one log call. None of the fields is written to the line.
struct LogFields {
  std::string_view Mname;
  std::string_view Op;
  tef::error Status = nullptr;  // initialised so two-field literals stay warning-free

  // Plain forms: the arguments' default text forms in brackets, "[a b]".
  void Debug(std::source_location l = std::source_location::current()) const noexcept {
    detail::PlainEmpty(Level::Debug, l);
  }
  template <class... A>
  void Debug(ArgLoc first, const A&... rest) const noexcept {
    detail::Plain(Level::Debug, first, rest...);
  }
  void Info(std::source_location l = std::source_location::current()) const noexcept {
    detail::PlainEmpty(Level::Info, l);
  }
  template <class... A>
  void Info(ArgLoc first, const A&... rest) const noexcept {
    detail::Plain(Level::Info, first, rest...);
  }
  void Error(std::source_location l = std::source_location::current()) const noexcept {
    detail::PlainEmpty(Level::Error, l);
  }
  template <class... A>
  void Error(ArgLoc first, const A&... rest) const noexcept {
    detail::Plain(Level::Error, first, rest...);
  }

  // Formatted forms.
  template <class... A>
  void Debugf(FmtLoc f, const A&... a) const noexcept {
    detail::Formatted(Level::Debug, f, a...);
  }
  template <class... A>
  void Infof(FmtLoc f, const A&... a) const noexcept {
    detail::Formatted(Level::Info, f, a...);
  }
  template <class... A>
  void Warnf(FmtLoc f, const A&... a) const noexcept {
    detail::Formatted(Level::Warning, f, a...);
  }
  template <class... A>
  void Errorf(FmtLoc f, const A&... a) const noexcept {
    detail::Formatted(Level::Error, f, a...);
  }

  // Writes the line when admitted, then ends the process with status 1 at
  // every level.
  template <class... A>
  [[noreturn]] void Fatalf(FmtLoc f, const A&... a) const noexcept {
    detail::Formatted(Level::Fatal, f, a...);
    detail::FatalExit();
  }

  // Always written; then throws tef::Fault carrying the message.
  template <class... A>
  [[noreturn]] void Panicf(FmtLoc f, const A&... a) const {
    int cur = detail::Gate(Level::Panic);
    std::string msg = detail::Fill(f.fmt, a...);
    detail::Emit(Level::Panic, msg, f.loc, cur < 0 ? 0 : cur);
    detail::RaiseFault(std::move(msg));
  }
};

// Package functions without tags; plain forms.
inline void Error(std::source_location l = std::source_location::current()) noexcept {
  detail::PlainEmpty(Level::Error, l);
}
template <class... A>
void Error(ArgLoc first, const A&... rest) noexcept {
  detail::Plain(Level::Error, first, rest...);
}
inline void Warn(std::source_location l = std::source_location::current()) noexcept {
  detail::PlainEmpty(Level::Warning, l);
}
template <class... A>
void Warn(ArgLoc first, const A&... rest) noexcept {
  detail::Plain(Level::Warning, first, rest...);
}
inline void Debug(std::source_location l = std::source_location::current()) noexcept {
  detail::PlainEmpty(Level::Debug, l);
}
template <class... A>
void Debug(ArgLoc first, const A&... rest) noexcept {
  detail::Plain(Level::Debug, first, rest...);
}

}  // namespace tef::clog
