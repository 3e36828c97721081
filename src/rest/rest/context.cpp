/*
 * Builds contexts as chains of immutable nodes, each pointing to its parent, with the changeable
 * part kept apart in CancelState objects. A value lookup walks the chain towards the root, while
 * deadline and cancellation are read straight from the nearest state, which every node carries
 * along. States know their children through weak pointers, so a cancel spreads downwards without
 * keeping dropped contexts alive. No timer runs: each query compares the clock with the stored
 * deadline, and a wait ends at it by itself.
 */
#include "rest/rest/context.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <vector>

#include "rest/rest/duration.h"

namespace tef::rest {

Clock::time_point AddSat(Clock::time_point t, Clock::duration d) {
  Clock::rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // The sum can only overflow in the direction of d's sign, so that sign picks the end to clamp
    // to.
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(out));
}

Clock::duration SubSat(Clock::time_point a, Clock::time_point b) {
  Clock::rep out;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return a > b ? Clock::duration::max() : Clock::duration::min();
  }
  return Clock::duration(out);
}

std::string ContextKey::String() const { return kind + "(" + name + ")"; }

const error& ErrCanceled() {
  // A function-local static gives the whole process one error object, which is what makes
  // comparing by pointer work.
  static const error e = Errorf("context canceled");
  return e;
}

const error& ErrDeadlineExceeded() {
  static const error e = Errorf("context deadline exceeded");
  return e;
}

namespace detail {

// State shared by a cancellable node and the value nodes below it. mu guards err and children;
// deadline is written only by MakeCancel, before any other thread can reach the state.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Set at most once, by Cancel. A deadline that merely passes leaves it null, so readers must go
  // through DoneLocked or ErrLocked.
  error err;
  // The effective deadline: the earlier of the own one and the parent's.
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children;

  // The caller holds mu, here and in ErrLocked.
  bool DoneLocked(Clock::time_point now) const {
    return err != nullptr || (deadline && now >= *deadline);
  }

  error ErrLocked(Clock::time_point now) const {
    if (err) return err;
    if (deadline && now >= *deadline) return ErrDeadlineExceeded();
    return nullptr;
  }

  // Only the first call has an effect. The children are moved out under the lock and cancelled
  // after it is released, so a parent's and a child's mutex are never held together.
  void Cancel(const error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      // A deadline that has passed already decided the reason.
      err = (deadline && Clock::now() >= *deadline) ? ErrDeadlineExceeded() : why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      // err can be read without mu here because nothing writes it again once it is set.
      if (auto k = w.lock()) k->Cancel(err);
    }
  }

  // Registers a child to be cancelled with this state. The check for being done and the insertion
  // share one lock, so a concurrent Cancel either finds the child in the list or is seen here and
  // passed on at once.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    error parent_err;
    {
      std::lock_guard<std::mutex> lk(mu);
      parent_err = ErrLocked(Clock::now());
      if (!parent_err) {
        // Dropped children never unregister themselves; without this sweep a long-lived parent
        // would collect a dead entry for each context derived from it.
        std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        children.push_back(child);
        return;
      }
    }
    child->Cancel(parent_err);
  }
};

// One link of a chain. Only the background node has no parent, and key is set only for kValue,
// which lookups rely on when they dereference it.
struct CtxNode {
  enum class Kind { kBackground, kCancel, kValue };
  Kind kind = Kind::kBackground;
  std::shared_ptr<const CtxNode> parent;
  // The nearest cancellable state on the chain (this node's own for kCancel).
  std::shared_ptr<CancelState> cancel;
  // True when this node's own deadline was earlier than the inherited one; String() then prints it
  // as WithDeadline.
  bool own_deadline = false;
  std::optional<ContextKey> key;
  std::any value;
};

}  // namespace detail

struct ContextBuilder {
  static Context Make(std::shared_ptr<const detail::CtxNode> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const detail::CtxNode>& Node(const Context& c) { return c.node_; }
};

using detail::CancelState;
using detail::CtxNode;

Context Context::Background() {
  static const std::shared_ptr<const CtxNode> bg = std::make_shared<CtxNode>();
  return Context(bg);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  std::lock_guard<std::mutex> lk(node_->cancel->mu);
  return node_->cancel->deadline;
}

bool Context::Done() const { return Err() != nullptr; }

error Context::Err() const {
  // No node or no state means nothing on the chain can be cancelled or expire.
  if (!node_ || !node_->cancel) return nullptr;
  std::lock_guard<std::mutex> lk(node_->cancel->mu);
  return node_->cancel->ErrLocked(Clock::now());
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!node_ || !node_->cancel) {
    // Never done: just wait out the time.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    // The predicate that is always false makes the wait ignore spurious wakeups and last until
    // `until`.
    cv.wait_until(lk, until, [] { return false; });
    return false;
  }
  CancelState& st = *node_->cancel;
  std::unique_lock<std::mutex> lk(st.mu);
  Clock::time_point limit = until;
  // Nobody signals cv when a deadline passes, so the wait has to end there on its own.
  if (st.deadline) limit = std::min(limit, *st.deadline);
  st.cv.wait_until(lk, limit, [&] { return st.DoneLocked(Clock::now()); });
  return st.DoneLocked(Clock::now());
}

