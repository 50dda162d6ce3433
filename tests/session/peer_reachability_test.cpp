#include <gtest/gtest.h>

#include "protocol_api/message/reserved_markers.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using S = WelcomeLifecycleState;

constexpr std::string_view kWelcomeText = "__MLS_WELCOME__";

// B made a session from A's key package; its Welcome to A is in flight.
struct WelcomeInFlight {
  Node a{1}, b{2};
  WelcomeInFlight() {
    b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
    EXPECT_TRUE(a.sessions->send_key_package(b.id(), false));
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
  }
  WelcomeLifecycleRecord& record() { return *b.sessions->welcomes().find(a.id()); }
  std::size_t welcomes_sent() const { return b.sent_with(kWelcomeText).size(); }
  void create_with_failed_send() {
    b.sender().fail_sends = true;
    (void)b.sessions->create_session_from_key_package(a.id());
    b.sender().fail_sends = false;
    ASSERT_EQ(record().state, S::Failed);
  }
};
struct ReachabilityPair : ::testing::Test, WelcomeInFlight {};

TEST_F(ReachabilityPair, DiscoveryReArmsAFailedWelcomeAndLeavesASentOneAlone) {
  create_with_failed_send();
  record().attempt = 4;
  b.env.advance_ms(1'000);
  b.sessions->handle_neighbor_discovered(a.id());
  EXPECT_EQ(welcomes_sent(), 1u);
  EXPECT_EQ(record().attempt, 1u);
  EXPECT_EQ(record().state, S::SendAttempted);
  EXPECT_EQ(record().expires_at.unix_seconds(), b.env.wall_clock_ms() / 1000 + kWelcomeLifetimeSecs);

  ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "test"));
  b.sessions->handle_neighbor_discovered(a.id());
  EXPECT_EQ(welcomes_sent(), 1u);
}

TEST_F(ReachabilityPair, AConfirmedPeerKeepsItsWelcomeOnDiscovery) {
  create_with_failed_send();
  b.est().mark_confirmed(a.id());
  b.sessions->handle_neighbor_discovered(a.id());
  EXPECT_EQ(welcomes_sent(), 0u);
  EXPECT_EQ(record().state, S::Failed);
}

// B's Welcome to A ran out unconfirmed, or the link took it (transport
// confirmed) and A never kept it: no discovery re-sends either. A's next key
// package shows A is there, and the same Welcome goes again in a new message,
// so the pair ends confirmed whether A had joined the first copy (its
// confirmation lost) or never got it; what B queued for A meanwhile goes out.
// Left as it was, the pending session would answer every key package of A
// with "Session already exists".
TEST(UnconfirmedWelcome, APeersKeyPackageSendsItAgainAndThePairConfirms) {
  for (bool ran_out : {true, false}) {
    for (bool joined_first : {false, true}) {
      SCOPED_TRACE(std::string(ran_out ? "ran out" : "taken by the link") +
                   (joined_first ? ", A had joined the first copy" : ", A never got it"));
      WelcomeInFlight p;
      Node& a = p.a;
      Node& b = p.b;
      (void)b.sessions->create_session_from_key_package(a.id());
      const std::string first = b.sent_with(kWelcomeText).back();
      if (joined_first) a.sessions->handle_session_welcome(b.id(), first);
      if (ran_out) {
        for (int i = 0; i < 10 && p.record().state != S::Expired; ++i) {
          b.env.advance_ms(60'000);
          ASSERT_TRUE(b.sessions->process_welcome_retries());
        }
        ASSERT_EQ(p.record().state, S::Expired);
      } else {
        ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "transport_confirmed"));
        b.env.advance_ms(30'000);
      }

      ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
      const std::size_t a_sent = a.sent.size();
      b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
      ASSERT_EQ(p.record().state, S::SendAttempted);
      EXPECT_EQ(b.sent_with(kWelcomeText).back(), first);
      // In a message of its own: relays that carried the first copies drop their id.
      const auto welcomes = b.attempts_with(kWelcomeText);
      EXPECT_NE(welcomes.back().id, welcomes.front().id);
      const core::MessageId waiting = b.wait_for_session(a.id());

      a.sessions->handle_session_welcome(b.id(), b.sent_with(kWelcomeText).back());
      for (std::size_t i = a_sent; i < a.sent.size(); ++i) {
        const core::Message& m = a.sent[i];
        if (!m.content.starts_with(protocol::kMlsEncMarker)) continue;
        (void)b.sessions->handle_encrypted_message(
            a.id(), std::string_view(m.content).substr(protocol::kMlsEncMarker.size()), m, std::nullopt);
      }
      EXPECT_TRUE(a.est().is_confirmed(b.id()));
      EXPECT_TRUE(b.est().is_confirmed(a.id()));
      EXPECT_TRUE(b.released(a.id(), waiting));
    }
  }
}

