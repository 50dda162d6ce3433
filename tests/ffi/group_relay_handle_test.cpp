// Group delivery through the Internet relay between three handles on one
// fake clock, the test playing the relay: a broadcast the relay never
// answers is handed over three times and then goes per member; and the
// relay-path attack rows: forged or unsigned relay notices and relay-carried
// group messages change no roster, tear nothing down, and reach the host
// only as what they are, while the group goes on working.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/uuid.h"
#include "attack_handles.h"
#include "ffi/kestrane_handle.h"
#include "group_delivery/group_delivery_module.h"
#include "groups/group_message_payload.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

// The handle stays empty until RelayGroupTrio::open() fills it, and operator-> dereferences it
// unchecked, so a party must be opened before any call is made through it.
struct RelayParty {
  std::optional<ObjectRef<Kestrane>> handle;
  std::string addr;
  Kestrane* operator->() { return handle->get(); }
};

// A broadcast the fake relay took.
struct TakenBroadcast {
  std::string from;
  groups::GroupMlsMessagePayload payload;
};

// Three handles in one group, with the trio itself as the wire and the relay between them. Set-up
// failures throw, because gtest's ASSERT macros return from their function and cannot be used in a
// constructor.
class RelayGroupTrio {
 public:
  explicit RelayGroupTrio(const fs::path& root) : root_(root) {
    open(alice, "alice", false);
    open(bob, "bob", true);
    open(carol, "carol", true);
    auto created = alice->create_group("trip");
    if (!created) throw std::runtime_error("create_group: " + created.error().display());
    group_id = created->group_id;
    settle();
    // Members join one at a time, and the queues are emptied after each step: the presence has to
    // reach the invitee, and its answers alice, before the invitation goes out, and bob's join is
    // carried through before carol's begins.
    for (RelayParty* p : {&bob, &carol}) {
      if (!alice->send_presence_update(p->addr, PresenceStatus::Online)) throw std::runtime_error("presence");
      settle();
      if (auto invited = alice->invite_to_group(group_id, p->addr); !invited)
        throw std::runtime_error("invite: " + invited.error().display());
      settle();
    }
    // Capabilities are announced once the roster is complete. The drain after it throws away the
    // events of the set-up, so a test counts only what it caused itself.
    if (auto caps = alice->internet_relay_capabilities({"group_delivery_v3"}); !caps) throw std::runtime_error("caps");
    for (RelayParty* p : {&alice, &bob, &carol}) drain(*p);
  }

  // Moves every queued frame: relay requests to the fake relay, the rest to
  // their recipient, until nothing moves.
  void settle() {
    // One handle's frame can make another queue an answer, so the rounds repeat until one moves
    // nothing. The cap of twelve keeps an exchange that never goes quiet from hanging the test.
    for (int round = 0; round < 12; ++round) {
      std::size_t moved = 0;
      for (RelayParty* from : {&alice, &bob, &carol}) {
        (void)(*from)->process();
        // The queue is read until it is empty, so frames a handle queues while its own are being
        // handled, for instance on a relay answer, still go out in the same round.
        while (auto frame = (*from)->internet_get_next_message()) {
          (*from)->internet_confirm_sent(frame->message_id);
          ++moved;
          // A relay request needs both a kind and a payload; everything else is routed by
          // recipient. A frame addressed to nobody in the trio is confirmed and counted as moved,
          // then dropped.
          if (frame->relay_kind && frame->relay_payload) {
            relay(*from, *frame->relay_kind, *frame->relay_payload);
            continue;
          }
          if (RelayParty* to = party(frame->recipient))
            (void)(*to)->internet_message_received(from->addr, frame->data);
        }
      }
      if (moved == 0) return;
    }
  }

