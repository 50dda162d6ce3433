/*
 * Tests the ledger that keeps received messages, group messages, files and send outcomes in a
 * sealed store until the host has them. A typical test holds an event, builds a second ledger over
 * the same store as a restarted process would, and checks what its restore raises again. Handing
 * over a received message or file removes the content but leaves a mark that it was seen, while an
 * outcome goes entirely. Message marks last until the seen set is written, file marks until they
 * age out or exceed a cap. Failed writes and a detached store show when an acknowledgement must
 * wait.
 */
#include "protocol/handover_ledger.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "base/log.h"
#include "core/message_fixture.h"
#include "crypto/sha256.h"
#include "persistence/handover_records.h"
#include "persistence/inbound_transfer_records.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using persistence::kHandoverFilePiecesKeyType;
using persistence::kHandoverFilesKeyType;
using persistence::kHandoverGroupReceivedKeyType;
using persistence::kHandoverMediaOutcomesKeyType;
using persistence::kHandoverOutcomesKeyType;
using persistence::kHandoverReceivedKeyType;

// The ledger under test and the ones built by restart() share one store, key and environment. What
// one writes or deletes in the store the other finds, but each has its own memory of what it
// holds.
struct HandoverLedgerTest : ::testing::Test {
  base::FakeEnv env;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  HandoverLedger ledger;
  RecordKey key{};

  void SetUp() override {
    // One fixed key for every ledger here; a restarted ledger with another key could not open what
    // the first one sealed.
    key.fill(7);
    ledger.attach(store, key, &env);
  }
  core::Message received(const char* id) {
    using namespace core::testing;
    core::Message m = blank_message(uuid(id), user("alice"), user("bob"), app("chat"));
    m.content = "the plaintext";
    // Needed by the acknowledgement tests: a message that asks for no acknowledgement is let
    // through without being written.
    m.requires_ack = true;
    return m;
  }
  bool stored(std::string_view type, const std::string& id) const {
    return store->records.contains({std::string(type), id});
  }
  // A second ledger over the same store, as a restarted process builds it.
  HandoverLedger::Restored restart() {
    // The fixture's own ledger is left running, so a test can restart in the middle and then carry
    // on with the first ledger. Restoring is not free of effects, though: records that cannot be
    // read are deleted from the shared store.
    HandoverLedger again;
    again.attach(store, key, &env);
    return again.restore(nullptr);
  }
};

// These serve as message ids and, for group messages, as the ids of the carrying frames. In both
// cases they are the ids that records are stored under.
constexpr const char* kHandoverFirst = "00000000-0000-4000-8000-000000000001";
constexpr const char* kHandoverSecond = "00000000-0000-4000-8000-000000000002";

// A group message under the group's own id, which its sender chose.
event::GroupMessageReceived handover_group_message(std::string content = "group plaintext") {
  event::GroupMessageReceived e;
  e.group_id = "grp";
  e.sender = "alice";
  e.content = std::move(content);
  e.timestamp = "2026-01-01T00:00:00+00:00";
  // Free text from the sender, with a path in it, so it must not become a record's id. The tests
  // expect the record under the carrying frame's id instead.
  e.message_id = "the sender's own ../id";
  e.reply_to_msg = kHandoverSecond;
  e.content_type = "text";
  return e;
}

TEST_F(HandoverLedgerTest, AReceivedMessageIsKeptSealedUntilHandedThenMarkedUntilTheSeenSetIsWritten) {
  ASSERT_TRUE(ledger.hold_received(received(kHandoverFirst), "Internet", true));
  ASSERT_TRUE(stored(kHandoverReceivedKeyType, kHandoverFirst));
  // Read straight from the store's map, to show that the text of the message cannot be found in
  // what was written.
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
  // The count covers what still waits for the host. The mark that stays behind is not part of it,
  // although its record is still stored.
  EXPECT_EQ(ledger.held_count(), 0u);
  auto after = restart();
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.seen_ids, std::vector<std::string>{kHandoverFirst});

  // Until the seen set is itself stored, the mark is the only thing that tells a restarted process
  // this message was already taken in, so it may go only now.
  ledger.seen_set_written();
  EXPECT_FALSE(stored(kHandoverReceivedKeyType, kHandoverFirst));
}

