// The send road's own rules, over the owners composed without a core, the
// fake acknowledgement and retry tables and a memory store.

#include "delivery/send_road.h"
#include "delivery/outbox_persistence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/fake_env.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/message/mesh_resend.h"
#include "protocol_api/message/session_acknowledgements.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol_api/storage/sealed_record.h"
#include "protocol/control_signing.h"
#include "protocol/owner_kit.h"
#include "protocol/protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::delivery {
namespace {

using protocol::testing::make_id;
using protocol::testing::make_message;
using core::TransportType;

// Stands for the owner of connection requests and the carrier of frames for
// others: records what the road tells them, `takes` neighbours take each
// copy (two unless a test says otherwise).
class RoadWitness final : public protocol::Module,
                          public protocol::ConnectionRequestOwner,
                          public protocol::MeshCarrier {
 public:
  std::string_view name() const override { return "road_witness"; }
  protocol::DispatchOutcome receive(const protocol::Inbound&) override {
    return protocol::DispatchOutcome::not_control();
  }
  protocol::ConnectionRequestOwner* connection_request_owner() override { return this; }
  protocol::MeshCarrier* mesh_carrier() override { return this; }

  bool awaits_answer(const core::MessageId&) const override { return false; }
  void request_acknowledged(const core::MessageId&) override {}
  bool request_undeliverable(const core::MessageId& id, const std::string&, std::string_view reason) override {
    undeliverable.emplace_back(id, std::string(reason));
    return false;
  }
  void request_send_failed(const core::MessageId&) override {}

  void admit(const core::Message&, TransportType, const std::optional<std::string>&) override {}
  std::uint64_t hand_to_neighbors(const core::Message& m) override {
    handed.push_back(m.id);
    handed_messages.push_back(m);
    resends.push_back(protocol::mesh_resend_of(m).value_or(0));
    return takes;
  }
  void carry() override {}
  void refresh_role() override {}
  bool is_relay() const override { return false; }
  void forget_neighbor(const std::string&) override {}
  void restore_held(persistence::DeleteBudget&) override {}

  std::vector<std::pair<core::MessageId, std::string>> undeliverable;
  std::vector<core::MessageId> handed;
  std::vector<core::Message> handed_messages;
  std::vector<std::uint32_t> resends;  // the hand-off number each copy carried (0: none)
  std::uint64_t takes = 2;
};

struct RoadFixture {
  RoadFixture() {
    kit.parts.installation.set_protocol_state_store(store, protocol::RecordKey{});
    road = &kit.parts.send_road;
    acks = kit.factory.acks;
    retries = kit.factory.retries;
  }
  template <class E>
  std::vector<E> of() const {
    return kit.log.of<E>();
  }
  bool no_events() const { return kit.log.events->empty(); }
  static core::Message chunk(std::uint32_t n) {
    core::Message m = make_message(n);
    m.content_type = core::ContentType::FileChunk;
    return m;
  }
  // Entry n was last sent at n ms.
  void fill(std::size_t count, bool chunks, std::uint32_t first_attempts = 0) {
    for (std::uint32_t n = 1; n <= count; ++n) {
      OutboxEntry e{chunks ? chunk(n) : make_message(n), n == 1 ? first_attempts : 0, n, n, std::nullopt, false};
      if (chunks)
        road->outbox().admit_chunk(std::move(e));
      else
        road->outbox().admit(std::move(e));
    }
  }
  bool stored(std::uint32_t n) const {
    return store->records.contains({"outbox", core::display_message_id(make_id(n))});
  }
  // What the owner of chunk messages was told was given up, in order.
  const std::vector<std::pair<core::MessageId, std::string>>& aborted() const { return chunks->retired; }
  const std::vector<core::MessageId>& handed() const { return witness->handed; }

