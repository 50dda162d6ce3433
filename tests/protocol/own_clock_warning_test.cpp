// When the inbound road tells its host that this device's own clock looks
// wrong: only from what peers a stranger cannot stand in for say of it (a
// peer the host chose, a member of a group held here), and only when most
// of them say so.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol_api/event/service_events.h"
#include "protocol_api/ports/group_space_ports.h"
#include "protocol_fakes.h"
#include "signing_peer.h"

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kOwnClockDayMs = 86'400'000;

// The peers the host chose, and the sessions confirmed, as the test names
// them.
class VouchingSessions final : public testing::SessionsStub {
 public:
  bool session_confirmed(const std::string& peer) override { return confirmed.contains(peer); }
  bool chosen_by_host(const std::string& peer) override { return chosen.contains(peer); }
  std::set<std::string> confirmed;
  std::set<std::string> chosen;
};

// One group held here, its members as the test names them.
class HeldGroup final : public Module, public GroupSpaces {
 public:
  std::string_view name() const override { return "groups"; }
  DispatchOutcome receive(const Inbound&) override { return DispatchOutcome::not_control(); }
  GroupSpaces* group_spaces() override { return this; }
  std::optional<std::vector<std::string>> group_roster_for_data(const std::string&) override { return members; }
  std::vector<std::string> groups_with_member(const std::string& member) override {
    for (const auto& m : members)
      if (m == member) return {"g-1"};
    return {};
  }
  bool is_verified_group_admin(const std::string&, const std::string&) override { return false; }
  std::expected<void, ProtocolError> send_replication_frame(const std::string&, const std::optional<std::string>&,
                                                            std::string_view) override {
    return {};
  }
  std::vector<std::string> members;
};

struct OwnClockScene {
  explicit OwnClockScene(bool freshness = true)
      : f(config(freshness), [this](const std::shared_ptr<base::FakeEnv>&) -> std::vector<std::shared_ptr<Module>> {
          return {sessions, group};
        }) {}
  static ProtocolConfig config(bool freshness) {
    ProtocolConfig c = testing::valid_config();
    c.enforce_control_freshness = freshness;
    return c;
  }
  // A fresh peer of its own identity; vouched for as the test says. Each
  // has a confirmed session: the libraries make one with anyone in reach.
  testing::SigningPeer& peer(bool chosen, bool member = false) {
    peers.push_back(std::make_unique<testing::SigningPeer>(static_cast<std::uint8_t>(peers.size() + 1)));
    testing::SigningPeer& p = *peers.back();
    sessions->confirmed.insert(p.address);
    if (chosen) sessions->chosen.insert(p.address);
    if (member) group->members.push_back(p.address);
    return p;
  }
  // A signed presence from `p`, its clock `offset_ms` off ours.
  void hear(testing::SigningPeer& p, std::int64_t offset_ms) {
    const core::Message m = p.message("__PRESENCE__{}", f.env->wall_clock_ms() + offset_ms, true);
    (void)f.core->owners().inbound.admit_control_message(m, TransportType::Ble);
  }
  // The warnings that this device's own clock looks off.
  std::vector<std::string> own_clock_warnings() const {
    std::vector<std::string> out;
    for (const auto& w : f.log.of<event::SecurityWarning>())
      if (w.reason_code == SecurityWarningKind::StaleControlFrame && w.peer_id == f.core->owners().peers.local_user_id())
        out.push_back(w.reason);
    return out;
  }

  std::shared_ptr<VouchingSessions> sessions = std::make_shared<VouchingSessions>();
  std::shared_ptr<HeldGroup> group = std::make_shared<HeldGroup>();
  testing::CoreFixture f;
  std::vector<std::unique_ptr<testing::SigningPeer>> peers;
};

constexpr const char* kOwnClockLooksBehind = "This device's clock looks behind";
constexpr const char* kOwnClockLooksAhead = "This device's clock looks ahead";

