/*
 * Checks what becomes of sealed messages that were waiting for a session when the app stopped:
 * which stored records are queued again at launch, which are deleted, and what is logged or
 * announced. One test runs two cores over the same stores; the others write records with
 * RestoreCore and call the restore by hand. The counter handed to the restore is its delete budget
 * and drops by one per deleted record. Events raised before the core starts are held, so these
 * tests call start() before reading the log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "persistence/pending_decrypt_records.h"
#include "persistence/persist_gate.h"
#include "protocol/pending_decrypt.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;

constexpr const char* kRestoredDecryptType = "pending_decrypt_entries";
constexpr std::int64_t kRestoreNowMs = 1'800'000'000'000;
// Seven days: 7 * 86'400'000 ms.
constexpr std::int64_t kQueueLifetimeMs = 604'800'000;

// Opens "__MLS_ENC__ok:<text>"; anything else stays sealed.
class RestoredSessions final : public testing::SessionsStub {
 public:
  // The body arrives without the "__MLS_ENC__" prefix; substr(3) then skips "ok:", so "ok:first"
  // opens as "first".
  DispatchOutcome handle_encrypted_message(const Inbound& in) override {
    if (in.body.starts_with("ok:")) return DispatchOutcome::decrypted(std::string(in.body.substr(3)));
    return DispatchOutcome::undecryptable();
  }
};

// Addressed to "bob", the local user that RestoreCore::config() sets.
core::Message restored_sealed(std::uint32_t n, std::string sender = "carol", std::string body = "ok:hello") {
  core::Message m = testing::make_message(n, "bob");
  m.sender = testing::user(sender);
  m.content = "__MLS_ENC__" + body;
  return m;
}

// The key a record must be stored under: the display form of its message's id. The restore drops a
// record whose key differs.
std::string restored_key(std::uint32_t n) { return core::display_message_id(testing::make_id(n)); }

// A core with a store and a record key, its clock at a fixed time, so the
// records a test writes can be aged against it.
struct RestoreCore {
  // The store is bound while still empty, so nothing is restored here: a test first writes its
  // records, then calls the restore itself. `store` is declared after `f`, but both exist by the
  // time this body runs.
  RestoreCore() : f(config()) {
    f.env->set_wall_clock_ms(kRestoreNowMs);
    f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
  }
  // Two per peer with DropOldest lets a third message from one sender push out the first. The
  // global bound of 100 is far above what these tests queue, so it plays no part.
  static ProtocolConfig config() {
    ProtocolConfig c = testing::valid_config();
    c.user_id = "bob";
    c.encryption.pending_queue.max_pending_per_peer = 2;
    c.encryption.pending_queue.max_pending_global = 100;
    c.encryption.pending_queue.overflow_policy = OverflowPolicy::DropOldest;
    return c;
  }
  // Takes raw text so that damaged records can be written too, and goes through the core's own
  // persist context, the one the restore works with. A failed ASSERT leaves only this function;
  // the test itself goes on.
  void put(const std::string& key, const std::string& json) {
    ASSERT_TRUE(persistence::persist_protocol_state_record(f.core->owners().installation.persist_context(), *store, kRestoredDecryptType, key,
                                                           base::as_bytes(json)));
  }
  void put(const persistence::PendingDecryptRecord& r) { put(core::display_message_id(r.message.id), r.to_json()); }
  bool stored(const std::string& key) const { return store->records.contains({kRestoredDecryptType, key}); }

  testing::CoreFixture f;
  std::shared_ptr<MemoryProtocolStateStore> store = std::make_shared<MemoryProtocolStateStore>();
};

// Queued on one launch, stored sealed, queued again on the next and opened
// once the sender's session exists.
TEST(PendingDecryptRestore, QueuedMessagesSurviveARestart) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  {
    // This core is gone at the end of the block; only `secure` and `state` carry over to the next
    // one.
    testing::CoreFixture first(RestoreCore::config());
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    first.core->owners().inbound.persist_pending_decrypt_entry("carol", restored_sealed(1, "carol", "ok:first"), TransportType::Ble);
    // No known transport: the record must survive without one.
    first.core->owners().inbound.persist_pending_decrypt_entry("carol", restored_sealed(2, "carol", "ok:second"), std::nullopt);
    first.core->owners().inbound.persist_pending_decrypt_entry("dave", restored_sealed(3, "dave"), TransportType::Internet);
  }
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(state->records.contains({kRestoredDecryptType, restored_key(n)}));

  base::log::CaptureSink logs;
  testing::CoreFixture next(RestoreCore::config(), {std::make_shared<RestoredSessions>()});
  next.add_transport(TransportType::Internet);
  // Initialising runs the restore by itself; the queue is already filled when this returns.
  ASSERT_TRUE(next.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(next.core->owners().inbound.pending_decrypt_queue().peer_count("carol"), 2u);
  EXPECT_EQ(next.core->owners().inbound.pending_decrypt_queue().peer_count("dave"), 1u);
  auto restored = logs.with_message("Restored pending decryption entries from storage");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(*restored[0].field("count"), "3");
  EXPECT_TRUE(state->records.contains({kRestoredDecryptType, restored_key(1)})) << "kept until its message leaves";

  next.start();
  // Only carol's messages are drained. Both leave in the order they were queued and record 1 is
  // deleted with its message, while dave's record 3 stays on disk.
  next.core->owners().inbound.drain_pending_decrypt("carol");
  auto received = next.log.of<event::MessageReceived>();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].content, "first");
  EXPECT_EQ(received[1].content, "second");
  // Message 1 was queued as received over Ble, yet a message opened from the queue is reported as
  // "delayed".
  EXPECT_EQ(received[0].transport, "delayed");
  EXPECT_FALSE(state->records.contains({kRestoredDecryptType, restored_key(1)}));
  EXPECT_TRUE(state->records.contains({kRestoredDecryptType, restored_key(3)}));
}

// Each case puts one record into a fresh core and store, so the queue count, the log and the
// counter speak for that record alone.
TEST(PendingDecryptRestore, DropsDamagedForeignAndAgedOutRecords) {
  struct Case {
    const char* name;
    std::string key;
    std::string json;
    // Kept means queued and still on disk; otherwise the record is deleted, which costs one from
    // the budget: 512 becomes 511.
    bool kept;
    const char* warning;  // nullptr: none
    // Only the aged-out record is announced to the host. The damaged ones are dropped with a log
    // warning and no event.
    bool event;
  };
  // `at` is the wall-clock time of queueing, which the restore compares with the core's clock to
  // get the record's age.
  auto record = [](std::uint32_t n, std::int64_t at, std::optional<TransportType> via = TransportType::Ble) {
    return persistence::PendingDecryptRecord{"carol", restored_sealed(n), at, via};
  };
  auto versioned = [&](std::uint32_t n, int version) {
    std::string json = record(n, kRestoreNowMs).to_json();
    // The searched text is 11 characters long, quotes and colon included. If to_json() stopped
    // writing it in exactly this form, find() would return npos and replace() would throw.
    json.replace(json.find("\"version\":1"), 11, "\"version\":" + std::to_string(version));
    return json;
  };
  constexpr std::uint32_t kLettered = 0xABCDEF;  // an id whose text has letters
  std::string upper = restored_key(kLettered);
  // Upper-casing changes a key only if it has letters, hence the id above. The cast to unsigned
  // char is there because toupper() is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first two rows pin the age limit: an age of 604'800'000 ms is dropped, 604'799'999 is
  // kept. A record from the future has a negative age and is kept. Version 2 is reported as
  // unknown, but 256, the first value past one byte, counts as corrupted.
  const Case cases[] = {
      {"exactly a week old", restored_key(1), record(1, kRestoreNowMs - kQueueLifetimeMs).to_json(), false, nullptr, true},
      {"a millisecond younger", restored_key(2), record(2, kRestoreNowMs - kQueueLifetimeMs + 1).to_json(), true, nullptr, false},
      {"from the future", restored_key(3), record(3, kRestoreNowMs + 60'000).to_json(), true, nullptr, false},
      {"unknown transport", restored_key(4), record(4, kRestoreNowMs, std::nullopt).to_json(), true, nullptr, false},
      {"key in upper case", upper, record(kLettered, kRestoreNowMs).to_json(), false,
       "Dropping pending decryption entry whose key does not match its message id", false},
      {"version 2", restored_key(6), versioned(6, 2), false,
       "Dropping pending decryption entry with an unknown record version", false},
      {"version 256", restored_key(7), versioned(7, 256), false, "Dropping corrupted pending decryption entry", false},
      {"not JSON", restored_key(8), "{", false, "Dropping corrupted pending decryption entry", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::CaptureSink logs;
    RestoreCore r;
    r.put(c.key, c.json);
    // The full budget, passed by reference, so the test can read back what the restore spent.
    std::uint64_t counter = 512;
    r.f.core->owners().inbound.restore_pending_decrypt_entries(counter);
    EXPECT_EQ(r.f.core->owners().inbound.pending_decrypt_queue().total_count(), c.kept ? 1u : 0u);
    EXPECT_EQ(r.stored(c.key), c.kept);
    EXPECT_EQ(counter, c.kept ? 512u : 511u);
    if (c.warning) {
      EXPECT_EQ(logs.with_message(c.warning).size(), 1u);
    }
    // Not started: the event waits for start.
    r.f.start();
    auto failed = r.f.log.of<event::MessageDecryptionFailed>();
    ASSERT_EQ(failed.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(failed[0].message_id, c.key);
      EXPECT_EQ(failed[0].sender, "carol");
      EXPECT_EQ(failed[0].code, DecryptionErrorCode::PendingQueueDropped);
      EXPECT_EQ(failed[0].reason,
                "encrypted message evicted from pending queue (expired_persisted); recoverable only if the sender "
                "resends");
    }
  }
}

// Oldest first, equal times by id; what the queue's bound pushes out is
// deleted and announced.
TEST(PendingDecryptRestore, ReadmitsInOrderUnderTheQueueBound) {
  // Written out of order on purpose. Sorted by time and then id they come in as 2, 1, 3; message 3
  // exceeds the bound of two for carol, so 2 is pushed out and 1 and 3 remain.
  RestoreCore r;
  r.put(persistence::PendingDecryptRecord{"carol", restored_sealed(3), kRestoreNowMs - 10, std::nullopt});
  r.put(persistence::PendingDecryptRecord{"carol", restored_sealed(2), kRestoreNowMs - 20, std::nullopt});
  r.put(persistence::PendingDecryptRecord{"carol", restored_sealed(1), kRestoreNowMs - 10, std::nullopt});
  std::uint64_t counter = 512;
  r.f.core->owners().inbound.restore_pending_decrypt_entries(counter);
  // 2 (oldest) is pushed out by the per-peer bound of 2 when 3 comes in.
  EXPECT_FALSE(r.stored(restored_key(2)));
  // The eviction's delete is taken from the same budget as the deletes of damaged or aged-out
  // records.
  EXPECT_EQ(counter, 511u);
  // Drained straight from the queue, with no attempt to decrypt, so the order and the stored
  // transport can be checked.
  auto drained = r.f.core->owners().inbound.pending_decrypt_queue().drain_for_peer("carol", r.f.env->monotonic_ns());
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].message.id, testing::make_id(1));
  EXPECT_EQ(drained[1].message.id, testing::make_id(3));
  EXPECT_EQ(drained[0].received_via, std::nullopt);
  r.f.start();
  auto failed = r.f.log.of<event::MessageDecryptionFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, restored_key(2));
}

// Both records would be deleted if the budget allowed: one is not JSON, the other is two weeks
// old. At 0 neither may be touched. The counter is unsigned, so a delete taken here would wrap it
// to a huge value.
TEST(PendingDecryptRestore, AnEmptyCounterLeavesRecordsAndWarns) {
  base::log::CaptureSink logs;
  RestoreCore r;
  r.put(restored_key(1), "{");
  r.put(persistence::PendingDecryptRecord{"carol", restored_sealed(2), kRestoreNowMs - 2 * kQueueLifetimeMs, std::nullopt});
  std::uint64_t counter = 0;
  r.f.core->owners().inbound.restore_pending_decrypt_entries(counter);
  EXPECT_TRUE(r.stored(restored_key(1)));
  EXPECT_TRUE(r.stored(restored_key(2)));
  r.f.start();
  // The aged-out message is not announced while its record stays: a later launch with budget left
  // will meet it again.
  EXPECT_TRUE(r.f.log.of<event::MessageDecryptionFailed>().empty());
  auto warned =
      logs.with_message("Pending decryption prune hit its share of the launch delete budget; the rest is left on disk "
                        "for a later launch");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("deleted"), "0");
  // The field names the whole share, 512, not the 0 that was left of it.
  EXPECT_EQ(*warned[0].field("budget"), "512");
}

TEST(PendingDecryptRestore, ListingFailuresAndAbsentStore) {
  {
    base::log::CaptureSink logs;
    RestoreCore r;
    // NotFound from the listing means nothing was ever stored, an ordinary first launch, so
    // nothing may be logged under the storage target.
    r.store->fail(kestrane::testing::StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::NotFound, "none"));
    std::uint64_t counter = 512;
    r.f.core->owners().inbound.restore_pending_decrypt_entries(counter);
    for (const auto& rec : logs.records()) EXPECT_NE(rec.target, "kestrane::protocol::storage") << rec.message;
  }
  {
    base::log::CaptureSink logs;
    RestoreCore r;
    r.put(persistence::PendingDecryptRecord{"carol", restored_sealed(1), kRestoreNowMs, std::nullopt});
    // Any records there could not be listed, so this failure is worth a warning. Nothing is
    // queued, and the record is left in place for a later launch.
    r.store->fail(kestrane::testing::StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "EIO"));
    std::uint64_t counter = 512;
    r.f.core->owners().inbound.restore_pending_decrypt_entries(counter);
    EXPECT_EQ(logs.with_message("Failed to list pending decryption entries from storage").size(), 1u);
    EXPECT_EQ(r.f.core->owners().inbound.pending_decrypt_queue().total_count(), 0u);
    EXPECT_TRUE(r.stored(restored_key(1)));
  }
}

}  // namespace
}  // namespace kestrane::protocol
