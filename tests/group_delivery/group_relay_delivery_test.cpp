// The relay road's rules on fake time: registration and its retries, one
// broadcast and what becomes of it (report, silence, a full tracker, the
// relay lost), and the relay's availability edges.

#include "group_delivery/group_relay_delivery.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "groups/group_message_payload.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "relay_port_fake.h"

namespace kestrane::group_delivery {
namespace {

using testing::FakeRelayPort;
namespace event = protocol::event;

// Shared setup for the tests below. Each case builds a fresh one, so clock, sent frames and
// tracked broadcasts start empty. The road keeps no port of its own: the tests pass the fake into
// each call, and change its switches between calls to steer what the road meets next. In these
// tests alice is the local user.
struct RelayRoad {
  RelayRoad() {
    port.rosters["g1"] = {"alice", "bob", "carol"};
    port.facts["g1"] = {std::string("friends"), true};
  }
  // Registered and confirmed, with the relay announcing group delivery.
  void sync(const std::string& group_id = "g1") {
    // Registration has to come before confirm: the hand-off leaves the group Pending and the
    // confirmation turns that into Synced. The ASSERT macros return from the function they stand
    // in, so this helper has to stay void.
    ASSERT_TRUE(road.register_group_with_relay(port, group_id, std::nullopt, port.rosters[group_id]).value());
    ASSERT_TRUE(road.registrations().confirm(group_id));
    const std::vector<std::string> caps{std::string(kGroupDeliveryCapability)};
    road.internet_relay_capabilities(caps);
    // Drops the registration frame just sent, so what a test later finds in relay_sent came after
    // the sync.
    port.relay_sent.clear();
  }
  groups::GroupCopies message(const std::string& group_id = "g1") {
    // The message comes without an id. The one the tests compare later is made by
    // send_group_relay_broadcast and read from its result.
    return groups::GroupCopies{group_id, port.rosters[group_id], std::nullopt, "Y2lwaGVy", 4, std::string("r-1"),
                               std::nullopt, core::MessagePriority::High, std::nullopt};
  }

  base::FakeEnv env;
  FakeRelayPort port;
  // Members are built in the order they are declared, so env has to stay above road, which takes
  // it in its constructor.
  GroupRelayDelivery road{env};
};

TEST(GroupRelayRegistration, TheFrameCarriesNameRosterAndStanding) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    groups::RelayRegistrationFacts facts;
    const char* expected;
  };
  // The rows walk down the choice of name: a given name wins once trimmed, a blank one gives way
  // to the stored name, which is trimmed too, and when both are blank the group_name key is left
  // out. Standing works alike: true and false are both written, while an undetermined one drops
  // is_admin.
  const Case cases[] = {
      {"given name trimmed", std::string("  Trip  "), {std::string("stored"), true},
       R"({"group_id":"g1","group_name":"Trip","members":["alice","bob","carol"],"is_admin":true})"},
      {"blank name falls back to the stored one", std::string("   "), {std::string(" stored "), false},
       R"({"group_id":"g1","group_name":"stored","members":["alice","bob","carol"],"is_admin":false})"},
      {"no name anywhere, standing undetermined", std::nullopt, {std::string("  "), std::nullopt},
       R"({"group_id":"g1","members":["alice","bob","carol"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    // Replaces the "friends" and admin facts the fixture set, so the stored name and standing come
    // from the row.
    r.port.facts["g1"] = c.facts;
    ASSERT_TRUE(r.road.register_group_with_relay(r.port, "g1", c.given, r.port.rosters["g1"]).value());
    // The whole text is compared, so the order of keys and members is part of what is pinned here,
    // along with there being a single frame.
    ASSERT_EQ(r.port.relay_frames(protocol::kGroupRelayRegMarker), (std::vector<std::string>{c.expected}));
    // A hand-off alone does not make a group synced; that waits for the relay's answer.
    EXPECT_EQ(r.road.group_relay_sync_state("g1"), GroupRelaySyncState::Pending);
  }
}

TEST(GroupRelayRegistration, NothingIsRecordedWhenOffUnavailableOrRefused) {
  struct Case {
    const char* name;
    bool registration_on, relay_up, relay_refuses;
  };
  // The first two rows stop before the relay is tried. In the third the switch is on and the relay
  // is up, so the road gets as far as the hand-off and has that refused.
  for (const Case& c : {Case{"switch off", false, true, false}, Case{"relay down", true, false, false},
                        Case{"hand-off refused", true, true, true}}) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    r.port.switch_state.registration = c.registration_on;
    r.port.relay_up = c.relay_up;
    r.port.relay_refuses = c.relay_refuses;
    // Not registering is an ordinary outcome here: the call yields the value false and no error,
    // in all three rows.
    EXPECT_FALSE(r.road.register_group_with_relay(r.port, "g1", std::nullopt, r.port.rosters["g1"]).value());
    // Had a refused hand-off been recorded as pending, the expiry pass would go on to retry and
    // time out a registration the relay was not given.
    EXPECT_EQ(r.road.group_relay_sync_state("g1"), GroupRelaySyncState::Unregistered);
    EXPECT_TRUE(r.port.relay_sent.empty());
  }
}

