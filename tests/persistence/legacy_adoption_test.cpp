// Adoption of the records the secure store held before the storage split,
// over in-memory stores with injected faults.
#include "persistence/legacy_adoption.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/fake_env.h"
#include "base/log.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/message_events.h"
#include "testing/memory_stores.h"

namespace kestrane::persistence {
namespace {

using protocol::MlsStorageError;
using protocol::ProtocolStateError;
using testing::StoreOp;

constexpr const char* kAdoptedOutboxId = "00112233-4455-6677-8899-aabbccddeeff";

// Holds the two stores side by side: secure_ is the old home of the records and state_ the new
// one. Tests plant records in the first, run the adoption once or twice as if over several
// launches, and check where each record ended up.
class LegacyAdoptionTest : public ::testing::Test {
 public:
  void SetUp() override {
    ctx_.state_store = &state_;
    ctx_.secure_store = &secure_;
    ctx_.env = &env_;
    with_record_key();
  }
  // Separate from SetUp so that a test can take the key away and bring it back between two runs.
  void with_record_key() {
    protocol::RecordKey key{};
    key.fill(0x42);
    ctx_.record_key = key;
  }
  // Writes into the map itself, so planting a record leaves the store's call counts and injected
  // failures untouched.
  void legacy(std::string_view type, std::string_view id, std::string_view value) {
    secure_.records[{std::string(type), std::string(id)}] = base::Bytes(value.begin(), value.end());
  }
  bool in_secure(std::string_view type, std::string_view id) const {
    return secure_.records.contains({std::string(type), std::string(id)});
  }
  // What the protocol-state store reads back through the one read path.
  std::optional<std::string> state_value(std::string_view type, std::string_view id) {
    // Any outcome but a found record becomes nullopt. This is not a pure look: the read gate
    // deletes a record that fails to open.
    auto read = load_protocol_state_record(ctx_, state_, type, id, nullptr);
    if (!read || !std::holds_alternative<ReadFound>(*read)) return std::nullopt;
    const base::Bytes& v = std::get<ReadFound>(*read).value;
    return std::string(v.begin(), v.end());
  }
  // The record that says adoption is complete. It is looked up raw, without a counted load.
  bool marker() const { return state_.records.contains({"protocol_state_adoption", "v1"}); }