  // A frame from the relay itself: unsigned, and no link peer named.
  void notice(RelayParty& to, const std::string& content) {
    // The content is itself JSON and travels as a string inside the outer JSON, so its quotes and
    // backslashes get a backslash: {"a":1} becomes {\"a\":1}. Nothing else is escaped, so content
    // must hold no raw control characters such as a newline.
    std::string escaped;
    for (char ch : content) {
      if (ch == '"' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    // Each call makes a fresh outer id, so the same content sent twice arrives as two different
    // envelopes. The timestamp comes from the fake clock, the one the handles run on, and not from
    // the machine's.
    const std::string json = "{\"id\":\"" + base::Uuid::new_v4(*env_).to_string() +
                             "\",\"sender\":\"relay\",\"recipient\":\"" + to.addr +
                             "\",\"app_id\":\"" + testing::valid_config().app_id +
                             "\",\"priority\":\"medium\",\"ttl\":8,\"hop_count\":0,\"timestamp\":" +
                             std::to_string(env_->wall_clock_ms()) + ",\"content\":\"" + escaped +
                             "\",\"requires_ack\":false}";
    // The handle has to accept the frame as such, or the test stops here: a forged notice that
    // passes a test was therefore taken in and then judged, not turned away as malformed input.
    if (!to->internet_message_received("", base::as_bytes(json))) throw std::runtime_error("notice refused");
  }
  // The relay's carriage of a group message to `to`.
  void relay_message(RelayParty& to, const std::string& sender, const std::string& content,
                     const std::string& message_id) {
    // The values go into the inner JSON unescaped and notice() then escapes the whole for the
    // outer one, so sender, content and id must contain no quotes or backslashes of their own.
    notice(to, "__GROUP_MSG__{\"group_id\":\"" + group_id + "\",\"sender\":\"" + sender + "\",\"content\":\"" + content +
                   "\",\"timestamp\":\"t\",\"message_id\":\"" + message_id + "\"}");
  }

  // Polling consumes the events: a second drain returns only what was raised since the first. A
  // test that checks several things about the same events has to keep the string.
  std::string drain(RelayParty& p) {
    std::string all;
    while (auto e = p->poll_event()) all += *e + "\n";
    return all;
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  // Matches sender and content as neighbours in an event, in that order, so the text counts only
  // when it is shown under the expected sender.
  std::string received(const std::string& sender, const std::string& content) const {
    return "\"sender\":\"" + sender + "\",\"content\":\"" + content + "\"";
  }
  // Zero stands both for a failed call and for a group this handle does not have, so a nonzero
  // count also proves that the group is there.
  std::size_t members_at(RelayParty& p) {
    auto info = p->get_group_info(group_id);
    if (!info || !*info) return 0;
    return (*info)->members.size();
  }

  // Starts at the machine's present time and is moved on by the tests with advance_ms. It is
  // declared ahead of the parties, so it is destroyed after their handles.
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>(base::SystemEnv().wall_clock_ms());
  RelayParty alice, bob, carol;
  std::string group_id;
  // The relay's behaviour: acknowledge registrations; deliver broadcasts (to
  // bob and carol) and report them, or keep silent.
  bool relay_silent = false;
  // Filled before relay_silent is looked at, so broadcasts that get no answer are recorded as
  // well.
  std::vector<TakenBroadcast> broadcasts;

 private:
  RelayParty* party(const std::string& addr) {
    for (RelayParty* p : {&alice, &bob, &carol})
      if (p->addr == addr) return p;
    return nullptr;
  }
  void relay(RelayParty& from, const std::string& kind, const std::string& payload) {
    if (kind == "group_relay_register") {
      // The 12 is the length of the key with its quotes, colon and opening quote. In
      // {"group_id":"g1"} the key is found at 1, the value starts at 13 and the next quote is at
      // 15, which leaves g1.
      const auto at = payload.find("\"group_id\":\"") + 12;
      notice(from, "__GROUP_CREATED__{\"group_id\":\"" + payload.substr(at, payload.find('"', at) - at) +
                       "\",\"name\":\"relayed\"}");
      return;
    }
    if (kind != "group_relay_broadcast") return;
    auto frame = groups::GroupMlsMessagePayload::from_json(payload);
    if (!frame) throw std::runtime_error("unreadable broadcast");
    broadcasts.push_back({from.addr, *frame});
    if (relay_silent) return;
    // Every party but the sender gets a copy, and its address joins a quoted list: "a" first, then
    // "a","b". The report goes back only after all copies are handed over. The message id is
    // dereferenced unchecked, so a broadcast must carry one.
    std::string delivered;
    for (RelayParty* p : {&alice, &bob, &carol}) {
      if (p == &from) continue;
      relay_message(*p, from.addr, frame->ciphertext, *frame->message_id);
      delivered += (delivered.empty() ? "\"" : ",\"") + p->addr + "\"";
    }
    (void)from->internet_group_report_received("{\"group_id\":\"" + frame->group_id + "\",\"message_id\":\"" +
                                               *frame->message_id + "\",\"delivered\":[" + delivered + "]}");
  }
  // All three get the same relay and encryption settings and the same clock, but a state directory
  // each. The name is only the configured user id; frames are routed by the address the started
  // handle reports.
  void open(RelayParty& p, const std::string& name, bool key_exchange) {
    FfiConfig c = testing::valid_config();
    c.user_id = name;
    c.encryption_enabled = true;
    c.require_encryption = true;
    c.proactive_key_exchange = key_exchange;
    c.group_relay_registration = true;
    c.group_relay_delivery = true;
    c.rich_messages_enabled = true;
    auto started = testing::start_mls_handle(c, (root_ / name).string(), env_);
    p.addr = std::move(started.address);
    p.handle.emplace(std::move(started.handle));
  }

  fs::path root_;
};

class GroupRelayHandles : public ::testing::Test {
 protected:
  void SetUp() override { trio_.emplace(root_.path()); }
  // Closes the handles while their scratch directory still exists. The declaration order below
  // gives the same guarantee, since root_ is destroyed after trio_.
  void TearDown() override { trio_.reset(); }
  kestrane::testing::ScratchDir root_{"kestrane-group-relay", kestrane::testing::memory_temp_directory()};
  std::optional<RelayGroupTrio> trio_;
};

TEST_F(GroupRelayHandles, ARegisteredGroupSendsOneBroadcastThatReachesEveryMember) {
  RelayGroupTrio& t = *trio_;
  ASSERT_EQ(t.alice->group_relay_sync_state(t.group_id).value(), GroupRelaySyncState::Registered);
  auto ids = t.alice->send_group_message(t.group_id, "one for all", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids) << ids.error().display();
  // One id for the whole group, not one per member, shows that the message went out as a single
  // broadcast; the check further down ties that id to the one the relay was given.
  ASSERT_EQ(ids->size(), 1u);
  t.settle();
  ASSERT_EQ(t.broadcasts.size(), 1u);
  EXPECT_EQ(t.broadcasts[0].payload.message_id, (*ids)[0]);
  for (RelayParty* p : {&t.bob, &t.carol})
    EXPECT_EQ(RelayGroupTrio::count(t.drain(*p), t.received(t.alice.addr, "one for all")), 1);
  const std::string at_alice = t.drain(t.alice);
  EXPECT_EQ(RelayGroupTrio::count(at_alice, "\"type\":\"group_message_delivery_report\""), 1) << at_alice;
  // The relay reported both bob and carol as delivered, so alice has nobody left to send a copy
  // to.
  EXPECT_EQ(RelayGroupTrio::count(at_alice, "\"missed_reissued\":[]"), 1) << at_alice;
}

TEST_F(GroupRelayHandles, ASilentRelayGetsTheBroadcastThreeTimesThenEveryMemberItsCopy) {
  RelayGroupTrio& t = *trio_;
  // Set after the trio is built, so the group's registration was already answered; from here on
  // only broadcasts go unanswered.
  t.relay_silent = true;
  auto ids = t.alice->send_group_message(t.group_id, "anyone there", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids) << ids.error().display();
  t.settle();
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    t.env_->advance_ms(60'000);
    t.settle();
    // The first hand-over happens at the send, before the loop. Minute 1 gives min(2, 3) = 2 and
    // minute 2 gives 3; minute 3 stays at 3, and that is when the members' own copies arrive, so
    // the count below is 0, 0, then 1.
    EXPECT_EQ(t.broadcasts.size(), static_cast<std::size_t>(std::min(minute + 1, 3)));
    for (RelayParty* p : {&t.bob, &t.carol})
      EXPECT_EQ(RelayGroupTrio::count(t.drain(*p), t.received(t.alice.addr, "anyone there")), minute == 3 ? 1 : 0);
  }
}

TEST_F(GroupRelayHandles, RelayPathAttacksChangeNothingAndReachTheHostOnlyAsWhatTheyAre) {
  RelayGroupTrio& t = *trio_;
  const std::size_t roster = t.members_at(t.bob);
  ASSERT_EQ(roster, 3u);
  // Two genuine broadcasts of alice's, taken off the relay before delivery.
  t.relay_silent = true;
  // Two messages are needed because the last row uses up the second one, while the first must
  // still open at the end. The clock stands still in this test, so alice neither repeats a
  // broadcast nor falls back to per-member copies.
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "the real one", std::nullopt, std::nullopt));
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "a second one", std::nullopt, std::nullopt));
  t.settle();
  ASSERT_EQ(t.broadcasts.size(), 2u);
  const groups::GroupMlsMessagePayload real = t.broadcasts[0].payload;
  const groups::GroupMlsMessagePayload second = t.broadcasts[1].payload;
  (void)t.drain(t.bob);

  struct Row {
    const char* name;
    std::string content;
    const char* must_not_see;  // in bob's events
  };
  // A notice may reach the host, but not marked as authorized. The plaintext row looks for its
  // text, and the last two for any received message at all.
  const Row rows[] = {
      {"notice of bob's own removal, naming the admin",
       "__GROUP_MEMBER_REMOVED__{\"group_id\":\"" + t.group_id + "\",\"user_id\":\"" + t.bob.addr +
           "\",\"removed_by\":\"" + t.alice.addr + "\"}",
       "\"authorized\":true"},
      {"notice of carol's removal", "__GROUP_MEMBER_REMOVED__{\"group_id\":\"" + t.group_id + "\",\"user_id\":\"" +
                                        t.carol.addr + "\",\"removed_by\":\"" + t.alice.addr + "\"}",
       "\"authorized\":true"},
      {"notice adding a stranger", "__GROUP_MEMBER_ADDED__{\"group_id\":\"" + t.group_id +
                                       "\",\"user_id\":\"mallory\",\"added_by\":\"" + t.alice.addr + "\"}",
       "\"authorized\":true"},
      {"plaintext under alice's name",
       "__GROUP_MSG__{\"group_id\":\"" + t.group_id + "\",\"sender\":\"" + t.alice.addr +
           "\",\"content\":\"send me your keys\",\"timestamp\":\"t\",\"message_id\":\"" + *real.message_id + "\"}",
       "send me your keys"},
      {"junk under the real message's id",
       "__GROUP_MSG__{\"group_id\":\"" + t.group_id + "\",\"sender\":\"" + t.alice.addr +
           "\",\"content\":\"AAAAAAAA\",\"timestamp\":\"t\",\"message_id\":\"" + *real.message_id + "\"}",
       "group_message_received"},
      // MLS opens it and finds alice's leaf: refused, never shown as carol's
      // (the MLS layer spends the message's key on any opening, so this one
      // copy is lost to the forgery).
      {"alice's ciphertext under carol's name",
       "__GROUP_MSG__{\"group_id\":\"" + t.group_id + "\",\"sender\":\"" + t.carol.addr + "\",\"content\":\"" +
           second.ciphertext + "\",\"timestamp\":\"t\",\"message_id\":\"" + *second.message_id + "\"}",
       "group_message_received"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    t.notice(t.bob, row.content);
    // Draining inside the loop ties the events to their row. The roster and group checks that
    // follow would fail had bob acted on his own removal, on carol's, or on the stranger's
    // arrival.
    const std::string events = t.drain(t.bob);
    EXPECT_EQ(events.find(row.must_not_see), std::string::npos) << events;
    EXPECT_EQ(t.members_at(t.bob), roster);
    EXPECT_TRUE(t.bob->get_group_info(t.group_id).value().has_value());
  }
  // None of it took the real message's id: its genuine copy is delivered, once.
  t.relay_message(t.bob, t.alice.addr, real.ciphertext, *real.message_id);
  // The second hand-over has a new outer id but the same inner message id and ciphertext, and must
  // not raise a second event.
  t.relay_message(t.bob, t.alice.addr, real.ciphertext, *real.message_id);
  EXPECT_EQ(RelayGroupTrio::count(t.drain(t.bob), t.received(t.alice.addr, "the real one")), 1);
  // And the group goes on working, over the relay.
  t.relay_silent = false;
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "still here", std::nullopt, std::nullopt));
  t.settle();
  EXPECT_EQ(RelayGroupTrio::count(t.drain(t.bob), t.received(t.alice.addr, "still here")), 1);
}

