#include "engine/common/vorn_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace vorn