Context Context::WithValue(ContextKey key, std::any value) const {
  auto n = std::make_shared<CtxNode>();
  n->kind = CtxNode::Kind::kValue;
  // A default-constructed context has no node; linking to the background node gives the chain its
  // usual root.
  n->parent = node_ ? node_ : ContextBuilder::Node(Background());
  // Shares the parent's state rather than making one, so adding a value needs no registration and
  // cancels together with the parent.
  n->cancel = n->parent->cancel;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

const std::any* Context::RawValue(const ContextKey& key) const {
  for (const CtxNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == CtxNode::Kind::kValue && *n->key == key) return &n->value;
  }
  return nullptr;
}

namespace {

std::string FormatWallTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Times before 1970 give a negative remainder, so a second is borrowed: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    // Nine padded digits keep leading zeros, then trailing ones go: 500000000 gives ".5". The loop
    // stops because frac is not zero.
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + " +0000 UTC";
}

// Now plus `left` on the wall clock, clamped to its range.
std::chrono::system_clock::time_point WallAfter(std::chrono::nanoseconds left) {
  using Sys = std::chrono::system_clock;
  static_assert(std::is_same_v<Sys::duration, std::chrono::nanoseconds>);
  Sys::rep out;
  Sys::rep now = Sys::now().time_since_epoch().count();
  if (__builtin_add_overflow(now, left.count(), &out)) {
    return left.count() > 0 ? Sys::time_point::max() : Sys::time_point::min();
  }
  return Sys::time_point(Sys::duration(out));
}

std::string ValueText(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* e = std::any_cast<error>(&v)) return ErrText(*e);
  return "<not Stringer>";
}

}  // namespace

std::string Context::String() const {
  std::vector<const CtxNode*> chain;
  // Collected from the leaf up, then printed in reverse so that the text starts at the root.
  for (const CtxNode* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  if (chain.empty()) return "context.Background";
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const CtxNode* n = *it;
    switch (n->kind) {
      case CtxNode::Kind::kBackground:
        out += "context.Background";
        break;
      case CtxNode::Kind::kCancel:
        if (n->own_deadline) {
          std::optional<Clock::time_point> d;
          {
            std::lock_guard<std::mutex> lk(n->cancel->mu);
            d = n->cancel->deadline;
          }
          // The steady clock's rep is nanoseconds, so no cast can overflow.
          static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
          // The steady clock has no calendar date, so the time left is added to the current wall
          // time. The printed date can therefore shift between calls when the system clock is
          // adjusted.
          auto left = SubSat(*d, Clock::now());
          out += ".WithDeadline(" + FormatWallTime(WallAfter(left)) + " [" + FormatDuration(left) + "])";
        } else {
          out += ".WithCancel";
        }
        break;
      case CtxNode::Kind::kValue:
        out += ".WithValue(" + n->key->String() + ", " + ValueText(n->value) + ")";
        break;
    }
  }
  return out;
}

namespace {

ContextWithCancel MakeCancel(const Context& parent, std::optional<Clock::time_point> own) {
  const auto& pnode = ContextBuilder::Node(parent);
  auto n = std::make_shared<CtxNode>();
  n->kind = CtxNode::Kind::kCancel;
  n->parent = pnode ? pnode : ContextBuilder::Node(Context::Background());
  auto st = std::make_shared<CancelState>();
  std::optional<Clock::time_point> inherited = parent.Deadline();
  // The earlier deadline wins: under a parent ending in 5 s, a request for 10 s gets 5 s and the
  // node prints as WithCancel. On a tie the inherited one is kept.
  if (own && (!inherited || *own < *inherited)) {
    st->deadline = own;
    n->own_deadline = true;
  } else {
    st->deadline = inherited;
  }
  // Comes after the deadline is set, because from here on another thread may cancel the parent and
  // so read this state.
  if (n->parent->cancel) n->parent->cancel->Adopt(st);
  n->cancel = st;
  // The cancel function does not keep the state alive; once the contexts using it are gone,
  // calling it does nothing.
  std::weak_ptr<CancelState> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {ContextBuilder::Make(std::move(n)), std::move(cancel)};
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return MakeCancel(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeCancel(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout) {
  // Saturate: a timeout of centuries must not wrap into the past.
  return MakeCancel(parent, AddSat(Clock::now(), timeout));
}

}  // namespace tef::rest
