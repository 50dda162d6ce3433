/*
 * Feeds the host's verdicts on a handed-on Welcome, and on the confirmation probes after it, back
 * into the sessions module. Every test starts from WelcomeHandedOn: the record is in SendAttempted
 * and the events are cleared. confirm_welcome_sent settles the record and sends a probe,
 * record_welcome_unreachable parks it with a growing wait, and process_welcome_retries sends again
 * or notices a missed deadline. Some tests write to the record directly to reach a state without
 * playing through the steps before it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "protocol_api/event/session_events.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using S = WelcomeLifecycleState;
using Code = core::TransportErrorCode;

// B created the session from A's key package and handed the Welcome on:
// SendAttempted, waiting for the host's verdict.
struct WelcomeHandedOn {
  Node a{1}, b{2};
  WelcomeHandedOn() {
    b.sessions->set_settings(SessionSettings{.auto_key_exchange = false, .max_retries = 3});
    // A constructor cannot use gtest's fatal assertions, so a setup that goes wrong throws
    // instead.
    if (!a.sessions->send_key_package(b.id(), false)) throw std::runtime_error("key package");
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
    (void)b.sessions->create_session_from_key_package(a.id());
    if (record().state != S::SendAttempted) throw std::runtime_error("not handed on");
    b.events().clear();
  }
  // Returns the live record, not a copy: writes through it change what the module sees and bypass
  // the transition rules.
  WelcomeLifecycleRecord& record() { return *b.sessions->welcomes().find(a.id()); }
  std::size_t probes() const { return b.sent_with("__MLS_CONFIRM_PROBE__").size(); }
};
// The setup is kept apart from the gtest base so that a test can also build a fresh
// WelcomeHandedOn for each of its cases.
struct WelcomeVerdictsTest : ::testing::Test, WelcomeHandedOn {};

TEST_F(WelcomeVerdictsTest, AConfirmedSendSettlesTheWelcomeAndProbesOnce) {
  ASSERT_TRUE(b.sessions->confirm_welcome_sent(a.id()));
  EXPECT_EQ(record().state, S::Sent);
  // A settled Welcome has no retry time left, so later passes find nothing due.
  EXPECT_FALSE(record().next_retry_at);
  const auto succeeded = b.events_of<protocol::event::WelcomeSendSucceeded>();
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].message_id, record().welcome_message.id.to_string());
  EXPECT_EQ(succeeded[0].attempt, 1u);
  EXPECT_EQ(probes(), 1u);
  // A second confirmation of the same frame changes nothing.
  ASSERT_TRUE(b.sessions->confirm_welcome_sent(a.id()));
  EXPECT_EQ(b.events_of<protocol::event::WelcomeSendSucceeded>().size(), 1u);
  EXPECT_EQ(probes(), 1u);
  // The session-timeout pass no longer fails it.
  b.env.advance_ms(60'000);
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  EXPECT_EQ(record().state, S::Sent);
}

TEST_F(WelcomeVerdictsTest, ConfirmationsThatLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    // A fatal assertion inside arrange leaves only the lambda; the state check in the loop then
    // shows the failure.
    std::function<void(WelcomeHandedOn&)> arrange;
    S state;
  };
  const Case cases[] = {
      {"SendAttempted after an unreachable park", [](WelcomeHandedOn& t) { t.record().unreachable_parks = 2; },
       S::SendAttempted},
      {"Failed as unreachable",
       [](WelcomeHandedOn& t) { ASSERT_TRUE(t.b.sessions->record_welcome_unreachable(t.a.id(), "m", false)); },
       S::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of nodes, so the parks of one do not carry over to the next.
    WelcomeHandedOn t;
    c.arrange(t);
    t.b.events().clear();
    ASSERT_TRUE(t.b.sessions->confirm_welcome_sent(t.a.id()));
    EXPECT_EQ(t.record().state, c.state);
    EXPECT_TRUE(t.b.events_of<protocol::event::WelcomeSendSucceeded>().empty());
    EXPECT_EQ(t.probes(), 0u);
  }
  // A confirmation for a peer without a record is an error, whereas an unreachable verdict for
  // such a peer is accepted and ignored.
  EXPECT_EQ(b.sessions->confirm_welcome_sent("nobody").error().display(),
            "Missing welcome lifecycle for transition: nobody");
}

TEST_F(WelcomeVerdictsTest, AConfirmedParkedWelcomeIsSentThroughItsAttempt) {
  // The transition table has no step from Created to Sent, so the confirmation has to pass through
  // SendAttempted.
  record().state = S::Created;
  ASSERT_TRUE(b.sessions->confirm_welcome_sent(a.id()));
  EXPECT_EQ(record().state, S::Sent);
  EXPECT_EQ(b.events_of<protocol::event::WelcomeSendSucceeded>().size(), 1u);
}

TEST_F(WelcomeVerdictsTest, UnreachableVerdictsRefundTheAttemptAndBackOff) {
  // The wait in seconds doubles with each park and stops at 600: the sixth park gives 15 * 32 =
  // 480, and the seventh would give 960 but is held to 600.
  const std::int64_t intervals[] = {15, 30, 60, 120, 240, 480, 600, 600};
  for (std::size_t i = 0; i < std::size(intervals); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t now = b.env.wall_clock_ms();
    ASSERT_TRUE(b.sessions->record_welcome_unreachable(a.id(), "m", false));
    EXPECT_EQ(record().state, S::Failed);
    EXPECT_EQ(record().unreachable_parks, i + 1);
    EXPECT_EQ(record().last_reason_code, Code::PeerUnreachable);
    ASSERT_TRUE(record().next_retry_at);
    // The clock stands still during the loop, so each wait is measured from the same moment; the
    // exact match needs that moment to fall on a whole second.
    EXPECT_EQ(record().next_retry_at->unix_seconds() * 1000 - now, intervals[i] * 1000);
    // Back into SendAttempted as a retry would leave it.
    record().state = S::SendAttempted;
    // Each verdict takes this attempt back, so the count swings between 1 and 0 and eight rounds
    // never use up the three retries.
    ++record().attempt;
  }
  const auto failed = b.events_of<protocol::event::WelcomeSendFailed>();
  ASSERT_EQ(failed.size(), std::size(intervals));
  // The event carries the count after the refund: the first send made it 1, the verdict brought it
  // back to 0.
  EXPECT_EQ(failed[0].attempt, 0u);
  EXPECT_EQ(failed[0].reason_code, Code::PeerUnreachable);
  EXPECT_EQ(failed[0].transport_error, std::optional<std::string>("recipient_unreachable"));
  EXPECT_TRUE(failed[0].retryable);
}

TEST_F(WelcomeVerdictsTest, AHeldVerdictOnAFailedWelcomeIsNotCountedTwice) {
  ASSERT_TRUE(b.sessions->record_welcome_unreachable(a.id(), "m", false));
  const std::uint32_t parks = record().unreachable_parks;
  b.events().clear();
  // The last argument marks the verdict as a held one; for a record already Failed it adds no park
  // and raises no event.
  ASSERT_TRUE(b.sessions->record_welcome_unreachable(a.id(), "m", true));
  EXPECT_EQ(record().unreachable_parks, parks);
  EXPECT_TRUE(b.events().empty());
}

TEST_F(WelcomeVerdictsTest, UnreachableChangesNothingForAConfirmedOrUntrackedPeer) {
  ASSERT_TRUE(b.sessions->record_welcome_unreachable("nobody", "m", false));
  // Once the session is confirmed, a late unreachable verdict no longer matters, so the record
  // keeps its state.
  b.est().mark_confirmed(a.id());
  ASSERT_TRUE(b.sessions->record_welcome_unreachable(a.id(), "m", false));
  EXPECT_EQ(record().state, S::SendAttempted);
  EXPECT_EQ(record().unreachable_parks, 0u);
  EXPECT_TRUE(b.events().empty());
}

TEST_F(WelcomeVerdictsTest, AMissedDeadlineAfterAnUnreachableParkStaysParked) {
  ASSERT_TRUE(b.sessions->record_welcome_unreachable(a.id(), "m", false));
  // The retry re-sends, and the host never answers.
  b.env.advance_ms(15'000);
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  ASSERT_EQ(record().state, S::SendAttempted);
  const std::uint32_t attempt = record().attempt;
  // Long enough to miss the deadline of the second send. Without the earlier park this would end
  // as Timeout; with it, the silence counts as another unreachable verdict, so the attempt is
  // refunded and the parks go from 1 to 2.
  b.env.advance_ms(20'000);
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  EXPECT_EQ(record().state, S::Failed);
  EXPECT_EQ(record().unreachable_parks, 2u);
  EXPECT_EQ(record().attempt, attempt - 1);
  EXPECT_EQ(record().last_reason_code, Code::PeerUnreachable);
}

TEST_F(WelcomeVerdictsTest, AVerdictForASupersededProbeBacksTheProbesOff) {
  ASSERT_TRUE(b.sessions->confirm_welcome_sent(a.id()));
  b.env.advance_ms(6'000);
  // The confirmation already sent one probe; this second one takes its place and moves the first
  // id to the superseded ones.
  b.sessions->send_confirmation_probe(a.id(), "t");
  // Copied now, because settling the verdict removes the entry.
  const core::MessageId first = b.est().superseded_probe_ids().at(a.id());
  // A verdict for the current probe names no peer here; only the superseded one does.
  EXPECT_FALSE(b.sessions->settle_session_control_verdict(b.est().current_probe_ids().at(a.id())));
  const std::int64_t now = b.env.wall_clock_ms();
  EXPECT_EQ(b.sessions->settle_session_control_verdict(first), std::optional<std::string>(a.id()));
  EXPECT_FALSE(b.est().superseded_probe_ids().contains(a.id()));
  EXPECT_EQ(b.est().probe_not_before().at(a.id()), now + 15'000);
  // The id was used up by the first verdict, so the same verdict again has no effect.
  EXPECT_FALSE(b.sessions->settle_session_control_verdict(first));
}

}  // namespace
}  // namespace kestrane::session