// The key-package road re-sends a taken Welcome only once the joiner has had
// time to answer it (a joiner sends its key package as it joins, often ahead
// of its confirmation), and under the presence back-off: a peer pushing its
// key package again and again gets the Welcome once per wait.
TEST_F(ReachabilityPair, KeyPackagesReSendATakenWelcomeOnlyAfterAQuietSpellAndOncePerBackOff) {
  (void)b.sessions->create_session_from_key_package(a.id());
  ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "transport_confirmed"));
  auto push = [&] {
    ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
    if (record().state == S::SendAttempted) {
      ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "test"));
    }
  };
  b.env.advance_ms(29'000);
  push();
  EXPECT_EQ(welcomes_sent(), 1u);
  b.env.advance_ms(1'000);
  push();
  EXPECT_EQ(welcomes_sent(), 2u);
  b.env.advance_ms(30'000);
  push();
  EXPECT_EQ(welcomes_sent(), 2u);  // held back
  b.env.advance_ms(*b.sessions->welcome_presence_next_allowed_ms(a.id()) - b.env.wall_clock_ms());
  push();
  EXPECT_EQ(welcomes_sent(), 3u);
}

TEST(NeighborKeyPackages, DiscoverySendsThenRePushesAndHonoursTheSwitch) {
  Node a(1), b(2);
  a.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  a.sessions->handle_neighbor_discovered(b.id());
  EXPECT_TRUE(a.sent_with(kKeyPackageMarker).empty());

  a.sessions->set_settings(SessionSettings{});
  a.sessions->handle_neighbor_discovered(b.id());
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 1u);
  // Already sent: a re-push with its back-off instead of a second send.
  a.sessions->handle_neighbor_discovered(b.id());
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 1u);
  a.env.advance_ms(30'000);
  a.sessions->handle_neighbor_discovered(b.id());
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 2u);

  a.block(b.id());
  a.env.advance_ms(600'000);
  a.sessions->handle_neighbor_discovered(b.id());
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 2u);
}

TEST_F(ReachabilityPair, OnlinePresenceReSendsAnUnconfirmedWelcomeWithABackOff) {
  (void)b.sessions->create_session_from_key_package(a.id());
  ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "test"));
  ASSERT_EQ(welcomes_sent(), 1u);
  auto online = [&] {
    if (b.sessions->welcome_presence_held_back(a.id())) return;
    b.sessions->resend_unconfirmed_welcome_on_presence(a.id());
  };
  online();
  EXPECT_EQ(welcomes_sent(), 2u);
  const std::int64_t first = b.env.wall_clock_ms();
  EXPECT_EQ(b.sessions->welcome_presence_next_allowed_ms(a.id()), first + 40'000);

  b.env.advance_ms(10'000);
  online();
  EXPECT_EQ(welcomes_sent(), 2u);

  // The waits double up to ten minutes.
  const std::int64_t waits[] = {80, 160, 320, 600, 600};
  b.env.advance_ms(30'000);
  for (std::int64_t wait : waits) {
    ASSERT_TRUE(b.sessions->welcomes().transition(a.id(), S::Sent, "test"));
    online();
    EXPECT_EQ(b.sessions->welcome_presence_next_allowed_ms(a.id()), b.env.wall_clock_ms() + wait * 1000);
    b.env.advance_ms(wait * 1000);
  }

  b.est().mark_confirmed(a.id());
  online();
  EXPECT_FALSE(b.sessions->welcome_presence_next_allowed_ms(a.id()));
}

TEST_F(ReachabilityPair, OnlinePresenceProbesAtOnce) {
  b.est().probe_not_before()[a.id()] = b.env.wall_clock_ms() + 600'000;
  b.est().probe_attempts()[a.id()] = 4;
  b.sessions->reset_probe_backoff(a.id());
  EXPECT_EQ(b.est().probe_not_before().at(a.id()), b.env.wall_clock_ms());
  EXPECT_FALSE(b.est().probe_attempts().contains(a.id()));
}

TEST_F(ReachabilityPair, OfflinePresenceParksAPendingWelcomeOnlyWithoutAMeshLink) {
  struct Case {
    const char* name;
    bool mesh_link;
    bool parked_by_verdict;
    bool parked;
  };
  const Case cases[] = {
      {"carrier only", false, false, true},
      {"mesh link available", true, false, false},
      {"parked by an unreachable verdict", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WelcomeInFlight p;
    p.create_with_failed_send();
    const auto retry = base::UtcDateTime::from_unix_ms(p.b.env.wall_clock_ms() + 15'000);
    p.record().next_retry_at = retry;
    if (c.parked_by_verdict) {
      p.record().last_reason_code = core::TransportErrorCode::PeerUnreachable;
      p.record().unreachable_parks = 1;
    }
    p.b.sessions->park_welcome_on_offline(p.a.id(), c.mesh_link);
    EXPECT_EQ(!p.record().next_retry_at.has_value(), c.parked);
    if (c.parked) {
      EXPECT_EQ(p.record().expires_at.unix_seconds(), p.b.env.wall_clock_ms() / 1000 + 300);
      EXPECT_EQ(p.record().last_reason_code, core::TransportErrorCode::PeerUnreachable);
    }
  }
}

}  // namespace
}  // namespace kestrane::session
