// Chunk buffers: 5 MiB byte buffers lent out and taken back, so a request
// does not allocate a fresh buffer for every chunk it moves.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "foundation/base/error.h"

namespace tef::cpool {

// A chunk is at most 4 MiB; the extra mebibyte holds an upload body read to
// its limit and the few bytes encryption adds.
inline constexpr std::size_t kBufSize = 5242880;

// Idle buffers kept for reuse by default; beyond it a returned buffer is
// freed, so a burst does not pin memory for ever.
inline constexpr std::size_t kDefaultIdleCap = 64;

class BufPool;

// A lease on one pooled buffer. Move-only; goes back to its pool when
// dropped (or through PutBufBackInPool). The contents are not cleared
// between leases: a holder uses only the bytes it wrote itself.
// A default-constructed or moved-from lease holds nothing and returns
// nothing.
class Buf {
 public:
  Buf() noexcept = default;
  Buf(Buf&& other) noexcept;
  Buf& operator=(Buf&& other) noexcept;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf();

  std::byte* data() noexcept { return mem_.get(); }
  const std::byte* data() const noexcept { return mem_.get(); }
  // The same bytes as chars, for I/O calls that take char*.
  char* chars() noexcept { return reinterpret_cast<char*>(mem_.get()); }
  const char* chars() const noexcept { return reinterpret_cast<const char*>(mem_.get()); }

  // Current length; kBufSize when freshly lent.
  std::size_t size() const noexcept { return len_; }
  // 0 for an empty lease, kBufSize otherwise.
  std::size_t capacity() const noexcept { return mem_ ? kBufSize : 0; }
  bool empty() const noexcept { return len_ == 0; }
  explicit operator bool() const noexcept { return mem_ != nullptr; }

  // Sets the length within the capacity. Growing past the capacity is a
  // programming fault and throws tef::Fault (callers bound their reads by
  // capacity()).
  void resize(std::size_t n);

  std::span<std::byte> span() noexcept { return {mem_.get(), len_}; }
  std::span<const std::byte> span() const noexcept { return {mem_.get(), len_}; }
  // The first size() bytes as text.
  std::string_view view() const noexcept { return {chars(), len_}; }

 private:
  friend class BufPool;
  Buf(std::unique_ptr<std::byte[]> mem, BufPool* pool) noexcept;
  void Release() noexcept;

  std::unique_ptr<std::byte[]> mem_;
  std::size_t len_ = 0;
  BufPool* pool_ = nullptr;
};

// A pool of buffers; safe for use from any thread. It must outlive every
// lease it hands out (the process-wide pool is never destroyed).
class BufPool {
 public:
  explicit BufPool(std::size_t idle_cap = kDefaultIdleCap);
  ~BufPool();
  BufPool(const BufPool&) = delete;
  BufPool& operator=(const BufPool&) = delete;

  // Lends an idle buffer, or a new one when none is idle, at full length;
  // an empty lease when LeaseCap() leases are out already.
  Buf Get();
  // Takes the lease's buffer back; the lease is empty afterwards. A lease of
  // another pool goes back to its own pool; an empty lease is ignored.
  void Put(Buf&& buf) noexcept;

  // Leases out right now.
  std::size_t Outstanding() const noexcept;
  // Buffers held for reuse right now.
  std::size_t Idle() const noexcept;
  // Caps the idle buffers; idle ones over a lowered cap are freed at once.
  void SetIdleCap(std::size_t cap) noexcept;
  // Caps the leases out at once, so a peer that holds requests or tasks
  // cannot make the pool grow without end (0: no cap, the default). Leases
  // already out over a lowered cap stay out.
  void SetLeaseCap(std::size_t cap) noexcept;
  std::size_t LeaseCap() const noexcept;

 private:
  friend class Buf;
  void Return(std::unique_ptr<std::byte[]> mem) noexcept;

  struct State;
  std::unique_ptr<State> st_;
};

// The process-wide pool.
BufPool& DefaultPool() noexcept;

// An empty lease when the pool's cap is reached: the caller answers busy.
inline Buf GetBufFromPool() { return DefaultPool().Get(); }
// The caller must not use the lease afterwards (it is left empty).
inline void PutBufBackInPool(Buf&& buf) noexcept { DefaultPool().Put(std::move(buf)); }
inline std::size_t Outstanding() noexcept { return DefaultPool().Outstanding(); }

// Why GetBufFromPool lent nothing, for the caller's error.
tef::error NoFreeBuffer();

}  // namespace tef::cpool
