#include "ffi/object_handle.h"

#include <gtest/gtest.h>

namespace kestrane::ffi {
namespace {

struct Counted {
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  ~Counted() { --*alive_; }
  int* alive_;
};

TEST(ObjectHandle, EachHandleIsOneReference) {
  int alive = 0;
  const std::uint64_t h = ObjectRef<Counted>::make(&alive).into_handle();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(clone_handle<Counted>(h), h);
  release_handle<Counted>(h);
  EXPECT_EQ(alive, 1) << "the clone still holds it";
  {
    auto shared = ObjectRef<Counted>::share(h);
    EXPECT_EQ(shared.strong_count(), 2u);
    EXPECT_EQ(shared.handle(), h);
  }
  release_handle<Counted>(h);
  EXPECT_EQ(alive, 0) << "the second free destroys it";
  EXPECT_EQ(clone_handle<Counted>(0), 0u);
  release_handle<Counted>(0);
}

}  // namespace
}  // namespace kestrane::ffi
