// The memory that requests whose token is not yet verified hold, bounded
// across all of a server's connections: anyone can send such a request, and
// each may hold up to a megabyte of header and another of form body while
// it stalls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tef::rest {

// Whether the value of an "Authorization" header carries a token that
// verifies.
using BearerCheck = std::function<bool(std::string_view authorization)>;

// Bytes that unverified requests may hold together. Taking is lock-free;
// nothing waits on it.
class UnverifiedBudget {
 public:
  // `limit` 0: no bound. `check` may be null: then no request is let past a
  // spent budget on its header's word.
  explicit UnverifiedBudget(std::size_t limit, BearerCheck check = nullptr);
  UnverifiedBudget(const UnverifiedBudget&) = delete;
  UnverifiedBudget& operator=(const UnverifiedBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool TryTake(std::size_t n);
  void Give(std::size_t n);
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

  // The check, for a request that met a spent budget (it costs an HMAC).
  bool BearerVerifies(std::string_view authorization) const;

  // True when a refusal should be logged now (at most once a minute).
  bool RefusalLogDue();

 private:
  const std::size_t limit_;
  const BearerCheck check_;
  std::atomic<std::size_t> used_{0};
  std::mutex log_mu_;
  std::optional<std::chrono::steady_clock::time_point> logged_;
};

// Bytes one request (or one connection's read buffer) has taken from a
// budget; all given back when it is dropped. Move-only.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(UnverifiedBudget* budget) : budget_(budget) {}
  BudgetHold(BudgetHold&& o) noexcept { *this = std::move(o); }
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  ~BudgetHold() { Give(held_); }

  // Takes `n` more bytes; false, taking nothing, when the budget is spent.
  // Always true without a budget, or once Settle() was called.
  bool Take(std::size_t n);
  // Gives back up to `n` bytes.
  void Give(std::size_t n);
  // Moves up to `n` of these bytes into a new hold on the same budget.
  BudgetHold Split(std::size_t n);
  // Gives everything back; what is held afterwards is not counted (the
  // request's token has been verified).
  void Settle();

  std::size_t held() const { return held_; }
  bool settled() const { return settled_; }
  UnverifiedBudget* budget() const { return budget_; }

 private:
  UnverifiedBudget* budget_ = nullptr;
  std::size_t held_ = 0;
  bool settled_ = false;
};

}  // namespace tef::rest
