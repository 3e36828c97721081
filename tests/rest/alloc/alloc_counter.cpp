// The program's operator new and delete: each block carries its size and
// whether it was counted in a small header in front of it.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tef::testalloc {
namespace {

// Measures the heap bytes a thread allocates while a Scope exists, and their peak. Every replaced
// operator new goes through Allocate, which puts a Head before the block, and every delete through
// Release, which steps back to it. Counting is switched on per thread, but the totals are global
// and a new Scope zeroes them, so only one may be in use at a time. Head has the strictest
// standard alignment, which keeps the memory after it aligned too.
struct alignas(std::max_align_t) Head {
  std::size_t size;
  bool counted;
};

thread_local bool t_counting = false;
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t n) {
  void* p = std::malloc(sizeof(Head) + (n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  auto* h = static_cast<Head*>(p);
  h->size = n;
  h->counted = t_counting;
  if (h->counted) {
    std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return h + 1;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* h = static_cast<Head*>(p) - 1;
  // The header decides, not the current thread's flag, so a counted block is subtracted whichever
  // thread frees it.
  if (h->counted) g_live.fetch_sub(h->size);
  std::free(h);
}

}  // namespace

Scope::Scope() {
  g_live = 0;
  g_peak = 0;
  t_counting = true;
}
Scope::~Scope() { t_counting = false; }
std::size_t Scope::Peak() const { return g_peak.load(); }
std::size_t Scope::Live() const { return g_live.load(); }

}  // namespace tef::testalloc

void* operator new(std::size_t n) { return tef::testalloc::Allocate(n); }
void* operator new[](std::size_t n) { return tef::testalloc::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tef::testalloc::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tef::testalloc::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { tef::testalloc::Release(p); }
void operator delete[](void* p) noexcept { tef::testalloc::Release(p); }
void operator delete(void* p, std::size_t) noexcept { tef::testalloc::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { tef::testalloc::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tef::testalloc::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tef::testalloc::Release(p); }
