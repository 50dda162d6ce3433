#include "groups/group_space_sends.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fake_env.h"
#include "persistence/persist_gate.h"
#include "testing/memory_stores.h"

namespace kestrane::groups {
namespace {

using Copy = GroupSpaceSends::Copy;
using Frame = GroupSpaceSends::Frame;

struct GroupSpaceSendsTest : ::testing::Test {
  GroupSpaceSendsTest() {
    ctx.state_store = store.get();
    ctx.record_key = protocol::RecordKey{};
    ctx.record_key->fill(3);
    ctx.env = &env;
  }
  static std::string sent_id(std::size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu", n);
    return text;
  }
  bool stored(const std::string& key) const {
    return store->records.contains({std::string(kGroupSpaceSendsKeyType), key});
  }
  static Frame frame_to(std::size_t first, std::vector<std::string> members, std::string content = "__DATA_V1__x") {
    Frame f{"group:g", 3, std::move(content), {}, {}};
    for (std::size_t i = 0; i < members.size(); ++i) f.copies.push_back(Copy{members[i], sent_id(first + i)});
    return f;
  }
  // What a restarted process reads back.
  GroupSpaceSends restarted() {
    GroupSpaceSends again;
    again.restore(ctx, nullptr);
    return again;
  }
  static bool none_awaited(const std::string&) { return false; }
  static bool all_awaited(const std::string&) { return true; }

