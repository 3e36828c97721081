// The request context: deadline, cancellation and values by key. A Context
// is an immutable handle, cheap to copy and safe to share between threads;
// adding a value or a deadline derives a new one and leaves the old as it was.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/base/error.h"

namespace tef::rest {

using Clock = std::chrono::steady_clock;

// Clock arithmetic that clamps at the ends of the range instead of wrapping:
// a request may ask for a deadline at either end of the duration range.
Clock::time_point AddSat(Clock::time_point t, Clock::duration d);
// a - b, clamped to the duration range.
Clock::duration SubSat(Clock::time_point a, Clock::time_point b);

// A key of a context value. Keys of different kinds never match even when
// their names do ("user" as a role key is not "user" as an error key), so
// every package names its own kind.
struct ContextKey {
  std::string kind;
  std::string name;

  ContextKey(std::string k, std::string n) : kind(std::move(k)), name(std::move(n)) {}
  ContextKey(std::string k, std::int64_t n) : kind(std::move(k)), name(std::to_string(n)) {}

  friend bool operator==(const ContextKey&, const ContextKey&) = default;
  // "kind(name)", for logs.
  std::string String() const;
};

// "context canceled" and "context deadline exceeded"; compare by pointer.
const error& ErrCanceled();
const error& ErrDeadlineExceeded();

namespace detail {
struct CtxNode;
}

class Context {
 public:
  // The same as Background().
  Context() = default;
  // The empty context: no deadline, never done, no values.
  static Context Background();

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Cancelled, or its deadline has passed.
  bool Done() const;
  // Null while not done; ErrCanceled() or ErrDeadlineExceeded() after.
  error Err() const;
  // Blocks until done or until `until`; true when done.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(AddSat(Clock::now(), std::chrono::duration_cast<Clock::duration>(d)));
  }

  // A new context that also holds `value` under `key` (the nearest one
  // wins on lookup). Deadline and cancellation pass on.
  Context WithValue(ContextKey key, std::any value) const;
  // The nearest value under `key`, or null.
  const std::any* RawValue(const ContextKey& key) const;
  // The nearest value under `key` when it holds a T, else null.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = RawValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A short description of the chain, for debug logs.
  std::string String() const;

 private:
  friend struct ContextBuilder;
  explicit Context(std::shared_ptr<const detail::CtxNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::CtxNode> node_;
};

// Cancels its context (and every context derived from it); later calls do
// nothing. Safe from any thread.
using CancelFunc = std::function<void()>;

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
// A deadline at or before now gives a context that is already done.
ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace tef::rest
