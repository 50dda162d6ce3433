/*
 * Tests the smaller persisted records and the helpers that read, clear or report on them. The
 * fixture puts in-memory state and key stores, a fake clock and a fixed record key into one
 * PersistContext; tests that need no store run without it. Some records are stored as plain bytes
 * and are compared directly, while others are sealed and have to be opened with the record key
 * first. Failures are injected into the stores, and the tests then check the returned error, the
 * log lines and whether the stored record survived.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "core/message_fixture.h"
#include "base/log.h"
#include "persistence/handover_records.h"
#include "persistence/loss_events.h"
#include "persistence/media_descriptor_records.h"
#include "persistence/per_peer_records.h"
#include "persistence/queue_entry_clearing.h"
#include "persistence/session_state_record.h"
#include "persistence/single_value_records.h"
#include "persistence/stored_record_readers.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/storage/record_key_load.h"
#include "testing/memory_stores.h"
#include "testing/system_random.h"

namespace kestrane::persistence {
namespace {

using protocol::MlsStorageError;
using protocol::ProtocolStateError;
using testing::MemoryMlsStorage;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;

// Each test gets a fresh fixture and so starts with empty stores. The key is fixed, so a test can
// open by itself what the code under test has sealed.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.state_store = &store_;
    ctx_.secure_store = &secure_;
    ctx_.env = &env_;
    protocol::RecordKey key{};
    key.fill(0x44);
    ctx_.record_key = key;
  }
  // Returns the store's own bytes without a copy, or null when there is no such record. Don't hold
  // the pointer across a call that may remove the record.
  const base::Bytes* stored(std::string_view type, std::string_view id) {
    auto it = store_.records.find({std::string(type), std::string(id)});
    return it == store_.records.end() ? nullptr : &it->second;
  }
  // The record must exist, since the result of stored() is used without a check. A record that
  // fails to open gives a marker text, so a comparison fails with a readable message and not with
  // a crash.
  std::string opened(std::string_view type, std::string_view id) {
    auto plain = protocol::open_sealed_record(*ctx_.record_key, type, id, *stored(type, id));
    return plain ? std::string(base::as_chars(*plain)) : std::string("<does not open>");
  }

  base::FakeEnv env_;
  MemoryProtocolStateStore store_;
  MemoryMlsStorage secure_;
  PersistContext ctx_;
};

TEST_F(RecordsTest, SessionStatesRoundTripWithoutARecordKey) {
  // Session states are written unsealed, so they must work in a session that has no record key.
  ctx_.clear_record_key();
  base::log::CaptureSink logs;
  ASSERT_TRUE(persist_session_state(ctx_, "peer-a", SessionState::Pending, "begin"));
  // Seven letters of Pending plus the two JSON quotes make nine bytes.
  EXPECT_EQ(stored("session_states", "peer-a")->size(), 9u);
  // Writing Pending is silent; the log line belongs to the Confirmed state.
  EXPECT_TRUE(logs.with_message("confirmation_persisted").empty());
  ASSERT_TRUE(persist_session_state(ctx_, "peer-a", SessionState::Confirmed, "confirm"));
  EXPECT_EQ(*stored("session_states", "peer-a"), base::to_bytes("\"Confirmed\""));
  auto persisted = logs.with_message("confirmation_persisted");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(*persisted[0].field("session_or_group_id"), "peer-a");
  EXPECT_EQ(*persisted[0].field("source_event"), "confirm");
  // The outer value says whether loading worked and the inner one whether a state exists. An
  // unknown peer is therefore a success with nothing in it, as the next check shows.
  EXPECT_EQ(**load_session_state(ctx_, "peer-a"), SessionState::Confirmed);
  EXPECT_FALSE(load_session_state(ctx_, "nobody")->has_value());

  // Space around the value and the object form with a null are accepted. Names are case-sensitive,
  // and anything after the value makes the record invalid.
  struct Case {
    const char* value;
    std::optional<SessionState> state;
  } cases[] = {{" {\"Confirmed\":null} ", SessionState::Confirmed},
               {"\"Pending\"\n", SessionState::Pending},
               {"\"confirmed\"", std::nullopt},
               {"\"Confirmed\"x", std::nullopt}};
  for (const auto& c : cases) {
    store_.records[{"session_states", "peer-b"}] = base::to_bytes(c.value);
    auto loaded = load_session_state(ctx_, "peer-b");
    if (c.state) {
      EXPECT_EQ(**loaded, *c.state) << c.value;
    } else {
      ASSERT_FALSE(loaded) << c.value;
      EXPECT_TRUE(loaded.error().display().starts_with("Failed to deserialize session state for peer-b: "));
      // A record that does not parse stays in the store; loading it does not delete it.
      EXPECT_TRUE(stored("session_states", "peer-b"));
    }
  }
  // Clearing is idempotent: a missing record and a missing store both count as success. Persisting
  // without a store is an error instead, because the state would be lost.
  EXPECT_TRUE(clear_session_state(&store_, "nobody"));
  EXPECT_TRUE(clear_session_state(nullptr, "peer-a"));
  PersistContext none;
  EXPECT_EQ(persist_session_state(none, "p", SessionState::Pending, "x").error().display(),
            "MLS encryption not initialized");
}

TEST_F(RecordsTest, SingleValuesAndTheirMarks) {
  SingleValueMarks marks;
  persist_nostr_watermark(ctx_, marks, 0x0102030405060708);
  // The watermark is eight raw bytes with the lowest first, so 0x0102030405060708 is stored as 8,
  // 7, 6 down to 1.
  EXPECT_EQ(*stored("nostr_watermark", "current"), (base::Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(marks.persisted_nostr_watermark, 0x0102030405060708u);

  // The count is set to a non-zero value and the clock is moved on, so that the reset and the new
  // persist time below are visible as changes.
  marks.dedup_unsaved_changes = 7;
  env_.advance_ms(1234);
  persist_dedup_seen_set(ctx_, marks, {});
  // An empty set is still written, as a sealed record with an empty entries list.
  EXPECT_EQ(opened("dedup_seen_ids", "current"), "{\"version\":1,\"entries\":[]}");
  EXPECT_EQ(marks.dedup_unsaved_changes, 0u);
  EXPECT_EQ(marks.dedup_last_persist_ms, env_.monotonic_ms());
}

// The Lamport checkpoint as the store takes it: a needed one awaited; a
// ride only on a sync the call owes already; an observed advance unawaited,
// on disk before anything leaves when a sync is owed or the store writes
// through.
TEST_F(RecordsTest, TheLamportCheckpointRidesWhatTheStoreOwes) {
  using core::LamportStored;
  using core::LamportWrite;
  using protocol::SyncDue;
  // One combination of how the caller wants the checkpoint written and what the store owes, with
  // the result that must come back.
  struct Row {
    LamportWrite write;
    SyncDue due;
    LamportStored result;
    bool awaited;  // when written
  };
  // Needed is durable and awaited in both rows. Riding writes nothing unless a sync is already
  // owed, even when the store writes through. Unawaited writes in each of its rows, but reports
  // plain Written when no sync is owed.
  const Row rows[] = {
      {LamportWrite::Needed, SyncDue::NotOwed, LamportStored::Durable, true},
      {LamportWrite::Needed, SyncDue::WritesThrough, LamportStored::Durable, true},
      {LamportWrite::Riding, SyncDue::Owed, LamportStored::Durable, false},
      {LamportWrite::Riding, SyncDue::NotOwed, LamportStored::NotWritten, false},
      {LamportWrite::Riding, SyncDue::WritesThrough, LamportStored::NotWritten, false},
      {LamportWrite::Unawaited, SyncDue::NotOwed, LamportStored::Written, false},
      {LamportWrite::Unawaited, SyncDue::Owed, LamportStored::Durable, false},
      {LamportWrite::Unawaited, SyncDue::WritesThrough, LamportStored::Durable, false},
  };
  // Raised by one before each of the eight rows, so the low byte runs from 9 to 16 and never
  // carries. The other seven bytes stay constant in the comparison below.
  std::uint64_t value = 0x0102030405060708;
  for (const Row& row : rows) {
    // Combines both enum values into one number, so a failure names its row: the tens give the
    // write kind and the units what is due.
    SCOPED_TRACE(static_cast<int>(row.write) * 10 + static_cast<int>(row.due));
    // Without this the record of the row before would make a NotWritten row look as if it had
    // written.
    store_.records.clear();
    store_.due = row.due;
    auto stored_as = store_lamport_clock(ctx_, ++value, row.write);
    ASSERT_TRUE(stored_as);
    EXPECT_EQ(*stored_as, row.result);
    const base::Bytes* record = stored("lamport_clock", "current");
    if (row.result == LamportStored::NotWritten) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(*record, (base::Bytes{static_cast<std::uint8_t>(value), 7, 6, 5, 4, 3, 2, 1}));
    // The set of unawaited keys is not cleared in this loop. The two awaited rows come first,
    // before any row has added the key to it.
    EXPECT_EQ(store_.unawaited.contains({"lamport_clock", "current"}), !row.awaited);
  }
  store_.due = protocol::SyncDue::WritesThrough;
  store_.fail(StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "full"));
  // A store failure comes back as an error, whereas a context with no store at all gives a
  // successful NotWritten.
  EXPECT_FALSE(store_lamport_clock(ctx_, 500, core::LamportWrite::Needed));
  PersistContext none;
  EXPECT_EQ(store_lamport_clock(none, 500, core::LamportWrite::Needed), core::LamportStored::NotWritten);
}

// A transfer's record ends its id after a restart: written and removed
// awaited, so that the call that made it or the outcome that ended it is
// never ahead of it on disk.
TEST_F(RecordsTest, MediaDescriptorsAreWrittenAndRemovedAwaited) {
  core::MediaTransferDescriptor d;
  d.file_id = "file_1";
  d.recipient = "bob";
  d.file_name = "a.bin";
  d.file_size = 3;
  d.file_checksum = "00";
  // No sync is owed to the store, so a write that is awaited here is so by the descriptor code's
  // own choice.
  store_.due = protocol::SyncDue::NotOwed;
  persist_media_descriptor(ctx_, d);
  ASSERT_TRUE(stored(kMediaDescriptorsKeyType, "file_1"));
  EXPECT_TRUE(store_.unawaited.empty());
  clear_media_descriptor_record(ctx_, "file_1");
  EXPECT_FALSE(stored(kMediaDescriptorsKeyType, "file_1"));
  // Checked again after the removal, because a delete that was not awaited could leave the record
  // on disk after the transfer had ended.
  EXPECT_TRUE(store_.unawaited.empty());
}

TEST(HandoverRecords, FilesAndTransferOutcomesReadBackAsWritten) {
  // Starts without an event, so the first round trip shows that an absent event reads back as
  // absent.
  FileHandoverRecord file{"alice", "file_1", "ab12", 1'700'000'000'000, 2, std::nullopt};
  auto mark = FileHandoverRecord::from_json(file.to_json());
  ASSERT_TRUE(mark) << mark.error().display();
  EXPECT_EQ(mark->sender, "alice");
  EXPECT_EQ(mark->pieces, 2u);
  EXPECT_FALSE(mark->event);
  protocol::event::FileReceived e;
  e.file_id = "file_1";
  // Quotes inside the file name would break the JSON if they were not escaped on writing.
  e.file_name = "a \"b\".bin";
  e.file_size = 5;
  e.sender = "alice";
  e.content_type = "image";
  e.caption = "look";
  e.reply_context = core::ReplyContext{core::UserId::parse("carol").value(), "the quote", std::nullopt, std::nullopt,
                                       std::nullopt};
  file.event = e;
  auto held = FileHandoverRecord::from_json(file.to_json());
  ASSERT_TRUE(held) << held.error().display();
  ASSERT_TRUE(held->event);
  EXPECT_EQ(held->event->file_name, e.file_name);
  EXPECT_EQ(held->event->caption, "look");
  EXPECT_EQ(held->event->reply_context, e.reply_context);
  // The event's timestamp was not set above, and reading must not invent one.
  EXPECT_FALSE(held->event->timestamp);
  EXPECT_EQ(held->file_checksum, "ab12");
  // Pieces are filed under the key of their file, a slash and the piece number.
  EXPECT_EQ(file_piece_key("k", 3), "k/3");

  const MediaOutcomeHandoverRecord failed{false, "", "bob", "interrupted"};
  auto read = MediaOutcomeHandoverRecord::from_json(failed.to_json());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->sent);
  EXPECT_EQ(read->recipient, "bob");
  EXPECT_EQ(read->reason, "interrupted");
  // A version on its own is not enough; a record that lacks its other fields is refused and not
  // filled with defaults.
  EXPECT_FALSE(FileHandoverRecord::from_json("{\"version\":1}"));
}

// There are 6,002 entries for 5,000 places. Three share the newest time, 5999, and are ordered by
// id: a, then b, then m5999. The other 4,997 places run from m5998 down to m1002, so m1001 is the
// first to be left out.
TEST(DedupSeenRecord, NewestFiveThousandTiesByIdEscaped) {
  std::vector<DedupSeenEntry> entries;
  for (std::uint64_t i = 0; i < 6000; ++i) entries.push_back({"m" + std::to_string(i), i});
  // The quote and the backslash in this id must each come out escaped in the JSON.
  entries.push_back({"b\"\\", 5999});
  entries.push_back({"a", 5999});
  const std::string json = dedup_seen_record_json(entries);
  EXPECT_TRUE(json.starts_with(
      "{\"version\":1,\"entries\":[{\"id\":\"a\",\"seen_at_ms\":5999},{\"id\":\"b\\\"\\\\\",\"seen_at_ms\":5999},"
      "{\"id\":\"m5999\",\"seen_at_ms\":5999},{\"id\":\"m5998\",\"seen_at_ms\":5998}"));
  EXPECT_NE(json.find("{\"id\":\"m1002\",\"seen_at_ms\":1002}]}"), std::string::npos);
  EXPECT_EQ(json.find("m1001\""), std::string::npos);
}

TEST_F(RecordsTest, RecordKeySettling) {
  // Describes what the secure store holds, which of its operations fails, whether a key ends up in
  // the context, and the one log line expected.
  struct Case {
    const char* what;
    std::optional<base::Bytes> stored;
    std::optional<MlsStorageError> load_error;
    bool store_fails;
    bool installed;
    const char* log;
  } cases[] = {
      {"present", base::Bytes(32, 9), std::nullopt, false, true, "Restored protocol state record key from secure storage"},
      {"absent", std::nullopt, std::nullopt, false, true, "Generated and persisted per-install protocol state record key"},
      {"short", base::Bytes(31, 9), std::nullopt, false, true,
       "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed under the "
       "old key is unrecoverable and will be settled as failed on restore; this is not routine key generation"},
      {"load fails", base::Bytes(32, 9), MlsStorageError(MlsStorageError::Kind::LoadFailed, "io"), false, false,
       "Failed to load protocol state record key; sensitive protocol state will not be persisted this session"},
      {"store fails", std::nullopt, std::nullopt, true, false,
       "Failed to persist protocol state record key; sensitive protocol state will not be persisted this session"},
  };
  for (const auto& c : cases) {
    // A new store and context for each case, so that a key or an injected failure cannot carry
    // over to the next one.
    MemoryMlsStorage secure;
    if (c.stored) secure.records[{protocol::kRecordKeyType, protocol::kRecordKeyId}] = *c.stored;
    if (c.load_error) secure.fail(StoreOp::Load, *c.load_error);
    if (c.store_fails) secure.fail(StoreOp::Store, MlsStorageError(MlsStorageError::Kind::StoreFailed, "full"));
    PersistContext ctx;
    ctx.secure_store = &secure;
    ctx.env = &env_;
    base::log::CaptureSink logs;
    settle_protocol_state_record_key(ctx);
    EXPECT_EQ(ctx.record_key.has_value(), c.installed) << c.what;
    EXPECT_EQ(logs.with_message(c.log).size(), 1u) << c.what;
    auto now = secure.records.find({protocol::kRecordKeyType, protocol::kRecordKeyId});
    if (c.installed) {
      ASSERT_NE(now, secure.records.end());
      // However the key was obtained, the context must hold the bytes that are in secure storage.
      // Otherwise records sealed now could not be opened after a restart.
      EXPECT_TRUE(std::equal(now->second.begin(), now->second.end(), ctx.record_key->begin(), ctx.record_key->end()));
    }
    // A failed load says nothing about the key itself. Generating a new one over it would make the
    // records sealed under the old key unreadable, so this case goes without a key for the
    // session, unlike the 31-byte key, which is replaced.
    if (c.load_error) {
      EXPECT_EQ(now->second, *c.stored) << "a failed load must leave the stored key alone";
    }
  }
}

TEST_F(RecordsTest, WelcomeLifecycleIsWrittenInItsStoredForm) {
  WelcomeLifecycleRecord record{"peer-w",
                                "g1",
                                WelcomeLifecycleState::SendAttempted,
                                2,
                                0,
                                core::testing::example_message(),
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                base::UtcDateTime::from_unix(1714564800, 0),
                                base::UtcDateTime::from_unix(1714564800, 500'000'000)};
  ASSERT_TRUE(persist_welcome_lifecycle(ctx_, record));
  // The bytes are read as JSON directly, as this record is stored unsealed.
  const std::string json(base::as_chars(*stored("welcome_lifecycles", "peer-w")));
  EXPECT_TRUE(json.starts_with("{\"peer_id\":\"peer-w\",\"group_id\":\"g1\",\"state\":\"SendAttempted\",\"attempt\":2,"
                               "\"unreachable_parks\":0,\"welcome_message\":{"))
      << json;
  // Unset fields are written as null and not left out. A time on the full second has no fraction,
  // while half a second is written as .500.
  EXPECT_TRUE(json.ends_with("\"next_retry_at\":null,\"last_reason_code\":null,\"last_transport_error\":null,"
                             "\"created_at\":\"2024-05-01T12:00:00Z\",\"expires_at\":\"2024-05-01T12:00:00.500Z\"}"))
      << json;
  // Setting the three optional fields shows their written form: the reason code appears as an
  // upper-case name, not as a number.
  record.last_reason_code = core::TransportErrorCode::PeerUnreachable;
  record.next_retry_at = record.created_at;
  record.last_transport_error = "no route";
  EXPECT_NE(record.to_json().find("\"next_retry_at\":\"2024-05-01T12:00:00Z\",\"last_reason_code\":\"PEER_UNREACHABLE\","
                                  "\"last_transport_error\":\"no route\""),
            std::string::npos);
  store_.fail(StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "full"));
  // The error names the peer first and then carries the store's own text, so both can be read from
  // one line.
  EXPECT_EQ(persist_welcome_lifecycle(ctx_, record).error().display(),
            "Failed to persist welcome lifecycle for peer-w: Failed to store protocol state: full");
}

TEST_F(RecordsTest, PeerKeyPackagesLoadExpireAndCache) {
  const auto now = static_cast<std::uint64_t>(env_.wall_clock_ms());
  // Plants a sealed record with content the test chooses, under the same type and peer that the
  // loader uses to open it.
  auto put = [&](std::string_view peer, const std::string& json) {
    auto sealed = *protocol::seal_record(*ctx_.record_key, "peer_key_packages", peer, base::as_bytes(json), kestrane::testing::system_random());
    store_.records[{"peer_key_packages", std::string(peer)}] = sealed;
  };
  // One millisecond ahead of the clock is still valid, while the next record, expiring at exactly
  // the present time, already counts as expired. The unknown field "extra" must be ignored.
  put("live", "{\"key_package_data\":[1,2,255],\"local_expires_at_ms\":" + std::to_string(now + 1) + ",\"extra\":true}");
  put("expired", "{\"key_package_data\":[1],\"local_expires_at_ms\":" + std::to_string(now) + "}");
  // The data is a string where an array of byte values is expected, so the record fails to parse.
  put("bad", "{\"key_package_data\":\"AQI=\",\"local_expires_at_ms\":1}");

  auto live = load_peer_key_packages(ctx_, "live", nullptr);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->key_package_data, (base::Bytes{1, 2, 255}));
  EXPECT_FALSE(load_peer_key_packages(ctx_, "expired", nullptr));
  // Loading removes an expired record as a side effect, but leaves one that it cannot parse in
  // place.
  EXPECT_FALSE(stored("peer_key_packages", "expired"));
  EXPECT_FALSE(load_peer_key_packages(ctx_, "bad", nullptr));
  EXPECT_TRUE(stored("peer_key_packages", "bad"));

  KeyPackageCache cache;
  ensure_peer_key_package_cached(ctx_, cache, "live");
  // A record that fails to load adds nothing to the cache, so the size below stays at one.
  ensure_peer_key_package_cached(ctx_, cache, "bad");
  EXPECT_EQ(cache.size(), 1u);
  delete_peer_key_package_record(&store_, "live");
  EXPECT_FALSE(stored("peer_key_packages", "live"));
  // With no store there is nothing to delete; the call just has to return.
  delete_peer_key_package_record(nullptr, "live");
}

TEST_F(RecordsTest, BothCreateGateRestoreIsCapped) {
  // The values are empty because the gate is restored from the peer names in the keys. The count
  // is one more than the cap of 16,384.
  for (int i = 0; i < 16'385; ++i) store_.records[{"both_create_awaiting_decrypt", "p" + std::to_string(i)}] = {};
  base::log::CaptureSink logs;
  BothCreateGate gate;
  restore_both_create_gate(ctx_, gate);
  EXPECT_EQ(gate.size(), 16'384u);
  auto tail = logs.with_message(
      "Both-create owner gate listed more peers than any legitimate run can produce; ignoring the tail");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(*tail[0].field("listed"), "16385");
  EXPECT_EQ(*tail[0].field("cap"), "16384");
  EXPECT_EQ(logs.with_message("Restored both-create owner gate from storage").size(), 1u);

  // The earlier log lines are dropped so that the check for complete silence below covers the
  // second restore alone.
  logs.clear();
  BothCreateGate empty;
  // A listing that was never written is the normal state of a new install, so it gives an empty
  // gate and no log line.
  store_.fail(StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::NotFound, "never written"));
  restore_both_create_gate(ctx_, empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(RecordsTest, ClearingUsesTheCanonicalIdAndLogsFailures) {
  // The id is given in upper case with braces, while the records below are filed under the
  // lower-case form without them. They are removed only if clearing uses the canonical text.
  const auto id = *core::parse_message_id("{6FA459EA-EE8A-3CA4-894E-DB77E160355E}");
  const std::string text = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  store_.records[{"pending_decrypt_entries", text}] = {};
  store_.records[{"pending_message_entries", text}] = {};
  clear_pending_decrypt_entry(ctx_, id);
  clear_pending_message_entry(ctx_, id);
  EXPECT_TRUE(store_.records.empty());

  base::log::CaptureSink logs;
  // Both removals below fail from this one setup. Neither call returns an error to the caller, so
  // the log lines are what shows the failure.
  store_.fail(StoreOp::Remove, ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "busy"), true);
  clear_pending_message_entry(ctx_, id);
  delete_pending_decrypt_record(&store_, "k1");
  auto cleared = logs.with_message("Failed to clear persisted pending message");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(*cleared[0].field("message_id"), text);
  auto deleted = logs.with_message("Failed to delete pending decryption entry");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(*deleted[0].field("error"), "busy");
  delete_pending_decrypt_record(nullptr, "k1");
}

TEST(LossEvents, MessageIdsAndOtherKeys) {
  // The braces and upper case are gone in the event, so a host can match the id with the one it
  // knows.
  auto failed = pending_entry_loss_event("{6FA459EA-EE8A-3CA4-894E-DB77E160355E}", "unreadable");
  const auto* message = failed.get<protocol::event::MessageFailed>();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_id, "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(message->reason, "unreadable");
  EXPECT_EQ(message->retry_count, 0u);

  // This key is not a message id, so no message can be reported as failed. The key goes into
  // peer_id, and the detail text says that the id could not be recovered.
  auto diag = pending_entry_loss_event("peer-x", "unreadable");
  const auto* convergence = diag.get<protocol::event::ConvergenceDiag>();
  ASSERT_TRUE(convergence);
  EXPECT_EQ(convergence->stage, "pending_state_lost");
  EXPECT_EQ(convergence->peer_id, "peer-x");
  EXPECT_EQ(convergence->detail, "unreadable, and its message id could not be recovered from the record key");

  // Not each record type has a loss event: for this one the result is empty and there is nothing
  // to report.
  EXPECT_FALSE(legacy_oversize_loss_event("custody_entries", "x"));
  auto legacy = legacy_oversize_loss_event("pending_messages", "user-1");
  ASSERT_TRUE(legacy && legacy->get<protocol::event::ConvergenceDiag>());
  EXPECT_EQ(legacy->get<protocol::event::ConvergenceDiag>()->detail,
            "Messages queued before the storage split exceeded the protocol-state record limit and could not be "
            "migrated");
  // An outbox key that is no message id falls back to the diagnostic event, with its own wording
  // for the oversize case.
  auto outbox = legacy_oversize_loss_event("outbox", "not-an-id");
  ASSERT_TRUE(outbox && outbox->get<protocol::event::ConvergenceDiag>());
  EXPECT_EQ(outbox->get<protocol::event::ConvergenceDiag>()->detail,
            "Outbox entry from a previous version was too large to migrate, and its message id could not be "
            "recovered from the record key");

  // The map is keyed by message id and the restored set holds ids as text, so the walk has to
  // compare them across the two forms.
  std::map<core::MessageId, int> live;
  live[*core::parse_message_id("00000000-0000-4000-8000-000000000001")] = 1;
  live[*core::parse_message_id("00000000-0000-4000-8000-000000000002")] = 2;
  std::set<std::string> restored = {"00000000-0000-4000-8000-000000000001"};
  OutboxEntriesNotRestored<int> walk(live, restored);
  // Id 1 was restored and is skipped, so the first result is the value of id 2. After the last
  // entry the walk gives nullopt, and with an empty restored set it yields both values in id
  // order.
  EXPECT_EQ(walk.next(), 2);
  EXPECT_EQ(walk.next(), std::nullopt);
  std::set<std::string> none;
  OutboxEntriesNotRestored<int> all(live, none);
  EXPECT_EQ(all.next(), 1);
  EXPECT_EQ(all.next(), 2);
  EXPECT_EQ(all.next(), std::nullopt);
}

TEST(StoredRecordReaders, Cases) {
  // The result has two layers: a failed read is an error, while a JSON null is a successful read
  // of no transport. That is why the null case below is dereferenced before it is compared.
  auto transport = [](std::string_view text) {
    base::json::Reader r(text);
    return read_optional_transport_type(r);
  };
  EXPECT_EQ(*transport("\"wifiDirect\""), core::TransportType::WifiDirect);
  EXPECT_FALSE(transport("\"wifidirect\""));
  EXPECT_EQ(*transport("null"), std::nullopt);
  // The object form, with the name as key and null as value, is read like the plain string.
  EXPECT_EQ(*transport("{\"nostr\":null}"), core::TransportType::Nostr);
  EXPECT_FALSE(transport("7"));

  {
    // A text list keeps duplicates, in contrast to the name set below, which folds the two "b"
    // entries into one.
    base::json::Reader r(std::string_view("[\"a\",\"a\"]"));
    EXPECT_EQ(read_text_list(r)->size(), 2u);
  }
  {
    // One element of the wrong type fails the whole list; it is not skipped.
    base::json::Reader r(std::string_view("[\"a\",1]"));
    EXPECT_FALSE(read_text_list(r));
  }
  {
    base::json::Reader r(std::string_view("[\"b\",\"a\",\"b\"]"));
    EXPECT_EQ(*read_document_name_set(r), (std::set<std::string>{"a", "b"}));
  }
  {
    base::json::Reader r(std::string_view("[]"));
    EXPECT_TRUE(read_normalized_username_list(r)->empty());
  }
  {
    // A name that is not in normalized form is refused and not converted to lower case.
    base::json::Reader r(std::string_view("[\"Alice\"]"));
    EXPECT_FALSE(read_normalized_username_list(r));
  }
  // The key is found at any place in the listing, but must match exactly: a longer name or a
  // different case does not count.
  EXPECT_TRUE(listing_contains_isolation_key({"x", "storage_conformance_isolation_listing"}));
  EXPECT_FALSE(listing_contains_isolation_key({"storage_conformance_isolation_listing2", "Storage_conformance_isolation_listing"}));
}

}  // namespace
}  // namespace kestrane::persistence
