// A push into a full inline array: refused with CapacityError by try_push,
// a fault naming it by push_back; the array keeps what it held.

#include "engine/common/array_vec.h"

#include <gtest/gtest.h>

#include "engine/common/debug.h"
#include "engine/common/fault.h"

namespace vorn {
namespace {

TEST(ArrayVecCapacity, AFullArrayRefusesThePush) {
  EXPECT_EQ(debug_string(CapacityError{}), "CapacityError");
  ArrayVec<int, 2> v;
  ASSERT_TRUE(v.try_push(1));
  ASSERT_TRUE(v.try_push(2));
  auto refused = v.try_push(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CapacityError{});
  try {
    v.push_back(4);
    FAIL() << "a push into a full array went through";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "called `Result::unwrap()` on an `Err` value: CapacityError");
  }
  EXPECT_EQ(v, (ArrayVec<int, 2>{1, 2}));
}

}  // namespace
}  // namespace vorn
