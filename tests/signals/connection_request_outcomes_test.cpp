// What the send road reports of a connection request it carried, and what
// the module makes of it: a request given up while it is at most 1,800 s
// old is undeliverable, with the reason of the way it was given up; the
// message's own failure comes first.

#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "signals_fixture.h"

namespace kestrane::signals {
namespace {

using protocol::EventKind;
using protocol::testing::make_id;
using protocol::testing::make_message;
using testing::SignalsCore;
namespace event = protocol::event;

// Seven days in milliseconds: 7 * 86,400,000.
constexpr std::int64_t kWeekMs = 604'800'000;

TEST(ConnectionRequestOutcomes, AnEvictedRequestIsReportedWhileFresh) {
  // The two ages lie on either side of the limit: at exactly 1,800 s a request still counts as
  // fresh, one second later it does not.
  for (const std::uint64_t age_s : {1'800u, 1'801u}) {
    SCOPED_TRACE(age_s);
    SignalsCore s(protocol::testing::valid_config());
    // Fills the outbox to its capacity, so that making room for one more message has to evict an
    // entry. The times grow with n, which makes message 1 the oldest.
    for (std::uint32_t n = 1; n <= delivery::kOutboxCapacity; ++n)
      s.f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{make_message(n), 0, n, n, std::nullopt, false});
    s.module->connection_requests().record(make_id(1), "bob", s.f.env->monotonic_ns());
    s.f.env->advance_ms(static_cast<std::int64_t>(age_s) * 1'000);
    base::log::CaptureSink capture;
    // The new message is not admitted here; the call only makes room for it, which costs message 1
    // its place.
    s.f.core->owners().send_road.enforce_outbox_capacity(make_message(9'999));
    // The message's own failure is reported at both ages; only the request's event depends on
    // freshness.
    EXPECT_EQ(s.f.log.of<event::MessageFailed>().size(), 1u);
    const auto undeliverable = s.f.log.of<event::ConnectionRequestUndeliverable>();
    if (age_s == 1'800u) {
      ASSERT_EQ(undeliverable.size(), 1u);
      EXPECT_EQ(undeliverable[0].recipient, "bob");
      EXPECT_EQ(undeliverable[0].reason, "outbox_capacity_exceeded");
      // The failure comes before the connection request's own event.
      EXPECT_EQ(s.f.log.kinds().front(), EventKind::MessageFailed);
      EXPECT_EQ(capture.with_message("Connection request undeliverable: outbox capacity exceeded").size(), 1u);
    } else {
      EXPECT_TRUE(undeliverable.empty());
    }
    // The record goes in both cases, so a stale request is forgotten even though nothing was
    // reported for it.
    EXPECT_FALSE(s.module->connection_requests().contains(make_id(1)));
  }
}

TEST(ConnectionRequestOutcomes, TheOutboxLifetimeSweepReportsFreshRequestsByAge) {
  SignalsCore s(protocol::testing::valid_config());
  // Moves the clock to at least 2,000 s first, because the record times below are unsigned and
  // subtracting up to 1,801 s from a smaller value would wrap around.
  s.f.env->advance_ms(2'000'000);
  const std::int64_t now = s.f.env->wall_clock_ms();
  const std::uint64_t mono = s.f.env->monotonic_ns();
  // Both entries are a full week old, so one sweep gives up both and the age of the request
  // records alone makes the difference.
  for (std::uint8_t n : {1, 2})
    s.f.core->owners().send_road.outbox().admit(
        delivery::OutboxEntry{make_message(n, "bob"), 3, now - kWeekMs, now - kWeekMs, std::nullopt, false});
  ConnectionRequests& requests = s.module->connection_requests();
  // Record times are monotonic nanoseconds: this request is 1,799 s old and still fresh, the next
  // one is 1,801 s old and stale.
  requests.record(make_id(1), "carol", mono - 1'799'000'000'000ull);
  requests.record(make_id(2), "dave", mono - 1'801'000'000'000ull);
  s.f.core->run_maintenance_pass();
  // The first failure is followed at once by its request's event; the second stands alone because
  // its request is too old.
  EXPECT_EQ(s.f.log.kinds(), (std::vector{EventKind::MessageFailed, EventKind::ConnectionRequestUndeliverable,
                                          EventKind::MessageFailed}));
  auto undeliverable = s.f.log.of<event::ConnectionRequestUndeliverable>();
  // The outbox message was made with "bob", so the name in the event comes from the request record
  // and not from the message.
  EXPECT_EQ(undeliverable[0].recipient, "carol");
  EXPECT_EQ(undeliverable[0].reason, "outbox_lifetime_exceeded");
  EXPECT_TRUE(requests.connection_requests().empty());
}

TEST(ConnectionRequestOutcomes, OutOfRetriesBothEventsInOrder) {
  SignalsCore s(protocol::testing::valid_config());
  s.f.add_transport(protocol::TransportType::Ble);
  s.f.start();
  // Starting the core may raise events of its own; clearing them lets the exact list below hold.
  s.f.log.clear();
  const core::MessageId request = make_id(3);
  s.module->connection_requests().record(request, "dave", s.f.env->monotonic_ns());
  // The request is put straight into the acknowledgement tracker, so running out of retries is
  // reached without sending anything.
  s.f.factory.acks->track(request, 10);
  s.f.env->advance_ms(10'000);
  ASSERT_TRUE(s.f.core->process_tick());
  EXPECT_EQ(s.f.log.kinds(), (std::vector{EventKind::MessageFailed, EventKind::ConnectionRequestUndeliverable}));
  EXPECT_EQ(s.f.log.of<event::MessageFailed>()[0].reason, "Max retries exceeded");
  const auto undeliverable = s.f.log.of<event::ConnectionRequestUndeliverable>();
  EXPECT_EQ(undeliverable[0].recipient, "dave");
  // The two events word the same cause differently: the message's failure has a sentence, the
  // request's event a fixed code.
  EXPECT_EQ(undeliverable[0].reason, "max_retries_exceeded");
  EXPECT_FALSE(s.module->connection_requests().contains(request));
}

TEST(ConnectionRequestOutcomes, AnUnreachableVerdictEndsAFreshRequest) {
  SignalsCore s(protocol::testing::valid_config());
  s.f.start();
  s.f.log.clear();
  // handle_send_failed takes the id in its display form, while the request records are keyed by
  // the id itself.
  const auto text = [](std::uint32_t n) { return core::display_message_id(make_id(n)); };
  s.module->connection_requests().record(make_id(1), "bob", s.f.env->monotonic_ns());
  // Another failure keeps the record.
  ASSERT_TRUE(s.f.core->owners().send_road.handle_send_failed(text(1), "boom", std::nullopt));
  EXPECT_TRUE(s.module->connection_requests().contains(make_id(1)));
  // Of the two reasons tried on this request, this is the one that ends the wait; "boom" above
  // left the record in place.
  ASSERT_TRUE(s.f.core->owners().send_road.handle_send_failed(text(1), "recipient_unreachable", std::nullopt));
  EXPECT_FALSE(s.module->connection_requests().contains(make_id(1)));
  const auto events = s.f.log.of<event::ConnectionRequestUndeliverable>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].recipient, "bob");
  EXPECT_EQ(events[0].reason, "recipient_unreachable");

  // Older than 1,800 s: forgotten without an event, whatever the verdict.
  s.module->connection_requests().record(make_id(2), "bob", s.f.env->monotonic_ns());
  s.module->connection_requests().record(make_id(3), "bob", s.f.env->monotonic_ns());
  // One millisecond past the limit of 1,800,000 ms, so both requests are now stale.
  s.f.env->advance_ms(1'800'001);
  ASSERT_TRUE(s.f.core->owners().send_road.handle_send_failed(text(2), "recipient_unreachable", std::nullopt));
  ASSERT_TRUE(s.f.core->owners().send_road.handle_send_failed(text(3), "boom", std::nullopt));
  // Age decides before the reason does: "boom" kept the fresh request above, but here it removes
  // the stale one too.
  EXPECT_TRUE(s.module->connection_requests().connection_requests().empty());
  // Still the single event of the first, fresh request.
  EXPECT_EQ(s.f.log.of<event::ConnectionRequestUndeliverable>().size(), 1u);
}

// The acknowledgement of a request ends the wait without an event; a
// request is no parked message.
TEST(ConnectionRequestOutcomes, AnAcknowledgedRequestIsNoLongerAwaited) {
  SignalsCore s(protocol::testing::valid_config());
  s.f.start();
  const core::MessageId id = make_id(4);
  s.module->connection_requests().record(id, "bob", s.f.env->monotonic_ns());
  s.f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{make_message(4, "bob"), 0, 0, 0, std::nullopt, false});
  // The entry was admitted just above, yet the answer is no, because its id is recorded as a
  // connection request.
  EXPECT_FALSE(s.f.core->owners().send_road.has_outbox_entry(id));
  core::Message ack = make_message(5, "alice");
  ack.sender = protocol::testing::user("bob");
  // The acknowledgement is a message with its own id, 5; it names the request it answers in
  // ack_for, as display text, and comes from the recorded recipient.
  ack.metadata["ack_for"] = core::display_message_id(id);
  s.f.core->owners().send_road.receive_delivery_ack(ack);
  EXPECT_FALSE(s.module->connection_requests().contains(id));
  EXPECT_TRUE(s.f.log.of<event::ConnectionRequestUndeliverable>().empty());
}

}  // namespace
}  // namespace kestrane::signals