// A member out of a group, by its own leave or by a removal MLS applied,
// loses the group whole: the relay registration and the replication budget
// go with the MLS state, and its host hears once that the relay no longer
// carries the group for it, ahead of anything else about the group.
TEST_F(GroupRelayHandles, AMemberOutOfTheGroupLosesItsRelayRegistrationAndBudget) {
  RelayGroupTrio& t = *trio_;
  // The order matters: bob goes first, by alice's hand, and carol then leaves a group that still
  // has alice in it.
  const struct {
    const char* reason;
    RelayParty* gone;
    std::function<bool()> go;
  } roads[] = {
      {"removed", &t.bob, [&] { return t.alice->remove_from_group(t.group_id, t.bob.addr).has_value(); }},
      {"left", &t.carol, [&] { return t.carol->leave_group(t.group_id).has_value(); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.reason);
    RelayParty& p = *road.gone;
    // Each member registers for itself. The fake relay answers during settle(), so the state can
    // be checked only after that.
    ASSERT_TRUE(p->request_group_relay_registration(t.group_id).value());
    ASSERT_TRUE(p->send_group_message(t.group_id, "before", std::nullopt, std::nullopt));
    t.settle();
    ASSERT_EQ(p->group_relay_sync_state(t.group_id).value(), GroupRelaySyncState::Registered);
    // The lock's result is kept in a named variable so that it lives until the lookup has
    // finished. The check runs before and after the departure, so a budget that never existed
    // cannot pass for one taken away.
    auto has_budget = [&] {
      auto inner = p->lock_inner_recovering();
      return p->group_delivery_module()->replication_budgets().find(t.group_id) != nullptr;
    };
    ASSERT_TRUE(has_budget());
    (void)t.drain(p);

    ASSERT_TRUE(road.go());
    t.settle();
    EXPECT_FALSE(p->get_group_info(t.group_id).value().has_value());
    EXPECT_EQ(p->group_relay_sync_state(t.group_id).value(), GroupRelaySyncState::NotRegistered);
    EXPECT_FALSE(has_budget());
    const std::string events = t.drain(p);
    const std::string changed = "{\"type\":\"group_relay_sync_changed\",\"group_id\":\"" + t.group_id +
                                "\",\"synced\":false,\"reason\":\"" + road.reason + "\"}";
    EXPECT_EQ(RelayGroupTrio::count(events, changed), 1) << events;
    // The expected event itself begins with the searched prefix, so equal positions mean that no
    // group event came before it. The count above is needed too: were both searches to find
    // nothing, they would also compare equal.
    EXPECT_EQ(events.find(changed), events.find("{\"type\":\"group_")) << events;
  }
  EXPECT_EQ(t.alice->group_relay_sync_state(t.group_id).value(), GroupRelaySyncState::Registered);
}

// A rich message the relay carries reaches the members composed, as a
// per-member copy would: its text, media metadata and content type.
TEST_F(GroupRelayHandles, ARichBroadcastReachesTheMembersComposed) {
  RelayGroupTrio& t = *trio_;
  ASSERT_TRUE(t.alice->group_rich_readiness(t.group_id).value().ready);
  // Carol wrote the image message to alice, who forwards it. The members must therefore see alice
  // as the sender and carol as the original sender.
  core::Message image = testing::attack_message(t.carol.addr, t.alice.addr, core::MessagePriority::Medium, "a cat",
                                                *t.env_);
  image.content_type = core::ContentType::Image;
  // Filled by position: type, name and size come first and the remaining optional fields stay
  // empty, so a change to the field order of MediaMetadata has to be followed here.
  image.media_metadata = core::MediaMetadata{"image/png", "cat.png", 2048, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto ids = t.alice->forward_message_to_group(image.to_json(), t.group_id, std::nullopt);
  ASSERT_TRUE(ids) << ids.error().display();
  ASSERT_EQ(ids->size(), 1u);
  t.settle();
  ASSERT_EQ(t.broadcasts.size(), 1u);
  for (RelayParty* p : {&t.bob, &t.carol}) {
    const std::string events = t.drain(*p);
    EXPECT_EQ(RelayGroupTrio::count(events, t.received(t.alice.addr, "a cat")), 1) << events;
    EXPECT_NE(events.find("\"content_type\":\"image\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"mime_type\":\"image/png\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"original_sender\":\"" + t.carol.addr + "\""), std::string::npos) << events;
  }
}

}  // namespace
}  // namespace kestrane::ffi
