#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/arena/registry_lock.h"

namespace vorn {
namespace {

// Writers change two counters together; readers must never see them apart,
// and no increment may be lost.
TEST(RegistryLock, WritersExcludeEveryoneReadersOnlyWriters) {
  RegistryLock lock;
  std::uint64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock hold(lock);
        ++a;
        ++b;
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock hold(lock);
        if (a != b) torn = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 2u * kRounds);
  EXPECT_EQ(b, 2u * kRounds);
}

// A thread that must wait sleeps until the holder lets go, and then sees
// what the holder wrote: a writer behind readers, a reader behind a writer.
TEST(RegistryLock, AWaiterWakesWhenTheHolderLetsGo) {
  for (bool writer_waits : {true, false}) {
    SCOPED_TRACE(writer_waits ? "writer behind readers" : "reader behind a writer");
    RegistryLock lock;
    int value = 0;
    if (writer_waits) {
      lock.lock_shared();
      lock.lock_shared();
    } else {
      lock.lock();
    }
    std::atomic<bool> entered{false};
    int seen = -1;
    std::thread waiter([&] {
      if (writer_waits) {
        std::unique_lock hold(lock);
        seen = value;
      } else {
        std::shared_lock hold(lock);
        seen = value;
      }
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    value = 7;
    if (writer_waits) {
      lock.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(entered.load());
      lock.unlock_shared();
    } else {
      lock.unlock();
    }
    waiter.join();
    EXPECT_EQ(seen, 7);
    // Free again for both kinds.
    lock.lock();
    lock.unlock();
    lock.lock_shared();
    lock.unlock_shared();
  }
}

}  // namespace
}  // namespace vorn
