// Polls a condition until it holds or a generous limit passes: only a hang
// fails on the limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tef::testenv {

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(30),
                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace tef::testenv
