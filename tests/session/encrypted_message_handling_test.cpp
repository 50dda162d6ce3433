#include <gtest/gtest.h>

#include "base/base64.h"
#include "mls/canonical_payload.h"
#include "mls/sealed_envelope.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "session/encrypted_payload.h"
#include "protocol_api/message/reserved_markers.h"
#include "session_fixture.h"
#include "sessions_core.h"

namespace kestrane::session {
namespace {

using testing::Node;
using testing::open_session;

using testing::text;

// Our key packages the node sent as session resets.
std::size_t resets_sent(const Node& n) {
  std::size_t count = 0;
  for (const std::string& kp : n.sent_with(kKeyPackageMarker))
    if (kp.find("\"session_reset\":true") != std::string::npos) ++count;
  return count;
}

// The re-key warnings the node raised, of that text when one is given.
std::size_t rekey_warnings_raised(const Node& n, std::string_view reason = {}) {
  std::size_t count = 0;
  for (const auto& w : n.events_of<protocol::event::SecurityWarning>())
    if (w.reason_code == protocol::SecurityWarningKind::SessionRekeyTriggered && (reason.empty() || w.reason == reason))
      ++count;
  return count;
}

struct Received : ::testing::Test {
  Node a{1}, b{2};
  core::Message frame() {
    using namespace core::testing;
    return blank_message(base::Uuid::new_v4(b.env), user(a.id()), user(b.id()), app("chat"));
  }
  protocol::DispatchOutcome receive(std::string_view payload) {
    return b.sessions->handle_encrypted_message(a.id(), payload, frame(), std::nullopt);
  }
};

TEST_F(Received, EveryCarrierFormDecryptsAndConfirms) {
  open_session(a, b);
  EXPECT_FALSE(a.est().is_confirmed(b.id()));
  struct Form {
    const char* name;
    std::function<std::string(const mls::EncryptedMessage&)> encode;
  };
  const Form forms[] = {
      {"JSON object", [](const mls::EncryptedMessage& m) { return write_encrypted_message_json(m); }},
      {"sealed envelope", [](const mls::EncryptedMessage& m) { return base::base64_encode(mls::SealedEnvelope::encode(m)); }},
      {"base64 JSON", [](const mls::EncryptedMessage& m) {
         const std::string padded = " " + write_encrypted_message_json(m) + "\n";
         return base::base64_encode(base::as_bytes(padded));
       }},
  };
  int n = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string content = "m" + std::to_string(n++);
    auto m = b.mls->encrypt_for_session(a.id(), text(content)).value();
    auto got = a.sessions->handle_encrypted_message(b.id(), f.encode(m), frame(), std::nullopt);
    EXPECT_EQ(got.kind, protocol::DispatchOutcome::Kind::Decrypted);
    EXPECT_EQ(got.plaintext, content);
  }
  EXPECT_TRUE(a.est().is_confirmed(b.id()));
}

TEST_F(Received, ConfirmationProbesAreConsumedAndSyncFramesGoBackAsPlaintext) {
  open_session(a, b);
  auto probe = a.mls->encrypt_for_session(b.id(), text("__MLS_ENC_CONFIRM__")).value();
  EXPECT_EQ(receive(write_encrypted_message_json(probe)).kind, protocol::DispatchOutcome::Kind::Consumed);
  auto longer = a.mls->encrypt_for_session(b.id(), text("__MLS_ENC_CONFIRM__!")).value();
  EXPECT_EQ(receive(write_encrypted_message_json(longer)).kind, protocol::DispatchOutcome::Kind::Decrypted);
  auto sync = a.mls->encrypt_for_session(b.id(), text("__DATA_V1__frame")).value();
  // The core's dispatch table finds the sync frame's owner.
  auto opened = receive(write_encrypted_message_json(sync));
  EXPECT_EQ(opened.kind, protocol::DispatchOutcome::Kind::Decrypted);
  EXPECT_EQ(opened.plaintext, "__DATA_V1__frame");
}

TEST_F(Received, FailuresMapToAcknowledgementAndEvents) {
  // Invalid payloads are never acknowledged, whatever the withholding setting.
  for (const char* bad : {"", " {\"group_id\":1}", "{\"group_id\":\"a/b\"}", "not base64!"}) {
    EXPECT_EQ(receive(bad).kind, protocol::DispatchOutcome::Kind::Undecryptable) << bad;
  }
  b.sessions->set_settings(SessionSettings{.withhold_ack_on_decrypt_failure = true});
  EXPECT_EQ(receive("").kind, protocol::DispatchOutcome::Kind::Undecryptable);
  // The sender's first failure is told at once; the others within 15
  // minutes are told together once the 15 minutes are over.
  auto events = b.events_of<protocol::event::MessageDecryptionFailed>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, protocol::DecryptionErrorCode::InvalidPayload);
  EXPECT_EQ(events[0].count, 1u);
  b.env.advance_ms(899'999);
  ASSERT_TRUE(b.module->tick());
  EXPECT_EQ(b.events_of<protocol::event::MessageDecryptionFailed>().size(), 1u);
  b.env.advance_ms(1);
  ASSERT_TRUE(b.module->tick());
  events = b.events_of<protocol::event::MessageDecryptionFailed>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].count, 4u);
  EXPECT_EQ(events[1].reason,
            "Invalid encrypted payload; not acknowledged, so the sender's resend can still deliver it");
  ASSERT_TRUE(b.module->tick());
  EXPECT_EQ(b.events_of<protocol::event::MessageDecryptionFailed>().size(), 2u);

  // Before the session exists the message waits for it.
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()));
  auto early = a.mls->encrypt_for_user(b.id(), text("early")).value();
  EXPECT_EQ(receive(write_encrypted_message_json(early)).kind, protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_EQ(b.parts().inbound.pending_decrypt_queue().total_count(), 1u);

  // Another peer's envelope under A's name is refused outright.
  Node m(3);
  ASSERT_TRUE(m.mls->import_contact_key_package(b.id(), b.key_package()));
  auto other = m.mls->encrypt_for_user(b.id(), text("x")).value();
  EXPECT_EQ(receive(write_encrypted_message_json(other)).kind, protocol::DispatchOutcome::Kind::Rejected);
  EXPECT_EQ(b.events_of<protocol::event::SecurityWarning>().size(), 1u);
}

