#include "transport/confirmation_tracker.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::transport {
namespace {

// Ids of several lengths, so that a wait carried by a settled one's node
// writes a longer or a shorter id into it.
std::string tracked_id(int n) { return std::string(static_cast<std::size_t>(1 + n % 5 * 12), 'a' + n % 26) + std::to_string(n); }

TEST(ConfirmationTracker, WaitsOnSettledWaitsNodesKeepOnlyTheirOwnIdAndAge) {
  base::Mutex<TransportMetrics> metrics;
  ConfirmationTracker t(metrics);
  // More settled waits than the tracker keeps nodes for.
  for (int i = 0; i < 40; ++i) {
    t.await(tracked_id(i), static_cast<std::uint64_t>(i));
    ASSERT_TRUE(t.confirm(tracked_id(i)));
  }
  EXPECT_EQ(t.pending(), 0u);

  const std::string shorter = "s", longer(80, 'L'), middle = "00000000-0000-4000-8000-000000000001";
  t.await(shorter, 100);
  t.await(longer, 200);
  t.await(middle, 300);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(t.confirm(tracked_id(i))) << i;
  t.await(shorter, 400);  // renewed: now the youngest

  EXPECT_EQ(t.expire(1'250, 1'000, false), 1u);  // the longer one, 1,050 old
  EXPECT_FALSE(t.confirm(longer));
  EXPECT_EQ(t.expire(1'300, 1'000, true), 0u);  // the middle one is exactly 1,000 old
  EXPECT_EQ(t.expire(1'300, 1'000, false), 1u);
  EXPECT_FALSE(t.fail(middle));
  EXPECT_EQ(t.pending(), 1u);
  EXPECT_TRUE(t.confirm(shorter));

  for (int i = 0; i < 20; ++i) t.await(tracked_id(i), 2'000);
  EXPECT_EQ(t.fail_all(), 20u);
  EXPECT_EQ(t.pending(), 0u);
  t.await(middle, 3'000);
  EXPECT_TRUE(t.fail(middle));

  const TransportMetrics m = *metrics.lock();
  EXPECT_EQ(m.messages_sent, 41u);
  EXPECT_EQ(m.messages_failed, 23u);
}

}  // namespace
}  // namespace kestrane::transport
