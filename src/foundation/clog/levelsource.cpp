#include "foundation/clog/levelsource.h"

#include <utility>

namespace tef::clog {

bool LevelStream::Push(std::string text) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    q_.push_back(std::move(text));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> LevelStream::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  std::string t = std::move(q_.front());
  q_.pop_front();
  return t;
}

void LevelStream::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

tef::Result<LevelWatch> NoLevelSource() {
  // Same outcome as the tree client without ZK_URI: no tree to read from.
  return {{}, tef::Errorf("ZK_URI not set")};
}

}  // namespace tef::clog