// A frame fed again after its key was spent (a receiver restarted before its
// host got the message) no longer decrypts: acknowledging it would tell the
// sender that a message no host saw was delivered.
TEST_F(Received, AFrameWhoseKeyIsSpentIsNotAcknowledged) {
  open_session(a, b);
  const std::string wire = write_encrypted_message_json(a.mls->encrypt_for_session(b.id(), text("once")).value());
  EXPECT_EQ(receive(wire).kind, protocol::DispatchOutcome::Kind::Decrypted);
  for (bool withhold : {false, true}) {
    b.sessions->set_settings(SessionSettings{.withhold_ack_on_decrypt_failure = withhold});
    EXPECT_EQ(receive(wire).kind, protocol::DispatchOutcome::Kind::Undecryptable) << withhold;
  }
}

// A's session ran further ahead than B derives (A sealed over 1,000 messages
// B never saw): nothing A seals under it opens at B any more. B resets the
// session and tells its host, but only once the reset can reach A; until
// then the session stays, carrying what B sends. While A's frames of the old
// session keep coming, the reset is repeated.
TEST_F(Received, AFrameBeyondTheReceiveWindowResetsTheSession) {
  open_session(a, b);
  std::vector<std::string> far;
  for (int i = 0; i < 1'005; ++i) {
    auto sealed = a.mls->encrypt_for_session(b.id(), text("unseen")).value();
    if (i >= 1'001) far.push_back(write_encrypted_message_json(sealed));
  }
  auto reset_packages = [&] { return resets_sent(b); };
  auto rekey_warnings = [&] { return rekey_warnings_raised(b); };

  b.sender().fail_sends = true;
  EXPECT_EQ(receive(far[0]).kind, protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_TRUE(b.mls->has_session(a.id()).value()) << "a reset the peer never hears of must not drop the session";
  EXPECT_EQ(rekey_warnings(), 0u);

  b.sender().fail_sends = false;
  EXPECT_EQ(receive(far[1]).kind, protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_FALSE(b.mls->has_session(a.id()).value());
  EXPECT_EQ(reset_packages(), 1u);
  EXPECT_EQ(rekey_warnings(), 1u);
  EXPECT_EQ(b.est().session_status(a.id()).value(), protocol::EstablishmentState::NoKeyPackage);
  // The second failure, within 15 minutes of the first, waits to be told with its count.
  const auto failures = b.events_of<protocol::event::MessageDecryptionFailed>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.back().code, protocol::DecryptionErrorCode::InvalidCiphertext);

  // A keeps sealing under the old session, as if the reset never reached it:
  // the reset goes again, once per re-key window.
  EXPECT_EQ(receive(far[2]).kind, protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_EQ(reset_packages(), 1u);
  b.env.advance_ms(30'001);
  EXPECT_EQ(receive(far[3]).kind, protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_EQ(reset_packages(), 2u);
  EXPECT_EQ(rekey_warnings(), 1u);

  // A frame that only arrived out of order is no such sign: the session stays.
  Node c(3), d(4);
  open_session(c, d);
  const std::string first = write_encrypted_message_json(c.mls->encrypt_for_session(d.id(), text("1")).value());
  for (int i = 0; i < 40; ++i) (void)c.mls->encrypt_for_session(d.id(), text("skipped"));
  const std::string later = write_encrypted_message_json(c.mls->encrypt_for_session(d.id(), text("2")).value());
  EXPECT_EQ(d.sessions->handle_encrypted_message(c.id(), later, frame(), std::nullopt).kind,
            protocol::DispatchOutcome::Kind::Decrypted);
  EXPECT_EQ(d.sessions->handle_encrypted_message(c.id(), first, frame(), std::nullopt).kind,
            protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_TRUE(d.mls->has_session(c.id()).value());
  EXPECT_TRUE(d.events_of<protocol::event::SecurityWarning>().empty());
}

// A's session moved an epoch on that B never saw (a commit lost on the way):
// nothing A seals opens at B. The epoch is read from a header nothing
// authenticates, so anyone could have written it: with recovery on B asks
// A at once, and A's signed answer, made under the epoch A reached, shows
// a session other than B's: B resets it and tells its host, dropping its
// session even when the reset cannot leave. With recovery off B only
// reports the failure. Either way nothing is acknowledged, and a second
// desync inside the spacing of starts does nothing.
TEST(EpochDesync, ResetsTheSessionOnlyOnThePeersWordWithRecoveryOn) {
  struct Case {
    const char* name;
    bool recovery, sends_fail;
    bool session_kept;
    std::size_t resets, warnings, failures;
  };
  const Case cases[] = {
      {"recovery off", false, false, true, 0, 0, 1},
      {"recovery on", true, false, false, 1, 1, 0},
      {"recovery on, the reset cannot leave", true, true, false, 0, 1, 0},
  };
  std::uint64_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(seed++), b(seed++);
    open_session(a, b);
    b.sessions->set_settings(SessionSettings{.withhold_ack_on_decrypt_failure = c.recovery});
    const std::string group = mls::session_group_id(a.id(), b.id()).value();
    auto frame = [&](Node& from, Node& to) {
      return core::testing::blank_message(base::Uuid::new_v4(to.env), core::testing::user(from.id()),
                                          core::testing::user(to.id()), core::testing::app("chat"));
    };
    auto ahead = [&] {
      EXPECT_TRUE(a.mls->self_update(group));
      auto sealed = a.mls->encrypt_for_session(b.id(), text("ahead")).value();
      return b.sessions->handle_encrypted_message(a.id(), write_encrypted_message_json(sealed), frame(a, b),
                                                  std::nullopt)
          .kind;
    };
    // B's question reaches A and A's answer reaches B, when a question went.
    auto answer = [&] {
      const auto probes = b.sent_with(protocol::kConfirmProbeMarker);
      if (probes.empty()) return false;
      b.sent.clear();
      (void)testing::deliver_marked(*a.module, b.id(), protocol::kConfirmProbeMarker, probes.back(), frame(b, a), true,
                                    std::nullopt, core::TransportType::Ble);
      (void)testing::deliver_marked(*b.module, a.id(), protocol::kConfirmAckMarker,
                                    a.sent_with(protocol::kConfirmAckMarker).back(), frame(a, b), true, std::nullopt,
                                    core::TransportType::Ble);
      return true;
    };
    auto resets = [&] { return resets_sent(b); };
    auto warnings = [&] { return rekey_warnings_raised(b, "1:1 session torn down and re-advertised after an epoch desync"); };
    EXPECT_EQ(ahead(), protocol::DispatchOutcome::Kind::Undecryptable);
    EXPECT_TRUE(b.mls->has_session(a.id()).value()) << "a frame anyone could write ends no session";
    EXPECT_EQ(warnings(), 0u);
    // The question left; what B sends from now on may not.
    b.sender().fail_sends = c.sends_fail;
    EXPECT_EQ(answer(), c.recovery);
    EXPECT_EQ(b.mls->has_session(a.id()).value(), c.session_kept);
    EXPECT_EQ(resets(), c.resets);
    EXPECT_EQ(warnings(), c.warnings);
    const auto failures = b.events_of<protocol::event::MessageDecryptionFailed>();
    ASSERT_EQ(failures.size(), c.failures);
    if (c.failures) {
      EXPECT_EQ(failures[0].code, protocol::DecryptionErrorCode::CryptoFailure);
      EXPECT_EQ(failures[0].reason, "Failed to decrypt MLS message (CryptoFailure)");
    }
    if (c.session_kept) continue;

    // A new session, and its epoch lost too, 10 s later: the spacing holds.
    b.sender().fail_sends = false;
    ASSERT_TRUE(a.mls->delete_session(b.id()));
    open_session(a, b);
    b.env.advance_ms(10'000);
    EXPECT_EQ(ahead(), protocol::DispatchOutcome::Kind::Undecryptable);
    EXPECT_FALSE(answer()) << "no question while no start may come";
    EXPECT_TRUE(b.mls->has_session(a.id()).value());
    EXPECT_EQ(resets(), c.resets);
    EXPECT_EQ(warnings(), 1u);
  }
}

}  // namespace
}  // namespace kestrane::session
