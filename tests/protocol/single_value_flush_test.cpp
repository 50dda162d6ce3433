// The clock and the seen set reach the store at their flush points: the
// clock every 64 ticks and when the core goes, without a stop first.

#include <gtest/gtest.h>

#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;

std::uint64_t stored_clock(const MemoryProtocolStateStore& state) {
  auto it = state.records.find({"lamport_clock", "current"});
  if (it == state.records.end() || it->second.size() != 8) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | it->second[static_cast<std::size_t>(i)];
  return v;
}

TEST(SingleValueFlush, TheClockIsWrittenEvery64TicksAndWhenTheCoreGoes) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  std::uint64_t last = 0;
  {
    testing::CoreFixture f;
    ASSERT_TRUE(f.core->initialize_mls(secure, state));
    for (int i = 0; i < 63; ++i) f.core->owners().messages.tick_lamport();
    EXPECT_EQ(stored_clock(*state), 0u);
    f.core->owners().messages.tick_lamport();
    EXPECT_EQ(stored_clock(*state), 64u);
    for (int i = 0; i < 5; ++i) f.core->owners().messages.tick_lamport();
    last = f.core->owners().messages.lamport_clock();
    EXPECT_EQ(stored_clock(*state), 64u);
  }
  EXPECT_EQ(stored_clock(*state), last);
  testing::CoreFixture again;
  ASSERT_TRUE(again.core->initialize_mls(secure, state));
  // One stride on, as after any restart.
  EXPECT_EQ(again.core->owners().messages.lamport_clock(), last + 64);
}

// The clock is stored every 64th tick, so a killed process may have stamped
// up to 63 values past what is stored: the next life starts past all of them.
TEST(SingleValueFlush, AMessageMadeAfterAKillIsStampedAfterEveryEarlierOne) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  auto left = std::make_shared<MemoryProtocolStateStore>();
  std::uint64_t last_stamp = 0;
  {
    testing::CoreFixture f;
    ASSERT_TRUE(f.core->initialize_mls(secure, state));
    for (int i = 0; i < 100; ++i) {
      auto m = f.core->owners().messages.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(m);
      last_stamp = m->lamport_clock;
    }
    left->records = state->records;  // killed here: the core's own last write never happens
  }
  testing::CoreFixture again;
  ASSERT_TRUE(again.core->initialize_mls(secure, left));
  auto next = again.core->owners().messages.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_GT(next->lamport_clock, last_stamp);
}

// A life killed after its restart, before 64 more ticks: what it stamped
// must be covered too, or the third life stamps again what the second sent.
TEST(SingleValueFlush, AMessageMadeAfterTwoKillsIsStampedAfterEveryEarlierOne) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  std::uint64_t last_stamp = 0;
  for (const int sent : {100, 10}) {
    auto left = std::make_shared<MemoryProtocolStateStore>();
    {
      testing::CoreFixture f;
      ASSERT_TRUE(f.core->initialize_mls(secure, state));
      for (int i = 0; i < sent; ++i) {
        auto m = f.core->owners().messages.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(m);
        EXPECT_GT(m->lamport_clock, last_stamp);
        last_stamp = m->lamport_clock;
      }
      left->records = state->records;  // killed here: the core's own last write never happens
    }
    state = left;
  }
  testing::CoreFixture again;
  ASSERT_TRUE(again.core->initialize_mls(secure, state));
  auto next = again.core->owners().messages.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_GT(next->lamport_clock, last_stamp);
}

// A store that refuses while the core goes is only logged.
TEST(SingleValueFlush, AFailingStoreAtTheEndIsNotFatal) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  testing::CoreFixture f;
  ASSERT_TRUE(f.core->initialize_mls(secure, state));
  f.core->owners().messages.tick_lamport();
  state->fail(StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"), true);
  f.core.reset();
  EXPECT_EQ(stored_clock(*state), 0u);
}

}  // namespace
}  // namespace kestrane::protocol
