/*
 * Checks how the send pipeline admits messages to the outbox, records their sends and registers
 * pending acknowledgements. The fixture fills the outbox directly through ProtocolCoreProbe, then
 * a test calls the pipeline and reads the result from the same outbox and from the event log.
 * Entry 1 carries the lowest times, so it is the one an eviction has to pick. Ordinary messages
 * and file chunks sit in separate outboxes, each with its own capacity.
 */
#include <gtest/gtest.h>

#include "protocol/send_pipeline.h"
#include "protocol_core_probe.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

struct PipelineFixture : testing::CoreFixture {
  // The base class builds the core first and the pipeline member is then made from it, so both
  // exist when this body installs the pipeline.
  PipelineFixture() { core->install_send_services(pipeline); }
  std::shared_ptr<SendPipeline> pipeline = std::make_shared<SendPipeline>(*core);
  core::Message chunk(std::uint32_t n) {
    core::Message m = make_message(n);
    m.content_type = core::ContentType::FileChunk;
    return m;
  }
  // Entry n was last sent at n ms.
  void fill(std::size_t count, bool chunks, std::uint32_t first_attempts = 0) {
    for (std::uint32_t n = 1; n <= count; ++n) {
      core::Message m = chunks ? chunk(n) : make_message(n);
      // Only entry 1 takes first_attempts, which lets a test recognise that entry by its count
      // after an eviction or a repeated admission.
      delivery::OutboxEntry e{m, n == 1 ? first_attempts : 0, n, n, std::nullopt, false};
      if (chunks)
        ProtocolCoreProbe::outbox(*core).admit_chunk(std::move(e));
      else
        ProtocolCoreProbe::outbox(*core).admit(std::move(e));
    }
  }
};