  std::shared_ptr<protocol::testing::RecordingChunkOwner> chunks =
      std::make_shared<protocol::testing::RecordingChunkOwner>();
  std::shared_ptr<RoadWitness> witness = std::make_shared<RoadWitness>();
  protocol::testing::OwnerKit kit{protocol::testing::valid_config(), {chunks, witness}};
  base::FakeEnv& env = *kit.env;
  protocol::TransportRegistry& registry = kit.parts.transports;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  protocol::testing::FakeAckTracker* acks = nullptr;
  protocol::testing::FakeRetrySchedule* retries = nullptr;
  SendRoad* road = nullptr;
};

TEST(SendRoadAdmission, AFullOutboxGivesUpTheEntrySentLongestAgo) {
  RoadFixture f;
  f.fill(kOutboxCapacity, false, 3);
  f.acks->track(make_id(1));
  f.retries->schedule_with_backoff(make_message(1), 3);
  f.env.advance_ms(10'000);
  f.road->enforce_outbox_capacity(make_message(9'999));

  EXPECT_EQ(f.road->outbox().outbox().size(), kOutboxCapacity);
  EXPECT_FALSE(f.road->outbox().contains(make_id(1)));
  EXPECT_FALSE(f.acks->is_pending(make_id(1)));
  EXPECT_EQ(f.retries->size(), 0u);
  const auto failed = f.of<protocol::event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(failed[0].reason, "Outbox capacity exceeded");
  EXPECT_EQ(failed[0].retry_count, 3u);
  EXPECT_EQ(f.aborted(), (std::vector<std::pair<core::MessageId, std::string>>{{make_id(1), "outbox eviction"}}));
  EXPECT_EQ(f.witness->undeliverable,
            (std::vector<std::pair<core::MessageId, std::string>>{{make_id(1), "outbox_capacity_exceeded"}}));

  const OutboxEntry* e = f.road->outbox().find(make_id(9'999));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempt_count, 0u);
  EXPECT_EQ(e->last_transport, std::nullopt);
  EXPECT_EQ(e->first_sent_at_ms, f.env.wall_clock_ms());
  EXPECT_TRUE(f.stored(9'999));
}

TEST(SendRoadAdmission, TheOldestByLastSendGoesAndEqualTimesGoByLowestId) {
  RoadFixture f;
  for (std::uint32_t n = 1; n <= kOutboxCapacity; ++n)
    f.road->outbox().admit(OutboxEntry{make_message(n), 0, 0, n <= 2 ? 5 : 100 + n, std::nullopt, false});
  // Entry 1 is made newer by a later send: entry 2 is the oldest now.
  f.road->outbox().update(make_id(1), [](OutboxEntry& e) { e.last_sent_at_ms = 50'000; });
  f.road->enforce_outbox_capacity(make_message(9'999));
  EXPECT_TRUE(f.road->outbox().contains(make_id(1)));
  EXPECT_FALSE(f.road->outbox().contains(make_id(2)));
}

TEST(SendRoadAdmission, AKnownIdOrAMessageWithoutAcknowledgementEvictsNothing) {
  RoadFixture f;
  f.fill(kOutboxCapacity, false, 2);
  f.road->enforce_outbox_capacity(make_message(1));
  f.road->enforce_outbox_capacity(make_message(9'998, "bob", false));
  EXPECT_EQ(f.road->outbox().outbox().size(), kOutboxCapacity);
  EXPECT_EQ(f.road->outbox().find(make_id(1))->attempt_count, 2u);
  EXPECT_FALSE(f.road->outbox().contains(make_id(9'998)));
  EXPECT_TRUE(f.no_events());
  EXPECT_TRUE(f.aborted().empty());
}

TEST(SendRoadAdmission, AChunkEvictsTheOldestChunkSilentlyAndIsNeverStored) {
  RoadFixture f;
  f.fill(kChunkOutboxCapacity, true);
  f.road->enforce_outbox_capacity(RoadFixture::chunk(5'000));
  EXPECT_EQ(f.road->outbox().chunk_outbox().size(), kChunkOutboxCapacity);
  EXPECT_FALSE(f.road->outbox().chunk_outbox().contains(make_id(1)));
  EXPECT_TRUE(f.road->outbox().chunk_outbox().contains(make_id(5'000)));
  EXPECT_TRUE(f.road->outbox().outbox().empty());
  EXPECT_TRUE(f.no_events());
  EXPECT_EQ(f.aborted().size(), 1u);
  EXPECT_TRUE(f.witness->undeliverable.empty());
  EXPECT_FALSE(f.stored(5'000));
}

// What an outbox entry carries decides whether admission may push it out
// before the host's: the library's own (whose id no call handed the host)
// goes first, however recent, and only a full outbox of the host's
// messages gives up the host's oldest.
TEST(SendRoadAdmission, AFullOutboxGivesUpTheLibrarysOwnBeforeAnyOfTheHosts) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sealed_from;  // the plaintext a sealed entry keeps as its origin
    bool host;
  };
  const Case cases[] = {
      {"the host's text", "hi bob", std::nullopt, true},
      {"the host's sealed text", "__MLS_ENC__AAAA", "hi bob", true},
      {"a read receipt", "__READ_RECEIPT__{}", std::nullopt, true},
      {"a key package", "__MLS_KEY_PKG__{}", std::nullopt, false},
      {"a sealed confirmation probe", "__MLS_ENC__AAAA", "__MLS_CONFIRM_PROBE__", false},
      {"a Welcome", "__MLS_WELCOME__{}", std::nullopt, false},
      {"a copy of a group space's replication frame", "__GRP_MLS_MSG__{}", "__DATA_V1__", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    // The host's text 1 sent longest ago; 2 carries the case, sent last; the rest the host's.
    for (std::uint32_t n = 1; n <= kOutboxCapacity; ++n) {
      core::Message m = make_message(n);
      if (n == 2) m.content = c.content;
      const std::int64_t last = n == 2 ? 1'000'000 : n;
      OutboxEntry e{m, 0, last, last, std::nullopt, false};
      if (n == 2 && c.sealed_from) {
        e.origin.emplace();
        e.origin->content = *c.sealed_from;
        e.origin->message_id = m.id;
      }
      f.road->outbox().admit(std::move(e));
    }
    f.road->enforce_outbox_capacity(make_message(9'999));
    const std::uint32_t victim = c.host ? 1 : 2;
    EXPECT_FALSE(f.road->outbox().contains(make_id(victim)));
    EXPECT_TRUE(f.road->outbox().contains(make_id(3 - victim)));
    EXPECT_EQ(f.road->outbox().outbox().size(), kOutboxCapacity);
    EXPECT_EQ(f.of<protocol::event::MessageFailed>().size(), c.host ? 1u : 0u);
    // Entry 2 is newer than all the host's: once it goes, the host's oldest is next.
    if (!c.host) {
      f.road->enforce_outbox_capacity(make_message(9'998));
      EXPECT_FALSE(f.road->outbox().contains(make_id(1)));
      EXPECT_EQ(f.of<protocol::event::MessageFailed>().size(), 1u);
    }
  }
}

TEST(SendRoadSends, RecordingASendRefreshesTheEntryAndOnlyTheCreationIsStored) {
  RoadFixture f;
  const core::Message m = make_message(1);
  const std::int64_t start = f.env.wall_clock_ms();
  f.road->enforce_outbox_capacity(m);
  f.store->records.clear();
  f.env.advance_ms(1'000);
  f.road->record_outbox_entry(m, TransportType::Ble, 1);
  f.env.advance_ms(1'000);
  f.road->record_outbox_entry(m, TransportType::Internet, 2);
  const OutboxEntry* e = f.road->outbox().find(m.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->first_sent_at_ms, start + 1'000);  // the first real send, not the admission
  EXPECT_EQ(e->last_sent_at_ms, start + 2'000);
  EXPECT_EQ(e->attempt_count, 2u);
  EXPECT_EQ(e->last_transport, TransportType::Internet);
  EXPECT_FALSE(f.stored(1));

  // A send recorded with no admission before it creates the entry, stored.
  f.road->record_outbox_entry(make_message(2), TransportType::Ble, 1);
  EXPECT_TRUE(f.stored(2));
}

TEST(SendRoadSends, RegisteringAPendingAck) {
  RoadFixture f;
  const core::Message m = make_message(1);
  auto first = f.road->register_pending_ack(m);
  auto again = f.road->register_pending_ack(m);
  auto none = f.road->register_pending_ack(make_message(4, "bob", false));
  ASSERT_TRUE(first && again && none);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*none);

  f.acks->evict_next = protocol::AckEviction{make_id(1), core::MessagePriority::Low};
  ASSERT_TRUE(f.road->register_pending_ack(make_message(2)));
  const auto evicted = f.of<protocol::event::AckEvicted>();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(evicted[0].priority, "Low");
  EXPECT_EQ(evicted[0].reason, "capacity");

  f.acks->refuse_next = protocol::ReliabilityError::limit_reached("full");
  auto refused = f.road->register_pending_ack(make_message(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), protocol::ProtocolError::Kind::Reliability);
  EXPECT_FALSE(f.acks->is_pending(make_id(3)));
}

TEST(SendRoadSends, RetiringForgetsEverywhereAndChargesTheLastCarrierSettlingDoesNot) {
  RoadFixture f;
  for (std::uint32_t n : {1u, 2u}) {
    f.road->record_outbox_entry(make_message(n), TransportType::Ble, 1);
    ASSERT_TRUE(f.road->register_pending_ack(make_message(n)));
    f.road->handoffs().set(make_id(n), "carol", 5);
  }
  f.retries->schedule_with_backoff(make_message(1), 1);

  ASSERT_TRUE(f.road->retire_message(make_id(1)));
  EXPECT_FALSE(f.road->outbox().contains(make_id(1)));
  EXPECT_FALSE(f.acks->is_pending(make_id(1)));
  EXPECT_EQ(f.retries->size(), 0u);
  EXPECT_FALSE(f.road->handoffs().handoff_cooldowns().contains(make_id(1)));
  EXPECT_FALSE(f.stored(1));
  EXPECT_EQ(f.registry.link_stats().at(TransportType::Ble).failures, 1u);
  EXPECT_TRUE(f.aborted().empty());

  ASSERT_TRUE(f.road->settle_message(make_id(2)));
  EXPECT_FALSE(f.road->outbox().contains(make_id(2)));
  EXPECT_FALSE(f.stored(2));
  EXPECT_FALSE(f.road->handoffs().handoff_cooldowns().contains(make_id(2)));
  EXPECT_EQ(f.registry.link_stats().at(TransportType::Ble).failures, 1u);

  EXPECT_FALSE(f.road->retire_message(make_id(7)));
}


// A record written while the device's clock ran ahead: after the restart
// its send times count as now, so it lives one lifetime from here rather
// than until the clock catches up; earlier times are kept as they were.
TEST(SendRoadRestore, SendTimesAheadOfTheClockCountAsNow) {
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t ahead = now + 3'650ll * 86'400'000;
  OutboxEntry written{make_message(1), 2, ahead, ahead + 5, TransportType::Ble, false};
  const OutboxEntry restored = outbox_entry_of(outbox_record_of(written), now);
  EXPECT_EQ(restored.first_sent_at_ms, now);
  EXPECT_EQ(restored.last_sent_at_ms, now);
  EXPECT_EQ(restored.attempt_count, 2u);
  OutboxEntry earlier{make_message(2), 1, now - 5'000, now - 1'000, TransportType::Ble, false};
  const OutboxEntry kept = outbox_entry_of(outbox_record_of(earlier), now);
  EXPECT_EQ(kept.first_sent_at_ms, now - 5'000);
  EXPECT_EQ(kept.last_sent_at_ms, now - 1'000);
}

core::PendingMessage road_origin(std::uint32_t n) {
  core::PendingMessage o;
  o.content = "plain " + std::to_string(n);
  o.message_id = make_id(n);
  return o;
}

// The plaintext form held for a sealed send moves into the entry its send
// creates, is kept by the store's sealed record, and is never held twice.
TEST(SendRoadOrigins, ASendCreatingTheEntryTakesTheOriginOthersDropIt) {
  RoadFixture f;
  // Admitted (deferred) and recorded (sent) both take it over.
  f.road->put_pending_message(make_id(1), road_origin(1));
  f.road->enforce_outbox_capacity(make_message(1));
  f.road->put_pending_message(make_id(2), road_origin(2));
  f.road->record_outbox_entry(make_message(2), TransportType::Ble, 1);
  for (std::uint32_t n : {1u, 2u}) {
    const OutboxEntry* e = f.road->outbox().find(make_id(n));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->origin.has_value()) << n;
    EXPECT_EQ(e->origin->content, "plain " + std::to_string(n));
    EXPECT_TRUE(f.stored(n));
  }
  EXPECT_TRUE(f.road->pending_messages().empty());

  // A later send of a known entry keeps the first origin; a chunk keeps none.
  core::PendingMessage other = road_origin(2);
  other.content = "other";
  f.road->put_pending_message(make_id(2), other);
  f.road->record_outbox_entry(make_message(2), TransportType::Ble, 2);
  EXPECT_EQ(f.road->outbox().find(make_id(2))->origin->content, "plain 2");
  f.road->put_pending_message(make_id(3), road_origin(3));
  f.road->record_outbox_entry(RoadFixture::chunk(3), TransportType::Ble, 1);
  EXPECT_FALSE(f.road->outbox().find(make_id(3))->origin.has_value());
  EXPECT_TRUE(f.road->pending_messages().empty());

  // Settling or retiring forgets a form still held under the id.
  f.road->put_pending_message(make_id(1), road_origin(1));
  f.road->put_pending_message(make_id(4), road_origin(4));
  f.road->settle_message(make_id(1));
  f.road->retire_message(make_id(4));
  EXPECT_TRUE(f.road->pending_messages().empty());
}

// Each park of one recipient: its count, whether the message is tried again
// locally and after how long, under the stored flag and the throttle.
TEST(SendRoadParking, ARecipientsParksBackOffFrom15sTo600s) {
  struct Case {
    const char* name;
    bool throttled;
    bool stored;
    std::vector<std::int64_t> delays_ms;  // per park; -1: no local retry
  };
  const Case cases[] = {
      {"plain", false, false, {15'000, 30'000, 60'000, 120'000, 240'000, 480'000, 600'000, 600'000}},
      {"stored by the relay", false, true, {-1, -1, -1}},
      {"throttled", true, false, {15'000, -1, -1}},
  };
  for (const Case& c : cases) {
    RoadFixture f;
    f.road->set_resend_throttled(c.throttled);
    f.road->record_outbox_entry(make_message(1), TransportType::Internet, 3);
    for (std::size_t i = 0; i < c.delays_ms.size(); ++i) {
      ASSERT_TRUE(f.road->register_pending_ack(make_message(1)));
      f.retries->schedule_with_backoff(make_message(1), 3);
      f.road->park_unreachable_dm(make_id(1), "bob", 3, c.stored);
      EXPECT_EQ(f.road->outbox().parked_count("bob"), i + 1) << c.name;
      EXPECT_FALSE(f.acks->is_pending(make_id(1))) << c.name;
      EXPECT_EQ(f.handed().size(), i + 1) << c.name << ": handed to neighbours on every park";
      if (c.delays_ms[i] < 0) {
        EXPECT_EQ(f.retries->size(), 0u) << c.name << " park " << i + 1;
      } else {
        ASSERT_EQ(f.retries->size(), 1u) << c.name << " park " << i + 1;
        EXPECT_EQ(f.retries->entries[0].next_retry_at_ms - f.env.wall_clock_ms(), c.delays_ms[i])
            << c.name << " park " << i + 1;
        EXPECT_EQ(f.retries->entries[0].retry_count, 3u);
      }
      f.retries->drain_all();
    }
    // The entry and its record stay for its acknowledgement or its lifetime.
    EXPECT_TRUE(f.road->outbox().contains(make_id(1))) << c.name;
    EXPECT_TRUE(f.stored(1)) << c.name;
  }
}

TEST(SendRoadParking, AMessageNoOutboxHoldsIsOnlyCountedAndTheCountSaturates) {
  RoadFixture f;
  ASSERT_TRUE(f.road->register_pending_ack(make_message(1)));
  f.road->park_unreachable_dm(make_id(1), "bob", 1, false);
  EXPECT_EQ(f.road->outbox().parked_count("bob"), 1u);
  EXPECT_FALSE(f.acks->is_pending(make_id(1)));
  EXPECT_TRUE(f.handed().empty());
  EXPECT_EQ(f.retries->size(), 0u);

  // A chunk has no ordinary entry: nothing handed, nothing scheduled.
  f.road->record_outbox_entry(RoadFixture::chunk(2), TransportType::Ble, 1);
  f.road->park_unreachable_dm(make_id(2), "bob", 1, false);
  EXPECT_TRUE(f.handed().empty());
  EXPECT_EQ(f.retries->size(), 0u);

  f.road->outbox().park("carol", UINT32_MAX);
  f.road->park_unreachable_dm(make_id(3), "carol", 1, false);
  EXPECT_EQ(f.road->outbox().parked_count("carol"), UINT32_MAX);
  EXPECT_EQ(SendRoad::park_delay_secs(UINT32_MAX), 600u);
}

// A message no transport takes: each retry hands it to the neighbours again
// as a later hand-off, waits at least the acknowledgement time-out when they
// took it and the backoff alone when nobody did, and once max_retries are
// spent it fails as an overdue acknowledgement would.
TEST(SendRoadRetries, AMessageNoTransportTakesGoesToTheNeighboursOnEachRetryUntilItsRetriesAreSpent) {
  struct Case {
    const char* name;
    std::uint64_t takes;
    std::vector<std::int64_t> waits_ms;  // before each retry: the deferral's, then each retry's
  };
  const Case cases[] = {
      {"neighbours take it", 2,
       {10'000, 10'000, 10'000, 10'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000}},
      {"nobody takes it", 0, {1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000}},
  };
  for (const Case& c : cases) {
    RoadFixture f;
    f.witness->takes = c.takes;
    f.kit.factory.transports->fail_sends = true;
    ASSERT_TRUE(f.road->send_via_direct_link(make_message(1), "hi"));
    const std::uint32_t max = protocol::testing::valid_config().retry.max_retries;
    ASSERT_EQ(c.waits_ms.size(), max) << c.name;
    for (std::uint32_t n = 0; n < max; ++n) {
      ASSERT_EQ(f.retries->size(), 1u) << c.name << " before retry " << n;
      EXPECT_EQ(f.retries->entries[0].next_retry_at_ms - f.env.wall_clock_ms(), c.waits_ms[n]) << c.name << " " << n;
      f.env.advance_ms(c.waits_ms[n]);
      ASSERT_TRUE(f.road->process_due_retries()) << c.name;
    }
    // The first hand-off is unmarked, retry n hands off as the (n+1)-th;
    // the last retry only finds the retries spent.
    std::vector<std::uint32_t> marks;
    for (std::uint32_t n = 0; n < max; ++n) marks.push_back(n);
    EXPECT_EQ(f.witness->resends, marks) << c.name;
    const auto retrying = f.of<protocol::event::MessageRetrying>();
    ASSERT_EQ(retrying.size(), max - 1) << c.name;
    EXPECT_EQ(retrying.back().retry_count, max - 1) << c.name;
    const auto failed = f.of<protocol::event::MessageFailed>();
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].reason, "Max retries exceeded") << c.name;
    EXPECT_EQ(failed[0].retry_count, max) << c.name;
    EXPECT_EQ(f.witness->undeliverable,
              (std::vector<std::pair<core::MessageId, std::string>>{{make_id(1), "max_retries_exceeded"}}))
        << c.name;
    EXPECT_EQ(f.retries->size(), 0u) << c.name;
    EXPECT_FALSE(f.road->outbox().contains(make_id(1))) << c.name;
    EXPECT_FALSE(f.stored(1)) << c.name;
  }
}

// A parked recipient's message is tried again on its park's schedule with
// its count carried on; once its tries are spent it fails as any other,
// so it ends within the same bound and no try goes beyond max_retries.
TEST(SendRoadRetries, AParkedRecipientsMessageKeepsItsCountAndFailsOnceItsTriesAreSpent) {
  RoadFixture f;
  f.kit.factory.transports->fail_sends = true;
  f.road->record_outbox_entry(make_message(1), TransportType::Internet, 8);
  f.road->park_unreachable_dm(make_id(1), "bob", 8, false);
  ASSERT_EQ(f.retries->size(), 1u);
  EXPECT_EQ(f.retries->entries[0].retry_count, 8u);
  f.env.advance_ms(15'000);
  ASSERT_TRUE(f.road->process_due_retries());
  EXPECT_TRUE(f.of<protocol::event::MessageFailed>().empty());
  ASSERT_EQ(f.retries->size(), 1u);
  EXPECT_EQ(f.retries->entries[0].retry_count, 9u);

  // A park while its last try is out: the count stays where it was.
  f.road->park_unreachable_dm(make_id(1), "bob", f.road->outbox().find(make_id(1))->attempt_count, false);
  ASSERT_EQ(f.retries->size(), 1u);
  EXPECT_GE(f.retries->entries[0].retry_count, 9u);
  f.env.advance_ms(600'000);
  ASSERT_TRUE(f.road->process_due_retries());
  const auto failed = f.of<protocol::event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Max retries exceeded");
  EXPECT_FALSE(f.road->outbox().contains(make_id(1)));
  EXPECT_EQ(f.retries->size(), 0u);
}

// An acknowledgement overdue for a parked recipient's message whose tries
// are spent fails it too, rather than parking it again without end.
TEST(SendRoadRetries, SpentTriesOfAParkedRecipientFailOnTheAcknowledgementRoad) {
  RoadFixture f;
  f.road->record_outbox_entry(make_message(1), TransportType::Internet, 10);
  f.road->outbox().park("bob", 3);
  f.acks->track(make_id(1), 10);
  f.env.advance_ms(10'000);
  ASSERT_TRUE(f.road->process_ack_timeouts());
  const auto failed = f.of<protocol::event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].retry_count, 10u);
  EXPECT_EQ(f.retries->size(), 0u);
}

// A neighbour back in reach: what waits for it goes at once (a retry queued
// for later, a copy whose acknowledgement is overdue, one no acknowledgement
// is awaited for), each counting one more try; no count starts over.
TEST(SendRoadFlush, AReturningNeighbourGetsWhatWaitsAtOnceAndNoCountStartsOver) {
  RoadFixture f;
  // 1: its acknowledgement overdue, its retry due in five minutes.
  f.road->record_outbox_entry(make_message(1), TransportType::Ble, 5);
  f.acks->track(make_id(1), 5);
  f.env.advance_ms(10'000);
  ASSERT_EQ(f.acks->collect_timeouts().size(), 1u);
  f.retries->schedule(make_message(1), 5, 300'000);
  // 2: unparked, so nothing awaits its acknowledgement; its count was 6.
  f.road->record_outbox_entry(make_message(2), TransportType::Ble, 6);
  f.kit.factory.transports->sent.clear();

  f.road->flush_outbox_for_peer("bob", std::nullopt);
  std::vector<core::MessageId> sent;
  for (const core::Message& m : f.kit.factory.transports->sent) sent.push_back(m.id);
  EXPECT_EQ(sent, (std::vector<core::MessageId>{make_id(1), make_id(2)}));
  EXPECT_EQ(f.retries->size(), 0u);
  for (std::uint32_t n : {1u, 2u}) {
    ASSERT_TRUE(f.acks->is_pending(make_id(n))) << n;
    EXPECT_EQ(f.acks->entries.at(make_id(n)).attempts, 5 + n) << n;
    EXPECT_FALSE(f.acks->entries.at(make_id(n)).timed_out) << n;
    EXPECT_EQ(f.road->outbox().find(make_id(n))->attempt_count, 5 + n) << n;
  }
}

// Accepted by a transport that cannot reach the recipient directly (no
// carrier record, no mesh link): the retry goes to the neighbours too, marked.
TEST(SendRoadRetries, ARetryATransportTookIsHandedOnWhenTheRecipientIsOutOfDirectReach) {
  RoadFixture f;
  f.retries->schedule_with_backoff(make_message(1), 2);
  f.env.advance_ms(4'000);
  ASSERT_TRUE(f.road->process_due_retries());
  EXPECT_EQ(f.witness->resends, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(f.acks->is_pending(make_id(1)));
  EXPECT_EQ(f.road->outbox().find(make_id(1))->attempt_count, 3u);
}

// A tick's turn of retries is 20: the library's own take it in the
// queue's order up to half of it, then a retry of the host's due behind
// them goes first, and the own take the rest; with none of the host's due
// they take the whole turn.
TEST(SendRoadRetries, TheHostsDueRetryGoesBeforeTheLibrarysOwnPastHalfTheTurn) {
  for (const bool host_due : {true, false}) {
    SCOPED_TRACE(host_due ? "the host's retry due behind 30 of the library's own" : "only the library's own due");
    RoadFixture f;
    for (std::uint32_t n = 1; n <= 30; ++n) {
      core::Message own = make_message(n);
      own.content = "__MLS_KEY_PKG__{}";
      f.retries->schedule(std::move(own), 1, n);
    }
    if (host_due) f.retries->schedule(make_message(100), 1, 31);
    f.env.advance_ms(100);
    ASSERT_TRUE(f.road->process_due_retries());
    std::vector<core::MessageId> sent;
    for (const core::Message& m : f.kit.factory.transports->sent) sent.push_back(m.id);
    std::vector<core::MessageId> expected;
    for (std::uint32_t n = 1; n <= 10; ++n) expected.push_back(make_id(n));
    if (host_due) expected.push_back(make_id(100));
    for (std::uint32_t n = 11; expected.size() < 20; ++n) expected.push_back(make_id(n));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(f.retries->size(), host_due ? 11u : 10u);
  }
}

// Frames the caller retries itself (a Welcome): to the transports, else to
// the neighbours as the given hand-off; the transports' error when nobody took it.
TEST(SendRoadSends, HandingToTheTransportsFallsBackOnTheNeighbours) {
  struct Case {
    const char* name;
    bool refused;
    std::uint64_t takes;
    bool ok;
    std::vector<std::uint32_t> resends;
  };
  const Case cases[] = {
      {"accepted, out of direct reach: neighbours too", false, 2, true, {4}},
      {"refused, neighbours take it", true, 2, true, {4}},
      {"refused, nobody takes it", true, 0, false, {4}},
  };
  for (const Case& c : cases) {
    RoadFixture f;
    f.witness->takes = c.takes;
    f.kit.factory.transports->fail_sends = c.refused;
    const auto r = f.road->hand_to_transports(make_message(1), 4);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(f.witness->resends, c.resends) << c.name;
    EXPECT_EQ(f.retries->size(), 0u) << c.name << ": nothing kept for retry";
    EXPECT_FALSE(f.road->outbox().contains(make_id(1))) << c.name;
  }
}

// The acknowledgement of a copy a mesh neighbour handed over goes back to
// that neighbour first, the road the copy came by, then as any other.
TEST(SendRoadAcks, TheAcknowledgementOfACopyGoesFirstToTheNeighbourThatHandedItOver) {
  for (bool again : {false, true}) {
    RoadFixture f;
    f.kit.factory.transports->links = {{"p1", std::nullopt, TransportType::WifiDirect},
                                       {"p2", std::nullopt, TransportType::WifiDirect}};
    core::Message copy = make_message(1, "alice");
    copy.sender = protocol::testing::user("carol");
    copy.transport_peer_id = "p2";
    copy.hop_count = 3;
    if (again) {
      ASSERT_TRUE(f.road->send_delivery_ack(copy, TransportType::WifiDirect));
    }
    f.kit.factory.transports->link_sends.clear();
    ASSERT_TRUE(f.road->send_delivery_ack(copy, TransportType::WifiDirect));
    const auto& sends = f.kit.factory.transports->link_sends;
    ASSERT_FALSE(sends.empty()) << again;
    EXPECT_EQ(sends.front().first, "p2") << again;
    EXPECT_TRUE(sends.front().second.metadata.contains("ack_for")) << again;
  }
}

// A message sealed under the session that came straight from a sender
// asking for it is acknowledged with the session's tag; one that came
// across relays, or from a sender that does not ask, with the identity's
// signature, and so is a tagged one the moment it must go to the mesh,
// where relays check signatures alone.
TEST(SendRoadAcks, TheAcknowledgementIsTaggedUnderTheSessionOnlyWhereItGoesStraightBack) {
  struct Case {
    const char* name;
    bool asks;       // the message carries the sender's ask for a session's tag
    std::uint8_t hops;
    bool straight;   // its sender is in reach on the link it came by
    const char* form;
  };
  const Case cases[] = {
      {"straight from a sender that asks, answered straight", true, 0, true, protocol::kAckTagKey},
      {"straight from a sender that asks, answered through the mesh", true, 0, false, protocol::kCtrlSigKey},
      {"across relays from a sender that asks", true, 2, true, protocol::kCtrlSigKey},
      {"straight from a sender that does not ask", false, 0, true, protocol::kCtrlSigKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    delivery::SendRoad::Surroundings around;
    // Each form written as its field, as control signing writes them.
    around.sign_ack = [](core::Message& ack, bool by_session) -> std::expected<void, ProtocolError> {
      if (by_session) {
        ack.metadata[protocol::kAckTagKey] = "tag";
      } else {
        ack.metadata[protocol::kCtrlSigKey] = "sig";
        ack.metadata[protocol::kCtrlPkKey] = "pk";
      }
      return {};
    };
    f.road->bind(around);
    if (c.straight) f.registry.add_transport(TransportType::Internet, std::make_shared<protocol::testing::FakeTransportLink>());
    core::Message received = make_message(1, "alice");
    received.sender = protocol::testing::user("carol");
    received.hop_count = c.hops;
    if (c.asks) protocol::ask_for_session_acknowledgement(received);
    ASSERT_TRUE(f.road->send_delivery_ack(received, TransportType::Internet));
    const std::vector<core::Message>& went =
        c.straight ? f.kit.factory.transports->sent : f.witness->handed_messages;
    ASSERT_EQ(went.size(), 1u);
    EXPECT_TRUE(went[0].metadata.contains(c.form));
    const bool tagged = went[0].metadata.contains(protocol::kAckTagKey);
    EXPECT_EQ(tagged, !went[0].metadata.contains(protocol::kCtrlSigKey)) << "one form or the other";
  }
}

// What a message carries, and whether a call handed the host its id.
struct HostOutcomeCase {
  const char* name;
  std::string content;
  std::optional<std::string> sealed_from;  // what a sealed copy carries, when only the library reads it
  bool host;
};

const HostOutcomeCase kHostOutcomeCases[] = {
    {"the host's text", "hi bob", std::nullopt, true},
    {"a read receipt", "__READ_RECEIPT__{}", std::nullopt, true},
    {"a copy of the host's group message", "__GRP_MLS_MSG__{}", std::nullopt, true},
    {"a confirmation probe", "__MLS_CONFIRM_PROBE__", std::nullopt, false},
    {"a key package", "__MLS_KEY_PKG__{}", std::nullopt, false},
    {"a group commit", "__GRP_MLS_COMMIT__{}", std::nullopt, false},
    {"a copy of a group space's replication frame", "__GRP_MLS_MSG__{}", "__DATA_V1__", false},
};

std::expected<core::MessageId, protocol::ProtocolError> send_outcome_case(RoadFixture& f, const HostOutcomeCase& c) {
  const std::optional<std::string_view> from =
      c.sealed_from ? std::optional<std::string_view>(*c.sealed_from) : std::nullopt;
  return f.road->send_internal("bob", c.content, core::MessagePriority::Medium, protocol::InternalDelivery::Reliable,
                               from);
}

template <class E>
std::size_t events_naming(const RoadFixture& f, const core::MessageId& id) {
  std::size_t n = 0;
  for (const auto& e : f.of<E>()) n += e.message_id == core::display_message_id(id) ? 1 : 0;
  return n;
}

// A message ends with an outcome the host hears of only when a call handed
// the host its id; the library's own traffic (session control, group
// control, a group space's replication copies) ends as quietly whichever
// way it ends: its retries spent, its lifetime over, evicted from a full outbox.
TEST(SendRoadOutcomes, OnlyMessagesWhoseIdTheHostWasHandedEndWithAnOutcome) {
  enum class End { RetriesSpent, Lifetime, Evicted };
  for (const HostOutcomeCase& c : kHostOutcomeCases) {
    for (End end : {End::RetriesSpent, End::Lifetime, End::Evicted}) {
      SCOPED_TRACE(std::string(c.name) + (end == End::RetriesSpent ? ", retries spent"
                                          : end == End::Lifetime   ? ", lifetime over"
                                                                   : ", evicted"));
      RoadFixture f;
      f.kit.set_run_state(protocol::RunState::Running);
      f.witness->takes = 0;
      f.kit.factory.transports->fail_sends = true;
      auto id = send_outcome_case(f, c);
      ASSERT_TRUE(id);
      if (end == End::RetriesSpent) {
        for (int n = 0; n < 12; ++n) {
          f.env.advance_ms(300'000);
          ASSERT_TRUE(f.road->process_due_retries());
        }
      } else if (end == End::Lifetime) {
        f.env.advance_ms(protocol::testing::valid_config().retry.outbox_max_lifetime_ms);
        f.road->run_maintenance();
      } else {
        for (std::uint32_t n = 1; n <= kOutboxCapacity; ++n) {
          f.env.advance_ms(1);
          f.road->enforce_outbox_capacity(make_message(10'000 + n));
        }
      }
      EXPECT_FALSE(f.road->outbox().contains(*id));
      EXPECT_EQ(events_naming<protocol::event::MessageFailed>(f, *id), c.host ? 1u : 0u);
    }
  }
}

// Messages that will not be delivered any more (a removed member's copies
// of its group's messages) fail at once with the caller's reason, each
// once, the host hearing only of those it was handed; the rest stay.
TEST(SendRoadOutcomes, MessagesGivenUpFailAtOnceWithTheirReason) {
  RoadFixture f;
  f.kit.set_run_state(protocol::RunState::Running);
  f.kit.factory.transports->fail_sends = true;
  auto host = send_outcome_case(f, kHostOutcomeCases[2]);     // the host's group message
  auto quiet = send_outcome_case(f, kHostOutcomeCases[6]);    // a group space's copy
  auto other = send_outcome_case(f, kHostOutcomeCases[0]);    // the host's text, left alone
  ASSERT_TRUE(host && quiet && other);
  f.road->give_up_outbox_messages(
      [](const core::Message& m) { return m.content.starts_with("__GRP_MLS_MSG__"); }, "removed");
  EXPECT_FALSE(f.road->outbox().contains(*host));
  EXPECT_FALSE(f.road->outbox().contains(*quiet));
  EXPECT_TRUE(f.road->outbox().contains(*other));
  EXPECT_FALSE(f.retries->is_queued(core::display_message_id(*host)));
  const auto failed = f.of<protocol::event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(*host));
  EXPECT_EQ(failed[0].reason, "removed");
  // Nothing of them is tried again.
  for (int n = 0; n < 12; ++n) {
    f.env.advance_ms(300'000);
    ASSERT_TRUE(f.road->process_due_retries());
  }
  EXPECT_EQ(events_naming<protocol::event::MessageFailed>(f, *host), 1u);
  EXPECT_EQ(events_naming<protocol::event::MessageRetrying>(f, *host), 0u);
}

// The retries on the way are news to the host on the same terms: a retry
// after a failed send or an overdue acknowledgement raises message_retrying
// only for an id a call handed the host.
TEST(SendRoadOutcomes, OnlyMessagesWhoseIdTheHostWasHandedRaiseTheirRetries) {
  for (const HostOutcomeCase& c : kHostOutcomeCases) {
    for (const bool overdue : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (overdue ? ", its acknowledgement overdue" : ", its send failed"));
      RoadFixture f;
      f.kit.set_run_state(protocol::RunState::Running);
      f.witness->takes = 0;
      f.kit.factory.transports->fail_sends = !overdue;
      auto id = send_outcome_case(f, c);
      ASSERT_TRUE(id);
      for (int n = 0; n < 3; ++n) {
        f.env.advance_ms(300'000);
        ASSERT_TRUE(overdue ? f.road->process_ack_timeouts() : f.road->process_due_retries());
      }
      const std::size_t retrying = events_naming<protocol::event::MessageRetrying>(f, *id);
      if (c.host)
        EXPECT_GT(retrying, 0u);
      else
        EXPECT_EQ(retrying, 0u);
    }
  }
}

}  // namespace
}  // namespace kestrane::delivery