TEST(GroupRelayRegistration, TheHostsRequestNeedsARosterAndSkipsSyncedGroups) {
  RelayRoad r;
  auto unknown = r.road.request_group_relay_registration(r.port, "nope");
  // A group without a roster is an error, unlike the plain false of a registration that could not
  // be sent, because there are no members to put in the frame.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Group not found: nope");
  EXPECT_TRUE(r.road.request_group_relay_registration(r.port, "g1").value());
  EXPECT_EQ(r.port.relay_sent.size(), 1u);
  ASSERT_TRUE(r.road.registrations().confirm("g1"));
  // The answer is still true for a synced group, but the count below stays at 1: nothing needed
  // sending.
  EXPECT_TRUE(r.road.request_group_relay_registration(r.port, "g1").value());
  EXPECT_EQ(r.port.relay_sent.size(), 1u);
}

TEST(GroupRelayRegistration, AnUnansweredRegistrationIsSentThreeTimesThirtySecondsApartThenTimesOut) {
  RelayRoad r;
  ASSERT_TRUE(r.road.register_group_with_relay(r.port, "g1", std::nullopt, r.port.rosters["g1"]).value());
  // {seconds after the first hand-off, hand-offs so far, timed out}
  struct Step {
    std::int64_t at_s;
    std::size_t sent;
    bool timed_out;
  };
  // The steps sit on both sides of each limit. Hand-offs fall at 0, 30 and 60 seconds, and the
  // third gets its own full 30 seconds of waiting, so the time-out comes at 90 and not at 60.
  const Step steps[] = {{29, 1, false}, {30, 2, false}, {59, 2, false}, {60, 3, false}, {89, 3, false}, {90, 3, true}};
  std::int64_t now_s = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_s);
    // The table holds times since the first hand-off while the clock takes a distance, so each
    // step advances by the difference: from 30 to 59 that is 29,000 ms.
    r.env.advance_ms((s.at_s - now_s) * 1'000);
    now_s = s.at_s;
    r.road.expire_relay_registrations(r.port);
    EXPECT_EQ(r.port.relay_frames(protocol::kGroupRelayRegMarker).size(), s.sent);
    // Re-sends raise no event; the host hears of the silence once, when the last wait has run out.
    EXPECT_EQ(r.port.of<event::GroupRelaySyncChanged>().size(), s.timed_out ? 1u : 0u);
  }
  EXPECT_EQ(r.port.of<event::GroupRelaySyncChanged>()[0].reason, "ack_timeout");
  // After the time-out the group is back where it began and no longer pending, so a later request
  // can register it afresh.
  EXPECT_EQ(r.road.group_relay_sync_state("g1"), GroupRelaySyncState::Unregistered);
}