  base::FakeEnv env_;
  testing::MemoryProtocolStateStore state_;
  testing::MemoryMlsStorage secure_;
  PersistContext ctx_;
};

TEST_F(LegacyAdoptionTest, NothingToAdoptWritesTheMarkerAndTheNextLaunchStops) {
  base::log::CaptureSink logs;
  LegacyAdoption run = adopt_legacy_protocol_state(ctx_);
  EXPECT_TRUE(run.ran);
  EXPECT_FALSE(run.partial);
  EXPECT_TRUE(marker());
  EXPECT_TRUE(logs.with_message("Adopted pre-split protocol state from secure storage").empty());
  // An unchanged count shows that the second launch stops at the marker before it lists the secure
  // store. The marker is therefore written even with nothing to move, or each launch would list
  // again.
  const int listings = secure_.calls(StoreOp::ListKeys);
  EXPECT_FALSE(adopt_legacy_protocol_state(ctx_).ran);
  EXPECT_EQ(secure_.calls(StoreOp::ListKeys), listings);
}

TEST_F(LegacyAdoptionTest, RecordsMoveOverSealedWhereTheirCategoryIsSealed) {
  legacy("blocked_users", "list", "[\"mallory\"]");
  legacy("outbox", kAdoptedOutboxId, "{\"entry\":1}");
  // Its type is not among those adopted, so it stays where it is and does not make the run
  // partial.
  legacy("not_adopted", "x", "stays");
  LegacyAdoption run = adopt_legacy_protocol_state(ctx_);
  EXPECT_EQ(run.adopted, 2u);
  EXPECT_FALSE(run.partial);
  EXPECT_EQ(state_value("blocked_users", "list"), "[\"mallory\"]");
  EXPECT_EQ(state_value("outbox", kAdoptedOutboxId), "{\"entry\":1}");
  // Read raw to see the bytes at rest; state_value above opens the seal and would show the plain
  // text in either case.
  const base::Bytes& stored = state_.records.at({"outbox", kAdoptedOutboxId});
  EXPECT_NE(std::string(stored.begin(), stored.end()), "{\"entry\":1}") << "the outbox is sealed at rest";
  EXPECT_FALSE(in_secure("blocked_users", "list"));
  EXPECT_FALSE(in_secure("outbox", kAdoptedOutboxId));
  EXPECT_TRUE(in_secure("not_adopted", "x"));
  EXPECT_TRUE(marker());
}

// The protocol-state copy wins; once it reads back, its legacy twin is
// deleted rather than left in the secure store for ever.
TEST_F(LegacyAdoptionTest, ALegacyTwinOfAReadableRecordIsDeleted) {
  state_.records[{"blocked_users", "list"}] = base::Bytes{'[', ']'};
  legacy("blocked_users", "list", "[\"old\"]");
  // Strikes the next removal and is then used up, which lets the second run delete the twin.
  secure_.fail(StoreOp::Remove, MlsStorageError(MlsStorageError::Kind::DeleteFailed, "busy"));
  LegacyAdoption first = adopt_legacy_protocol_state(ctx_);
  EXPECT_TRUE(first.partial) << "a twin that could not be deleted is retried";
  // Writing the marker now would stop the next launch before it could try the deletion again.
  EXPECT_FALSE(marker());
  EXPECT_TRUE(in_secure("blocked_users", "list"));
  EXPECT_EQ(secure_.calls(StoreOp::Load), 0) << "the twin is never read";

  LegacyAdoption second = adopt_legacy_protocol_state(ctx_);
  EXPECT_FALSE(second.partial);
  // Deleting a twin does not count as adopting, since nothing was copied.
  EXPECT_EQ(second.adopted, 0u);
  EXPECT_FALSE(in_secure("blocked_users", "list"));
  EXPECT_EQ(state_value("blocked_users", "list"), "[]");
  EXPECT_TRUE(marker());
}

TEST_F(LegacyAdoptionTest, AnOversizedOutboxRecordIsDroppedAndReported) {
  // At 5,000,000 bytes this is over the 4,194,304 byte limit for a record and could not be written
  // on a later launch either. It is deleted and reported as a failed message, and the run still
  // counts as complete.
  legacy("outbox", kAdoptedOutboxId, std::string(5'000'000, 'x'));
  LegacyAdoption run = adopt_legacy_protocol_state(ctx_);
  EXPECT_FALSE(run.partial);
  EXPECT_FALSE(in_secure("outbox", kAdoptedOutboxId));
  ASSERT_EQ(run.events.size(), 1u);
  const auto* failed = run.events[0].get<protocol::event::MessageFailed>();
  ASSERT_NE(failed, nullptr);
  // The message is named by the record's id, as the content is just filler.
  EXPECT_EQ(failed->message_id, kAdoptedOutboxId);
  EXPECT_EQ(failed->reason, "Outbox entry from a previous version was too large to migrate");
  EXPECT_TRUE(marker());
}

TEST_F(LegacyAdoptionTest, ASealedRecordWaitsForTheRecordKey) {
  // The outbox may not be stored in the clear, so without a key the record has to stay in the
  // secure store. The marker is held back as well, or the launch that has the key would not look
  // for it.
  ctx_.record_key.reset();
  legacy("outbox", kAdoptedOutboxId, "{\"entry\":1}");
  EXPECT_TRUE(adopt_legacy_protocol_state(ctx_).partial);
  EXPECT_TRUE(in_secure("outbox", kAdoptedOutboxId));
  EXPECT_FALSE(marker());
  with_record_key();
  LegacyAdoption later = adopt_legacy_protocol_state(ctx_);
  EXPECT_EQ(later.adopted, 1u);
  EXPECT_FALSE(in_secure("outbox", kAdoptedOutboxId));
  EXPECT_TRUE(marker());
}

// Each row injects one fault into a run that would otherwise move a single record. A failure while
// listing, reading or writing leaves the run partial, with the legacy record kept for the next
// try.
TEST_F(LegacyAdoptionTest, StoreFailuresLeaveTheRunPartialOrSkipIt) {
  struct Case {
    const char* name;
    std::function<void(LegacyAdoptionTest&)> fault;
    bool ran;
    bool partial;
  } cases[] = {
      {"listing fails",
       [](LegacyAdoptionTest& t) {
         t.secure_.fail(StoreOp::ListKeys, MlsStorageError(MlsStorageError::Kind::LoadFailed, "x"));
       },
       true, true},
      {"legacy read fails",
       [](LegacyAdoptionTest& t) {
         t.secure_.fail(StoreOp::Load, MlsStorageError(MlsStorageError::Kind::LoadFailed, "x"));
       },
       true, true},
      {"protocol-state write fails",
       [](LegacyAdoptionTest& t) {
         t.state_.fail(StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "x"));
       },
       true, true},
      {"marker unreadable: skipped",
       [](LegacyAdoptionTest& t) {
         // With the marker unreadable the run cannot tell whether adoption is already done, so it
         // touches nothing and leaves the question to a later launch.
         t.state_.fail(StoreOp::Load, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "x"));
       },
       false, false},
      {"marker corrupt: runs as if absent",
       [](LegacyAdoptionTest& t) {
         // A corrupt marker proves nothing either, but here the run goes ahead, moves the record
         // and writes a new marker.
         t.state_.fail(StoreOp::Load, ProtocolStateError(ProtocolStateError::Kind::Corrupted, "x"));
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the fixture's stores, so a record, marker or fault left by one would change
    // the outcome of the next.
    state_.records.clear();
    secure_.records.clear();
    state_.clear();
    secure_.clear();
    legacy("blocked_users", "list", "[]");
    c.fault(*this);
    LegacyAdoption run = adopt_legacy_protocol_state(ctx_);
    EXPECT_EQ(run.ran, c.ran);
    EXPECT_EQ(run.partial, c.partial);
    // The marker and the removal of the legacy record go together: both happen when the run took
    // place and was not partial, which of these rows holds for the last one alone.
    EXPECT_EQ(marker(), c.ran && !c.partial);
    EXPECT_EQ(in_secure("blocked_users", "list"), !c.ran || c.partial);
  }
}

TEST_F(LegacyAdoptionTest, AListingOverTheCapAdoptsAPrefixAndFinishesNextLaunch) {
  // More entries than one listing may hold, in a plain category, so the key plays no part.
  for (int i = 0; i < 20'000; ++i) legacy("session_states", "peer-" + std::to_string(i), "{}");
  base::log::CaptureSink logs;
  LegacyAdoption first = adopt_legacy_protocol_state(ctx_);
  EXPECT_TRUE(first.partial);
  EXPECT_EQ(first.adopted, kLegacyListingCap);
  EXPECT_EQ(logs.with_message("Legacy protocol state listed more entries than any legitimate run can produce; "
                              "adopting a prefix and retrying the rest next launch")
                .size(),
            1u);
  EXPECT_FALSE(marker());
  // Adopted records have left the secure store, so this listing starts with the remainder. It has
  // to fit under the cap in one go, which needs a cap of at least 10,000 for 20,000 records.
  LegacyAdoption second = adopt_legacy_protocol_state(ctx_);
  EXPECT_FALSE(second.partial);
  EXPECT_EQ(second.adopted, 20'000u - kLegacyListingCap);
  EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace kestrane::persistence
