// What the core adds to the send road's eviction: a connection request given
// up to a full outbox is undeliverable while it is still fresh.

#include <gtest/gtest.h>

#include "protocol_core_probe.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

TEST(OutboxEviction, AnEvictedConnectionRequestIsReportedWhileFresh) {
  for (const std::uint64_t age_s : {1'800u, 1'801u}) {
    SCOPED_TRACE(age_s);
    testing::CoreFixture f;
    for (std::uint32_t n = 1; n <= delivery::kOutboxCapacity; ++n)
      ProtocolCoreProbe::outbox(*f.core).admit(
          delivery::OutboxEntry{testing::make_message(n), 0, n, n, std::nullopt, false});
    ProtocolCoreProbe::connection_requests(*f.core).record(testing::make_id(1), "bob", f.env->monotonic_ns());
    f.env->advance_ms(static_cast<std::int64_t>(age_s) * 1'000);
    f.core->send_road().enforce_outbox_capacity(testing::make_message(9'999));
    EXPECT_EQ(f.log.of<event::MessageFailed>().size(), 1u);
    const auto undeliverable = f.log.of<event::ConnectionRequestUndeliverable>();
    if (age_s == 1'800u) {
      ASSERT_EQ(undeliverable.size(), 1u);
      EXPECT_EQ(undeliverable[0].recipient, "bob");
      EXPECT_EQ(undeliverable[0].reason, "outbox_capacity_exceeded");
      // The failure comes before the connection request's own event.
      EXPECT_EQ(f.log.kinds().front(), EventKind::MessageFailed);
    } else {
      EXPECT_TRUE(undeliverable.empty());
    }
    EXPECT_FALSE(ProtocolCoreProbe::connection_requests(*f.core).contains(testing::make_id(1)));
  }
}

}  // namespace
}  // namespace kestrane::protocol
