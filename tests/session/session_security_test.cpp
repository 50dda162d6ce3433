/*
 * Runs a table of two-node scenarios in which Welcomes, messages, key packages and re-keys come
 * from the wrong context, too often, twice or at a failing moment, and checks what becomes of the
 * one-to-one session. The nodes use real MLS managers, so the ciphertexts and Welcomes are
 * genuine. Nothing travels between them by itself: a case takes what one node produced or sent and
 * hands it to the other's session layer. Each case then compares the MLS session, the confirmation
 * state and the stored records, which have to agree.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mls/canonical_payload.h"
#include "protocol_api/event/message_events.h"
#include "rfc9420/codec.h"
#include "session/encrypted_payload.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using testing::open_session;

using testing::text;

// A genuine session message with its epoch rewritten: the header is not
// authenticated before the epoch check, so anyone can make one.
mls::EncryptedMessage with_epoch(mls::EncryptedMessage m, std::uint64_t epoch) {
  // The epoch sits inside the encoded message as well as in the outer struct, so the bytes are
  // decoded, changed and encoded again, and both copies end up equal. value() and std::get throw
  // if the input is not an encoded PrivateMessage.
  auto decoded = rfc9420::decode<rfc9420::MlsMessage>(m.ciphertext).value();
  std::get<rfc9420::PrivateMessage>(decoded.body).epoch = epoch;
  m.ciphertext = rfc9420::encode(decoded);
  m.epoch = epoch;
  return m;
}

// run returns void so that a case can use the ASSERT macros; a failed one ends that case and the
// loop goes on to the next.
struct SecurityCase {
  const char* name;
  std::function<void(Node& a, Node& b)> run;
};

const SecurityCase kCases[] = {
    {"a group Welcome does not confirm the inviter's one-to-one session",
     [](Node& a, Node& b) {
       ASSERT_TRUE(b.sessions->mls_import_key_package(a.id(), a.key_package()));
       // The Welcome made here is never given to the other node, so this session has no ground for
       // confirmation and must still be pending after the group Welcome.
       ASSERT_TRUE(b.sessions->mls_create_session(a.id()));
       auto group = a.mls->create_group("g").value();
       auto added = a.mls->add_member(group.group_id, b.id(), b.key_package()).value();
       ASSERT_TRUE(b.sessions->mls_process_welcome(added.welcome));
       EXPECT_EQ(b.est().session_status(a.id()).value(), protocol::EstablishmentState::SessionPending);
       EXPECT_FALSE(b.est().is_confirmed(a.id()));
     }},
    {"a group message does not confirm the sender's one-to-one session",
     [](Node& a, Node& b) {
       ASSERT_TRUE(b.sessions->mls_import_key_package(a.id(), a.key_package()));
       ASSERT_TRUE(b.sessions->mls_create_session(a.id()));
       auto group = a.mls->create_group("g").value();
       auto added = a.mls->add_member(group.group_id, b.id(), b.key_package()).value();
       ASSERT_TRUE(b.sessions->mls_process_welcome(added.welcome));
       auto sent = a.mls->encrypt_group_message(group.group_id, text("to the group")).value();
       auto plain = b.sessions->mls_decrypt(sent);
       // Checks the result and the value inside it, so the message really was decrypted before the
       // next line finds the session unconfirmed.
       ASSERT_TRUE(plain && *plain);
       EXPECT_FALSE(b.est().is_confirmed(a.id()));
     }},
    // With recovery on the same frame resets the session, once per re-key
    // window (EpochDesync.ResetsTheSessionOnlyWithRecoveryOn): nothing can
    // tell it from a genuine one before the reset.
    {"a forged wrong-epoch frame leaves the session in place while recovery is off",
     [](Node& a, Node& b) {
       open_session(a, b);
       auto genuine = a.mls->encrypt_for_session(b.id(), text("one")).value();
       using namespace core::testing;
       const core::Message frame = blank_message(base::Uuid::new_v4(b.env), user(a.id()), user(b.id()), app("chat"));
       // The whole settings object is replaced, so fields not named here take the defaults of
       // SessionSettings.
       b.sessions->set_settings(SessionSettings{.withhold_ack_on_decrypt_failure = false});
       auto forged = b.sessions->handle_encrypted_message(
           a.id(), write_encrypted_message_json(with_epoch(genuine, genuine.epoch + 5)), frame, std::nullopt);
       EXPECT_EQ(forged.kind, protocol::DispatchOutcome::Kind::Undecryptable);
       EXPECT_TRUE(b.mls->has_session(a.id()).value());
       EXPECT_TRUE(b.sent.empty());
       EXPECT_TRUE(b.state.records.contains({"session_states", a.id()}));
       // The genuine frame comes after the altered one and must still decrypt, which shows that
       // the refused frame used up nothing the session needs.
       auto plain = b.sessions->handle_encrypted_message(a.id(), write_encrypted_message_json(genuine), frame,
                                                         std::nullopt);
       EXPECT_EQ(plain.kind, protocol::DispatchOutcome::Kind::Decrypted);
       EXPECT_EQ(plain.plaintext, "one");
     }},
    {"a re-key is rate limited and a failed one gives its window back",
     [](Node& a, Node& b) {
       open_session(a, b);
       a.sender().fail_sends = true;
       EXPECT_FALSE(a.sessions->rekey_session(b.id()).has_value());
       EXPECT_TRUE(a.mls->has_session(b.id()).value());
       a.sender().fail_sends = false;
       // The clock has not moved since the failed attempt, so success here means that attempt did
       // not keep the 30 s window.
       EXPECT_TRUE(a.sessions->rekey_session(b.id()).value());
       auto packages = a.sent_with(kKeyPackageMarker);
       // Only accepted messages are collected, so the package from the failed send is not counted.
       ASSERT_EQ(packages.size(), 1u);
       EXPECT_TRUE(read_key_package_payload(packages[0]).value().session_reset);
       EXPECT_FALSE(a.mls->has_session(b.id()).value());
       EXPECT_FALSE(a.state.records.contains({"session_states", b.id()}));
       open_session(a, b);
       // The window taken by the successful re-key is still open. Being limited is reported as a
       // plain false, not as an error.
       EXPECT_FALSE(a.sessions->rekey_session(b.id()).value());
     }},
    {"a flood of re-key windows drops the oldest, not every peer's",
     [](Node& a, Node&) {
       // One peer more than the capacity: the last one, numbered kRekeyWindowCapacity, pushes out
       // peer-0. The clock stands still, so no window ends by age.
       for (std::size_t i = 0; i < kRekeyWindowCapacity + 1; ++i) {
         ASSERT_TRUE(a.est().allow_rekey_attempt("peer-" + std::to_string(i)));
       }
       EXPECT_TRUE(a.est().allow_rekey_attempt("peer-0"));
       // Allowing peer-0 again took a place and pushed out peer-1 in turn, so peer-2 is the oldest
       // peer sure to have kept its window.
       EXPECT_FALSE(a.est().allow_rekey_attempt("peer-2"));
       EXPECT_FALSE(a.est().allow_rekey_attempt("peer-" + std::to_string(kRekeyWindowCapacity)));
     }},
    {"a pending entry larger than a recipient's share is refused, the queue kept",
     [](Node& a, Node& b) {
       auto& q = a.queue();
       core::PendingMessage small;
       small.content = "kept";
       ASSERT_TRUE(q.queue(b.id(), small, "t"));
       core::PendingMessage big;
       // The content alone fills the recipient's whole share, and "kept" is already queued for the
       // same recipient, so the two cannot fit together. The newcomer is refused, and the older
       // entry is neither evicted nor reported as failed.
       big.content.assign(delivery::kPendingPerRecipientBytes, 'x');
       auto refused = q.queue(b.id(), big, "t");
       ASSERT_FALSE(refused.has_value());
       EXPECT_EQ(q.size(), 1u);
       EXPECT_TRUE(a.events_of<protocol::event::MessageFailed>().empty());
     }},
    {"a decryption confirms only the sender's own session",
     [](Node& a, Node& b) {
       open_session(a, b);
       EXPECT_FALSE(a.est().is_confirmed(b.id()));
       // Queued before the reply arrives, so that the confirmation caused by decrypting it has a
       // message to release.
       const core::MessageId waiting = a.wait_for_session(b.id());
       auto reply = b.mls->encrypt_for_session(a.id(), text("hi")).value();
       ASSERT_TRUE(a.sessions->mls_decrypt_from_user(reply));
       EXPECT_TRUE(a.est().is_confirmed(b.id()));
       EXPECT_TRUE(a.released(b.id(), waiting));
     }},
    {"a signed session reset acts once; its replay and an unsigned reset are refused",
     [](Node& a, Node& b) {
       open_session(a, b);
       a.env.advance_ms(1'000);
       ASSERT_TRUE(a.sessions->triggered_rekey(b.id(), "t"));
       const std::string reset = a.sent_with(kKeyPackageMarker).back();
       // With automatic key exchange off, no new session is built from the package in the reset,
       // so has_session shows the effect of the reset alone.
       b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
       // Unsigned, the same reset is anyone's to send.
       b.sessions->handle_key_package(a.id(), reset, false, false, 0);
       EXPECT_TRUE(b.mls->has_session(a.id()).value());
       // Same payload as before; only the third argument, which marks it as signed, has changed.
       b.sessions->handle_key_package(a.id(), reset, true, false, 0);
       EXPECT_FALSE(b.mls->has_session(a.id()).value());
       // The pair opens a new session; the captured reset comes back.
       b.sessions->received_key_packages().clear();
       open_session(a, b);
       // Payload and flags equal those that removed the session earlier. The difference is that
       // this reset has already been acted on, so the new session stays.
       b.sessions->handle_key_package(a.id(), reset, true, false, 0);
       EXPECT_TRUE(b.mls->has_session(a.id()).value());
       // A later reset of A's own is acted on.
       a.env.advance_ms(1'000);
       ASSERT_TRUE(a.sessions->triggered_rekey(b.id(), "t"));
       b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
       EXPECT_FALSE(b.mls->has_session(a.id()).value());
     }},
    {"a Welcome that cannot be handed on rolls its session back, the key package kept",
     [](Node& a, Node& b) {
       ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
       // Keeps the package waiting in received_key_packages, so the session is created only by the
       // explicit call below.
       b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
       b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
       b.refuse_building(true);
       EXPECT_FALSE(b.sessions->create_session_from_key_package(a.id()).has_value());
       // The failure must leave neither an MLS session nor a session record behind, while the
       // package stays so that the next call can use it without a new one from the peer.
       EXPECT_FALSE(b.mls->has_session(a.id()).value());
       EXPECT_FALSE(b.state.records.contains({"session_states", a.id()}));
       EXPECT_TRUE(b.sessions->received_key_packages().contains(a.id()));
       // The next call starts afresh and its Welcome goes out.
       b.refuse_building(false);
       auto again = b.sessions->create_session_from_key_package(a.id());
       // An error is the expected result even when all went well, because the new session still
       // waits for the peer. The one Welcome sent is the sign of success.
       ASSERT_FALSE(again.has_value());
       EXPECT_EQ(again.error().display(), "Session not ready: SessionPending");
       EXPECT_EQ(b.sent_with("__MLS_WELCOME__").size(), 1u);
     }},
    {"an active Welcome is not overwritten and its new session is rolled back",
     [](Node& a, Node& b) {
       ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
       b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
       b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
       using namespace core::testing;
       // A lifecycle just created, with no send attempted, already counts as active and blocks
       // another for the same peer.
       ASSERT_TRUE(b.sessions->welcomes().create(
           a.id(), "session:old", blank_message(base::Uuid::new_v4(b.env), user(b.id()), user(a.id()), app("chat")),
           "t"));
       auto refused = b.sessions->create_session_from_key_package(a.id());
       ASSERT_FALSE(refused.has_value());
       EXPECT_TRUE(refused.error().display().find("Refusing to overwrite active welcome lifecycle") !=
                   std::string::npos);
       EXPECT_FALSE(b.mls->has_session(a.id()).value());
       EXPECT_TRUE(b.sessions->received_key_packages().contains(a.id()));
     }},
};

TEST(SessionSecurity, EachAttackIsRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // New nodes for each case, with different seeds, so no session, window or queued message
    // carries over from one case to the next.
    Node a(1), b(2);
    c.run(a, b);
  }
}

}  // namespace
}  // namespace kestrane::session
