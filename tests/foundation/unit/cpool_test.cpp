#include "foundation/cpool/cpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "foundation/base/error.h"

namespace tef::cpool {
namespace {

TEST(ChunkBufPool, LendsFullLengthAndReusesGivenBack) {
  BufPool pool;
  Buf a = pool.Get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.size(), kBufSize);
  EXPECT_EQ(a.capacity(), kBufSize);
  EXPECT_EQ(a.span().size(), kBufSize);
  EXPECT_EQ(pool.Outstanding(), 1u);

  // Two leases at once never share storage.
  Buf b = pool.Get();
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(pool.Outstanding(), 2u);

  // Shortened by its holder, then given back: the next lease is the same
  // storage at full length, still holding the previous holder's bytes.
  std::memcpy(a.data(), "previous", 8);
  a.resize(100);
  const std::byte* storage = a.data();
  pool.Put(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(pool.Outstanding(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);

  Buf c = pool.Get();
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c.size(), kBufSize);
  EXPECT_EQ(c.view().substr(0, 8), "previous");
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ChunkBufPool, DroppedLeaseGoesBackAndOutstandingReturnsToZero) {
  BufPool pool;
  {
    std::vector<Buf> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.Get());
    EXPECT_EQ(pool.Outstanding(), 5u);
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.Idle(), 5u);
}

TEST(ChunkBufPool, MovedFromAndEmptyLeasesAreHarmless) {
  BufPool pool;
  Buf a = pool.Get();
  Buf b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.span().empty());
  pool.Put(std::move(a));  // nothing to give back
  EXPECT_EQ(pool.Outstanding(), 1u);

  // Assigning over a live lease gives the old buffer back first.
  Buf c = pool.Get();
  EXPECT_EQ(pool.Outstanding(), 2u);
  c = std::move(b);
  EXPECT_EQ(pool.Outstanding(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);
  c = std::move(c);  // self-move keeps the lease
  EXPECT_TRUE(c);

  pool.Put(std::move(c));
  pool.Put(std::move(c));  // a second give-back of the same lease is a no-op
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.Idle(), 2u);

  Buf empty;
  EXPECT_FALSE(empty);
  pool.Put(std::move(empty));
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(ChunkBufPool, ResizeStaysWithinCapacity) {
  BufPool pool;
  Buf a = pool.Get();
  a.resize(0);
  EXPECT_TRUE(a.empty());
  a.resize(kBufSize);
  EXPECT_EQ(a.size(), kBufSize);
  EXPECT_THROW(a.resize(kBufSize + 1), tef::Fault);
  EXPECT_EQ(a.size(), kBufSize);

  Buf none;
  EXPECT_THROW(none.resize(1), tef::Fault);
}

TEST(ChunkBufPool, IdleBuffersAreCapped) {
  BufPool pool(2);
  {
    std::vector<Buf> burst;
    for (int i = 0; i < 6; ++i) burst.push_back(pool.Get());
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.Idle(), 2u);

  pool.SetIdleCap(1);
  EXPECT_EQ(pool.Idle(), 1u);
  pool.SetIdleCap(0);
  EXPECT_EQ(pool.Idle(), 0u);
  { Buf b = pool.Get(); }
  EXPECT_EQ(pool.Idle(), 0u);
}

// With a cap, no more leases are ever out at once than it allows, also
// under threads racing for the last one; a refused Get is an empty lease,
// and one given back can be lent again.
TEST(ChunkBufPool, LeasesOutAreCapped) {
  BufPool pool;
  EXPECT_EQ(pool.LeaseCap(), 0u);
  pool.SetLeaseCap(3);
  std::vector<Buf> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.Get());
  for (const auto& b : held) EXPECT_TRUE(b);
  Buf refused = pool.Get();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.capacity(), 0u);
  EXPECT_EQ(pool.Outstanding(), 3u);
  held.pop_back();
  EXPECT_TRUE(pool.Get()) << "a lease given back is lent again";
  held.clear();

  std::atomic<std::size_t> peak{0};
  std::atomic<int> lent{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 300; ++r) {
        Buf b = pool.Get();
        (b ? lent : refusals)++;
        std::size_t now = pool.Outstanding();
        for (std::size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), 3u);
  EXPECT_GT(lent.load(), 0);
  EXPECT_EQ(pool.Outstanding(), 0u);

  pool.SetLeaseCap(0);
  for (int i = 0; i < 5; ++i) held.push_back(pool.Get());
  EXPECT_EQ(pool.Outstanding(), 5u) << "no cap";
}

TEST(ChunkBufPool, ProcessPoolEntryPoints) {
  const std::size_t before = Outstanding();
  Buf a = GetBufFromPool();
  EXPECT_EQ(a.size(), kBufSize);
  EXPECT_EQ(Outstanding(), before + 1);
  PutBufBackInPool(std::move(a));
  EXPECT_EQ(Outstanding(), before);
}

// Many threads lending and giving back at once: every lease is exclusive
// (a holder's bytes stay its own while it holds them) and the counts settle.
TEST(ChunkBufPool, ConcurrentLeasesStayExclusive) {
  BufPool pool(4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Buf b = pool.Get();
        const auto mark = static_cast<std::byte>(t * 31 + r);
        b.data()[0] = mark;
        b.data()[kBufSize - 1] = mark;
        std::this_thread::yield();
        if (b.data()[0] != mark || b.data()[kBufSize - 1] != mark) clashes++;
        if (r % 2) {
          b.resize(r);
          PutBufBackInPool(std::move(b));  // goes to its own pool
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_LE(pool.Idle(), 4u);
}

}  // namespace
}  // namespace tef::cpool
