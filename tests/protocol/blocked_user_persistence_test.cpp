/*
 * Checks that blocking and unblocking a user reaches the protocol state store, and what happens
 * when the store is not attached or refuses. The fixture owns the stores and each test builds
 * cores on top of them, so a second core given the same stores stands for a restart. Memory
 * decides whether a user is blocked now; the stored record decides whether that lasts.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol/peer_edges.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;

struct BlockedUserPersistence : ::testing::Test {
  // Held by the fixture through shared pointers, so the contents outlive any core a test destroys.
  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();

  bool stored(const std::string& id) const { return state->records.contains({"blocked_users", id}); }
};

TEST_F(BlockedUserPersistence, ABlockSurvivesARestartAndAnUnblockToo) {
  {
    testing::CoreFixture first;
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    ASSERT_TRUE(first.core->owners().edges.block_user("mallory"));
    ASSERT_TRUE(first.core->owners().edges.block_user("eve"));
    ASSERT_TRUE(first.core->owners().edges.unblock_user("eve"));
    EXPECT_TRUE(stored("mallory"));
    // The key already holds the user id, so the value stays empty: the record's presence alone
    // means blocked.
    EXPECT_TRUE(state->records.at({"blocked_users", "mallory"}).empty());
    EXPECT_FALSE(stored("eve"));
  }
  // The first core is destroyed by now, so this one can learn of the block only from the stores.
  testing::CoreFixture second;
  ASSERT_TRUE(second.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(second.core->owners().edges.blocked_users(), std::vector<std::string>{"mallory"});
}

TEST_F(BlockedUserPersistence, ABlockBeforeTheStoreIsAttachedLivesInMemoryOnly) {
  {
    testing::CoreFixture first;
    ASSERT_TRUE(first.core->owners().edges.block_user("mallory"));
    EXPECT_TRUE(first.core->owners().peers.is_blocked("mallory"));
  }
  // Neither the block nor the end of the first core wrote anything.
  EXPECT_TRUE(state->records.empty());
  testing::CoreFixture second;
  ASSERT_TRUE(second.core->initialize_mls(secure, state).has_value());
  EXPECT_FALSE(second.core->owners().peers.is_blocked("mallory"));
}

// A store that refuses keeps the block in force and says so; it is never
// reported as written.
TEST_F(BlockedUserPersistence, FailedStoreCallsAreLoggedAndTheOperationStands) {
  testing::CoreFixture f;
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  base::log::CaptureSink logs;

  // The armed failure is spent on one call: the later block of eve is stored without any reset.
  state->fail(StoreOp::Store, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  ASSERT_TRUE(f.core->owners().edges.block_user("mallory"));
  EXPECT_TRUE(f.core->owners().peers.is_blocked("mallory"));
  EXPECT_FALSE(stored("mallory"));
  EXPECT_EQ(f.log.of<event::UserBlocked>().size(), 1u);
  const auto write_failed = logs.with_message("Failed to persist blocked user");
  ASSERT_EQ(write_failed.size(), 1u);
  EXPECT_EQ(write_failed[0].target, "kestrane::protocol::storage");
  EXPECT_EQ(*write_failed[0].field("user_id"), "mallory");
  // Searched for rather than compared, as the error text may hold more than the store's own
  // message.
  EXPECT_NE(write_failed[0].field("error")->find("disk full"), std::string::npos);

  ASSERT_TRUE(f.core->owners().edges.block_user("eve"));
  ASSERT_TRUE(stored("eve"));
  state->fail(StoreOp::Remove, ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "read-only"));
  ASSERT_TRUE(f.core->owners().edges.unblock_user("eve"));
  // A failed removal does not bring the block back in memory, and the event is still raised.
  EXPECT_FALSE(f.core->owners().peers.is_blocked("eve"));
  EXPECT_EQ(f.log.of<event::UserUnblocked>().size(), 1u);
  const auto delete_failed = logs.with_message("Failed to delete blocked user from storage");
  ASSERT_EQ(delete_failed.size(), 1u);
  EXPECT_EQ(delete_failed[0].target, "kestrane::protocol::storage");
}

}  // namespace
}  // namespace kestrane::protocol