// Two ids are in play: the event keeps the one its sender chose, while the record and the seen id
// use the carrying frame's. The hand-over knows only the event, so the ledger has to find its way
// from the event back to the carrying id.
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
  // The sender's id has to survive the round trip as it was, although it is not the id the record
  // is stored under.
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
  // After this the store is empty altogether: neither the sealed content nor the mark is left
  // under either id.
  ledger.seen_set_written();
  EXPECT_TRUE(store->records.empty());
}

// A frame the library took in is kept only as a mark: seen after a
// restart, nothing raised, written once, gone once the seen set is written.
TEST_F(HandoverLedgerTest, AFrameTakenInIsMarkedSeenUntilTheSeenSetIsWritten) {
  ASSERT_TRUE(ledger.kept_as_seen(kHandoverFirst));
  ASSERT_TRUE(stored(kHandoverReceivedKeyType, kHandoverFirst));
  EXPECT_EQ(ledger.held_count(), 0u);
  // Armed before the repeated call on purpose: if that call tried to write, it would fail and
  // return false.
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
  // The failure armed above is still pending, because the repeated call wrote nothing, and it now
  // meets the first write for this second id.
  EXPECT_FALSE(ledger.kept_as_seen(kHandoverSecond));
  EXPECT_EQ(logs.with_message("Not acknowledging a message that could not be kept until its host has it").size(), 1u);
  ledger.detach();
  EXPECT_TRUE(ledger.kept_as_seen(kHandoverSecond));  // nothing is ever durable without a store
}

// The same group message can arrive in two frames. The later frame's record replaces the earlier
// one, so the host gets the message once after a restart, and one hand-over settles both copies.
TEST_F(HandoverLedgerTest, ASecondCopyOfAGroupMessageLeavesOneRecord) {
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverSecond, handover_group_message()));
  EXPECT_FALSE(stored(kHandoverGroupReceivedKeyType, kHandoverFirst));
  EXPECT_EQ(ledger.held_count(), 1u);
  // The key comes from the event alone, which is the same for both copies, so it does not matter
  // which frame the surviving record is filed under.
  ledger.handed_over(*handover_key_of(ProtocolEvent(handover_group_message())));
  EXPECT_TRUE(restart().events.empty());
}

TEST_F(HandoverLedgerTest, TheAcknowledgementLeavesOnceKeptOrWhenNothingCanBe) {
  core::Message quiet = received(kHandoverSecond);
  // With no acknowledgement to hold back there is nothing to protect, so the answer is true and
  // the store stays empty.
  quiet.requires_ack = false;
  EXPECT_TRUE(ledger.kept_for_acknowledgement(quiet, "Internet", true));  // asks for none: nothing written
  EXPECT_TRUE(store->records.empty());

  const auto disk_full = ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full");
  base::log::CaptureSink logs;
  // Armed anew before each of the two calls, so that the direct message and the group message both
  // meet a full disk. False means the acknowledgement must not leave.
  store->fail(kestrane::testing::StoreOp::Store, disk_full);
  EXPECT_FALSE(ledger.kept_for_acknowledgement(received(kHandoverFirst), "Internet", true));
  store->fail(kestrane::testing::StoreOp::Store, disk_full);
  EXPECT_FALSE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  // One warning for each acknowledgement held back, worded alike for both kinds of message.
  EXPECT_EQ(logs.with_message("Not acknowledging a message that could not be kept until its host has it").size(), 2u);

  // Without a store nothing is ever durable, and nothing waits on it.
  ledger.detach();
  EXPECT_TRUE(ledger.kept_for_acknowledgement(received(kHandoverFirst), "Internet", true));
  EXPECT_TRUE(ledger.kept_for_acknowledgement(kHandoverFirst, handover_group_message()));
  EXPECT_TRUE(store->records.empty());
}

// An outcome does two jobs after a restart: its event is raised again, and its message is listed
// as settled. Unlike a received message it leaves no mark once handed over.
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
  // Counted by type rather than read by position, so the test does not depend on the order in
  // which restore returns the records.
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
  // Both records are gone at once, without waiting for the seen set to be written.
  EXPECT_FALSE(stored(kHandoverOutcomesKeyType, kHandoverFirst));
  EXPECT_FALSE(stored(kHandoverOutcomesKeyType, kHandoverSecond));
  EXPECT_TRUE(restart().events.empty());
}