  base::FakeEnv env;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  persistence::PersistContext ctx;
  GroupSpaceSends sends;
};

// A frame is kept sealed under its first copy's id, and a restarted process
// reads back its group, epoch, text and copies, and after it is sealed again
// the copies it replaced, until they are taken to be retired.
TEST_F(GroupSpaceSendsTest, AFrameAndWhatItReplacedReadBackSealed) {
  const Frame sent = frame_to(1, {"alice", "carol"}, "__DATA_V1__the secret change");
  ASSERT_TRUE(sends.keep(ctx, sent_id(1), sent));
  const base::Bytes& record = store->records.at({std::string(kGroupSpaceSendsKeyType), sent_id(1)});
  EXPECT_EQ(std::string(record.begin(), record.end()).find("secret"), std::string::npos);
  GroupSpaceSends again = restarted();
  ASSERT_NE(again.look(ctx, sent_id(1), all_awaited), nullptr);
  EXPECT_EQ(*again.look(ctx, sent_id(1), all_awaited), sent);
  EXPECT_EQ(again.group_ids(), std::vector<std::string>{"group:g"});
  EXPECT_EQ(again.keys_of("group:g"), std::vector<std::string>{sent_id(1)});
  EXPECT_TRUE(again.keys_of("group:other").empty());

  ASSERT_TRUE(sends.sealed_again(ctx, sent_id(1), 4, {Copy{"alice", sent_id(9)}}, {sent_id(1), sent_id(2)}));
  const std::vector<std::string> replaced{sent_id(1), sent_id(2)};
  // A process that ends before it retired them finds them named.
  GroupSpaceSends after = restarted();
  const Frame* resealed = after.look(ctx, sent_id(1), all_awaited);
  ASSERT_NE(resealed, nullptr);
  EXPECT_EQ(resealed->epoch, 4u);
  EXPECT_EQ(resealed->copies, (std::vector<Copy>{Copy{"alice", sent_id(9)}}));
  EXPECT_EQ(after.take_replaced(sent_id(1)), replaced);
  EXPECT_TRUE(after.take_replaced(sent_id(1)).empty());
  EXPECT_EQ(sends.take_replaced(sent_id(1)), replaced);
}

// A look leaves out the copies no longer awaited, keeps those owed, and
// forgets a frame none of which is left, from the store too.
TEST_F(GroupSpaceSendsTest, AFrameGoesOnceNoCopyIsAwaitedOrOwed) {
  Frame sent = frame_to(1, {"alice", "carol"});
  sent.copies.push_back(Copy{"dave", {}});
  ASSERT_TRUE(sends.keep(ctx, sent_id(1), sent));
  const Frame* looked = sends.look(ctx, sent_id(1), [&](const std::string& id) { return id == sent_id(2); });
  ASSERT_NE(looked, nullptr);
  EXPECT_EQ(looked->copies, (std::vector<Copy>{Copy{"carol", sent_id(2)}, Copy{"dave", {}}}));
  EXPECT_NE(sends.look(ctx, sent_id(1), none_awaited), nullptr) << "the owed copy keeps it";

  ASSERT_TRUE(sends.keep(ctx, sent_id(5), frame_to(5, {"alice"})));
  EXPECT_EQ(sends.look(ctx, sent_id(5), none_awaited), nullptr);
  EXPECT_FALSE(stored(sent_id(5)));
  EXPECT_EQ(sends.size(), 1u);
  sends.forget(ctx, sent_id(1));
  EXPECT_TRUE(sends.empty());
  EXPECT_FALSE(stored(sent_id(1)));
}

// The newest frames stay within both bounds, the oldest going from memory
// and the store; a frame sealed again keeps its age; a restart keeps the
// same ones and goes on after them.
TEST_F(GroupSpaceSendsTest, TheOldestFramesGoPastTheCountOrTheBytes) {
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    std::size_t kept;
  };
  const Case cases[] = {
      {"by count", 16, GroupSpaceSends::kMaxFrames},
      {"by bytes", 300'000, GroupSpaceSends::kMaxBytes / 300'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->records.clear();
    GroupSpaceSends fresh;
    const std::size_t total = c.kept + 3;
    for (std::size_t n = 1; n <= total; ++n)
      ASSERT_TRUE(fresh.keep(ctx, sent_id(n), frame_to(n, {"alice"}, std::string(c.frame_bytes, 'x'))));
    EXPECT_EQ(fresh.size(), c.kept);
    for (std::size_t n = 1; n <= total; ++n) {
      const bool newest = n > total - c.kept;
      EXPECT_EQ(stored(sent_id(n)), newest) << n;
      EXPECT_EQ(fresh.look(ctx, sent_id(n), all_awaited) != nullptr, newest) << n;
    }
    const std::size_t oldest = total - c.kept + 1;
    ASSERT_TRUE(fresh.sealed_again(ctx, sent_id(oldest), 4, {Copy{"alice", sent_id(9999)}}, {}));
    GroupSpaceSends again = restarted();
    EXPECT_EQ(again.size(), c.kept);
    ASSERT_TRUE(again.keep(ctx, sent_id(total + 1), frame_to(total + 1, {"alice"}, std::string(c.frame_bytes, 'y'))));
    EXPECT_FALSE(stored(sent_id(oldest)));
    EXPECT_NE(again.look(ctx, sent_id(total + 1), all_awaited), nullptr);
  }
}

// A record that does not read, or whose copies do not pair up, is dropped;
// one the store could not take still counts in this life.
TEST_F(GroupSpaceSendsTest, AnUnreadableRecordIsDroppedAndAFailedWriteKeepsTheFrameInMemory) {
  struct Case {
    const char* name;
    const char* record;
  };
  const Case cases[] = {
      {"not a record", "x"},
      {"copies that do not pair up",
       R"({"version":1,"order":0,"group_id":"group:g","epoch":3,"content":"c","members":["alice"],"ids":[],)"
       R"("replaced":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.record;
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *store, kGroupSpaceSendsKeyType, sent_id(1),
                                                           base::as_bytes(text)));
    GroupSpaceSends again = restarted();
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(stored(sent_id(1)));
  }

  store->fail(kestrane::testing::StoreOp::Store,
              protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(sends.keep(ctx, sent_id(2), frame_to(2, {"alice"})));
  EXPECT_NE(sends.look(ctx, sent_id(2), all_awaited), nullptr);
  EXPECT_FALSE(stored(sent_id(2)));
}

}  // namespace
}  // namespace kestrane::groups
