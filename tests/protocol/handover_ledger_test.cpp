#include "protocol/handover_ledger.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/message_fixture.h"
#include "persistence/handover_records.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using persistence::kHandoverGroupReceivedKeyType;
using persistence::kHandoverOutcomesKeyType;
using persistence::kHandoverReceivedKeyType;

struct HandoverLedgerTest : ::testing::Test {
  base::FakeEnv env;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  HandoverLedger ledger;
  RecordKey key{};

  void SetUp() override {
    key.fill(7);
    ledger.attach(store, key, &env);
  }
  core::Message received(const char* id) {
    using namespace core::testing;
    core::Message m = blank_message(uuid(id), user("alice"), user("bob"), app("chat"));
    m.content = "the plaintext";
    m.requires_ack = true;
    return m;
  }
  bool stored(std::string_view type, const std::string& id) const {
    return store->records.contains({std::string(type), id});
  }
  // A second ledger over the same store, as a restarted process builds it.
  HandoverLedger::Restored restart() {
    HandoverLedger again;
    again.attach(store, key, &env);
    return again.restore(nullptr);
  }
};

constexpr const char* kHandoverFirst = "00000000-0000-4000-8000-000000000001";
constexpr const char* kHandoverSecond = "00000000-0000-4000-8000-000000000002";

// A group message under the group's own id, which its sender chose.
event::GroupMessageReceived handover_group_message(std::string content = "group plaintext") {
  event::GroupMessageReceived e;
  e.group_id = "grp";
  e.sender = "alice";
  e.content = std::move(content);
  e.timestamp = "2026-01-01T00:00:00+00:00";
  e.message_id = "the sender's own ../id";
  e.reply_to_msg = kHandoverSecond;
  e.content_type = "text";
  return e;
}

TEST_F(HandoverLedgerTest, AReceivedMessageIsKeptSealedUntilHandedThenMarkedUntilTheSeenSetIsWritten) {
  ASSERT_TRUE(ledger.hold_received(received(kHandoverFirst), "Internet", true));
  ASSERT_TRUE(stored(kHandoverReceivedKeyType, kHandoverFirst));
  const base::Bytes& sealed = store->records.at({std::string(kHandoverReceivedKeyType), kHandoverFirst});
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("the plaintext"), std::string::npos);

  // Ended before the host had it: raised again, and known as seen.
  auto before = restart();
  ASSERT_EQ(before.events.size(), 1u);
  const auto* again = before.events[0].get<event::MessageReceived>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->message_id, kHandoverFirst);
  EXPECT_EQ(again->content, "the plaintext");
  EXPECT_EQ(again->transport, "Internet");
  EXPECT_EQ(before.seen_ids, std::vector<std::string>{kHandoverFirst});

  // Handed over: only the mark stays, which still says seen.
  ledger.handed_over({HandoverKey::Kind::Received, kHandoverFirst});
  EXPECT_EQ(ledger.held_count(), 0u);
  auto after = restart();
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.seen_ids, std::vector<std::string>{kHandoverFirst});

  ledger.seen_set_written();
  EXPECT_FALSE(stored(kHandoverReceivedKeyType, kHandoverFirst));
}

TEST_F(HandoverLedgerTest, AGroupMessageIsKeptUnderItsCarryingFrameUntilHandedThenMarked) {
  const event::GroupMessageReceived group = handover_group_message();
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverFirst, group));
  ASSERT_TRUE(stored(kHandoverGroupReceivedKeyType, kHandoverFirst));
  const base::Bytes& sealed = store->records.at({std::string(kHandoverGroupReceivedKeyType), kHandoverFirst});
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("group plaintext"), std::string::npos);

  auto before = restart();
  ASSERT_EQ(before.events.size(), 1u);
  const auto* again = before.events[0].get<event::GroupMessageReceived>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->message_id, group.message_id);
  EXPECT_EQ(again->content, group.content);
  EXPECT_EQ(again->reply_to_msg, group.reply_to_msg);
  EXPECT_EQ(again->timestamp, group.timestamp);
  EXPECT_EQ(before.seen_ids, std::vector<std::string>{kHandoverFirst});

  // Handed over by the key its event gives: a mark under the carrying id.
  ledger.handed_over(*handover_key_of(ProtocolEvent(group)));
  EXPECT_EQ(ledger.held_count(), 0u);
  auto after = restart();
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.seen_ids, std::vector<std::string>{kHandoverFirst});
  ledger.seen_set_written();
  EXPECT_TRUE(store->records.empty());
}