TEST(OwnClockWarning, TwoPeersWhoseStampsRunAheadAreNotEnoughUnlessMostVouchedPeersAgree) {
  const struct {
    const char* name;
    bool chosen;   // the two running ahead
    int agreeing;  // chosen peers whose clocks agree with ours, heard first
  } rows[] = {
      {"two identities with sessions of their own making, 3 days ahead, a minute apart", false, 0},
      {"two chosen peers 3 days ahead against three chosen ones that agree", true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OwnClockScene s;
    for (int i = 0; i < row.agreeing; ++i) s.hear(s.peer(true), -1'000);
    testing::SigningPeer& mallory = s.peer(row.chosen);
    testing::SigningPeer& trudy = s.peer(row.chosen);
    for (int round = 0; round < 3; ++round) {
      s.hear(mallory, 3 * kOwnClockDayMs);
      s.hear(trudy, 3 * kOwnClockDayMs);
      s.f.env->advance_ms(61'000);
    }
    EXPECT_TRUE(s.own_clock_warnings().empty());
  }
}

// Honest evidence, from peers the host chose or from group members, still
// raises it, and 64 fresh identities in between neither clear it away nor
// outvote it.
TEST(OwnClockWarning, VouchedPeersStillRaiseItThroughACrowdOfFreshIdentities) {
  const struct {
    const char* name;
    bool chosen;
    bool member;
  } rows[] = {
      {"peers the host chose", true, false},
      {"members of a group held here", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OwnClockScene s;
    testing::SigningPeer& bob = s.peer(row.chosen, row.member);
    testing::SigningPeer& carol = s.peer(row.chosen, row.member);
    s.hear(bob, 3 * kOwnClockDayMs);
    s.hear(carol, 3 * kOwnClockDayMs);
    s.f.env->advance_ms(30'000);
    // Stamped 3 days back: off the other way, so each would take a place in the table.
    for (int i = 0; i < 64; ++i) s.hear(s.peer(false), -3 * kOwnClockDayMs);
    s.f.env->advance_ms(31'000);
    s.hear(bob, 3 * kOwnClockDayMs);
    s.hear(carol, 3 * kOwnClockDayMs);
    const std::vector<std::string> told = s.own_clock_warnings();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(kOwnClockLooksBehind)) << told[0];
  }
}

// Where freshness is not enforced this device refuses nothing for its
// clock, but every group member still drops its group changes stamped far
// ahead: a clock that looks ahead is told of, one that looks behind is not.
TEST(OwnClockWarning, WithoutFreshnessEnforcedOnlyAClockAheadIsToldOf) {
  const struct {
    const char* name;
    std::int64_t peers_offset_ms;
    const char* told;
  } rows[] = {
      {"the peers' stamps 3 days behind: this clock is ahead", -3 * kOwnClockDayMs, kOwnClockLooksAhead},
      {"the peers' stamps 3 days ahead: this clock is behind", 3 * kOwnClockDayMs, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OwnClockScene s(false);
    testing::SigningPeer& bob = s.peer(true);
    testing::SigningPeer& carol = s.peer(false, true);
    for (int round = 0; round < 2; ++round) {
      s.hear(bob, row.peers_offset_ms);
      s.hear(carol, row.peers_offset_ms);
      s.f.env->advance_ms(61'000);
    }
    const std::vector<std::string> told = s.own_clock_warnings();
    if (!row.told) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(row.told)) << told[0];
  }
}

// A peer's signed acknowledgement of a message of ours is its word on this
// device's clock as much as its controls are (the owner of group controls
// hands its stamp over): counted beside them, and only for vouched peers.
TEST(OwnClockWarning, SignedAcknowledgementsCountAsTheirSendersControlsDo) {
  const struct {
    const char* name;
    bool members;
    bool carol_acknowledges;  // else she sends a control
    bool ahead;
  } rows[] = {
      {"two members' acknowledgements", true, true, true},
      {"a member's acknowledgement beside another's control", true, false, true},
      {"fresh identities' acknowledgements", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OwnClockScene s(false);
    testing::SigningPeer& bob = s.peer(false, row.members);
    testing::SigningPeer& carol = s.peer(false, row.members);
    InboundRoad& inbound = s.f.core->owners().inbound;
    for (int round = 0; round < 2; ++round) {
      inbound.hear_signed_time(bob.address, s.f.env->wall_clock_ms() - 3 * kOwnClockDayMs);
      if (row.carol_acknowledges)
        inbound.hear_signed_time(carol.address, s.f.env->wall_clock_ms() - 3 * kOwnClockDayMs);
      else
        s.hear(carol, -3 * kOwnClockDayMs);
      s.f.env->advance_ms(61'000);
    }
    EXPECT_EQ(inbound.own_clock_off() == ClockDisagreement::Direction::Ahead, row.ahead);
  }
}

}  // namespace
}  // namespace kestrane::protocol
