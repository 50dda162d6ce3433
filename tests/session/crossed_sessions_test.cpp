// A pair whose two sides hold different sessions with each other: each made
// one from the other's key package at once, and a Welcome was lost. A probe
// or ack confirms only the session its sender proves it holds; the pair
// settles on the session the tie-break keeps; a pair whose messages stopped
// opening starts again, spaced so that a peer cannot make it churn.

#include <gtest/gtest.h>

#include "protocol_api/event/service_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "base/base64.h"
#include "session/confirmation_code.h"
#include "session/encrypted_payload.h"
#include "session/session_tie_break.h"
#include "session_fixture.h"
#include "sessions_core.h"

namespace kestrane::session::crossed_sessions_test {
namespace {

using protocol::DispatchOutcome;
using protocol::EstablishmentState;
using testing::Node;
using testing::text;

constexpr std::string_view kWelcome = "__MLS_WELCOME__";
constexpr std::string_view kProbe = protocol::kConfirmProbeMarker;
constexpr std::string_view kAck = protocol::kConfirmAckMarker;

core::Message frame_from(Node& from, Node& to) {
  using namespace core::testing;
  return blank_message(base::Uuid::new_v4(to.env), user(from.id()), user(to.id()), app("chat"));
}

// `to` receives a signed control frame of `from` as the dispatch table hands it on.
void deliver(Node& from, Node& to, std::string_view marker, std::string_view body) {
  (void)testing::deliver_marked(*to.module, from.id(), marker, body, frame_from(from, to), true, std::nullopt,
                                core::TransportType::Ble);
}

// What `from` put after the marker of its latest frame of that kind.
std::string latest(const Node& from, std::string_view marker) {
  const auto sent = from.sent_with(marker);
  return sent.empty() ? std::string() : sent.back();
}

// `from`'s probe to `to`, as `from` writes it.
std::string probe_of(Node& from, Node& to) {
  from.sessions->send_confirmation_probe(to.id(), "test");
  return latest(from, kProbe);
}

// `from`'s ack of a probe of `to`, as `from` writes it.
std::string ack_of(Node& from, Node& to) {
  deliver(to, from, kProbe, probe_of(to, from));
  return latest(from, kAck);
}

// Each side holds the other's key package, the exchange left to the test.
void exchange_key_packages(Node& a, Node& b) {
  for (Node* n : {&a, &b}) n->sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  ASSERT_TRUE(b.sessions->send_key_package(a.id(), false));
  a.sessions->handle_key_package(b.id(), latest(b, kKeyPackageMarker), true, false, 0);
  b.sessions->handle_key_package(a.id(), latest(a, kKeyPackageMarker), true, false, 0);
}

// Both made a session from the other's key package and the link took both
// Welcomes (they are Sent), neither arriving.
struct Crossed {
  Node a{1}, b{2};
  Node& smaller = local_gives_way(a.id(), b.id()) ? b : a;
  Node& greater = local_gives_way(a.id(), b.id()) ? a : b;
  Crossed() {
    exchange_key_packages(a, b);
    for (auto [n, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      (void)n->sessions->create_session_from_key_package(peer->id());
      EXPECT_TRUE(n->sessions->welcomes().transition(peer->id(), WelcomeLifecycleState::Sent, "transport_confirmed"));
    }
  }
};

// A made the session from B's key package and its Welcome is Sent; B joined.
struct Joined {
  Node a{3}, b{4};
  Joined() {
    exchange_key_packages(a, b);
    (void)a.sessions->create_session_from_key_package(b.id());
    EXPECT_TRUE(a.sessions->welcomes().transition(b.id(), WelcomeLifecycleState::Sent, "transport_confirmed"));
    b.sessions->handle_session_welcome(a.id(), latest(a, kWelcome));
    EXPECT_TRUE(b.est().is_confirmed(a.id()));
  }
};

TEST(CrossedSessions, AProbeOrAckConfirmsOnlyTheSessionItsSenderHolds) {
  struct Case {
    const char* name;
    bool crossed;
    std::string_view marker;
    bool bare;  // the marker alone, as older peers send it
    bool confirms;
  };
  const Case cases[] = {
      {"the joiner's probe", false, kProbe, false, true},
      {"the joiner's ack", false, kAck, false, true},
      {"a bare probe", false, kProbe, true, false},
      {"a bare ack", false, kAck, true, false},
      {"a probe for the peer's own session", true, kProbe, false, false},
      {"an ack from the peer's own session", true, kAck, false, false},
      {"a bare probe of a peer with its own session", true, kProbe, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Crossed> crossed;
    std::optional<Joined> joined;
    Node* a = nullptr;
    Node* b = nullptr;
    if (c.crossed) {
      crossed.emplace();
      a = &crossed->a, b = &crossed->b;
    } else {
      joined.emplace();
      a = &joined->a, b = &joined->b;
    }
    const std::string body = c.bare ? std::string() : c.marker == kProbe ? probe_of(*b, *a) : ack_of(*b, *a);
    ASSERT_TRUE(c.bare || !body.empty());
    const std::size_t acks = a->sent_with(kAck).size();
    deliver(*b, *a, c.marker, body);
    EXPECT_EQ(a->est().is_confirmed(b->id()), c.confirms);
    if (c.marker == kProbe) {
      // Answered whatever became of our side, with the code of our session.
      ASSERT_EQ(a->sent_with(kAck).size(), acks + 1);
      EXPECT_FALSE(latest(*a, kAck).empty());
    }
  }
}

// Neither Welcome arrived. The greater's probe or ack shows the smaller
// that the peer holds a session of its own: the smaller sends its Welcome
// again, in a new message, under the presence back-off; the greater, whose
// session the tie-break drops, sends nothing again. The greater joins the
// Welcome, confirms, and its encrypted confirmation confirms the smaller.
TEST(CrossedSessions, ThePairSettlesOnTheSessionTheTieBreakKeeps) {
  Crossed p;
  Node& s = p.smaller;
  Node& g = p.greater;
  ASSERT_EQ(s.attempts_with(kWelcome).size(), 1u);
  deliver(s, g, kProbe, probe_of(s, g));
  EXPECT_EQ(g.attempts_with(kWelcome).size(), 1u) << "the side that gives way sent its Welcome again";
  deliver(g, s, kAck, latest(g, kAck));
  const auto welcomes = s.attempts_with(kWelcome);
  ASSERT_EQ(welcomes.size(), 2u);
  EXPECT_NE(welcomes[0].id, welcomes[1].id);
  EXPECT_FALSE(s.est().is_confirmed(g.id()));
  EXPECT_FALSE(g.est().is_confirmed(s.id()));

  // More proof of the same within the back-off sends nothing more.
  ASSERT_TRUE(s.sessions->welcomes().transition(g.id(), WelcomeLifecycleState::Sent, "transport_confirmed"));
  deliver(g, s, kProbe, probe_of(g, s));
  EXPECT_EQ(s.attempts_with(kWelcome).size(), 2u);
  s.env.advance_ms(40'000);
  deliver(g, s, kProbe, probe_of(g, s));
  EXPECT_EQ(s.attempts_with(kWelcome).size(), 3u);

  g.sessions->handle_session_welcome(s.id(), s.attempts_with(kWelcome).back().content.substr(kWelcome.size()));
  EXPECT_EQ(g.est().session_status(s.id()).value(), EstablishmentState::SessionConfirmed);
  const core::Message confirm = g.attempts_with(kEncryptedMarker).back();
  EXPECT_EQ(s.sessions->handle_encrypted_message(g.id(), confirm.content.substr(kEncryptedMarker.size()), confirm,
                                                 std::nullopt)
                .kind,
            DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(s.est().session_status(g.id()).value(), EstablishmentState::SessionConfirmed);
  for (auto [from, to] : {std::pair{&s, &g}, std::pair{&g, &s}}) {
    auto sealed = from->mls->encrypt_for_session(to->id(), text("after")).value();
    EXPECT_EQ(to->sessions
                  ->handle_encrypted_message(from->id(), write_encrypted_message_json(sealed), frame_from(*from, *to),
                                             std::nullopt)
                  .plaintext,
              "after");
  }
}

// Both Welcomes arrived: the smaller kept its session, gated until a
// message of the greater opens under it, and the greater joined it. The
// greater's encrypted confirmation was lost: its ack, which proves the
// session as surely, ends the gate.
TEST(CrossedSessions, AnAckThatProvesOurSessionEndsTheBothCreateGate) {
  Crossed p;
  Node& s = p.smaller;
  Node& g = p.greater;
  s.sessions->handle_session_welcome(g.id(), latest(g, kWelcome));
  ASSERT_TRUE(s.est().in_both_create_gate(g.id()));
  g.sessions->handle_session_welcome(s.id(), latest(s, kWelcome));
  ASSERT_TRUE(g.est().is_confirmed(s.id()));
  deliver(g, s, kAck, ack_of(g, s));
  EXPECT_EQ(s.est().session_status(g.id()).value(), EstablishmentState::SessionConfirmed);
  EXPECT_FALSE(s.est().in_both_create_gate(g.id()));
  EXPECT_FALSE(s.state.records.contains({"both_create_awaiting_decrypt", g.id()}));
}

// Both Welcomes left; the greater's arrives only after the greater joined
// the smaller's and its confirmation came through, so the smaller, which
// keeps its session, takes the late Welcome as a copy. The greater made its
// dropped session from the smaller's key package: it asks for another with
// the key package it sends after joining, and the smaller answers, once
// within the spacing. Each then holds a key package of the other.
TEST(CrossedSessions, OnceTheBothCreateSettlesEachHoldsAKeyPackageOfTheOther) {
  Crossed p;
  Node& s = p.smaller;
  Node& g = p.greater;
  for (Node* n : {&s, &g}) n->sessions->set_settings(SessionSettings{});
  EXPECT_FALSE(g.sessions->has_pending_key_package(s.id()));
  EXPECT_FALSE(s.sessions->has_pending_key_package(g.id()));
  g.sessions->handle_session_welcome(s.id(), latest(s, kWelcome));
  ASSERT_TRUE(g.est().is_confirmed(s.id()));
  const core::Message confirm = g.attempts_with(kEncryptedMarker).back();
  (void)s.sessions->handle_encrypted_message(g.id(), confirm.content.substr(kEncryptedMarker.size()), confirm,
                                             std::nullopt);
  ASSERT_TRUE(s.est().is_confirmed(g.id()));
  s.sessions->handle_session_welcome(g.id(), latest(g, kWelcome));

  const std::string asking = latest(g, kKeyPackageMarker);
  EXPECT_TRUE(read_key_package_payload(asking).value().wants_key_package);
  const std::size_t sent = s.sent_with(kKeyPackageMarker).size();
  s.sessions->handle_key_package(g.id(), asking, true, false, 0);
  ASSERT_EQ(s.sent_with(kKeyPackageMarker).size(), sent + 1);
  EXPECT_FALSE(read_key_package_payload(latest(s, kKeyPackageMarker)).value().wants_key_package);
  g.sessions->handle_key_package(s.id(), latest(s, kKeyPackageMarker), true, false, 0);
  EXPECT_TRUE(g.sessions->has_pending_key_package(s.id()));
  EXPECT_TRUE(s.sessions->has_pending_key_package(g.id()));

  // Asked again within 30 s, or unsigned: no answer; after 30 s, one.
  s.sessions->handle_key_package(g.id(), asking, true, false, 0);
  s.env.advance_ms(30'000);
  s.sessions->handle_key_package(g.id(), asking, false, false, 0);
  EXPECT_EQ(s.sent_with(kKeyPackageMarker).size(), sent + 1);
  s.sessions->handle_key_package(g.id(), asking, true, false, 0);
  EXPECT_EQ(s.sent_with(kKeyPackageMarker).size(), sent + 2);

  // A peer with no session with us has nothing to ask for: beyond the
  // answer every first contact gets, it gets nothing.
  Node stranger(9);
  KeyPackagePayload wants = read_key_package_payload(asking).value();
  wants.user_id = stranger.id();
  for (int i = 0; i < 2; ++i) s.sessions->handle_key_package(stranger.id(), write_key_package_payload(wants), true, false, 0);
  EXPECT_EQ(s.sent_with(kKeyPackageMarker).size(), sent + 3);
}

// How often the node started the pair again because the peer's messages stopped opening.
std::size_t starts_again(const Node& n) {
  std::size_t count = 0;
  for (const auto& w : n.events_of<protocol::event::SecurityWarning>())
    if (w.reason_code == protocol::SecurityWarningKind::SessionRekeyTriggered &&
        w.reason == "1:1 session torn down and re-advertised: the peer's messages had stopped opening under it")
      ++count;
  return count;
}

// A message of `from` that does not open at `to`: sealed under `from`'s
// session, its last byte changed when the two hold the same one.
DispatchOutcome::Kind unreadable(Node& from, Node& to, bool spoil) {
  auto sealed = from.mls->encrypt_for_session(to.id(), text("unreadable")).value();
  if (spoil) sealed.ciphertext.back() ^= 0x01;
  return to.sessions
      ->handle_encrypted_message(from.id(), write_encrypted_message_json(sealed), frame_from(from, to), std::nullopt)
      .kind;
}

// The question `asker` sent `peer` about their sessions, the latest, as
// written after the probe's marker; empty when none went.
std::string question_of(const Node& asker) {
  for (const std::string& probe : [&] {
         auto all = asker.sent_with(kProbe);
         std::reverse(all.begin(), all.end());
         return all;
       }())
    if (probe.find(kChallengeSeparator) != std::string::npos) return probe;
  return {};
}

// The question reaches the peer, and the peer's ack, the answer, reaches
// the asker; the answer as the peer wrote it.
std::string answer(Node& asker, Node& peer) {
  deliver(asker, peer, kProbe, question_of(asker));
  const std::string ack = latest(peer, kAck);
  deliver(peer, asker, kAck, ack);
  return ack;
}

std::size_t questions_of(const Node& n) {
  std::size_t count = 0;
  for (const std::string& probe : n.sent_with(kProbe)) count += probe.find(kChallengeSeparator) != std::string::npos;
  return count;
}

// Confirmed on two sessions: the peer is asked once its messages have
// failed for two minutes, the third failure at the earliest, and its
// answer starts the pair again. Frames in its name that do not open under
// the one session both hold: its answer shows ours, nothing starts, and the
// failures count afresh. A message that opens in between makes them count
// afresh too; copies of a message whose key is spent never count.
TEST(UnreadablePair, APairStartsAgainOnlyOnThePeersAnswer) {
  {
    SCOPED_TRACE("two sessions");
    Crossed p;
    for (auto [n, peer] : {std::pair{&p.a, &p.b}, std::pair{&p.b, &p.a}})
      ASSERT_TRUE(n->est().apply_session_confirmation(peer->id(), reason::kDecryptSuccess).value());
    EXPECT_EQ(unreadable(p.b, p.a, false), DispatchOutcome::Kind::Undecryptable);
    p.a.env.advance_ms(119'000);
    EXPECT_EQ(unreadable(p.b, p.a, false), DispatchOutcome::Kind::Undecryptable);
    EXPECT_EQ(questions_of(p.a), 0u);
    p.a.env.advance_ms(1'000);
    EXPECT_EQ(unreadable(p.b, p.a, false), DispatchOutcome::Kind::Undecryptable);
    ASSERT_EQ(questions_of(p.a), 1u);
    EXPECT_EQ(starts_again(p.a), 0u) << "a failure to open is a claim, not the peer's word";
    EXPECT_TRUE(p.a.mls->has_session(p.b.id()).value());
    const std::string ack = answer(p.a, p.b);
    EXPECT_NE(ack.find(kChallengeSeparator), std::string::npos) << "the answer echoes the challenge";
    EXPECT_EQ(starts_again(p.a), 1u);
    EXPECT_FALSE(p.a.mls->has_session(p.b.id()).value());
    EXPECT_NE(latest(p.a, kKeyPackageMarker).find("\"session_reset\":true"), std::string::npos);
    EXPECT_TRUE(p.a.state.records.contains({"session_restarts", p.b.id()}));
  }
  {
    SCOPED_TRACE("one session, frames in the peer's name");
    Joined p;
    // The questions 5 minutes apart, then twice as far: none starts the pair.
    std::vector<int> asked;
    for (int minute = 0; minute <= 30; ++minute, p.a.env.advance_ms(60'000)) {
      EXPECT_EQ(unreadable(p.b, p.a, true), DispatchOutcome::Kind::Undecryptable);
      if (questions_of(p.a) > asked.size()) {
        asked.push_back(minute);
        (void)answer(p.a, p.b);
      }
    }
    EXPECT_EQ(asked, (std::vector<int>{2, 7, 17}));
    EXPECT_EQ(starts_again(p.a), 0u);
    EXPECT_TRUE(p.a.mls->has_session(p.b.id()).value());
  }
  {
    SCOPED_TRACE("a message that opens in between");
    Joined p;
    EXPECT_EQ(unreadable(p.b, p.a, true), DispatchOutcome::Kind::Undecryptable);
    p.a.env.advance_ms(60'000);
    EXPECT_EQ(unreadable(p.b, p.a, true), DispatchOutcome::Kind::Undecryptable);
    auto fine = p.b.mls->encrypt_for_session(p.a.id(), text("fine")).value();
    EXPECT_EQ(p.a.sessions
                  ->handle_encrypted_message(p.b.id(), write_encrypted_message_json(fine), frame_from(p.b, p.a),
                                             std::nullopt)
                  .kind,
              DispatchOutcome::Kind::Decrypted);
    for (std::size_t minute = 2; minute <= 4; ++minute) {
      p.a.env.advance_ms(60'000);
      EXPECT_EQ(unreadable(p.b, p.a, true), DispatchOutcome::Kind::Undecryptable);
      EXPECT_EQ(questions_of(p.a), minute == 4 ? 1u : 0u) << "minute " << minute;
    }
  }
  {
    SCOPED_TRACE("copies of a message that opened");
    Joined p;
    auto once = p.b.mls->encrypt_for_session(p.a.id(), text("once")).value();
    const std::string wire = write_encrypted_message_json(once);
    for (int i = 0; i < 15; ++i) {
      (void)p.a.sessions->handle_encrypted_message(p.b.id(), wire, frame_from(p.b, p.a), std::nullopt);
      p.a.env.advance_ms(60'000);
    }
    EXPECT_EQ(questions_of(p.a), 0u);
    EXPECT_TRUE(p.a.mls->has_session(p.b.id()).value());
  }
}

// Only the answer to the question out counts: one without the challenge
// (an older peer's, or an ordinary ack), one for another challenge, and a
// copy of an answer already taken start nothing, whatever session they show.
TEST(UnreadablePair, AnswersThatAreNotToTheQuestionOutCountForNothing) {
  Crossed p;
  for (auto [n, peer] : {std::pair{&p.a, &p.b}, std::pair{&p.b, &p.a}})
    ASSERT_TRUE(n->est().apply_session_confirmation(peer->id(), reason::kDecryptSuccess).value());
  for (int minute = 0; minute <= 2; ++minute, p.a.env.advance_ms(60'000))
    EXPECT_EQ(unreadable(p.b, p.a, false), DispatchOutcome::Kind::Undecryptable);
  const std::string question = question_of(p.a);
  ASSERT_FALSE(question.empty());
  const std::string bare_code = question.substr(0, question.find(kChallengeSeparator));
  deliver(p.a, p.b, kProbe, bare_code);
  const std::string plain_ack = latest(p.b, kAck);
  EXPECT_EQ(plain_ack.find(kChallengeSeparator), std::string::npos);
  const std::string other_challenge = plain_ack + kChallengeSeparator + base::base64_encode(base::Bytes(16, 7));
  const std::string short_challenge = plain_ack + kChallengeSeparator + base::base64_encode(base::Bytes(15, 7));
  for (const std::string& ack : {plain_ack, other_challenge, short_challenge}) deliver(p.b, p.a, kAck, ack);
  EXPECT_EQ(starts_again(p.a), 0u);
  const std::string taken = answer(p.a, p.b);
  ASSERT_EQ(starts_again(p.a), 1u);
  // A new session with a lost Welcome again; the old answer comes back once the next question is out.
  ASSERT_TRUE(p.b.mls->delete_session(p.a.id()));
  testing::open_session(p.b, p.a);
  ASSERT_TRUE(p.b.mls->delete_session(p.a.id()));
  ASSERT_TRUE(p.b.mls->import_contact_key_package(p.a.id(), p.a.key_package()));
  ASSERT_TRUE(p.b.mls->create_session(p.a.id()));
  p.a.env.advance_ms(1'800'000);
  for (int minute = 0; minute <= 2; ++minute, p.a.env.advance_ms(60'000))
    EXPECT_EQ(unreadable(p.b, p.a, false), DispatchOutcome::Kind::Undecryptable);
  ASSERT_EQ(questions_of(p.a), 2u);
  deliver(p.b, p.a, kAck, taken);
  EXPECT_EQ(starts_again(p.a), 1u);
  (void)answer(p.a, p.b);
  EXPECT_EQ(starts_again(p.a), 2u);
}

// A peer that sends a message that never opens every five minutes for a
// day, and answers each question with a session other than ours, made
// anew each time this side starts again: the starts are 30 minutes apart,
// then twice as far each time, up to 8 hours; the same when this side
// restarts after each start, as the spacing is kept on disk.
TEST(UnreadablePair, APeerSendingWhatNeverOpensCannotMakeThePairChurn) {
  for (bool restarts : {false, true}) {
    SCOPED_TRACE(restarts ? "restarting after each start" : "one run");
    Joined p;
    std::unique_ptr<Node> later;
    Node* a = &p.a;
    // B holds a session A never joined: a new one from A's key package.
    auto diverge = [&] {
      (void)p.b.mls->delete_session(a->id());
      ASSERT_TRUE(p.b.mls->import_contact_key_package(a->id(), a->key_package()));
      ASSERT_TRUE(p.b.mls->create_session(a->id()));
    };
    diverge();
    std::vector<int> starts;
    for (int minute = 0; minute <= 24 * 60; minute += 5) {
      EXPECT_EQ(unreadable(p.b, *a, false), DispatchOutcome::Kind::Undecryptable);
      if (!question_of(*a).empty()) {
        (void)answer(*a, p.b);
        a->sent.clear();
      }
      if (starts_again(*a) > 0) {
        starts.push_back(minute);
        if (restarts) {
          later = Node::restarted(*a);
          a = later.get();
        } else {
          a->events().clear();
        }
        testing::open_session(*a, p.b);
        diverge();
      }
      for (Node* n : {a, &p.b}) n->env.advance_ms(5 * 60'000);
    }
    const std::vector<int> expected = {10, 40, 100, 220, 460, 940, 1'420};
    EXPECT_EQ(starts, expected);
  }
}

}  // namespace
}  // namespace kestrane::session::crossed_sessions_test
