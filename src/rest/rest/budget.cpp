/*
 * Counts the bytes of all holders in one atomic and refuses a take that would pass the limit. A
 * BudgetHold remembers what its owner took, so dropping it gives back exactly that much, and
 * splitting it moves bytes between holds without touching the shared count. Settling returns the
 * bytes and makes later takes succeed uncounted.
 */
#include "rest/rest/budget.h"

#include <algorithm>
#include <utility>

namespace tef::rest {

UnverifiedBudget::UnverifiedBudget(std::size_t limit, BearerCheck check)
    : limit_(limit), check_(std::move(check)) {}

bool UnverifiedBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Comparing with limit_ - n keeps used + n from overflowing, and testing n > limit_ first
    // keeps the subtraction from wrapping. With limit 100, used 90 and n 20, 90 > 80 refuses.
    if (limit_ > 0 && (n > limit_ || used > limit_ - n)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void UnverifiedBudget::Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

bool UnverifiedBudget::BearerVerifies(std::string_view authorization) const {
  return check_ && !authorization.empty() && check_(authorization);
}

bool UnverifiedBudget::RefusalLogDue() {
  std::lock_guard<std::mutex> lk(log_mu_);
  auto now = std::chrono::steady_clock::now();
  if (logged_ && now - *logged_ < std::chrono::minutes(1)) return false;
  logged_ = now;
  return true;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    // Must come before budget_ changes: these bytes belong to the old budget.
    Give(held_);
    budget_ = std::exchange(o.budget_, nullptr);
    held_ = std::exchange(o.held_, 0);
    settled_ = std::exchange(o.settled_, false);
  }
  return *this;
}

bool BudgetHold::Take(std::size_t n) {
  if (budget_ == nullptr || settled_ || n == 0) return true;
  if (!budget_->TryTake(n)) return false;
  held_ += n;
  return true;
}

void BudgetHold::Give(std::size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  budget_->Give(n);
}

BudgetHold BudgetHold::Split(std::size_t n) {
  BudgetHold out(budget_);
  out.held_ = std::min(n, held_);
  held_ -= out.held_;
  return out;
}

void BudgetHold::Settle() {
  Give(held_);
  settled_ = true;
}

}  // namespace tef::rest