// A frame the library took in is kept only as a mark: seen after a
// restart, nothing raised, written once, gone once the seen set is written.
TEST_F(HandoverLedgerTest, AFrameTakenInIsMarkedSeenUntilTheSeenSetIsWritten) {
  ASSERT_TRUE(ledger.kept_as_seen(kHandoverFirst));
  ASSERT_TRUE(stored(kHandoverReceivedKeyType, kHandoverFirst));
  EXPECT_EQ(ledger.held_count(), 0u);
  store->fail(kestrane::testing::StoreOp::Store,
              ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_TRUE(ledger.kept_as_seen(kHandoverFirst));  // held already: not written again
  auto before = restart();
  EXPECT_TRUE(before.events.empty());
  EXPECT_EQ(before.seen_ids, std::vector<std::string>{kHandoverFirst});
  ledger.seen_set_written();
  EXPECT_TRUE(store->records.empty());

  // A mark that cannot be written withholds the acknowledgement.
  base::log::CaptureSink logs;
  EXPECT_FALSE(ledger.kept_as_seen(kHandoverSecond));
  EXPECT_EQ(logs.with_message("Not acknowledging a message that could not be kept until its host has it").size(), 1u);
  ledger.detach();
  EXPECT_TRUE(ledger.kept_as_seen(kHandoverSecond));  // nothing is ever durable without a store
}

TEST_F(HandoverLedgerTest, ASecondCopyOfAGroupMessageLeavesOneRecord) {
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverSecond, handover_group_message()));
  EXPECT_FALSE(stored(kHandoverGroupReceivedKeyType, kHandoverFirst));
  EXPECT_EQ(ledger.held_count(), 1u);
  ledger.handed_over(*handover_key_of(ProtocolEvent(handover_group_message())));
  EXPECT_TRUE(restart().events.empty());
}

TEST_F(HandoverLedgerTest, TheAcknowledgementLeavesOnceKeptOrWhenNothingCanBe) {
  core::Message quiet = received(kHandoverSecond);
  quiet.requires_ack = false;
  EXPECT_TRUE(ledger.kept_for_acknowledgement(quiet, "Internet", true));  // asks for none: nothing written
  EXPECT_TRUE(store->records.empty());

  const auto disk_full = ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full");
  base::log::CaptureSink logs;
  store->fail(kestrane::testing::StoreOp::Store, disk_full);
  EXPECT_FALSE(ledger.kept_for_acknowledgement(received(kHandoverFirst), "Internet", true));
  store->fail(kestrane::testing::StoreOp::Store, disk_full);
  EXPECT_FALSE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  EXPECT_EQ(logs.with_message("Not acknowledging a message that could not be kept until its host has it").size(), 2u);

  // Without a store nothing is ever durable, and nothing waits on it.
  ledger.detach();
  EXPECT_TRUE(ledger.kept_for_acknowledgement(received(kHandoverFirst), "Internet", true));
  EXPECT_TRUE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  EXPECT_TRUE(store->records.empty());
}

TEST_F(HandoverLedgerTest, AnOutcomeIsRaisedAgainUntilHandedAndSettlesItsMessage) {
  const ProtocolEvent delivered = event::MessageDelivered{kHandoverFirst, 12, 1, "Internet"};
  const ProtocolEvent failed = event::MessageFailed{kHandoverSecond, "Max retries exceeded", 3};
  ledger.hold_outcome(delivered);
  ledger.hold_outcome(failed);
  ledger.hold_outcome(event::MessageSent{});  // not an outcome: ignored
  EXPECT_EQ(ledger.held_count(), 2u);

  auto r = restart();
  ASSERT_EQ(r.events.size(), 2u);
  ASSERT_EQ(r.settled.size(), 2u);
  std::size_t delivered_seen = 0, failed_seen = 0;
  for (const auto& e : r.events) {
    if (const auto* d = e.get<event::MessageDelivered>()) {
      ++delivered_seen;
      EXPECT_EQ(d->message_id, kHandoverFirst);
      EXPECT_EQ(d->latency_ms, 12u);
    }
    if (const auto* f = e.get<event::MessageFailed>()) {
      ++failed_seen;
      EXPECT_EQ(f->reason, "Max retries exceeded");
      EXPECT_EQ(f->retry_count, 3u);
    }
  }
  EXPECT_EQ(delivered_seen, 1u);
  EXPECT_EQ(failed_seen, 1u);

  ledger.handed_over(*handover_key_of(delivered));
  ledger.handed_over(*handover_key_of(failed));
  EXPECT_FALSE(stored(kHandoverOutcomesKeyType, kHandoverFirst));
  EXPECT_FALSE(stored(kHandoverOutcomesKeyType, kHandoverSecond));
  EXPECT_TRUE(restart().events.empty());
}

TEST_F(HandoverLedgerTest, WithoutAStoreOrOnAFailedWriteNothingIsHeld) {
  store->fail(kestrane::testing::StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(ledger.hold_received(received(kHandoverFirst), "Internet", false));
  ledger.detach();
  EXPECT_FALSE(ledger.attached());
  EXPECT_FALSE(ledger.hold_received(received(kHandoverSecond), "Internet", false));
  ledger.hold_outcome(event::MessageDelivered{kHandoverSecond, 0, 0, "Internet"});
  EXPECT_EQ(ledger.held_count(), 0u);
  EXPECT_TRUE(store->records.empty());
  // Keys the ledger does not hold cost nothing.
  ledger.handed_over({HandoverKey::Kind::Outcome, kHandoverSecond});
}

TEST_F(HandoverLedgerTest, UnreadableRecordsAreDroppedOnRestore) {
  store->records[{std::string(kHandoverReceivedKeyType), kHandoverFirst}] = base::Bytes{'x'};
  store->records[{std::string(kHandoverOutcomesKeyType), "not-an-id"}] = base::Bytes{'y'};
  store->records[{std::string(kHandoverGroupReceivedKeyType), kHandoverSecond}] = base::Bytes{'z'};
  auto r = restart();
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(store->records.empty());
}

}  // namespace
}  // namespace kestrane::protocol
