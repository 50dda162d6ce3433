/*
 * Follows a Welcome from the creation of the session to its sending, failure or expiry, and what
 * that means for messages queued for the peer. B creates the session from A's key package, which
 * has to be handed over first, and keeps one lifecycle record for A. Time moves only when a test
 * advances the clock, and process_welcome_retries then acts on what has fallen due. The carrier
 * switch and fail_sends choose between a parked, a failed and an unanswered Welcome.
 */
#include <gtest/gtest.h>

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using S = WelcomeLifecycleState;

// B holds A's key package, so that creating the session sends B's Welcome.
void hand_key_package_over(Node& a, Node& b) {
  // The low retry limit lets the tests reach Expired within a few passes.
  b.sessions->set_settings(SessionSettings{.auto_key_exchange = false, .max_retries = 3});
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
}

struct WelcomeDelivery : ::testing::Test {
  Node a{1}, b{2};
  void SetUp() override { hand_key_package_over(a, b); }
  // Dereferences the lookup, so it may be called only after B has created the session.
  const WelcomeLifecycleRecord& record() { return *b.sessions->welcomes().find(a.id()); }
};

// Tries all 25 ordered pairs and lists the allowed ones in the order of the array. Expired has no
// way out, no state leads to itself, and a Created Welcome reaches Sent only through
// SendAttempted.
TEST_F(WelcomeDelivery, TransitionTable) {
  const S all[] = {S::Created, S::SendAttempted, S::Sent, S::Failed, S::Expired};
  std::string allowed;
  for (S from : all)
    for (S to : all)
      if (welcome_transition_allowed(from, to)) {
        allowed += std::string(welcome_state_name(from)) + ">" + std::string(welcome_state_name(to)) + " ";
      }
  EXPECT_EQ(allowed,
            "Created>SendAttempted Created>Expired SendAttempted>Sent SendAttempted>Failed Sent>Failed "
            "Failed>SendAttempted Failed>Sent Failed>Expired ");
}

TEST_F(WelcomeDelivery, WithoutACarrierTheWelcomeIsParkedThenRetried) {
  b.set_carrier(false);
  (void)b.sessions->create_session_from_key_package(a.id());
  EXPECT_EQ(record().state, S::Created);
  // Parking costs no attempt; the count rises to 1 with the first real send below.
  EXPECT_EQ(record().attempt, 0u);
  EXPECT_TRUE(b.sent_with("__MLS_WELCOME__").empty());
  b.set_carrier(true);
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  // The carrier's return alone does not send the Welcome: the parked record is not due yet, and
  // goes out once 15 s have passed.
  EXPECT_TRUE(b.sent_with("__MLS_WELCOME__").empty());
  b.env.advance_ms(15'000);
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  EXPECT_EQ(b.sent_with("__MLS_WELCOME__").size(), 1u);
  EXPECT_EQ(record().state, S::SendAttempted);
  EXPECT_EQ(record().attempt, 1u);
  EXPECT_TRUE(b.state.records.contains({"welcome_lifecycles", a.id()}));
}

TEST_F(WelcomeDelivery, FailedSendsRetryUntilExhaustedAndFailTheQueue) {
  // Set before the session is created, so that the very first send fails.
  b.sender().fail_sends = true;
  core::PendingMessage waiting;
  waiting.content = "waiting";
  (void)b.sessions->create_session_from_key_package(a.id());
  ASSERT_TRUE(b.queue().queue(a.id(), waiting, "t"));
  EXPECT_EQ(record().state, S::Failed);
  auto failures = b.events_of<protocol::event::WelcomeSendFailed>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].retryable);
  // The loop stops at Expired; the bound of five passes keeps a record that never expires from
  // hanging the test, and the check after it catches that case.
  for (int i = 0; i < 5 && record().state != S::Expired; ++i) {
    b.env.advance_ms(60'000);
    ASSERT_TRUE(b.sessions->process_welcome_retries());
  }
  EXPECT_EQ(record().state, S::Expired);
  EXPECT_EQ(b.events_of<protocol::event::WelcomeSendExpired>().size(), 1u);
  EXPECT_EQ(b.events_of<protocol::event::SecureSessionFailed>().size(), 1u);
  // The message queued above does not outlive the session's failure: expiry empties the peer's
  // queue.
  EXPECT_TRUE(b.queue().lists().empty());
}

