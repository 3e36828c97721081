// Counts the bytes that operator new hands out on threads that asked to be
// counted, and the peak of what is live among them: the cost of one request,
// in requested bytes, the same under the sanitizers as without.
#pragma once

#include <cstddef>

namespace tef::testalloc {

// Counts the calling thread's allocations while it lives; Peak() is the
// largest amount of counted memory live at once since it began (memory that
// was live before, and is freed meanwhile, lowers nothing).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::size_t Peak() const;
  std::size_t Live() const;
};

}  // namespace tef::testalloc
