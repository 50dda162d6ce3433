#include "groups/group_space_intake.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fake_env.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "testing/memory_stores.h"

namespace kestrane::groups {
namespace {

struct GroupSpaceIntakeTest : ::testing::Test {
  GroupSpaceIntakeTest() {
    ctx.state_store = store.get();
    ctx.record_key = protocol::RecordKey{};
    ctx.record_key->fill(3);
    ctx.env = &env;
  }
  static std::string id_of(std::size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu", n);
    return text;
  }
  bool stored(std::size_t n) const { return store->records.contains({std::string(kGroupSpaceFramesKeyType), id_of(n)}); }
  // What a restarted process reads back.
  GroupSpaceIntake restarted() {
    GroupSpaceIntake again;
    again.restore(ctx, nullptr);
    return again;
  }

  base::FakeEnv env;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  persistence::PersistContext ctx;
  GroupSpaceIntake intake;
};

// A frame is kept sealed under its carrying message's id and read back by a
// restarted process, for that sender in that group only.
TEST_F(GroupSpaceIntakeTest, AFrameIsKeptSealedAndAnsweredOnlyForItsSenderAndGroup) {
  ASSERT_TRUE(intake.keep(ctx, id_of(1), {"group:g", "alice", "the secret change"}));
  const base::Bytes& record = store->records.at({std::string(kGroupSpaceFramesKeyType), id_of(1)});
  EXPECT_EQ(std::string(record.begin(), record.end()).find("secret"), std::string::npos);

  GroupSpaceIntake again = restarted();
  const GroupSpaceIntake::Frame* kept = again.find(id_of(1), "group:g", "alice");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->frame, "the secret change");
  EXPECT_EQ(again.find(id_of(1), "group:g", "mallory"), nullptr);
  EXPECT_EQ(again.find(id_of(1), "group:other", "alice"), nullptr);
  EXPECT_EQ(again.find(id_of(2), "group:g", "alice"), nullptr);
}

// The newest frames stay within both bounds, the oldest going from memory
// and the store; a restart keeps the same ones and goes on after them.
TEST_F(GroupSpaceIntakeTest, TheOldestFramesGoPastTheCountOrTheBytes) {
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    std::size_t kept;
  };
  const Case cases[] = {
      {"by count", 16, GroupSpaceIntake::kMaxFrames},
      {"by bytes", 300'000, GroupSpaceIntake::kMaxBytes / 300'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->records.clear();
    GroupSpaceIntake fresh;
    const std::size_t total = c.kept + 3;
    for (std::size_t n = 1; n <= total; ++n)
      ASSERT_TRUE(fresh.keep(ctx, id_of(n), {"group:g", "alice", std::string(c.frame_bytes, 'x')}));
    EXPECT_EQ(fresh.size(), c.kept);
    for (std::size_t n = 1; n <= total; ++n) {
      const bool newest = n > total - c.kept;
      EXPECT_EQ(stored(n), newest) << n;
      EXPECT_EQ(fresh.find(id_of(n), "group:g", "alice") != nullptr, newest) << n;
    }
    GroupSpaceIntake again = restarted();
    EXPECT_EQ(again.size(), c.kept);
    ASSERT_TRUE(again.keep(ctx, id_of(total + 1), {"group:g", "alice", std::string(c.frame_bytes, 'y')}));
    EXPECT_FALSE(stored(total - c.kept + 1));
    EXPECT_NE(again.find(id_of(total + 1), "group:g", "alice"), nullptr);
  }
}

// A record that does not read is dropped; one the store could not take
// still answers in this life.
TEST_F(GroupSpaceIntakeTest, AnUnreadableRecordIsDroppedAndAFailedWriteKeepsTheFrameInMemory) {
  store->records[{std::string(kGroupSpaceFramesKeyType), id_of(1)}] = base::Bytes{'x'};
  GroupSpaceIntake again = restarted();
  EXPECT_EQ(again.size(), 0u);
  EXPECT_TRUE(store->records.empty());

  store->fail(kestrane::testing::StoreOp::Store,
              protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(intake.keep(ctx, id_of(2), {"group:g", "alice", "change"}));
  EXPECT_NE(intake.find(id_of(2), "group:g", "alice"), nullptr);
  EXPECT_FALSE(stored(2));
}

// A copy kept again changes nothing: the frame first kept stands, in
// memory and in the store, and nothing is written.
TEST_F(GroupSpaceIntakeTest, AFrameKeptAgainStaysAsItWasFirstKept) {
  ASSERT_TRUE(intake.keep(ctx, id_of(1), {"group:g", "alice", "first"}));
  const int writes = store->calls(kestrane::testing::StoreOp::Store);
  EXPECT_TRUE(intake.keep(ctx, id_of(1), {"group:g", "alice", "second"}));
  EXPECT_EQ(store->calls(kestrane::testing::StoreOp::Store), writes);
  EXPECT_EQ(intake.size(), 1u);
  ASSERT_NE(intake.find(id_of(1), "group:g", "alice"), nullptr);
  EXPECT_EQ(intake.find(id_of(1), "group:g", "alice")->frame, "first");
  GroupSpaceIntake again = restarted();
  ASSERT_NE(again.find(id_of(1), "group:g", "alice"), nullptr);
  EXPECT_EQ(again.find(id_of(1), "group:g", "alice")->frame, "first");
}

// A whole record of a version this build does not know is dropped too, and
// said so.
TEST_F(GroupSpaceIntakeTest, ARecordOfAnUnknownVersionIsDropped) {
  const std::string text = R"({"version":2,"order":0,"group_id":"group:g","member":"alice","frame":"f"})";
  ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *store, kGroupSpaceFramesKeyType, id_of(1),
                                                         base::as_bytes(text)));
  base::log::CaptureSink logs;
  GroupSpaceIntake again = restarted();
  EXPECT_EQ(again.size(), 0u);
  EXPECT_FALSE(stored(1));
  const auto dropped = logs.with_message("Dropping an unreadable group-space frame");
  ASSERT_EQ(dropped.size(), 1u);
  ASSERT_NE(dropped[0].field("error"), nullptr);
  EXPECT_EQ(*dropped[0].field("error"), "unknown version");
}

}  // namespace
}  // namespace kestrane::groups
