/*
 * Exercises lock poisoning on Mutex and RwLock: an exception that unwinds through a held guard
 * marks the lock, and the recovering helpers still hand out the data while logging a warning. A
 * typical test poisons a lock through throw_inside, opens a log capture and only then takes the
 * lock again, so the records hold just what recovery logged.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/log.h"

namespace kestrane::base {
namespace {

// Unwinding destroys the guards made in f before the catch is reached, so the lock is already
// released and poisoned when this returns.
template <class F>
void throw_inside(F&& f) {
  try {
    f();
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonRecoveringLocks, UnpoisonedMutexLogsNothing) {
  log::CaptureSink capture;
  Mutex<int> m(5);
  auto g = lock_or_recover(m);
  EXPECT_EQ(*g, 5);
  EXPECT_TRUE(capture.records().empty());
}

TEST(PoisonRecoveringLocks, PoisonedMutexKeepsDataAndWarnsOnEveryAcquisition) {
  Mutex<std::vector<int>> m;
  throw_inside([&] {
    auto g = m.lock();
    g->push_back(1);
    throw std::runtime_error("holder failed");
  });
  ASSERT_TRUE(m.is_poisoned());

  log::CaptureSink capture;
  // Two passes show that recovering does not clear the poison. The guard dies at the end of each
  // pass, which frees the mutex for the next.
  for (int i = 0; i < 2; ++i) {
    auto g = lock_or_recover(m);
    EXPECT_EQ(*g, std::vector<int>{1});
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "kestrane_core::sync");
    EXPECT_EQ(r.message, "Mutex poisoned \xE2\x80\x94 recovering with inner value");
    ASSERT_NE(r.field("location"), nullptr);
    EXPECT_NE(r.field("location")->find("sync_test.cpp:"), std::string::npos);
  }
  // file:line:column
  const std::string& loc = *records[0].field("location");
  EXPECT_EQ(std::count(loc.begin(), loc.end(), ':'), 2);
}

TEST(PoisonRecoveringLocks, PoisonedRwLockGivesBothGuards) {
  RwLock<int> l(1);
  throw_inside([&] {
    auto g = l.write();
    *g = 2;
    throw std::runtime_error("writer failed");
  });
  log::CaptureSink capture;
  // The guard is a temporary that dies with this statement; a named one would still be held when
  // the write lock is requested.
  EXPECT_EQ(*read_or_recover(l), 2);
  EXPECT_EQ(*write_or_recover(l), 2);
  auto records = capture.with_message("RwLock poisoned \xE2\x80\x94 recovering with inner value");
  EXPECT_EQ(records.size(), 2u);
}

TEST(PoisonRecoveringLocks, FilteredWarningsAreNotFormatted) {
  Mutex<int> m;
  throw_inside([&] {
    auto g = m.lock();
    throw std::runtime_error("x");
  });
  log::CaptureSink capture;
  log::set_default_level(log::Level::Error);
  auto g = lock_or_recover(m);
  EXPECT_TRUE(capture.records().empty());
}

// Only an exception thrown while a guard is held poisons: a guard taken and
// released inside a destructor that runs during unwinding leaves the lock
// sound, while one still held when a new exception leaves that destructor
// poisons it.
struct LocksWhileUnwinding {
  Mutex<int>& quiet;
  Mutex<int>& failing;
  ~LocksWhileUnwinding() {
    *quiet.lock() += 1;
    // Must be caught in here, since an exception leaving a destructor during unwinding ends in
    // std::terminate.
    try {
      auto g = failing.lock();
      throw std::runtime_error("cleanup failed");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST(PoisonRecoveringLocks, GuardsTakenDuringUnwindingPoisonOnlyForTheirOwnFailure) {
  Mutex<int> quiet(0), failing(0);
  throw_inside([&] {
    LocksWhileUnwinding cleanup{quiet, failing};
    throw std::runtime_error("outer");
  });
  EXPECT_EQ(*quiet.lock(), 1);
  EXPECT_FALSE(quiet.is_poisoned());
  EXPECT_TRUE(failing.is_poisoned());
}

TEST(PoisonRecoveringLocks, TryLockReportsPoison) {
  Mutex<int> m;
  throw_inside([&] {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  });
  auto g = m.try_lock();
  // Poison does not make try_lock come back empty; the guard reports it instead.
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->was_poisoned());
}

}  // namespace
}  // namespace kestrane::base