TEST_F(HandoverLedgerTest, WithoutAStoreOrOnAFailedWriteNothingIsHeld) {
  // A write that fails must leave no trace in memory either: the count below is still zero, so the
  // ledger does not claim to hold a message that a restart would lose.
  store->fail(kestrane::testing::StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(ledger.hold_received(received(kHandoverFirst), "Internet", false));
  ledger.detach();
  EXPECT_FALSE(ledger.attached());
  EXPECT_FALSE(ledger.hold_received(received(kHandoverSecond), "Internet", false));
  // Holding an outcome returns nothing, so without a store it is simply not kept, and the caller
  // learns that only from the count.
  ledger.hold_outcome(event::MessageDelivered{kHandoverSecond, 0, 0, "Internet"});
  EXPECT_EQ(ledger.held_count(), 0u);
  EXPECT_TRUE(store->records.empty());
  // Keys the ledger does not hold cost nothing.
  ledger.handed_over({HandoverKey::Kind::Outcome, kHandoverSecond});
}

// One bad record for each of three kinds, each a single byte that no sealed record could be, and
// one of them also under an id that is not well formed. Restore raises nothing for them and
// deletes them, so the next start does not meet them again.
TEST_F(HandoverLedgerTest, UnreadableRecordsAreDroppedOnRestore) {
  store->records[{std::string(kHandoverReceivedKeyType), kHandoverFirst}] = base::Bytes{'x'};
  store->records[{std::string(kHandoverOutcomesKeyType), "not-an-id"}] = base::Bytes{'y'};
  store->records[{std::string(kHandoverGroupReceivedKeyType), kHandoverSecond}] = base::Bytes{'z'};
  auto r = restart();
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(store->records.empty());
}

// A received file of `size` bytes from alice, and its bytes. Its event holds
// them in parts of an odd length, as chunks come, which the pieces cut across.
struct HeldFile {
  event::FileReceived event;
  base::Bytes bytes;
  // The SHA-256 of the whole file in hex. The ledger gives it back from kept_file, which lets a
  // caller tell a repeat of the same file from another one under the same id.
  std::string checksum;
  // The id of the file's record, made from sender and file id together. Each piece is stored under
  // it with a slash and the piece's number, counted from 0.
  std::string key;
};
HeldFile held_file(std::string file_id, std::size_t size) {
  HeldFile f;
  f.bytes.resize(size);
  // A pattern that depends on the length, so files of different sizes differ from the start: with
  // 20 bytes it begins 20, 27, 34, with 100 bytes it begins 100, 107, 114. Values wrap at 256.
  for (std::size_t i = 0; i < size; ++i) f.bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
  f.checksum = base::to_hex(crypto::sha256(f.bytes));
  f.event.file_id = std::move(file_id);
  f.event.file_name = "photo.bin";
  f.event.file_size = size;
  f.event.sender = "alice";
  f.event.content_type = "image";
  f.event.caption = "the caption";
  f.event.timestamp = 1'700'000'000'000;
  f.key = persistence::inbound_transfer_key(f.event.sender, f.event.file_id);
  std::vector<base::Bytes> parts;
  // Cuts the bytes into parts of 100003, the last one shorter. A file of 300000 bytes gives parts
  // of 100003, 100003 and 99994; the clamp to the size keeps the last range inside the buffer.
  for (std::size_t at = 0; at < size; at += 100'003)
    parts.emplace_back(f.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       f.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + 100'003)));
  f.event.file_data = event::FileData(std::move(parts));
  return f;
}

TEST_F(HandoverLedgerTest, AReceivedFileIsKeptSealedInPiecesUntilHandedThenMarkedForTenMinutes) {
  // Just over one piece: two pieces beside the record.
  const HeldFile f = held_file("file_1", persistence::kHandoverFilePieceBytes + 10);
  ASSERT_TRUE(ledger.hold_file(f.event, f.checksum));
  ASSERT_TRUE(stored(kHandoverFilesKeyType, f.key));
  ASSERT_TRUE(stored(kHandoverFilePiecesKeyType, f.key + "/0"));
  ASSERT_TRUE(stored(kHandoverFilePiecesKeyType, f.key + "/1"));
  // The ten bytes over fill only the start of piece 1, and no empty piece may follow it.
  EXPECT_FALSE(stored(kHandoverFilePiecesKeyType, f.key + "/2"));
  const base::Bytes& head = store->records.at({std::string(kHandoverFilesKeyType), f.key});
  EXPECT_EQ(std::string(head.begin(), head.end()).find("the caption"), std::string::npos);
  const base::Bytes& piece = store->records.at({std::string(kHandoverFilePiecesKeyType), f.key + "/1"});
  // The last ten bytes of the file are all that piece 1 holds, so finding them there would mean
  // the piece was stored in the clear.
  EXPECT_EQ(std::search(piece.begin(), piece.end(), f.bytes.end() - 10, f.bytes.end()), piece.end());
  EXPECT_EQ(ledger.kept_file("alice", "file_1"), f.checksum);
  // The sender is part of the key, so another sender naming the same file id learns nothing and
  // cannot pass for having sent it.
  EXPECT_FALSE(ledger.kept_file("mallory", "file_1"));
  EXPECT_EQ(ledger.held_count(), 1u);

  // Ended before the host had it: raised again, bytes and all.
  auto before = restart();
  ASSERT_EQ(before.events.size(), 1u);
  const auto* again = before.events[0].get<event::FileReceived>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->file_id, "file_1");
  EXPECT_EQ(again->sender, "alice");
  EXPECT_EQ(again->file_size, f.bytes.size());
  EXPECT_EQ(again->caption, "the caption");
  EXPECT_EQ(again->timestamp, f.event.timestamp);
  EXPECT_EQ(again->file_data.joined(), f.bytes);
  // Files are recognised by kept_file, so unlike messages they add nothing to the seen ids.
  EXPECT_TRUE(before.seen_ids.empty());

  // Handed over by the key its event gives: the pieces go, a mark stays.
  ledger.handed_over(*handover_key_of(ProtocolEvent(*again)));
  EXPECT_EQ(ledger.held_count(), 0u);
  EXPECT_FALSE(stored(kHandoverFilePiecesKeyType, f.key + "/0"));
  EXPECT_FALSE(stored(kHandoverFilePiecesKeyType, f.key + "/1"));
  EXPECT_TRUE(restart().events.empty());
  // Built by hand because restart() gives back only what was restored and lets its ledger go. Here
  // the new ledger itself must answer from the mark it read.
  HandoverLedger restarted;
  restarted.attach(store, key, &env);
  (void)restarted.restore(nullptr);
  EXPECT_EQ(restarted.kept_file("alice", "file_1"), f.checksum);

  // The limit is inclusive: at exactly the lifetime the mark still answers, and one millisecond
  // later both the answer and the stored record are gone.
  env.advance_ms(kFileMarkLifetimeMs);
  EXPECT_EQ(ledger.kept_file("alice", "file_1"), f.checksum);
  env.advance_ms(1);
  EXPECT_FALSE(ledger.kept_file("alice", "file_1"));
  EXPECT_TRUE(store->records.empty());
}

TEST_F(HandoverLedgerTest, FileMarksPastTheCapGoOldestFirst) {
  // Runs from 0 up to and including the cap, so one mark more than fits is made. Only file_0 has
  // to give way; file_1 and the last one must still answer.
  for (std::size_t i = 0; i <= kFileMarkCap; ++i) {
    const HeldFile f = held_file("file_" + std::to_string(i), 3);
    ASSERT_TRUE(ledger.hold_file(f.event, f.checksum));
    ledger.handed_over(*handover_key_of(ProtocolEvent(f.event)));
    // Gives each mark a time of its own. With equal times there would be no oldest one to remove.
    env.advance_ms(1);
  }
  EXPECT_FALSE(ledger.kept_file("alice", "file_0"));
  EXPECT_TRUE(ledger.kept_file("alice", "file_1"));
  EXPECT_TRUE(ledger.kept_file("alice", "file_" + std::to_string(kFileMarkCap)));
}

// A record whose pieces did not all reach the store (the process ended
// between them, so its acknowledgement never left) or whose bytes are not
// the file's is dropped with them; one that could not be written is not kept.
TEST_F(HandoverLedgerTest, AFileWithoutItsWholePiecesIsDroppedAndAFailedWriteKeepsNothing) {
  // Two ways for a file to be incomplete: this one will lose its second piece, while the other
  // keeps its single piece in number but not in content.
  const HeldFile short_of_a_piece = held_file("file_1", persistence::kHandoverFilePieceBytes + 10);
  const HeldFile altered = held_file("file_2", 100);
  ASSERT_TRUE(ledger.hold_file(short_of_a_piece.event, short_of_a_piece.checksum));
  ASSERT_TRUE(ledger.hold_file(altered.event, altered.checksum));
  store->records.erase({std::string(kHandoverFilePiecesKeyType), short_of_a_piece.key + "/1"});
  // Puts a properly sealed piece of the first file in the place of the second's. Neither the id it
  // was sealed for nor its bytes fit the file there, so being sealed under the right key is not
  // enough.
  store->records.at({std::string(kHandoverFilePiecesKeyType), altered.key + "/0"}) =
      store->records.at({std::string(kHandoverFilePiecesKeyType), short_of_a_piece.key + "/0"});
  base::log::CaptureSink logs;
  EXPECT_TRUE(restart().events.empty());
  // One warning for each file, not for each piece.
  EXPECT_EQ(logs.with_message("Dropping unreadable event awaiting hand-over").size(), 2u);
  // The pieces that were still there go with their records; left behind, nothing would refer to
  // them.
  EXPECT_TRUE(store->records.empty());

  // This ledger took in the same file before, yet it has to try the write again: the stored copy
  // is gone, and an answer from memory would let an acknowledgement leave for a file no longer
  // kept.
  store->fail(kestrane::testing::StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(ledger.hold_file(altered.event, altered.checksum));
  EXPECT_TRUE(store->records.empty());
  ledger.detach();
  EXPECT_FALSE(ledger.hold_file(altered.event, altered.checksum));
  // Once detached, the ledger no longer vouches for the file it took in earlier.
  EXPECT_FALSE(ledger.kept_file("alice", "file_2"));
}

// A sender's second file under the id of one still held (other bytes) is
// refused until the host has the first: kept over it, it would take the
// first's record and pieces, and the first's hand-over the second's.
TEST_F(HandoverLedgerTest, ASecondFileUnderTheIdOfOneHeldIsRefusedUntilTheHostHasTheFirst) {
  // Same sender and file id, so both files have the same key, but one takes two pieces and the
  // other one.
  const HeldFile first = held_file("file_1", persistence::kHandoverFilePieceBytes + 10);
  const HeldFile second = held_file("file_1", 20);
  ASSERT_TRUE(ledger.hold_file(first.event, first.checksum));
  base::log::CaptureSink logs;
  EXPECT_FALSE(ledger.hold_file(second.event, second.checksum));
  EXPECT_EQ(logs.with_message("Refusing a second file under the id of one its host does not have yet").size(), 1u);
  // The refusal leaves the first file as it was: still the checksum on record, still counted once,
  // and still whole after a restart.
  EXPECT_EQ(ledger.kept_file("alice", "file_1"), first.checksum);
  EXPECT_EQ(ledger.held_count(), 1u);
  auto before = restart();
  ASSERT_EQ(before.events.size(), 1u);
  EXPECT_EQ(before.events[0].get<event::FileReceived>()->file_data.joined(), first.bytes);

  // Once the host has the first, the second is kept, whole.
  ledger.handed_over(*handover_key_of(ProtocolEvent(first.event)));
  ASSERT_TRUE(ledger.hold_file(second.event, second.checksum));
  // The new file takes over from the mark the first one left, so the checksum now answers for the
  // second alone.
  EXPECT_EQ(ledger.kept_file("alice", "file_1"), second.checksum);
  auto after = restart();
  ASSERT_EQ(after.events.size(), 1u);
  // Only the second file's 20 bytes come back, with nothing of the first one's longer set of
  // pieces mixed in.
  EXPECT_EQ(after.events[0].get<event::FileReceived>()->file_data.joined(), second.bytes);
}

// An event that waits for room in its host's queue is read back as a
// restart would raise it, while the ledger keeps it and only then.
TEST_F(HandoverLedgerTest, WhatItKeepsReadsBackAsRaisedUntilTheHostHasIt) {
  const core::Message message = received(kHandoverFirst);
  ASSERT_TRUE(ledger.hold_received(message, "Internet", true));
  const event::GroupMessageReceived group = handover_group_message();
  ASSERT_TRUE(ledger.kept_for_acknowledgement(kHandoverSecond, group));
  // Large enough that the event holds the file in three parts, so the comparison below works on
  // joined bytes and not on how they were divided.
  const HeldFile file = held_file("file_1", 300'000);
  ASSERT_TRUE(ledger.hold_file(file.event, file.checksum));
  const std::vector<ProtocolEvent> outcomes = {
      event::MessageDelivered{"00000000-0000-4000-8000-000000000003", 40, 2, "ble"},
      event::MessageFailed{"00000000-0000-4000-8000-000000000004", "Max retries exceeded", 10},
      event::MediaSent{"file_2", "image", "bob"}, event::MediaSendFailed{"file_3", "bob", "stalled"}};
  for (const ProtocolEvent& e : outcomes) ledger.hold_outcome(e);

  // Built with the message's own timestamp and the same transport that was given to hold_received,
  // so the event read back can match it field by field.
  std::vector<ProtocolEvent> raised = {event::message_received_from(message, "Internet", message.timestamp, true),
                                       group, file.event};
  raised.insert(raised.end(), outcomes.begin(), outcomes.end());
  for (const ProtocolEvent& e : raised) {
    SCOPED_TRACE(std::string(e.json_type()));
    // Hides the fixture's record key of the same name inside this loop.
    const HandoverKey key = *handover_key_of(e);
    ASSERT_TRUE(ledger.holds(key));
    auto again = ledger.held_event(key);
    ASSERT_TRUE(again);
    // The redacted forms are compared for every kind of event. Contents are checked separately
    // below, since a redacted form need not show that they differ.
    EXPECT_EQ(again->redacted(), e.redacted());
    if (const auto* m = again->get<event::MessageReceived>()) {
      EXPECT_EQ(m->content, message.content);
    }
    if (const auto* g = again->get<event::GroupMessageReceived>()) {
      EXPECT_EQ(g->content, group.content);
    }
    if (const auto* f = again->get<event::FileReceived>()) {
      EXPECT_EQ(f->file_data.joined(), file.bytes);
    }
    ledger.handed_over(key);
    // Received messages and files leave a mark at this point, but a mark does not count as holding
    // the event, and there is nothing left to read back from it.
    EXPECT_FALSE(ledger.holds(key));
    EXPECT_FALSE(ledger.held_event(key));
  }
  EXPECT_FALSE(ledger.holds({HandoverKey::Kind::MediaOutcome, "file_2", "failed:stalled"}));
}

// Outcomes of file transfers are kept under the file id. After a restart each one is raised again
// and also listed among the ended transfers, a failed one with its reason.
TEST_F(HandoverLedgerTest, ATransfersOutcomeIsRaisedAgainUntilHandedAndSaysItEnded) {
  const ProtocolEvent sent = event::MediaSent{"file_1", "image", "bob"};
  const ProtocolEvent interrupted = event::MediaSendFailed{"file_2", "bob", "interrupted"};
  ledger.hold_outcome(sent);
  ledger.hold_outcome(interrupted);
  // Asking for a resend does not end the transfer, so it is not kept and does not replace the
  // "interrupted" outcome held for the same file.
  ledger.hold_outcome(event::MediaResendRequired{"file_2", "bob", "a.bin", 3, std::nullopt});  // ignored
  EXPECT_EQ(ledger.held_count(), 2u);

  auto r = restart();
  ASSERT_EQ(r.events.size(), 2u);
  ASSERT_EQ(r.ended_transfers.size(), 2u);
  for (const auto& e : r.ended_transfers) EXPECT_EQ(e.reason, e.file_id == "file_1" ? "" : "interrupted") << e.file_id;
  std::size_t sent_seen = 0, failed_seen = 0;
  for (const auto& e : r.events) {
    if (const auto* m = e.get<event::MediaSent>()) {
      ++sent_seen;
      EXPECT_EQ(m->content_type, "image");
      EXPECT_EQ(m->recipient, "bob");
    }
    if (const auto* m = e.get<event::MediaSendFailed>()) {
      ++failed_seen;
      EXPECT_EQ(m->reason, "interrupted");
    }
  }
  EXPECT_EQ(sent_seen, 1u);
  EXPECT_EQ(failed_seen, 1u);

  // The id sent again ends again before the host took the first end: the
  // first's hand-over leaves the second's record.
  const ProtocolEvent again = event::MediaSent{"file_2", "image", "bob"};
  // Replaces the "interrupted" record, as both are stored under "file_2". The key of a transfer's
  // outcome names how it ended as well as the file, so the late hand-over of the first does not
  // match the record now there.
  ledger.hold_outcome(again);
  ledger.handed_over(*handover_key_of(interrupted));
  ASSERT_TRUE(stored(kHandoverMediaOutcomesKeyType, "file_2"));
  // Only the key made from the newer outcome removes the record.
  ledger.handed_over(*handover_key_of(again));
  ledger.handed_over(*handover_key_of(sent));
  EXPECT_FALSE(stored(kHandoverMediaOutcomesKeyType, "file_1"));
  EXPECT_FALSE(stored(kHandoverMediaOutcomesKeyType, "file_2"));
  EXPECT_TRUE(restart().events.empty());
}

}  // namespace
}  // namespace kestrane::protocol
