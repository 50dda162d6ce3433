/*
 * Drives the session manager through the steps by which an unconfirmed session becomes confirmed:
 * probes to the peer, timed retries, repeated key package pushes and the joiner's own confirm
 * message. Nodes run on fake clocks, and tests call the scans and passes by hand where a running
 * device would tick. Several tests write straight into the establishment tables to reach a state
 * quickly, then check both the tables and which messages are still held for sending. Most waits
 * are tested at their exact boundary.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "protocol_api/message/reserved_markers.h"
#include "session/encrypted_payload.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using protocol::EstablishmentState;
using testing::Node;

constexpr std::string_view kProbe = "__MLS_CONFIRM_PROBE__";
constexpr std::string_view kWelcomeMarker = "__MLS_WELCOME__";

std::size_t probes_sent(const Node& n) { return n.sent_with(kProbe).size(); }

// A holds an unconfirmed session with B.
struct PendingPair {
  Node a{1}, b{2};
  PendingPair() { testing::open_session(a, b); }
};

TEST(ConfirmationProbes, ANewProbeSupersedesTheLastAndNeverMovesTheWaitEarlier) {
  PendingPair p;
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  const std::vector<core::Message> probes = p.a.attempts_with(kProbe);
  ASSERT_EQ(probes.size(), 2u);
  const core::MessageId first = probes[0].id, second = probes[1].id;
  EXPECT_FALSE(p.a.held(first));  // retired
  EXPECT_TRUE(p.a.held(second));
  EXPECT_EQ(p.a.est().superseded_probe_ids().at(p.b.id()), first);
  EXPECT_EQ(p.a.est().current_probe_ids().at(p.b.id()), second);

  // Ten minutes is far longer than the wait a fresh probe brings with it. The new probe must leave
  // this later time standing and not replace it with its own earlier one.
  const std::int64_t later = p.a.env.wall_clock_ms() + 600'000;
  p.a.est().probe_not_before()[p.b.id()] = later;
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  EXPECT_EQ(p.a.est().probe_not_before().at(p.b.id()), later);
}

TEST(ConfirmationProbes, AFailedProbeRetiresEveryQueuedProbeToThePeer) {
  PendingPair p;
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  // An earlier probe the tables no longer name, still held by the road.
  p.a.est().current_probe_ids().erase(p.b.id());
  // With the table entry erased, this probe does not know of the first and cannot retire it, so
  // both stay held.
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  const std::vector<core::Message> probes = p.a.attempts_with(kProbe);
  ASSERT_EQ(probes.size(), 2u);
  ASSERT_TRUE(p.a.held(probes[0].id) && p.a.held(probes[1].id));
  // The next probe cannot be made: the current one is superseded, then
  // every probe still queued to the peer is retired.
  p.a.refuse_building(true);
  // Only the second probe is named by the table at this point. The first can be found just by
  // going through what is still queued to the peer, so its retirement shows that the failure path
  // does that.
  p.a.sessions->send_confirmation_probe(p.b.id(), "test");
  EXPECT_FALSE(p.a.est().current_probe_ids().contains(p.b.id()));
  EXPECT_FALSE(p.a.held(probes[0].id));
  EXPECT_FALSE(p.a.held(probes[1].id));
  EXPECT_EQ(p.a.kit->factory.retries->size(), 0u);
}

TEST(ConfirmationProbes, ScansProbeAnUnconfirmedPeerAtMostEveryFiveSeconds) {
  PendingPair p;
  p.a.sessions->scan_confirmation_probes("start");
  p.a.env.advance_ms(1'000);
  p.a.sessions->scan_confirmation_probes("process_tick");
  EXPECT_EQ(probes_sent(p.a), 1u);
  // 1,000 and 4,000 ms make exactly 5,000 since the first probe, so a probe is due at the boundary
  // itself.
  p.a.env.advance_ms(4'000);
  p.a.sessions->scan_confirmation_probes("process_tick");
  EXPECT_EQ(probes_sent(p.a), 2u);

  // Once confirmed, the peer leaves every probe table at the next scan.
  ASSERT_TRUE(p.a.est().apply_session_confirmation(p.b.id(), reason::kDecryptSuccess));
  // These entries are planted after the confirmation, so if they are gone later it was the scan
  // that removed them. A time of 0 also makes a probe due at once, and still none may be sent.
  p.a.est().probe_not_before()[p.b.id()] = 0;
  p.a.est().probe_attempts()[p.b.id()] = 3;
  p.a.env.advance_ms(10'000);
  p.a.sessions->scan_confirmation_probes("process_tick");
  EXPECT_EQ(probes_sent(p.a), 2u);
  EXPECT_TRUE(p.a.est().probe_not_before().empty());
  EXPECT_TRUE(p.a.est().probe_attempts().empty());
}

// A peer that answers no probe is asked eight times, each wait twice the
// last, and then no more (the device never probes without end) until
// something new of the peer starts one more such round.
TEST(ConfirmationProbes, AnUnansweredPeerIsProbedOneRoundPerTrigger) {
  struct Trigger {
    const char* name;
    std::function<void(PendingPair&)> fire;
  };
  const Trigger triggers[] = {
      {"presence online", [](PendingPair& p) { p.a.sessions->reset_probe_backoff(p.b.id()); }},
      {"neighbour discovered", [](PendingPair& p) { p.a.sessions->handle_neighbor_discovered(p.b.id()); }},
      {"message queued",
       [](PendingPair& p) {
         core::PendingMessage waiting;
         waiting.content = "hello";
         // A failing assertion here returns from the lambda only; the test itself goes on and
         // fails at the second count.
         ASSERT_TRUE(p.a.sessions->queue_pending_session_message(p.b.id(), waiting, "test", false));
       }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    PendingPair p;
    // A scan every 5 s for half an hour: the seconds between probes.
    auto half_an_hour = [&p] {
      std::vector<std::int64_t> gaps;
      std::optional<std::int64_t> last;
      // 360 scans of 5 s make 1,800 s. The eight probes take 635 s, and a ninth after a further
      // 640 s would fall at 1,275 s, well inside the window, so its absence shows a real stop.
      for (int i = 0; i < 360; ++i) {
        const std::size_t before = probes_sent(p.a);
        p.a.sessions->scan_confirmation_probes("process_tick");
        if (probes_sent(p.a) > before) {
          const std::int64_t now = p.a.env.wall_clock_ms() / 1000;
          // The first probe of a run has none before it, so eight probes give seven gaps.
          if (last) gaps.push_back(now - *last);
          last = now;
        }
        p.a.env.advance_ms(5'000);
      }
      return gaps;
    };
    const std::vector<std::int64_t> doubling = {5, 10, 20, 40, 80, 160, 320};
    EXPECT_EQ(half_an_hour(), doubling);
    EXPECT_EQ(probes_sent(p.a), 8u);
    t.fire(p);
    // The gaps of this second run are not compared. The total is, and it includes any probe that
    // the trigger sends by itself.
    half_an_hour();
    EXPECT_EQ(probes_sent(p.a), 16u);
  }
}

TEST(ConfirmationProbes, AScanWithoutMlsEmptiesTheTablesAndRetiresTheProbe) {
  PendingPair p;
  p.a.sessions->scan_confirmation_probes("start");
  // Takes a copy of the id, because the scan below empties the table it comes from.
  const core::MessageId probe = p.a.est().current_probe_ids().at(p.b.id());
  // Together with the two tables filled by the first scan, these entries give all four something
  // to lose.
  p.a.est().probe_attempts()[p.b.id()] = 1;
  p.a.est().superseded_probe_ids()[p.b.id()] = probe;
  p.a.drop_mls();
  p.a.sessions->scan_confirmation_probes("process_tick");
  EXPECT_TRUE(p.a.est().current_probe_ids().empty());
  EXPECT_TRUE(p.a.est().probe_not_before().empty());
  EXPECT_TRUE(p.a.est().probe_attempts().empty());
  EXPECT_TRUE(p.a.est().superseded_probe_ids().empty());
  EXPECT_FALSE(p.a.held(probe));  // retired
}

TEST(ConfirmationRetries, ThePassIsGatedAndRunsAtMostEveryTwoSeconds) {
  Node n(1);
  // Nothing to do: no probe goes out even for an unconfirmed session.
  Node peer(2);
  testing::open_session(n, peer);
  // A pass with no retry due sends nothing. It does not start the two second wait either: the next
  // pass, at the same clock time, does its work.
  n.sessions->process_confirmation_retries("process_tick");
  EXPECT_EQ(probes_sent(n), 0u);

  // A due retry for a peer without a session is dropped by the pass.
  auto& due = n.est().confirmation_retry_due();
  due["gone"] = n.env.wall_clock_ms();
  n.sessions->process_confirmation_retries("process_tick");
  EXPECT_FALSE(due.contains("gone"));
  // The retry was for "gone", yet the probe went to the other peer: once something is due, the
  // pass also probes unconfirmed sessions.
  EXPECT_EQ(probes_sent(n), 1u);

  due["gone"] = n.env.wall_clock_ms();
  // 1,900 ms after the last working pass the entry is due but stays untouched; another 100 ms
  // reach the two second limit.
  n.env.advance_ms(1'900);
  n.sessions->process_confirmation_retries("process_tick");
  EXPECT_TRUE(due.contains("gone"));
  n.env.advance_ms(100);
  n.sessions->process_confirmation_retries("process_tick");
  EXPECT_FALSE(due.contains("gone"));
}

TEST(ConfirmationRetries, ADueRetryConfirmsOnceTheWelcomeWasAttempted) {
  PendingPair p;
  const core::MessageId waiting = p.a.wait_for_session(p.b.id());
  p.a.est().confirmation_retry_due()[p.b.id()] = p.a.env.wall_clock_ms();
  ASSERT_TRUE(p.a.sessions->welcomes().create(p.b.id(), "session:x", p.a.plain_message(p.b.id(), "w",
                                              core::MessagePriority::High).value(), "welcome_created"));
  p.a.sessions->process_confirmation_retries("process_tick");
  // The welcome exists but no send was attempted, so the session stays unconfirmed. The due retry
  // must survive this pass, as it is not planted again before the second one.
  EXPECT_NE(p.a.est().session_status(p.b.id()).value(), EstablishmentState::SessionConfirmed);
  ASSERT_TRUE(p.a.sessions->welcomes().transition(p.b.id(), WelcomeLifecycleState::SendAttempted, "test"));
  // Without this step the two second limit between passes would hold back the second pass.
  p.a.env.advance_ms(2'000);
  p.a.sessions->process_confirmation_retries("process_tick");
  EXPECT_EQ(p.a.est().session_status(p.b.id()).value(), EstablishmentState::SessionConfirmed);
  // Confirmation also frees the message that was waiting for the session.
  EXPECT_TRUE(p.a.released(p.b.id(), waiting));
  EXPECT_FALSE(p.a.est().confirmation_retry_due().contains(p.b.id()));
}

TEST(KeyPackageRepush, BacksOffUpToTenMinutesAndOnlyCountsWhereASessionExists) {
  Node a(1), b(2);
  a.sessions->set_settings(SessionSettings{.auto_key_exchange = true});
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  // Dereferences the lookup, so it needs a record for the peer; the first push above has made one.
  auto count = [&] { return a.sessions->key_package_sent_at().find(b.id())->repushes; };
  auto pushes = [&] { return a.sent_with(kKeyPackageMarker).size(); };

  // The first repush is due at 30 s: at 29 s the call does nothing, one second later it pushes and
  // counts.
  a.env.advance_ms(29'000);
  a.sessions->repush_key_package(b.id());
  EXPECT_EQ(pushes(), 1u);
  a.env.advance_ms(1'000);
  a.sessions->repush_key_package(b.id());
  EXPECT_EQ(pushes(), 2u);
  EXPECT_EQ(count(), 1u);

  // Plants a record with five repushes, sent just now, to reach the ten minute wait without
  // stepping through the shorter ones. It is refused at 599 s and goes out at 600 s.
  a.sessions->key_package_sent_at().put(b.id(), KeyPackageSent{a.env.monotonic_ns(), 5});
  a.env.advance_ms(599'000);
  a.sessions->repush_key_package(b.id());
  EXPECT_EQ(pushes(), 2u);
  a.env.advance_ms(1'000);
  a.sessions->repush_key_package(b.id());
  EXPECT_EQ(pushes(), 3u);
  EXPECT_EQ(count(), 6u);

  // With a session in place only the count moves.
  testing::open_session(a, b);
  // The count is 6 by now and 600 s are still enough, so the wait has stopped growing.
  a.env.advance_ms(600'000);
  a.sessions->repush_key_package(b.id());
  EXPECT_EQ(pushes(), 3u);
  EXPECT_EQ(count(), 7u);
}

TEST(ProactiveConfirm, TheJoinerSealsAConfirmThatConfirmsTheOwner) {
  Node a(1), b(2);
  // With automatic exchange off, the key package and the session come from the explicit calls
  // below.
  for (auto* n : {&a, &b}) n->sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  ASSERT_TRUE(b.sessions->send_key_package(a.id(), false));
  a.sessions->handle_key_package(b.id(), b.sent_with(kKeyPackageMarker).back(), true, false, 0);
  (void)a.sessions->create_session_from_key_package(b.id());
  b.sessions->handle_session_welcome(a.id(), a.sent_with(kWelcomeMarker).at(0));
  // Joining by the welcome makes the second node send exactly one encrypted message without being
  // asked. That message is the confirm.
  const auto sealed = b.sent_with(kEncryptedMarker);
  ASSERT_EQ(sealed.size(), 1u);
  core::Message m = b.sent.back();
  // The owner treats the confirm as consumed, and opening it is what moves its session to
  // confirmed; no probe takes part.
  auto result = a.sessions->handle_encrypted_message(b.id(), sealed[0], m, std::nullopt);
  EXPECT_EQ(result.kind, protocol::DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::SessionConfirmed);
}

}  // namespace
}  // namespace kestrane::session