TEST(OutboxAdmission, AFullOutboxEvictsTheOldestAndReportsIt) {
  PipelineFixture f;
  f.fill(delivery::kOutboxCapacity, false, 3);
  f.env->set_wall_clock_ms(10'000);
  f.pipeline->enforce_outbox_capacity(make_message(9'999));
  EXPECT_EQ(ProtocolCoreProbe::outbox(*f.core).outbox().size(), delivery::kOutboxCapacity);
  EXPECT_FALSE(ProtocolCoreProbe::outbox(*f.core).contains(make_id(1)));
  EXPECT_TRUE(ProtocolCoreProbe::outbox(*f.core).contains(make_id(9'999)));
  const auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(failed[0].reason, "Outbox capacity exceeded");
  EXPECT_EQ(failed[0].retry_count, 3u);
  const delivery::OutboxEntry* e = ProtocolCoreProbe::outbox(*f.core).find(make_id(9'999));
  // Admission is not a send: the new entry has no attempts and no transport, yet its first-sent
  // time already holds the admission time of 10,000 ms.
  EXPECT_EQ(e->attempt_count, 0u);
  EXPECT_EQ(e->last_transport, std::nullopt);
  EXPECT_EQ(e->first_sent_at_ms, 10'000);
}

// Message 1 is both the oldest entry and the one offered again, so making room needlessly would
// remove it. Its count of 2 shows that it was neither evicted nor reset.
TEST(OutboxAdmission, AKnownIdInAFullOutboxEvictsNothing) {
  PipelineFixture f;
  f.fill(delivery::kOutboxCapacity, false, 2);
  f.pipeline->enforce_outbox_capacity(make_message(1));
  EXPECT_EQ(ProtocolCoreProbe::outbox(*f.core).outbox().size(), delivery::kOutboxCapacity);
  EXPECT_EQ(ProtocolCoreProbe::outbox(*f.core).find(make_id(1))->attempt_count, 2u);
  EXPECT_TRUE(f.log.events->empty());
}

TEST(OutboxAdmission, AChunkEvictsTheOldestChunkSilently) {
  PipelineFixture f;
  f.fill(delivery::kChunkOutboxCapacity, true);
  // Chunk 5,000 pushes out chunk 1 within the chunk outbox alone, and unlike an evicted message,
  // an evicted chunk raises no MessageFailed event.
  f.pipeline->enforce_outbox_capacity(f.chunk(5'000));
  EXPECT_EQ(ProtocolCoreProbe::outbox(*f.core).chunk_outbox().size(), delivery::kChunkOutboxCapacity);
  EXPECT_FALSE(ProtocolCoreProbe::outbox(*f.core).chunk_outbox().contains(make_id(1)));
  EXPECT_TRUE(ProtocolCoreProbe::outbox(*f.core).chunk_outbox().contains(make_id(5'000)));
  EXPECT_TRUE(ProtocolCoreProbe::outbox(*f.core).outbox().empty());
  EXPECT_TRUE(f.log.events->empty());
}

// The limit is inclusive: a request aged exactly 1,800 seconds still gets its own undeliverable
// event, while at 1,801 seconds only the general MessageFailed event remains. The request's record
// is removed in both cases.
TEST(OutboxAdmission, AnEvictedConnectionRequestIsReportedWhileFresh) {
  for (const std::uint64_t age_s : {1'800u, 1'801u}) {
    SCOPED_TRACE(age_s);
    PipelineFixture f;
    f.fill(delivery::kOutboxCapacity, false);
    ProtocolCoreProbe::connection_requests(*f.core).record(make_id(1), "bob", f.env->monotonic_ns());
    f.env->advance_ms(static_cast<std::int64_t>(age_s) * 1'000);
    f.pipeline->enforce_outbox_capacity(make_message(9'999));
    EXPECT_EQ(f.log.of<event::MessageFailed>().size(), 1u);
    const auto undeliverable = f.log.of<event::ConnectionRequestUndeliverable>();
    if (age_s == 1'800u) {
      ASSERT_EQ(undeliverable.size(), 1u);
      EXPECT_EQ(undeliverable[0].recipient, "bob");
      EXPECT_EQ(undeliverable[0].reason, "outbox_capacity_exceeded");
    } else {
      EXPECT_TRUE(undeliverable.empty());
    }
    EXPECT_FALSE(ProtocolCoreProbe::connection_requests(*f.core).contains(make_id(1)));
  }
}

TEST(OutboxAdmission, MessagesWithoutAcknowledgementNeverEnter) {
  PipelineFixture f;
  const core::Message m = make_message(1, "bob", false);
  f.pipeline->enforce_outbox_capacity(m);
  f.pipeline->record_outbox_entry(m, TransportType::Ble, 1);
  auto r = f.pipeline->register_pending_ack(m);
  ASSERT_TRUE(r);
  // Declining to track such a message is a success that holds false, not an error.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(ProtocolCoreProbe::outbox(*f.core).outbox().empty());
  EXPECT_FALSE(ProtocolCoreProbe::acks(*f.core).is_pending(m.id));
}

TEST(OutboxAdmission, RecordingASendRefreshesTheEntry) {
  PipelineFixture f;
  const core::Message m = make_message(1);
  f.env->set_wall_clock_ms(1'000);
  f.pipeline->enforce_outbox_capacity(m);
  f.env->set_wall_clock_ms(2'000);
  // The first recorded send replaces the admission time of 1,000 with 2,000. The second one leaves
  // that value alone and moves the last-sent time to 3,000.
  f.pipeline->record_outbox_entry(m, TransportType::Ble, 1);
  f.env->set_wall_clock_ms(3'000);
  f.pipeline->record_outbox_entry(m, TransportType::Internet, 2);
  const delivery::OutboxEntry* e = ProtocolCoreProbe::outbox(*f.core).find(m.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->first_sent_at_ms, 2'000);  // the first real send, not the admission
  EXPECT_EQ(e->last_sent_at_ms, 3'000);
  EXPECT_EQ(e->attempt_count, 2u);
  EXPECT_EQ(e->last_transport, TransportType::Internet);
}

TEST(OutboxAdmission, RegisteringAPendingAck) {
  PipelineFixture f;
  const core::Message m = make_message(1);
  auto first = f.pipeline->register_pending_ack(m);
  auto again = f.pipeline->register_pending_ack(m);
  // The outer result tells whether the call failed, the inner bool whether the message was newly
  // registered.
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*again);

  // The fake tracker now reports that it dropped message 1 to take message 2. Registration still
  // succeeds, and the pipeline turns the eviction into an event.
  f.factory.acks->evict_next = AckEviction{make_id(1), core::MessagePriority::Low};
  ASSERT_TRUE(f.pipeline->register_pending_ack(make_message(2)));
  const auto evicted = f.log.of<event::AckEvicted>();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(evicted[0].priority, "Low");
  EXPECT_EQ(evicted[0].reason, "capacity");

  // A refusal by the tracker reaches the caller as a Reliability error, and message 3 must not
  // stay pending.
  f.factory.acks->refuse_next = ReliabilityError::limit_reached("full");
  auto refused = f.pipeline->register_pending_ack(make_message(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Reliability);
  EXPECT_FALSE(ProtocolCoreProbe::acks(*f.core).is_pending(make_id(3)));
}

}  // namespace
}  // namespace kestrane::protocol
