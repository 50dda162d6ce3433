/*
 * Drives the logic that decides when a peer's session counts as confirmed, and checks it by return
 * values, stored records, emitted events and logged transitions. Most tests use one Node and the
 * plain name "peer", setting gate, Welcome and session records by direct calls instead of a real
 * exchange; the status test joins two nodes through open_session. Each Node owns its clock and
 * stores, so tests share no state, and time-dependent checks advance that clock by hand.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/message_fixture.h"
#include "protocol_api/event/session_events.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using protocol::EstablishmentState;
using testing::Node;
using S = WelcomeLifecycleState;

core::Message welcome_message(Node& n, std::string_view peer) {
  using namespace core::testing;
  return blank_message(base::Uuid::new_v4(n.env), user(n.id()), user(std::string(peer)), app("chat"));
}

// Puts a Welcome lifecycle for the peer into the given state through the
// allowed transitions.
void welcome_in_state(Node& n, std::string_view peer, S state) {
  // create leaves the lifecycle in Created, so the switch below only adds the steps beyond it.
  // ASSERT_TRUE needs a function returning void, and a failure here ends this helper but not the
  // test that called it.
  ASSERT_TRUE(n.sessions->welcomes().create(peer, "session:x", welcome_message(n, peer), "welcome_created"));
  auto go = [&](S s) { ASSERT_TRUE(n.sessions->welcomes().transition(peer, s, "test")); };
  switch (state) {
    case S::Created: break;
    case S::SendAttempted: go(S::SendAttempted); break;
    // Sent and Failed are reached by way of SendAttempted, while Expired is entered straight from
    // Created.
    case S::Sent: go(S::SendAttempted), go(S::Sent); break;
    case S::Failed: go(S::SendAttempted), go(S::Failed); break;
    case S::Expired: go(S::Expired); break;
  }
}

TEST(SessionEstablishment, ConfirmationPermissionByReasonGateAndWelcome) {
  struct Case {
    bool gated;
    std::optional<S> welcome;
    std::string_view reason;
    bool permitted;
  };
  // With the gate closed and no Welcome, only kDecryptSuccess passes of the four reasons tried.
  // Without the gate, the Welcome decides: Created, Failed and Expired stop a probe or an ack,
  // while SendAttempted, Sent or no Welcome at all let the listed reason through. The last row
  // shows kWelcomeReceived passing even though the local Welcome is still Created.
  const Case cases[] = {
      {true, std::nullopt, reason::kWelcomeReceived, false},
      {true, std::nullopt, reason::kConfirmationAck, false},
      {true, std::nullopt, reason::kConfirmationRetry, false},
      {true, std::nullopt, reason::kDecryptSuccess, true},
      {false, std::nullopt, reason::kConfirmationProbe, true},
      {false, S::Created, reason::kConfirmationProbe, false},
      {false, S::Failed, reason::kConfirmationProbe, false},
      {false, S::Expired, reason::kConfirmationAck, false},
      {false, S::SendAttempted, reason::kConfirmationProbe, true},
      {false, S::Sent, reason::kConfirmationRetry, true},
      {false, S::Created, reason::kWelcomeReceived, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    // A fresh node for each row, because every row uses the same peer name and must not meet the
    // gate or lifecycle of the row before.
    Node n(1);
    if (c.gated) n.est().add_to_both_create_gate("peer");
    if (c.welcome) welcome_in_state(n, "peer", *c.welcome);
    EXPECT_EQ(n.est().session_confirmation_permitted("peer", c.reason), c.permitted);
  }
}

TEST(SessionEstablishment, ConfirmingTwiceTracesAndClearsTracking) {
  Node n(1);
  base::log::CaptureSink logs;
  n.est().add_to_both_create_gate("peer");
  // Planted by hand so that the check after confirmation has a stored record to see removed.
  n.state.records[{"both_create_awaiting_decrypt", "peer"}] = base::to_bytes("{}");
  n.sessions->send_confirmation_probe("peer", "test");
  // The id is copied before confirming because the later check asks the send road about this same
  // message. at() throws if no probe was recorded for the peer.
  const core::MessageId probe = n.est().current_probe_ids().at("peer");
  ASSERT_TRUE(n.held(probe));
  EXPECT_TRUE(n.est().apply_session_confirmation("peer", reason::kDecryptSuccess).value());
  EXPECT_FALSE(n.est().in_both_create_gate("peer"));
  EXPECT_FALSE(n.state.records.contains({"both_create_awaiting_decrypt", "peer"}));
  EXPECT_FALSE(n.held(probe));  // the probe is retired
  EXPECT_TRUE(n.est().is_confirmed("peer"));
  // The repeat confirmation returns false, as the peer is confirmed already, but must still clear
  // tracking; this entry gives it something to clear.
  n.est().probe_not_before().emplace("peer", 5);
  EXPECT_FALSE(n.est().apply_session_confirmation("peer", reason::kConfirmationProbe).value());
  EXPECT_TRUE(n.est().probe_not_before().empty());
  std::vector<std::pair<std::string, std::string>> transitions;
  for (const auto& r : logs.with_message("session_state_transition")) {
    transitions.emplace_back(*r.field("previous_state"), *r.field("new_state"));
  }
  // The repeat is logged too, as Confirmed to Confirmed, although it changed nothing.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Absent", "Pending"}, {"Pending", "Confirmed"}, {"Confirmed", "Confirmed"}};
  EXPECT_EQ(transitions, expected);
}

TEST(SessionEstablishment, ConfirmationSettlesTheWelcome) {
  {
    Node n(1);
    welcome_in_state(n, "peer", S::SendAttempted);
    EXPECT_TRUE(n.est().apply_session_confirmation("peer", reason::kConfirmationAck).value());
    EXPECT_EQ(n.sessions->welcomes().find("peer")->state, S::Sent);
    // Exactly two events with the Welcome's own at index 0, so the single SecureSessionEstablished
    // has to come second.
    ASSERT_EQ(n.events().size(), 2u);
    EXPECT_NE(n.events()[0].get<protocol::event::WelcomeSendSucceeded>(), nullptr);
    auto established = n.events_of<protocol::event::SecureSessionEstablished>();
    ASSERT_EQ(established.size(), 1u);
    EXPECT_TRUE(established[0].initiated_by_local);
  }
  {
    Node n(1);
    // A Welcome recorded as Failed still ends as Sent once the peer's message decrypts, but unlike
    // the block above this path announces no established session.
    welcome_in_state(n, "peer", S::Failed);
    EXPECT_TRUE(n.est().apply_session_confirmation("peer", reason::kDecryptSuccess).value());
    EXPECT_EQ(n.sessions->welcomes().find("peer")->state, S::Sent);
    EXPECT_EQ(n.events_of<protocol::event::WelcomeSendSucceeded>().size(), 1u);
    EXPECT_TRUE(n.events_of<protocol::event::SecureSessionEstablished>().empty());
  }
  {
    Node n(1);
    // When the peer's Welcome is the reason, the unsent local one is dropped from memory and from
    // the store instead of being marked Sent.
    welcome_in_state(n, "peer", S::Created);
    EXPECT_TRUE(n.est().apply_session_confirmation("peer", reason::kWelcomeReceived).value());
    EXPECT_EQ(n.sessions->welcomes().find("peer"), nullptr);
    EXPECT_FALSE(n.state.records.contains({"welcome_lifecycles", "peer"}));
  }
}

TEST(SessionEstablishment, AFailedPersistLeavesItPendingWithARetry) {
  Node n(1);
  ASSERT_TRUE(n.est().begin_pending_session("peer", "test"));
  // Set only after the pending session was begun, so the failure hits the confirmation and not the
  // setup.
  n.state.fail(kestrane::testing::StoreOp::Store,
               protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk full"));
  EXPECT_FALSE(n.est().apply_session_confirmation("peer", reason::kDecryptSuccess).has_value());
  EXPECT_FALSE(n.est().is_confirmed("peer"));
  EXPECT_TRUE(n.est().confirmation_retry_due().contains("peer"));
}

TEST(SessionEstablishment, StatusFollowsSessionStateAndKeyPackages) {
  Node a(1), b(2);
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::NoKeyPackage);
  // The time lies 60 s after the node's starting clock of 1'700'000'000'000 ms. The package
  // therefore counts at first, and no longer does once the clock has moved on by 120 s.
  a.sessions->received_key_packages()[b.id()] = {b.key_package(), 1'700'000'060'000};
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::HaveKeyPackage);
  a.env.advance_ms(120'000);
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::NoKeyPackage);
  testing::open_session(a, b);
  // The creator stays pending until it hears from the peer, whereas joining from the Welcome
  // confirms the session at once on the other side.
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::SessionPending);
  EXPECT_EQ(b.est().session_status(a.id()).value(), EstablishmentState::SessionConfirmed);
}

TEST(SessionEstablishment, StaleConfirmationWithoutAnMlsSessionIsCleared) {
  Node n(1);
  ASSERT_TRUE(persistence::persist_session_state(n.ctx, "peer", SessionState::Pending, "t"));
  // The result is false here and also below, where records are removed, so only the store shows
  // the difference: a Pending record is kept, a Confirmed one without an MLS session goes together
  // with its Welcome.
  EXPECT_FALSE(n.est().clear_stale_session_state("peer").value());
  EXPECT_TRUE(n.state.records.contains({"session_states", "peer"}));
  ASSERT_TRUE(persistence::persist_session_state(n.ctx, "peer", SessionState::Confirmed, "t"));
  welcome_in_state(n, "peer", S::Sent);
  EXPECT_FALSE(n.est().clear_stale_session_state("peer").value());
  EXPECT_FALSE(n.state.records.contains({"session_states", "peer"}));
  EXPECT_FALSE(n.state.records.contains({"welcome_lifecycles", "peer"}));
  EXPECT_EQ(n.sessions->welcomes().find("peer"), nullptr);
}

TEST(SessionEstablishment, RekeyWindowAndProbeBackOff) {
  Node n(1);
  EXPECT_TRUE(n.est().allow_rekey_attempt("peer"));
  // The window is 30'000 ms from the allowed attempt: refused at 29'999, allowed one millisecond
  // later. The refused call in between does not restart it.
  n.env.advance_ms(29'999);
  EXPECT_FALSE(n.est().allow_rekey_attempt("peer"));
  n.env.advance_ms(1);
  EXPECT_TRUE(n.est().allow_rekey_attempt("peer"));

  // Backing off a peer that has no entry must not create one, which is why "peer" gets an entry of
  // 0 before the loop.
  n.est().back_off_confirmation_probe("nobody");
  EXPECT_TRUE(n.est().probe_not_before().empty());
  n.est().probe_not_before()["peer"] = 0;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 8; ++i) {
    n.est().back_off_confirmation_probe("peer");
    delays.push_back((n.est().probe_not_before()["peer"] - n.env.wall_clock_ms()) / 1000);
  }
  // The delay doubles from 15 s up to 480 s; the next doubling would give 960 s and is held at 600
  // s. The loop never advances the clock, so each difference is the full delay.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{15, 30, 60, 120, 240, 480, 600, 600}));
}

}  // namespace
}  // namespace kestrane::session
