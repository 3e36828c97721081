// A rendezvous queue: a send waits until a receiver has taken the value.
// The process entry and the clean-up thread hand each other their stop
// request and its acknowledgement through two of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tef::dataservice {

template <class T>
class Rendezvous {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks until a receiver takes `v`. Senders queue up one after another.
  void Send(T v) {
    std::lock_guard one(send_mu_);
    std::unique_lock lk(mu_);
    slot_ = std::move(v);
    taken_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_; });
  }

  // Blocks until a sender offers a value.
  T Recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_.has_value(); });
    return TakeLocked();
  }

  // Waits until `deadline` for a sender; nullopt when none came.
  std::optional<T> RecvUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

  // Takes a value only when a sender is waiting right now.
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (!slot_) return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T v = std::move(*slot_);
    slot_.reset();
    taken_ = true;
    cv_.notify_all();
    return v;
  }

  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool taken_ = false;
};

}  // namespace tef::dataservice
