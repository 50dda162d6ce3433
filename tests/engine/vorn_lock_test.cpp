#include "engine/common/vorn_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/common/reentrant_lock.h"

#include "fault_text.h"

namespace vorn {
namespace {

using test_support::fault_text;

TEST(VornLock, PoisonedLocksAreFatal) {
  VornMutex<int> m(1);
  *m.lock() += 1;
  EXPECT_EQ(*m.lock(), 2);
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(fault_text([&] { m.lock(); }), "poisoned mutex");

  VornRwLock<int> rw(5);
  EXPECT_EQ(*rw.read(), 5);
  EXPECT_THROW(
      {
        auto g = rw.write();
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_EQ(fault_text([&] { rw.read(); }), "poisoned rwlock");
  EXPECT_EQ(fault_text([&] { rw.write(); }), "poisoned rwlock");
}

// The values sharing one lock are taken together by one thread, never by
// two; a holder that unwinds, even an inner one, poisons them all.
TEST(VornLock, SharedReentrantLockNestsOnItsHolderAndIsPoisonedByUnwinding) {
  ReentrantLock lock;
  ReentrantLocked<int> a(lock, std::in_place, 1), b(lock, std::in_place, 2);
  auto held_by_another_thread = [&] {
    bool seen = false;
    std::thread([&] { seen = lock.is_held_elsewhere(); }).join();
    return seen;
  };
  {
    auto ga = a.lock();
    auto gb = b.lock();
    *ga += *gb;
    EXPECT_FALSE(lock.is_held_elsewhere());
    EXPECT_TRUE(held_by_another_thread());
  }
  EXPECT_FALSE(held_by_another_thread());
  EXPECT_EQ(*a.lock(), 3);
  {
    auto ga = a.lock();
    EXPECT_THROW(
        {
          auto gb = b.lock();
          throw std::runtime_error("inner holder failed");
        },
        std::runtime_error);
    // The outer holder still holds it, poisoned already.
    EXPECT_TRUE(lock.is_poisoned());
    EXPECT_TRUE(held_by_another_thread());
  }
  EXPECT_FALSE(held_by_another_thread());
  EXPECT_EQ(fault_text([&] { b.lock(); }), "poisoned mutex");
  EXPECT_EQ(fault_text([&] { a.lock(); }), "poisoned mutex");
}

// A holder's unwinding is read from its own thread's count of exceptions
// in flight, not from that of the thread that took the lock before it.
TEST(VornLock, SharedReentrantLockIsPoisonedByAHolderUnwindingOnAnotherThread) {
  ReentrantLock lock;
  ReentrantLocked<int> a(lock, std::in_place, 0);
  *a.lock() += 1;
  std::thread([&] {
    try {
      auto g = a.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(lock.is_poisoned());
}

// Threads that meet on the lock: one at a time inside, no update lost,
// whether a take finds it free or has to sleep until a release wakes it.
TEST(VornLock, SharedReentrantLockLetsOneThreadInAtATime) {
  ReentrantLock lock;
  ReentrantLocked<long> a(lock, std::in_place, 0), b(lock, std::in_place, 0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto ga = a.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        const long seen = *ga;
        {
          auto gb = b.lock();  // taken again by its holder
          *gb += 1;
        }
        if (i % 64 == 0) std::this_thread::yield();  // others queue up meanwhile
        *ga = seen + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(*a.lock(), long{kThreads} * kRounds);
  EXPECT_EQ(*b.lock(), long{kThreads} * kRounds);
  EXPECT_FALSE(lock.is_held_elsewhere());
}

}  // namespace
}  // namespace vorn
