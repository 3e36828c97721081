/*
 * Lends out fixed-size byte buffers and takes them back for reuse. Get counts a lease, then pops
 * an idle buffer or allocates one; dropping the lease runs Release, which hands the memory to
 * Return to be kept or freed. The idle list and its cap are guarded by a mutex, while the lease
 * count and lease cap are atomics that are read without it.
 */
#include "foundation/cpool/cpool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/base/error.h"

namespace tef::cpool {

struct BufPool::State {
  mutable std::mutex mu;
  std::vector<std::unique_ptr<std::byte[]>> idle;  // guarded by mu
  std::size_t cap;                                 // guarded by mu
  std::atomic<std::size_t> out{0};
  std::atomic<std::size_t> lease_cap{0};

  explicit State(std::size_t c) : cap(c) {}
};

Buf::Buf(std::unique_ptr<std::byte[]> mem, BufPool* pool) noexcept
    : mem_(std::move(mem)), len_(kBufSize), pool_(pool) {}

Buf::Buf(Buf&& other) noexcept
    : mem_(std::move(other.mem_)), len_(std::exchange(other.len_, 0)),
      pool_(std::exchange(other.pool_, nullptr)) {}

Buf& Buf::operator=(Buf&& other) noexcept {
  // Without this test, self-assignment would give the buffer back and leave the lease empty.
  if (this != &other) {
    Release();
    mem_ = std::move(other.mem_);
    len_ = std::exchange(other.len_, 0);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

Buf::~Buf() { Release(); }

void Buf::resize(std::size_t n) {
  // An empty lease has capacity 0, so only resize(0) passes on it; on a held one 5242880 passes
  // and 5242881 throws.
  if (n > capacity()) {
    throw Fault("cpool: resize to " + std::to_string(n) + " bytes beyond capacity " +
                std::to_string(capacity()));
  }
  len_ = n;
}

void Buf::Release() noexcept {
  len_ = 0;
  // Moving mem_ out below leaves it null, so a second Release stops here and a buffer is returned
  // once.
  if (!mem_) return;
  BufPool* pool = std::exchange(pool_, nullptr);
  pool->Return(std::move(mem_));
}

BufPool::BufPool(std::size_t idle_cap) : st_(std::make_unique<State>(idle_cap)) {}

BufPool::~BufPool() = default;

Buf BufPool::Get() {
  // Counted before the buffer is found, so the count never passes the cap.
  const std::size_t cap = st_->lease_cap.load(std::memory_order_relaxed);
  std::size_t out = st_->out.load(std::memory_order_relaxed);
  // A failed exchange reloads out, so the cap is tested again. With cap 2 and out 1, two racing
  // callers both try for 2; the loser then sees 2 and gets an empty lease.
  do {
    if (cap != 0 && out >= cap) return Buf{};
  } while (!st_->out.compare_exchange_weak(out, out + 1, std::memory_order_relaxed));
  // Takes the count back if the allocation below throws; clearing st once the buffer is in hand
  // keeps the lease counted.
  struct Uncount {
    State* st;
    ~Uncount() {
      if (st != nullptr) st->out.fetch_sub(1, std::memory_order_relaxed);
    }
  } uncount{st_.get()};

  std::unique_ptr<std::byte[]> mem;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->idle.empty()) {
      mem = std::move(st_->idle.back());
      st_->idle.pop_back();
    }
  }
  // Allocated outside the lock and left uninitialised: zero-filling 5 MiB
  // per buffer is exactly the cost the pool exists to avoid.
  if (!mem) mem.reset(new std::byte[kBufSize]);
  uncount.st = nullptr;
  return Buf(std::move(mem), this);
}

void BufPool::Put(Buf&& buf) noexcept { buf.Release(); }

void BufPool::Return(std::unique_ptr<std::byte[]> mem) noexcept {
  st_->out.fetch_sub(1, std::memory_order_relaxed);
  std::unique_lock lk(st_->mu);
  if (st_->idle.size() < st_->cap) {
    try {
      st_->idle.push_back(std::move(mem));
    } catch (const std::bad_alloc&) {
      // No room to keep it: just free it.
    }
    return;
  }
  lk.unlock();
  mem.reset();  // freed outside the lock
}

std::size_t BufPool::Outstanding() const noexcept {
  return st_->out.load(std::memory_order_relaxed);
}

std::size_t BufPool::Idle() const noexcept {
  std::lock_guard lk(st_->mu);
  return st_->idle.size();
}

void BufPool::SetIdleCap(std::size_t cap) noexcept {
  std::lock_guard lk(st_->mu);
  st_->cap = cap;
  // Shrinking destroys the buffers at the end: 30 idle under a new cap of 10 frees 20.
  if (st_->idle.size() > cap) st_->idle.resize(cap);
}

void BufPool::SetLeaseCap(std::size_t cap) noexcept { st_->lease_cap.store(cap, std::memory_order_relaxed); }

std::size_t BufPool::LeaseCap() const noexcept { return st_->lease_cap.load(std::memory_order_relaxed); }

tef::error NoFreeBuffer() {
  return Errorf("all " + std::to_string(DefaultPool().LeaseCap()) + " chunk buffers are lent out");
}

BufPool& DefaultPool() noexcept {
  // Never destroyed: leases may still be dropped during static destruction.
  static BufPool* pool = new BufPool();
  return *pool;
}

}  // namespace tef::cpool