TEST_F(WelcomeDelivery, AnUnconfirmedSendTimesOutAndIsWatched) {
  (void)b.sessions->create_session_from_key_package(a.id());
  EXPECT_EQ(b.sessions->recent_unconfirmed_welcome_peers(), std::vector<std::string>{a.id()});
  b.env.advance_ms(15'000);
  // No verdict came within 15 s, so the pass itself turns SendAttempted into Failed, with Timeout
  // as the reason.
  ASSERT_TRUE(b.sessions->process_welcome_retries());
  EXPECT_EQ(record().state, S::Failed);
  EXPECT_EQ(record().last_reason_code, core::TransportErrorCode::Timeout);
  // This confirms the session and does not touch the Welcome record, yet it is enough to end the
  // watch on the peer.
  b.est().mark_confirmed(a.id());
  EXPECT_TRUE(b.sessions->recent_unconfirmed_welcome_peers().empty());
}

// What a flush could not send waits for the next one, unless the peer's
// Welcome ran out: then it is given up, with its stored copy and an event.
TEST(WelcomeDeliveryFlush, WhatAFlushCouldNotSendIsGivenUpOnlyForAnAbortedSession) {
  struct Case {
    const char* what;
    bool welcome_expired;
  };
  for (const Case& c : {Case{"Welcome still on its way", false}, Case{"Welcome ran out", true}}) {
    SCOPED_TRACE(c.what);
    Node a{1}, b{2};
    hand_key_package_over(a, b);
    b.sender().fail_sends = c.welcome_expired;
    (void)b.sessions->create_session_from_key_package(a.id());
    // Runs only in the expired case; in the other one sends succeed and the Welcome stays short of
    // Expired.
    for (int i = 0; i < 5 && c.welcome_expired && b.sessions->welcomes().find(a.id())->state != S::Expired; ++i) {
      b.env.advance_ms(60'000);
      ASSERT_TRUE(b.sessions->process_welcome_retries());
    }
    ASSERT_EQ(b.sessions->welcomes().find(a.id())->state == S::Expired, c.welcome_expired);

    // Past its lifetime when the flush comes, so the flush leaves it over.
    core::PendingMessage stale;
    stale.content = "too late";
    stale.queued_at = base::UtcDateTime::from_unix_ms(b.env.wall_clock_ms() - 3'600'000);
    // Queued after the expiry, since expiry itself would have emptied the queue and left the flush
    // nothing to decide.
    auto id = b.queue().queue(a.id(), stale, "t");
    ASSERT_TRUE(id);
    const std::pair<std::string, std::string> stored{"pending_message_entries", id->to_string()};
    ASSERT_TRUE(b.state.records.contains(stored));
    // Drops the events of the Welcome's own failure, so that those counted below come from the
    // flush.
    b.events().clear();

    b.road().flush_pending_messages(a.id());
    const auto failed = b.events_of<protocol::event::MessageFailed>();
    if (c.welcome_expired) {
      EXPECT_TRUE(b.queue().lists().empty());
      EXPECT_FALSE(b.state.records.contains(stored));
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].message_id, id->to_string());
      EXPECT_EQ(failed[0].reason, "Welcome delivery failed: RETRY_EXHAUSTED");
      EXPECT_EQ(failed[0].retry_count, 0u);
    } else {
      ASSERT_EQ(b.queue().lists().count(a.id()), 1u);
      EXPECT_EQ(b.queue().lists().at(a.id()).size(), 1u);
      EXPECT_TRUE(b.state.records.contains(stored));
      EXPECT_TRUE(failed.empty());
    }
  }
}

}  // namespace
}  // namespace kestrane::session
