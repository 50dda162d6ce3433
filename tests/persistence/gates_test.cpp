/*
 * Drives the gates that protocol-state records pass on their way into and out of a store, using an
 * in-memory store and a fake environment. On the way in, a record is measured, classified by its
 * type name and, if its category is sealed, encrypted under the context's key; on the way out it
 * ends as found, absent, dropped or skipped. The tests plant and inspect records in the store's
 * map directly, because the write gate would refuse some of them. A dropped record is deleted only
 * as far as a delete budget allows.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "testing/memory_stores.h"

namespace kestrane::persistence {
namespace {

using protocol::ProtocolStateError;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;

// The context holds plain pointers to env_ and store_, so both are declared before it and outlive
// it.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.state_store = &store_;
    ctx_.env = &env_;
    protocol::RecordKey key{};
    key.fill(0x31);
    ctx_.record_key = key;
  }
  // Looks past the gates, so a sealed record shows up here in its sealed form. The pointer leads
  // into the store's map: copy the value before a later write or delete of the same record.
  const base::Bytes* stored(std::string_view type, std::string_view id) {
    auto it = store_.records.find({std::string(type), std::string(id)});
    return it == store_.records.end() ? nullptr : &it->second;
  }

  base::FakeEnv env_;
  MemoryProtocolStateStore store_;
  PersistContext ctx_;
};

TEST(RecordCatalogue, ExactNamesAndTheSealedMask) {
  EXPECT_EQ(classify_protocol_state_key_type("outbox"), 4);
  EXPECT_EQ(classify_protocol_state_key_type("data_doc_meta"), 22);
  // Names match whole and exactly: a capital, a trailing blank, a longer word or a cut one are all
  // unknown.
  for (auto near : {"Outbox", "outbox ", "outboxes", "", "outbo"})
    EXPECT_EQ(classify_protocol_state_key_type(near), kUnknownCategory) << near;
  // Rebuilds the unsealed set from the mask in catalogue order, so moving a category or changing
  // whether it is sealed fails here until the list is changed as well.
  std::vector<std::string_view> plain;
  for (std::uint8_t i = 0; i < kProtocolStateKeyTypes.size(); ++i)
    if (!is_sealed_category(i)) plain.push_back(kProtocolStateKeyTypes[i]);
  EXPECT_EQ(plain, (std::vector<std::string_view>{"peer_capabilities", "session_states", "welcome_lifecycles",
                                                  "blocked_users", "both_create_awaiting_decrypt", "lamport_clock",
                                                  "nostr_watermark", "protocol_state_adoption",
                                                  "session_restarts"}));
  // An unknown category reads as not sealed, so the mask alone must not decide that a record may
  // be stored in the clear.
  EXPECT_FALSE(is_sealed_category(kUnknownCategory));
}

// The rows also fix the order of the checks. "nonsense" at 4194305 bytes is refused for its size,
// not its name, so length comes first.
TEST_F(GateTest, PersistRefusalsNeverReachTheStore) {
  struct Case {
    const char* type;
    std::size_t length;
    bool with_key;
    const char* detail;
  } cases[] = {
      {"outbox", kRecordValueLimit + 1, true, "record is 4194305 bytes, over the 4194304 byte limit"},
      {"nonsense", kRecordValueLimit + 1, true, "record is 4194305 bytes, over the 4194304 byte limit"},
      {"Outbox", 3, true,
       "unknown protocol-state category 'Outbox'; refusing to persist a record whose sensitivity has not been decided"},
      {"outbox", 3, false, "protocol state record key unavailable; refusing to persist in the clear"},
      {"dedup_seen_ids", 3, false, "protocol state record key unavailable; refusing to persist in the clear"},
  };
  for (const auto& c : cases) {
    // A new context for each row, so the key is missing unless the row asks for it.
    PersistContext ctx;
    ctx.env = &env_;
    if (c.with_key) ctx.record_key = ctx_.record_key;
    auto result = persist_protocol_state_record(ctx, store_, c.type, "id", base::Bytes(c.length));
    ASSERT_FALSE(result) << c.type;
    EXPECT_EQ(result.error(), ProtocolStateError(ProtocolStateError::Kind::StoreFailed, c.detail));
  }
  EXPECT_EQ(store_.calls(StoreOp::Store), 0);
}

TEST_F(GateTest, PlainIsStoredAsGivenAndSealedIsBoundToItsAddress) {
  // Without key, store or environment in the context, plain categories still go through.
  PersistContext keyless;
  for (auto type : {"session_states", "lamport_clock"})
    ASSERT_TRUE(persist_protocol_state_record(keyless, store_, type, "p", base::to_bytes("\"Pending\"")));
  EXPECT_EQ(*stored("session_states", "p"), base::to_bytes("\"Pending\""));

  const base::Bytes largest(kRecordValueLimit, 7);
  ASSERT_TRUE(persist_protocol_state_record(ctx_, store_, "outbox", "m1", largest));
  // The limit counts the bytes before sealing. A value of exactly that length is accepted, and its
  // sealed form fills the larger sealed limit.
  EXPECT_EQ(stored("outbox", "m1")->size(), kSealedRecordValueLimit);
  ASSERT_TRUE(persist_protocol_state_record(ctx_, store_, "outbox", "empty", {}));
  EXPECT_EQ(stored("outbox", "empty")->size(), 32u);

  ASSERT_TRUE(persist_protocol_state_record(ctx_, store_, "outbox", "m2", base::to_bytes("v")));
  // A copy, since the next persist overwrites the record. Sealing the same value again must give
  // other bytes.
  const base::Bytes first = *stored("outbox", "m2");
  ASSERT_TRUE(persist_protocol_state_record(ctx_, store_, "outbox", "m2", base::to_bytes("v")));
  EXPECT_NE(*stored("outbox", "m2"), first);
  EXPECT_TRUE(protocol::open_sealed_record(*ctx_.record_key, "outbox", "m2", first));
  // The same bytes under the same key do not open as "m3": the id is part of what the seal covers.
  EXPECT_FALSE(protocol::open_sealed_record(*ctx_.record_key, "outbox", "m3", first));
}

TEST_F(GateTest, ReadOutcomesAndCaps) {
  store_.records[{"peer_capabilities", "exact"}] = base::Bytes(kRecordValueLimit, 1);
  store_.records[{"peer_capabilities", "over"}] = base::Bytes(kRecordValueLimit + 1, 1);
  store_.records[{"unknown_family", "over"}] = base::Bytes(kRecordValueLimit + 1, 1);
  store_.records[{"outbox", "over"}] = base::Bytes(kSealedRecordValueLimit + 1, 1);
  // Whether a record is opened depends on its category, not on how its bytes begin, so this plain
  // value must come back unchanged.
  store_.records[{"session_states", "kts"}] = base::to_bytes("KTS1 not sealed");
  ASSERT_TRUE(persist_protocol_state_record(ctx_, store_, "outbox", "m1", base::Bytes(kRecordValueLimit, 2)));
  store_.records[{"outbox", "copied"}] = store_.records[{"outbox", "m1"}];

  // Dereferences the result, so it serves only reads where the store itself reports no error. The
  // null budget leaves deletes unlimited.
  auto read = [&](std::string_view type, std::string_view id) {
    return *load_protocol_state_record(ctx_, store_, type, id, nullptr);
  };
  EXPECT_EQ(std::get<ReadFound>(read("peer_capabilities", "exact")).value.size(), kRecordValueLimit);
  EXPECT_TRUE(std::holds_alternative<ReadDropped>(read("peer_capabilities", "over")));
  EXPECT_FALSE(stored("peer_capabilities", "over"));
  EXPECT_TRUE(std::holds_alternative<ReadDropped>(read("unknown_family", "over")));
  EXPECT_TRUE(std::holds_alternative<ReadDropped>(read("outbox", "over")));
  EXPECT_EQ(std::get<ReadFound>(read("outbox", "m1")).value, base::Bytes(kRecordValueLimit, 2));
  EXPECT_EQ(std::get<ReadFound>(read("session_states", "kts")).value, base::to_bytes("KTS1 not sealed"));
  EXPECT_TRUE(std::holds_alternative<ReadAbsent>(read("outbox", "never")));
  {
    base::log::CaptureSink logs;
    EXPECT_TRUE(std::holds_alternative<ReadDropped>(read("outbox", "copied")));
    auto warned = logs.with_message("Protocol state record failed to open; deleting");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("sealed"), "true");
    EXPECT_FALSE(stored("outbox", "copied"));
  }
  ctx_.clear_record_key();
  base::log::CaptureSink logs;
  EXPECT_TRUE(std::holds_alternative<ReadSkipped>(read("outbox", "m1")));
  EXPECT_EQ(logs.with_message("Protocol state record key unavailable; skipping sealed record").size(), 1u);
  // A missing key says nothing against the record, so it is left in place to be read once the key
  // is back.
  EXPECT_TRUE(stored("outbox", "m1"));
}

TEST_F(GateTest, StoreErrorsAndTheDeleteBudget) {
  store_.fail(StoreOp::Load, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "disk"));
  store_.records[{"outbox", "kept"}] = base::to_bytes("x");
  auto failed = load_protocol_state_record(ctx_, store_, "outbox", "kept", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProtocolStateError::Kind::LoadFailed);
  // A failed load is passed on as an error and must not cost the record, which may be intact.
  EXPECT_TRUE(stored("outbox", "kept"));

  // With nothing in the counter the corrupt record is still reported as dropped, but its delete is
  // not attempted and it stays stored.
  std::uint64_t counter = 0;
  auto budget = DeleteBudget::from_counter(counter);
  store_.fail(StoreOp::Load, ProtocolStateError(ProtocolStateError::Kind::Corrupted, "bad"));
  EXPECT_TRUE(std::holds_alternative<ReadDropped>(*load_protocol_state_record(ctx_, store_, "outbox", "kept", &budget)));
  EXPECT_TRUE(stored("outbox", "kept"));
  EXPECT_TRUE(budget.exhausted);
  EXPECT_EQ(budget.attempted, 0u);

  // Without enforcement the delete goes ahead although the budget is spent, and is still counted.
  budget.enforce = false;
  EXPECT_TRUE(std::holds_alternative<ReadDropped>(*load_protocol_state_record(ctx_, store_, "outbox", "kept", &budget)));
  EXPECT_FALSE(stored("outbox", "kept"));
  EXPECT_EQ(budget.attempted, 1u);

  // Both budgets draw on the same counter, which must outlive them: the first takes it from 2 to
  // 1, the second from 1 to 0, and a third spend is refused.
  std::uint64_t launch = 2;
  auto one = DeleteBudget::from_counter(launch);
  EXPECT_TRUE(DeleteBudget::try_spend(&one));
  auto two = DeleteBudget::from_counter(launch);
  EXPECT_EQ(two.share, 1u);
  EXPECT_TRUE(DeleteBudget::try_spend(&two));
  EXPECT_FALSE(DeleteBudget::try_spend(&one));
  EXPECT_EQ(launch, 0u);
  EXPECT_TRUE(DeleteBudget::try_spend(nullptr));
}

}  // namespace
}  // namespace kestrane::persistence