TEST(GroupRelayRegistration, APendingGroupNoLongerHeldExpiresQuietly) {
  RelayRoad r;
  ASSERT_TRUE(r.road.register_group_with_relay(r.port, "g1", std::nullopt, r.port.rosters["g1"]).value());
  // Without a roster there is nothing to build a second frame from, so the pass at 30 seconds
  // drops the pending entry at the first expiry instead of retrying until 90.
  r.port.rosters.erase("g1");
  r.env.advance_ms(30'000);
  base::log::CaptureSink capture;
  r.road.expire_relay_registrations(r.port);
  EXPECT_EQ(r.road.group_relay_sync_state("g1"), GroupRelaySyncState::Unregistered);
  // No sync change is raised, since the group is no longer held; the log line below is the trace
  // that remains.
  EXPECT_TRUE(r.port.events.empty());
  EXPECT_EQ(capture.with_message("Expired unanswered relay group registration").size(), 1u);
}

TEST(RelayBroadcast, GoesOutOnlyWhenSwitchSyncCapabilityAndRelayAllHold) {
  struct Case {
    const char* name;
    bool broadcast_on, synced, capability, relay_up, allowed;
  };
  const Case cases[] = {
      {"all hold", true, true, true, true, true},        {"switch off", false, true, true, true, false},
      {"not synced", true, false, true, true, false},    {"no group delivery", true, true, false, true, false},
      {"relay down", true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    if (c.synced) r.sync();
    // An announcement replaces the earlier list and does not add to it: after sync has announced
    // group delivery, a list with just "other" takes it away again.
    if (!c.capability) r.road.internet_relay_capabilities(std::vector<std::string>{"other"});
    // The switch and the relay are changed after sync, because the registration inside sync needs
    // a working relay.
    r.port.switch_state.broadcast = c.broadcast_on;
    r.port.relay_up = c.relay_up;
    EXPECT_EQ(r.road.broadcast_allowed(r.port, "g1"), c.allowed);
  }
}

TEST(RelayBroadcast, TheBroadcastCarriesTheSealedFrameUnderItsOwnId) {
  RelayRoad r;
  r.sync();
  auto id = r.road.send_group_relay_broadcast(r.port, r.message());
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  auto frames = r.port.relay_frames(groups::kGroupRelayBroadcastMarker);
  ASSERT_EQ(frames.size(), 1u);
  auto payload = groups::GroupMlsMessagePayload::from_json(frames[0]);
  ASSERT_TRUE(payload);
  // The id inside the payload is the one returned to the caller and the one the tracker is keyed
  // by. A delivery report names that id, so the three have to agree for a report to find its
  // broadcast.
  EXPECT_EQ(*payload, (groups::GroupMlsMessagePayload{"g1", "Y2lwaGVy", 4, std::string("r-1"), std::nullopt, *id, std::nullopt}));
  const RelayBroadcastTracker* entry = r.road.relay_broadcasts().find(*id);
  ASSERT_NE(entry, nullptr);
  // The first hand-off counts as attempt 1, which is why two re-sends bring the total to three.
  EXPECT_EQ(entry->attempts, 1u);
  // The tracker keeps the priority so that a later downgrade can give the per-member copies the
  // same one.
  EXPECT_EQ(entry->priority, core::MessagePriority::High);
}

TEST(RelayBroadcast, ARefusedHandOffTracksNothing) {
  RelayRoad r;
  r.sync();
  r.port.relay_refuses = true;
  // The caller learns of the failure at once. If the entry were tracked all the same, a later
  // expiry pass would send out a message already reported as failed.
  EXPECT_FALSE(r.road.send_group_relay_broadcast(r.port, r.message()));
  EXPECT_TRUE(r.road.relay_broadcasts().empty());
}

TEST(RelayBroadcast, SilenceResendsAtSixtyAndOneTwentySecondsThenDowngradesAtOneEighty) {
  RelayRoad r;
  r.sync();
  const std::string id = r.road.send_group_relay_broadcast(r.port, r.message()).value();
  struct Step {
    std::int64_t at_s;
    std::size_t broadcasts;  // hand-offs to the relay so far
    bool downgraded;
  };
  // Each hand-off gets 60 seconds for a report: those at 0, 60 and 120 are followed by the
  // downgrade at 180, where a fourth hand-off would otherwise fall. The rows one second earlier
  // show that nothing happens ahead of time.
  const Step steps[] = {{59, 1, false}, {60, 2, false}, {119, 2, false}, {120, 3, false}, {179, 3, false},
                        {180, 3, true}};
  std::int64_t now_s = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_s);
    r.env.advance_ms((s.at_s - now_s) * 1'000);
    now_s = s.at_s;
    r.road.expire_relay_broadcasts(r.port);
    EXPECT_EQ(r.port.relay_frames(groups::kGroupRelayBroadcastMarker).size(), s.broadcasts);
    // The copies are one hand-off that names all the members, so a downgrade counts as 1 whatever
    // the size of the roster.
    EXPECT_EQ(r.port.copies_sent.size(), s.downgraded ? 1u : 0u);
  }
  // The per-member copies carry the broadcast's id, frame and priority.
  const groups::GroupCopies& copies = r.port.copies_sent[0];
  EXPECT_EQ(copies.message_id, id);
  // A downgrade passes on the full roster, alice included. Leaving out the local user belongs to
  // the delivery report's path, not to this one.
  EXPECT_EQ(copies.members, r.port.rosters["g1"]);
  EXPECT_EQ(copies.ciphertext, "Y2lwaGVy");
  EXPECT_EQ(copies.epoch, 4u);
  EXPECT_EQ(copies.priority, core::MessagePriority::High);
  EXPECT_TRUE(r.road.relay_broadcasts().empty());
}

TEST(RelayBroadcast, AtExpiryAnythingButAWorkingRelayPathDowngrades) {
  struct Case {
    const char* name;
    void (*change)(RelayRoad&);
  };
  // Each row breaks one thing a re-send depends on. The first expiry, at 60 seconds, would
  // otherwise hand the broadcast to the relay a second time.
  const Case cases[] = {
      {"capability withdrawn", [](RelayRoad& r) { r.road.internet_relay_capabilities(std::vector<std::string>{}); }},
      {"group unsynced", [](RelayRoad& r) { (void)r.road.registrations().forget("g1"); }},
      {"broadcast switched off", [](RelayRoad& r) { r.port.switch_state.broadcast = false; }},
      // The hand-off itself failing is no re-send: the entry is not kept as if it were.
      {"re-send refused", [](RelayRoad& r) { r.port.relay_refuses = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    r.sync();
    (void)r.road.send_group_relay_broadcast(r.port, r.message()).value();
    // The change comes after the broadcast is tracked and before its time is up, so it is the
    // expiry pass that has to notice it.
    c.change(r);
    r.env.advance_ms(60'000);
    r.road.expire_relay_broadcasts(r.port);
    // The single frame is the first hand-off. Together with the one set of copies below, it shows
    // that the downgrade came at once and did not wait out the remaining attempts.
    EXPECT_EQ(r.port.relay_frames(groups::kGroupRelayBroadcastMarker).size(), 1u);
    EXPECT_EQ(r.port.copies_sent.size(), 1u);
    EXPECT_TRUE(r.road.relay_broadcasts().empty());
  }
}

TEST(RelayBroadcast, TheSixtyFifthInFlightDowngradesTheOldest) {
  RelayRoad r;
  r.sync();
  std::string first;
  for (int i = 0; i < 64; ++i) {
    auto id = r.road.send_group_relay_broadcast(r.port, r.message()).value();
    if (i == 0) first = id;
    // The 10 ms steps give each broadcast its own send time, so there is one clear oldest. All 64
    // take 640 ms, far from the 60 seconds at which expiry could remove entries.
    r.env.advance_ms(10);
  }
  base::log::CaptureSink capture;
  (void)r.road.send_group_relay_broadcast(r.port, r.message()).value();
  // The newcomer is tracked in the place of the one pushed out, so the count stays at the limit:
  // 64 held, one removed, one added.
  EXPECT_EQ(r.road.relay_broadcasts().size(), 64u);
  EXPECT_EQ(r.road.relay_broadcasts().find(first), nullptr);
  ASSERT_EQ(r.port.copies_sent.size(), 1u);
  // The entry pushed out is not lost: it leaves the tracker as per-member copies under its old id.
  EXPECT_EQ(r.port.copies_sent[0].message_id, first);
  auto full = capture.with_message("Relay broadcast tracker full, downgrading oldest to per-member fan-out");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(*full[0].field("msg_id"), first);
}

TEST(RelayBroadcast, ADowngradeWithNoRosterSendsNothing) {
  RelayRoad r;
  base::log::CaptureSink capture;
  // The downgrade is called directly with an entry of its own, so neither a sync nor a tracked
  // broadcast is needed. The fake has no roster for "unknown", which gives zero members: that is
  // logged, and no empty set of copies is handed over.
  r.road.downgrade_relay_broadcast(r.port, "m", RelayBroadcastTracker{"unknown", "AAAA", {}, {}, 1, 0, 1, {}, {}});
  EXPECT_TRUE(r.port.copies_sent.empty());
  auto lines = capture.with_message("Downgrading relay group broadcast to per-member fan-out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("members"), "0");
}

// ---- Delivery reports --------------------------------------------------------

TEST(RelayDeliveryReport, CopiesGoToRosterMembersTheRelayNeitherDeliveredNorPushed) {
  struct Case {
    const char* name;
    const char* lists;  // the report's members after group_id and message_id
    std::vector<std::string> resent;
  };
  // What is re-sent is the roster minus alice, minus delivered, minus pushed. With bob delivered
  // and an empty missed list, carol is left and gets a copy although no miss names her. The missed
  // list adds nobody: mallory is not in the roster.
  const Case cases[] = {
      {"ids only: everyone else", "", {"bob", "carol"}},
      {"all reached", R"(,"delivered":["bob"],"pushed":["carol"])", {}},
      {"a miss outside the roster gets nothing", R"(,"delivered":["bob","carol"],"missed":[{"username":"mallory"}])",
       {}},
      {"unlisted member with no miss", R"(,"delivered":["bob"],"missed":[])", {"carol"}},
      {"the local user is never re-sent to", R"(,"delivered":["bob","carol"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    r.sync();
    const std::string id = r.road.send_group_relay_broadcast(r.port, r.message()).value();
    // The text in lists starts with its own comma, so an empty one still closes into a valid
    // object holding just the two ids.
    const std::string report = R"({"group_id":"g1","message_id":")" + id + "\"" + c.lists + "}";
    ASSERT_TRUE(r.road.handle_group_delivery_report(r.port, report));
    if (c.resent.empty()) {
      EXPECT_TRUE(r.port.copies_sent.empty());
    } else {
      ASSERT_EQ(r.port.copies_sent.size(), 1u);
      // One hand-off carries all the members to be reached, in roster order, under the broadcast's
      // id.
      EXPECT_EQ(r.port.copies_sent[0].members, c.resent);
      EXPECT_EQ(r.port.copies_sent[0].message_id, id);
    }
    auto reports = r.port.of<event::GroupMessageDeliveryReport>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].missed_reissued, c.resent);
    // The report settles the broadcast even when members were missed. An entry left behind would
    // be sent to the relay again at 60 seconds.
    EXPECT_TRUE(r.road.relay_broadcasts().empty());
  }
}

TEST(RelayDeliveryReport, UnmatchedReportsChangeNothingAndUnreadableOnesFail) {
  RelayRoad r;
  r.sync();
  const std::string id = r.road.send_group_relay_broadcast(r.port, r.message()).value();
  // Another group: the broadcast stays armed.
  ASSERT_TRUE(r.road.handle_group_delivery_report(r.port, R"({"group_id":"g2","message_id":")" + id + "\"}"));
  // The id matched but the group did not, and both have to. The call still succeeded, so a report
  // that fits nothing is no error.
  EXPECT_NE(r.road.relay_broadcasts().find(id), nullptr);
  // In order: no JSON at all, a missing message_id, a missing group_id, a miss without its
  // username, null where a list belongs, and text after the end of the object.
  for (const char* bad : {"not json", R"({"group_id":"g1"})", R"({"message_id":"x"})",
                          R"({"group_id":"g1","message_id":"x","missed":[{"reason":"offline"}]})",
                          R"({"group_id":"g1","message_id":"x","delivered":null})", R"({"group_id":"g1","message_id":"x"} x)"}) {
    SCOPED_TRACE(bad);
    auto refused = r.road.handle_group_delivery_report(r.port, bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Serialization error: Parse group delivery report: "));
  }
  EXPECT_NE(r.road.relay_broadcasts().find(id), nullptr);
  ASSERT_TRUE(r.road.handle_group_delivery_report(r.port, R"({"group_id":"g1","message_id":")" + id + "\"}"));
  // A second copy of the report finds nothing armed.
  ASSERT_TRUE(r.road.handle_group_delivery_report(r.port, R"({"group_id":"g1","message_id":")" + id + "\"}"));
  // Four readings of this kind were handled or ignored, yet one event came out: the report for g2
  // and the repeated copy raised none.
  EXPECT_EQ(r.port.of<event::GroupMessageDeliveryReport>().size(), 1u);
}

TEST(RelayDeliveryReport, AFailedReissueStillReportsWithNothingReissued) {
  RelayRoad r;
  r.sync();
  const std::string id = r.road.send_group_relay_broadcast(r.port, r.message()).value();
  // Set after the broadcast went out, so what fails is the sending of the copies, not the relay
  // hand-off.
  r.port.copies_fail = true;
  ASSERT_TRUE(r.road.handle_group_delivery_report(r.port, R"({"group_id":"g1","message_id":")" + id + "\"}"));
  auto reports = r.port.of<event::GroupMessageDeliveryReport>();
  ASSERT_EQ(reports.size(), 1u);
  // The event lists members whose copies were really handed over. Bob and carol were due one, but
  // the failure leaves the list empty.
  EXPECT_TRUE(reports[0].missed_reissued.empty());
}

