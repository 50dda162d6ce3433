#include "base/env.h"

#include <gtest/gtest.h>

#include <array>

#include "base/fake_env.h"
#include "base/hex.h"

namespace kestrane::base {
namespace {

TEST(FakeEnv, TimeMovesOnlyWhenStepped) {
  FakeEnv env(1000);
  auto mono = env.monotonic_ns();
  EXPECT_EQ(env.wall_clock_ms(), 1000);
  env.advance_ms(250);
  EXPECT_EQ(env.wall_clock_ms(), 1250);
  EXPECT_EQ(env.monotonic_ns() - mono, 250'000'000u);
  env.set_wall_clock_ms(10);  // a backwards jump leaves the monotonic clock alone
  EXPECT_EQ(env.monotonic_ns() - mono, 250'000'000u);
}

TEST(FakeEnv, QueuedRandomBytesComeFirstThenSeededStream) {
  FakeEnv a(0, 7), b(0, 7);
  std::array<std::uint8_t, 2> q{0xAA, 0xBB};
  a.queue_random(q);
  std::array<std::uint8_t, 4> out{};
  a.random_bytes(out);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
  // After the queue is used up, the seeded stream carries on: the same seed
  // gives the same bytes.
  std::array<std::uint8_t, 2> rb{};
  b.random_bytes(rb);
  EXPECT_EQ(out[2], rb[0]);
  EXPECT_EQ(out[3], rb[1]);
}

TEST(SystemEnv, RandomBytesAreNotAllZero) {
  SystemEnv env;
  std::array<std::uint8_t, 32> out{};
  env.random_bytes(out);
  bool any = false;
  for (auto b : out) any |= b != 0;
  EXPECT_TRUE(any);
  EXPECT_GT(env.wall_clock_ms(), 1'600'000'000'000);
}

TEST(Hex, RoundTripAndRefusals) {
  Bytes b{0x00, 0x7f, 0xff, 0x10};
  EXPECT_EQ(to_hex(b), "007fff10");
  EXPECT_EQ(from_hex("007FfF10").value(), b);
  EXPECT_EQ(from_hex("abc").error(), HexError::OddLength);
  EXPECT_EQ(from_hex("zz").error(), HexError::InvalidDigit);
  EXPECT_TRUE(from_hex("").value().empty());
}

}  // namespace
}  // namespace kestrane::base
