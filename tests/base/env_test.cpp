#include "base/env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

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

// Small draws come from a page of the kernel's bytes: no block may repeat,
// across refills of the page or in a child after fork (which would hand out
// the bytes its parent hands out next, were the page copied into it).
TEST(SystemEnv, DrawsNeverRepeatAcrossRefillsOrAFork) {
  SystemEnv env;
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 700; ++i) {  // about three pages
    std::array<std::uint8_t, 16> block{};
    env.random_bytes(block);
    EXPECT_TRUE(seen.insert(block).second) << i;
  }
  std::vector<std::uint8_t> large(4'096), odd(13);
  env.random_bytes(large);
  env.random_bytes(odd);
  EXPECT_NE(std::count(large.begin(), large.end(), 0), 4'096);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> drawn{};
    env.random_bytes(drawn);
    const bool sent = ::write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(sent ? 0 : 1);
  }
  std::array<std::uint8_t, 32> parent{}, in_child{};
  env.random_bytes(parent);
  ASSERT_EQ(::read(fds[0], in_child.data(), in_child.size()), static_cast<ssize_t>(in_child.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, in_child);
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