// ---- The relay's availability --------------------------------------------------

TEST(RelayAvailability, ItsLossUnsyncsEveryGroupOnceAndDowngradesEveryBroadcast) {
  RelayRoad r;
  r.port.rosters["g2"] = {"alice", "dave"};
  r.port.rosters["g3"] = {"alice", "erin"};
  r.road.relay_availability_pass(r.port);  // first sight of the relay: registers all three
  EXPECT_EQ(r.port.relay_frames(protocol::kGroupRelayRegMarker).size(), 3u);
  // Confirming g1 and g2 but not g3 gives the loss below a mix of synced and pending groups.
  ASSERT_TRUE(r.road.registrations().confirm("g1"));
  ASSERT_TRUE(r.road.registrations().confirm("g2"));
  r.road.registrations().record_sent("g2", 0);  // synced and pending: reported once
  r.road.internet_relay_capabilities(std::vector<std::string>{std::string(kGroupDeliveryCapability)});
  (void)r.road.send_group_relay_broadcast(r.port, r.message("g1")).value();
  (void)r.road.send_group_relay_broadcast(r.port, r.message("g2")).value();

  r.port.relay_up = false;
  r.road.relay_availability_pass(r.port);
  auto changes = r.port.of<event::GroupRelaySyncChanged>();
  // Three groups give three changes: g1 is synced, g2 both synced and pending, g3 pending alone.
  // Going through the two sets without joining them would report g2 twice and make four.
  ASSERT_EQ(changes.size(), 3u);
  for (const auto& c : changes) {
    EXPECT_FALSE(c.synced);
    EXPECT_EQ(c.reason, "internet_dropped");
  }
  // The capabilities go with the relay, so broadcasts stay closed after its return until it
  // announces group delivery again.
  EXPECT_TRUE(r.road.registrations().relay_capabilities().empty());
  EXPECT_TRUE(r.road.relay_broadcasts().empty());
  // One set of copies for each of the two broadcasts in flight.
  EXPECT_EQ(r.port.copies_sent.size(), 2u);
  // No change, nothing happens.
  r.road.relay_availability_pass(r.port);
  EXPECT_EQ(r.port.of<event::GroupRelaySyncChanged>().size(), 3u);
}

