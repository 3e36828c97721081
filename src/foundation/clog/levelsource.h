// Where the log set-up takes the level from: the level text now and a stream
// of later texts. Without a source set here the configuration tree is asked
// (czk::GetLogLevelW), which fails at once without ZK_URI, so the level stays
// debug and every log call tries again.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/error.h"

namespace tef::clog {

// A blocking queue of level texts that the producer closes when it stops
// following the level.
class LevelStream {
 public:
  // False (and dropped) once closed.
  bool Push(std::string text);
  // Blocks for the next text; nullopt once closed and drained.
  std::optional<std::string> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

struct LevelWatch {
  std::string level;                      // the text read now
  std::shared_ptr<LevelStream> changes;   // later texts, may be null
};

using LevelSource = std::function<tef::Result<LevelWatch>()>;

// Replaces the source; an empty function restores the default.
void SetLevelSource(LevelSource src);

// A source that always fails the way the tree does without ZK_URI.
tef::Result<LevelWatch> NoLevelSource();

}  // namespace tef::clog
