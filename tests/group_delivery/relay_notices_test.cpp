// The relay's group notices: what each kind raises, and the attack rows:
// unsigned or forged notices change no roster, tear nothing down, and reach
// the host only as the relay's claims they are.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "group_delivery/group_relay_delivery.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "relay_port_fake.h"

namespace kestrane::group_delivery {
namespace {

using core::TransportType;
using testing::FakeRelayPort;
namespace event = protocol::event;

// Feeds relay group notices into GroupRelayDelivery through handle_relay_group_event and reads the
// outcome from a fake port. A test first sets up what the road should find, such as a registration
// or a stored group name, then sends a notice and compares the port's recorded events, messages
// and frames, along with the registration state. The loops build a new NoticeRoad on each pass, so
// no registration or event leaks from one case into the next. The only group with a roster at the
// start is g1, which is what makes it held, while gx stands for a group that is not.
struct NoticeRoad {
  NoticeRoad() { port.rosters["g1"] = {"alice", "bob", "carol"}; }
  // Joins marker and body into one content string, the form the road takes apart again. An empty
  // `via` stands for a replayed notice, one with no live transport behind it. The default is the
  // relay path, so a test that leaves it out is not exercising the transport check.
  void notice(std::string_view marker, std::string_view body, std::optional<TransportType> via = TransportType::Internet,
              const std::string& sender = "bob") {
    road.handle_relay_group_event(port, sender, std::string(marker) + std::string(body), via);
  }
  // Members are initialised in declaration order, so env has to stay above road, whose initialiser
  // uses it.
  base::FakeEnv env;
  FakeRelayPort port;
  GroupRelayDelivery road{env};
};

TEST(RelayNotices, CreatedConfirmsOnlyAPendingHeldGroupOverTheRelay) {
  struct Case {
    const char* name;
    bool pending;
    const char* group;
    std::optional<TransportType> via;
    bool confirmed;
  };
  // The first row meets all three conditions: a pending registration, a held group and the
  // Internet path. Each later row breaks exactly one of them, so a failure points at the condition
  // that is no longer checked.
  const Case cases[] = {
      {"pending over the relay", true, "g1", TransportType::Internet, true},
      {"not pending", false, "g1", TransportType::Internet, false},
      {"over BLE", true, "g1", TransportType::Ble, false},
      {"replayed", true, "g1", std::nullopt, false},
      {"group not held", true, "gx", TransportType::Internet, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeRoad n;
    // This also runs for gx, so that row has a pending registration and stays unconfirmed only
    // because the group has no roster.
    if (c.pending) n.road.registrations().record_sent(c.group, 0);
    n.notice(protocol::kGroupCreatedMarker, std::string(R"({"group_id":")") + c.group + R"(","name":"Trip"})", c.via);
    // Compares two booleans: a refused row only has to be something other than Synced, whichever
    // state that is.
    EXPECT_EQ(n.road.group_relay_sync_state(c.group) == GroupRelaySyncState::Synced, c.confirmed);
    auto changes = n.port.of<event::GroupRelaySyncChanged>();
    EXPECT_EQ(changes.size(), c.confirmed ? 1u : 0u);
    if (c.confirmed) {
      EXPECT_EQ(changes[0].reason, "registered");
    }
    // GroupCreated is expected in every row, even over BLE or for a group not held: the conditions
    // gate the confirmation, not the event. Being an ASSERT, it also keeps back() below from
    // running on an empty list.
    ASSERT_EQ(n.port.of<event::GroupCreated>().size(), 1u);
    // The sync change comes first.
    EXPECT_EQ(n.port.events.back().kind(), protocol::EventKind::GroupCreated);
  }
}

// The relay names the group as it was told, or as it chose where it was
// told nothing: a group we hold keeps the name we gave it.
TEST(RelayNotices, CreatedCarriesTheNameWeGaveAGroupWeHold) {
  struct Case {
    const char* name;
    const char* group;
    // Empty means the stored name could not be read; the road then falls back to the relay's name
    // instead of failing.
    std::optional<std::string> stored;
    const char* shown;
  };
  const Case cases[] = {
      {"held and named", "g1", "Ours", "Ours"},
      {"held, its name unreadable", "g1", std::nullopt, "relay-chosen"},
      {"not held", "gx", "Ours", "relay-chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeRoad n;
    // Facts are written for gx too, so its row shows that a stored name alone does not make a
    // group held.
    n.port.facts[c.group].name = c.stored;
    n.notice(protocol::kGroupCreatedMarker, std::string(R"({"group_id":")") + c.group + R"(","name":"relay-chosen"})",
             TransportType::Internet);
    auto created = n.port.of<event::GroupCreated>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, c.shown);
  }
}

// Each forged or unsigned notice: the roster the road reads is untouched,
// nothing is sent, and at most an event that claims no authority (none for
// our own removal: only MLS says that).
TEST(RelayNotices, MembershipNoticesNeverChangeRostersOrTearDown) {
  struct Case {
    const char* name;
    std::string_view marker;
    const char* body;
    std::optional<TransportType> via;
    bool raised;
  };
  // Here alice is the local user. Only two rows raise an event, the removal of carol and the
  // addition of mallory, both over the relay; the same addition by Wi-Fi Direct or replayed raises
  // none.
  const Case cases[] = {
      {"removal of another member", protocol::kGroupMemberRemovedMarker,
       R"({"group_id":"g1","user_id":"carol","removed_by":"bob"})", TransportType::Internet, true},
      {"our own removal naming an admin", protocol::kGroupMemberRemovedMarker,
       R"({"group_id":"g1","user_id":"alice","removed_by":"bob"})", TransportType::Internet, false},
      {"our own removal over the mesh", protocol::kGroupMemberRemovedMarker,
       R"({"group_id":"g1","user_id":"alice","removed_by":"bob"})", TransportType::Ble, false},
      {"an addition over the relay", protocol::kGroupMemberAddedMarker,
       R"({"group_id":"g1","user_id":"mallory","added_by":"bob"})", TransportType::Internet, true},
      {"an addition over Wi-Fi Direct", protocol::kGroupMemberAddedMarker,
       R"({"group_id":"g1","user_id":"mallory","added_by":"bob"})", TransportType::WifiDirect, false},
      {"an addition replayed", protocol::kGroupMemberAddedMarker,
       R"({"group_id":"g1","user_id":"mallory","added_by":"bob"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeRoad n;
    // Brings g1 to Synced on the registrations directly instead of through a created notice. A
    // teardown would then show as a lost state, and port.events is still empty when the notice
    // under test arrives.
    n.road.registrations().record_sent("g1", 0);
    ASSERT_TRUE(n.road.registrations().confirm("g1"));
    n.notice(c.marker, c.body, c.via);
    EXPECT_EQ(n.port.rosters["g1"], (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_TRUE(n.port.relay_sent.empty());
    EXPECT_TRUE(n.port.copies_sent.empty());
    // Our registration with the relay stands: the notice is no removal.
    EXPECT_EQ(n.road.group_relay_sync_state("g1"), GroupRelaySyncState::Synced);
    EXPECT_TRUE(n.port.of<event::GroupRelaySyncChanged>().empty());
    ASSERT_EQ(n.port.events.size(), c.raised ? 1u : 0u);
    if (!c.raised) continue;
    // get returns null for an event of another kind, which is how the branch tells removal from
    // addition. In both, authorized must be empty, not false: the road makes no statement either
    // way.
    if (auto* removed = n.port.events[0].get<event::GroupMemberRemoved>())
      EXPECT_EQ(removed->authorized, std::nullopt);
    else
      EXPECT_EQ(n.port.events[0].get<event::GroupMemberAdded>()->authorized, std::nullopt);
  }
}

// The transport argument alone decides here. The notice is sent in the name of "relay", yet the
// message handed on carries bob, so the sender comes from the payload. The content stays in its
// base64 form, and a timestamp of "t" does not stop the hand-over.
TEST(RelayNotices, GroupMessagesAreTakenFromTheRelayAloneAndHandedToMlsUnjudged) {
  const char* body =
      R"({"group_id":"g1","sender":"bob","content":"bm90IG1scw==","timestamp":"t","message_id":"m-1","reply_to_msg":"r"})";
  for (std::optional<TransportType> via : {std::optional<TransportType>(TransportType::Internet),
                                           std::optional<TransportType>(TransportType::Ble),
                                           std::optional<TransportType>(TransportType::Nostr),
                                           std::optional<TransportType>()}) {
    NoticeRoad n;
    // Has to exist before the notice is sent, or the line logged for a drop would be missed.
    base::log::CaptureSink capture;
    n.notice(protocol::kGroupMsgMarker, body, via, "relay");
    // An empty optional compares unequal to any transport, so the replayed case counts as not from
    // the relay.
    const bool relay = via == TransportType::Internet;
    ASSERT_EQ(n.port.relay_messages.size(), relay ? 1u : 0u);
    // Nothing reaches the host from the road itself.
    EXPECT_TRUE(n.port.events.empty());
    if (relay) {
      EXPECT_EQ(n.port.relay_messages[0].sender, "bob");
      EXPECT_EQ(n.port.relay_messages[0].ciphertext, "bm90IG1scw==");
      EXPECT_EQ(n.port.relay_messages[0].message_id, "m-1");
    } else {
      EXPECT_EQ(capture.with_message(
                           "SECURITY: dropping __GROUP_MSG__ not delivered over the Internet relay path (mesh forgery)")
                    .size(),
                1u);
    }
  }
}

// Only the relay's own error, over the relay, takes a registration away: a
// neighbour's copy of the notice is a claim anyone in reach can make.
TEST(RelayNotices, GroupErrorsOverTheRelayUnsyncTheNamedGroupThenReportTheCode) {
  struct Case {
    const char* body;
    std::optional<TransportType> via;
    const char* code;
    bool unsynced;
  };
  // The reason text is matched with its case: "Group not found" gives not_found, while "group not
  // found" falls to the general code error. Unsyncing does not depend on that code, so both rows
  // lose the registration. The sync_denied row names no group and leaves g1 alone; the last two
  // rows still report their code but change no state.
  const Case cases[] = {
      {R"({"group_id":"g1","reason":"Group not found"})", TransportType::Internet, "not_found", true},
      {R"({"group_id":"g1","reason":"group not found"})", TransportType::Internet, "error", true},
      {R"({"reason":"Only admins can sync this group"})", TransportType::Internet, "sync_denied", false},
      {R"({"group_id":"g1","reason":"Group not found"})", TransportType::Ble, "not_found", false},
      {R"({"group_id":"g1","reason":"Group not found"})", std::nullopt, "not_found", false},
  };
  for (const Case& c : cases) {
    // Three rows share one body, so the path is added to tell the relay's row from the others.
    SCOPED_TRACE(std::string(c.body) + (c.via == TransportType::Internet ? " over the relay" : " not over the relay"));
    NoticeRoad n;
    n.road.registrations().record_sent("g1", 0);
    ASSERT_TRUE(n.road.registrations().confirm("g1"));
    n.notice(protocol::kGroupErrorMarker, c.body, c.via);
    ASSERT_EQ(n.port.events.size(), c.unsynced ? 2u : 1u);
    if (c.unsynced) {
      // The sync change carries the fixed reason "error" even where the GroupError after it says
      // not_found.
      EXPECT_EQ(n.port.events[0].get<event::GroupRelaySyncChanged>()->reason, "error");
    }
    EXPECT_EQ(n.road.group_relay_sync_state("g1") == GroupRelaySyncState::Synced, !c.unsynced);
    EXPECT_EQ(n.port.events.back().get<event::GroupError>()->reason, c.code);
  }
}

TEST(RelayNotices, InfoAndUserGroupsPassTheRelaysRecordsOn) {
  NoticeRoad n;
  // The unknown "extra" member must not make the payload unreadable, so a relay may add fields
  // without breaking this client.
  n.notice(protocol::kGroupInfoMarker,
           R"({"group_id":"g1","name":"Trip","created_by":"bob","created_at":"2026","members":[{"user_id":"bob","role":"admin","joined_at":"j"}],"extra":[1]})");
  n.notice(protocol::kUserGroupsMarker, R"({"groups":[{"group_id":"g1","name":"Trip","created_at":"2026"}]})");
  ASSERT_EQ(n.port.events.size(), 2u);
  const auto* info = n.port.events[0].get<event::GroupInfo>();
  // Stops before the dereference if the first event is of another kind, for which get gives null.
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->members.size(), 1u);
  EXPECT_EQ(info->members[0].role, "admin");
  ASSERT_EQ(n.port.events[1].get<event::UserGroups>()->groups.size(), 1u);
}

TEST(RelayNotices, UnreadablePayloadsLogTheirKindAndDoNothing) {
  struct Case {
    std::string_view marker;
    const char* body;
    const char* line;
  };
  // The rows cover different ways to be unreadable: an empty body, a second object after the
  // first, a missing field, null for a required one, an array in place of the object, and a
  // repeated key.
  const Case cases[] = {
      {protocol::kGroupCreatedMarker, "", "Failed to parse GroupCreated payload"},
      {protocol::kGroupCreatedMarker, R"({"group_id":"g1","name":"a"}{})", "Failed to parse GroupCreated payload"},
      {protocol::kGroupMemberAddedMarker, R"({"group_id":"g1","user_id":"x"})", "Failed to parse GroupMemberAdded payload"},
      {protocol::kGroupMemberRemovedMarker, R"({"group_id":"g1","user_id":"x","removed_by":null})",
       "Failed to parse GroupMemberRemoved payload"},
      {protocol::kGroupInfoMarker, R"(["g1","n","c","t",[]])", "Failed to parse GroupInfo payload"},
      {protocol::kUserGroupsMarker, R"({"groups":null})", "Failed to parse UserGroups payload"},
      {protocol::kGroupErrorMarker, R"({"reason":"a","reason":"b"})", "Failed to parse GroupError payload"},
      {protocol::kGroupMsgMarker, R"({"group_id":"g1"})", "Failed to parse GroupMessageReceived payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    NoticeRoad n;
    base::log::CaptureSink capture;
    // Sent over the default relay path, so the group message row fails on its payload and not on
    // the transport check, which logs another line.
    n.notice(c.marker, c.body);
    EXPECT_EQ(capture.with_message(c.line).size(), 1u);
    EXPECT_TRUE(n.port.events.empty());
    EXPECT_TRUE(n.port.relay_messages.empty());
  }
}

}  // namespace
}  // namespace kestrane::group_delivery