TEST(RelayAvailability, ItsReturnRegistersEveryGroupNotConfirmedPendingOnesIncluded) {
  RelayRoad r;
  r.port.rosters["g2"] = {"alice", "dave"};
  r.port.relay_up = false;
  r.road.relay_availability_pass(r.port);
  // Puts g2 in the pending state with one attempt on record, while g1 has none. Both lack a
  // confirmation, which is what the relay's return goes by.
  r.road.registrations().record_sent("g2", 0);
  r.port.relay_up = true;
  r.road.relay_availability_pass(r.port);
  EXPECT_EQ(r.port.relay_frames(protocol::kGroupRelayRegMarker).size(), 2u);
  // One attempt recorded by hand plus the one sent on the relay's return. A pending entry is
  // counted on, not started over.
  EXPECT_EQ(r.road.registrations().relay_pending_registrations().at("g2").attempts, 2u);
}

TEST(RelayAvailability, WithRegistrationOffEdgesAreNeitherActedOnNorRemembered) {
  RelayRoad r;
  r.port.switch_state.registration = false;
  r.road.relay_availability_pass(r.port);
  // The fake's relay is up, but the pass leaves it unremembered. Once registration is switched on,
  // the next pass can still see the relay as newly arrived and register the groups.
  EXPECT_FALSE(r.road.relay_was_available());
  EXPECT_TRUE(r.port.relay_sent.empty());
}

}  // namespace
}  // namespace kestrane::group_delivery
