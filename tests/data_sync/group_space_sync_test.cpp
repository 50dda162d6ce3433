// Group spaces at the data layer, over a real core's context with a
// stand-in for groups: a group is offered only once every member's data
// capability is known, the members that are not known are sent our key
// package, and a member seen again is offered the spaces it shares with us.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "data_store/versions.h"
#include "group_space_fixture.h"
#include "persistence/peer_capability_records.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {
namespace {

using testing::GroupSpaceSyncTest;
using testing::kGroupSpaceSyncGroup;

TEST_F(GroupSpaceSyncTest, MembersOfUnknownCapabilityAreProbedAndHoldTheGroupClosed) {
  sessions_->capable = {"bob"};
  module_->group_member_joined(kGroupSpaceSyncGroup, "bob", "member_added");
  EXPECT_TRUE(groups_->frames.empty());
  ASSERT_EQ(sessions_->probed.size(), 1u);
  EXPECT_EQ(sessions_->probed[0], std::vector<std::string>{"carol"});
  EXPECT_EQ(logged("Group replication is held closed by members of unknown capability; probing"), 1u);

  // Carol's key package came back announcing data sync: Bob gets the offer.
  sessions_->capable.insert("carol");
  module_->group_member_joined(kGroupSpaceSyncGroup, "bob", "member_added");
  ASSERT_EQ(groups_->frames.size(), 1u);
  EXPECT_EQ(groups_->frames[0].member, std::optional<std::string>("bob"));
  EXPECT_EQ(sessions_->probed.size(), 1u);
}

// Only a group this device holds takes writes into its space; any other
// space id passes the rule.
TEST_F(GroupSpaceSyncTest, AGroupThisDeviceDoesNotHoldRefusesWritesToItsSpace) {
  const std::string elsewhere = "group:00000000-0000-4000-8000-000000000000";
  for (const std::string& space : {elsewhere, std::string("group:bad id")}) {
    auto refused = module_->create_doc(space, "d");
    ASSERT_FALSE(refused) << space;
    EXPECT_EQ(refused.error().kind(), protocol::ProtocolError::Kind::GroupNotFound) << space;
    EXPECT_EQ(refused.error().display(), "Group not found: " + space);
    EXPECT_FALSE(module_->admit_write(space));
  }
  EXPECT_FALSE(module_->layer().holds_doc(elsewhere, "d"));
  for (const std::string& space : {std::string(kGroupSpaceSyncGroup), std::string("bob"), std::string("groups")})
    EXPECT_TRUE(module_->admit_write(space)) << space;
  EXPECT_TRUE(module_->create_doc(kGroupSpaceSyncGroup, "d"));
}

TEST_F(GroupSpaceSyncTest, AMemberSeenAgainIsOfferedTheSpacesItShares) {
  sessions_->capable = {"bob", "carol"};
  module_->peer_edge(protocol::PeerEdge::Discovered, "carol");
  ASSERT_EQ(groups_->frames.size(), 1u);
  EXPECT_EQ(groups_->frames[0].member, std::optional<std::string>("carol"));
  // Seen again at once: the throttle holds the second offer back.
  module_->peer_edge(protocol::PeerEdge::Discovered, "carol");
  EXPECT_EQ(groups_->frames.size(), 1u);
  // A neighbour in no group of ours is offered no group space.
  module_->peer_edge(protocol::PeerEdge::Discovered, "dave");
  EXPECT_EQ(groups_->frames.size(), 1u);
  EXPECT_TRUE(sessions_->probed.empty());
}

// A data peer seen again is offered its own space first, then each group
// space it shares.
TEST_F(GroupSpaceSyncTest, AMemberSeenAgainIsOfferedItsOwnSpaceBeforeTheGroups) {
  sessions_->capable = {"bob", "carol"};
  persistence::PeerCapabilities caps;
  caps.data_versions = {1, 2, 3, 4, 5, 6};
  persistence::persist_peer_capabilities(ctx().storage().persist_context(), "carol", caps);
  module_->peer_edge(protocol::PeerEdge::Discovered, "carol");
  const auto offers = logs_.with_message("Offering document versions");
  ASSERT_EQ(offers.size(), 2u);
  ASSERT_NE(offers[0].field("space"), nullptr);
  ASSERT_NE(offers[1].field("space"), nullptr);
  EXPECT_EQ(*offers[0].field("space"), "carol");
  EXPECT_EQ(*offers[1].field("space"), kGroupSpaceSyncGroup);
  ASSERT_EQ(groups_->frames.size(), 1u);
}

// A document of the group space whose history is far larger than its text.
class GroupSpaceHistoryTest : public GroupSpaceSyncTest {
 protected:
  GroupSpaceHistoryTest() { sessions_->capable = {"bob", "carol"}; }
  data_store::DataContext data() { return module_->data_context(); }
  data_store::DataLayer& layer() { return module_->layer(); }
  void churn(int times) {
    std::string text(16384, 'a');
    for (int i = 0; i < times; ++i) {
      // Letters that do not compress, so the history takes what it says.
      for (char& c : text) {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>('a' + (seed_ >> 59) % 26);
      }
      ASSERT_TRUE(layer().text_insert(data(), kGroupSpaceSyncGroup, "d", "t", 0, text));
      ASSERT_TRUE(layer().text_delete(data(), kGroupSpaceSyncGroup, "d", "t", 0, 16384));
      ASSERT_TRUE(layer().flush_doc(data(), kGroupSpaceSyncGroup, "d"));
    }
  }
  void offer_from(const std::string& member, std::map<std::string, std::string> docs, bool reply) {
    module_->group_data_frame(kGroupSpaceSyncGroup, member,
                              write_sync_frame(VersionsBody{reply, false, std::move(docs), {}, std::nullopt}));
  }
  vorn::VersionVector root() { return layer().find_entry(kGroupSpaceSyncGroup, "d")->handle->shallow_root(); }
  std::uint64_t seed_ = 7;
};

TEST_F(GroupSpaceHistoryTest, HistoryIsTrimmedOnlyWhereEveryMemberHoldsTheDocument) {
  ASSERT_TRUE(layer().text_insert(data(), kGroupSpaceSyncGroup, "d", "t", 0, "base"));
  ASSERT_TRUE(layer().flush_doc(data(), kGroupSpaceSyncGroup, "d"));
  const std::string token = *layer().doc_version(data(), kGroupSpaceSyncGroup, "d");
  churn(6);
  const data_store::ProviderRef provider = data().state_provider;
  // Bob says he holds the document as it was; Carol has said nothing.
  offer_from("bob", {{"d", token}}, true);
  ASSERT_TRUE(layer().compact_doc(data(), provider, kGroupSpaceSyncGroup, "d"));
  EXPECT_TRUE(root().empty());
  // Once she has said so too, the history before that version goes.
  offer_from("carol", {{"d", token}}, true);
  ASSERT_TRUE(layer().compact_doc(data(), provider, kGroupSpaceSyncGroup, "d"));
  EXPECT_EQ(data_store::encode_version_vector(root()), *base::base64_decode(token));
  EXPECT_EQ(*layer().text_value(data(), kGroupSpaceSyncGroup, "d", "t"), "base");
}

TEST_F(GroupSpaceHistoryTest, AMemberHoldingNothingGetsTheStateWhereTheHistoryCannotCross) {
  ASSERT_TRUE(layer().text_insert(data(), kGroupSpaceSyncGroup, "d", "t", 0, "kept"));
  churn(4);
  ASSERT_GT(layer().export_raw(data(), kGroupSpaceSyncGroup, "d")->size(), kFrameBudget);
  groups_->frames.clear();
  // Carol's whole offer lists nothing: she is sent the document as it
  // stands, with no history, in one frame to her alone.
  offer_from("carol", {}, false);
  std::optional<std::string> snap;
  for (const auto& f : groups_->frames) {
    auto body = read_sync_body(std::string_view(f.content).substr(11));
    if (body && std::holds_alternative<SnapshotBody>(*body) && f.member == std::optional<std::string>("carol"))
      snap = std::get<SnapshotBody>(*body).blob;
  }
  ASSERT_TRUE(snap);
  base::FakeEnv env;
  data_store::DocHandle carol(env, 5);
  ASSERT_TRUE(carol.import(*base::base64_decode(*snap)));
  EXPECT_EQ(*carol.text_value("t"), "kept");
  // Bob, who holds something of it, is not: he would need the history.
  fixture_.log.clear();
  module_->group_data_frame(kGroupSpaceSyncGroup, "bob", write_sync_frame(NeedSnapshotBody{"d"}));
  auto unsyncable = fixture_.log.of<protocol::event::DataDocUnsyncable>();
  ASSERT_EQ(unsyncable.size(), 1u);
  EXPECT_EQ(unsyncable[0].reason, "group_space_has_no_media_path");
}

}  // namespace
}  // namespace kestrane::data_sync
