#include <gtest/gtest.h>

#include "persistence/peer_capability_records.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/message_events.h"
#include "persistence/queue_entry_clearing.h"
#include "protocol_api/event/session_events.h"
#include "session/encrypted_payload.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using protocol::EstablishmentState;
using testing::Node;

using testing::text;

// Hands every key package A sent to B, as a verified signed frame.
void deliver_key_packages(Node& from, Node& to, std::size_t first = 0) {
  // The list is copied before delivery, and first lets a caller skip packages it handed over
  // earlier.
  auto packages = from.sent_with(kKeyPackageMarker);
  for (std::size_t i = first; i < packages.size(); ++i) {
    to.sessions->handle_key_package(from.id(), packages[i], true, false, 0);
  }
}

mls::WelcomeMessage last_welcome(const Node& from) {
  // Calling back() on an empty list would be undefined, so a missing Welcome throws and fails the
  // calling test with a readable reason.
  auto welcomes = from.sent_with("__MLS_WELCOME__");
  if (welcomes.empty()) throw std::runtime_error("no Welcome sent");
  return mls::WelcomeMessage::from_json(base::as_bytes(welcomes.back())).value();
}

TEST(KeyPackageExchange, PayloadReadsBothFormsAndRefusesMalformedOnes) {
  KeyPackagePayload p{"kst1x", {1, 2, 255}, 5, 7, true, {1}, {1}, {}, {1, 2}, {2}, "ab"};
  EXPECT_EQ(read_key_package_payload(write_key_package_payload(p)).value(), p);
  // The request for a key package back is written only when made.
  EXPECT_EQ(write_key_package_payload(p).find("wants_key_package"), std::string::npos);
  p.wants_key_package = true;
  EXPECT_EQ(read_key_package_payload(write_key_package_payload(p)).value(), p);
  auto array = read_key_package_payload(R"(["kst1x",[1,2],0,9])").value();
  EXPECT_EQ(array.timestamp_ms, 9u);
  EXPECT_FALSE(array.session_reset);
  const char* refused[] = {
      R"({"key_package_data":[1]})",
      R"({"user_id":"a"})",
      R"({"user_id":"a","key_package_data":[256]})",
      R"({"user_id":"a","key_package_data":[1],"user_id":"b"})",
      R"({"user_id":"a","key_package_data":[1]} x)",
      R"({"user_id":"a","key_package_data":[1],"session_reset":1})",
  };
  for (const char* t : refused) EXPECT_FALSE(read_key_package_payload(t).has_value()) << t;
  EXPECT_FALSE(read_key_package_payload(R"({"user_id":"a","key_package_data":[1],"nostr_pubkey":null})")
                   .value()
                   .nostr_pubkey.has_value());
}

TEST(KeyPackageExchange, KeyPackagesOverTheMeshEstablishAndConfirmTheSession) {
  Node a(1), b(2);
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  auto payload = read_key_package_payload(a.sent_with(kKeyPackageMarker).at(0)).value();
  EXPECT_EQ(payload.user_id, a.id());
  // Signatures covering the time stamp, and signed acknowledgements.
  EXPECT_EQ(payload.ctrl_versions, (base::Bytes{2, 3}));
  // The time of the send is recorded per peer; the backfill relies on this record to decide whom
  // to skip.
  EXPECT_TRUE(a.sessions->key_package_sent_at().contains(b.id()));

  deliver_key_packages(a, b);
  // B answered with its own package and created the session from A's.
  EXPECT_EQ(b.sent_with(kKeyPackageMarker).size(), 1u);
  EXPECT_TRUE(b.mls->has_session(a.id()).value());
  EXPECT_EQ(b.est().session_status(a.id()).value(), EstablishmentState::SessionPending);
  EXPECT_EQ(b.sessions->welcomes().find(a.id())->state, WelcomeLifecycleState::SendAttempted);
  EXPECT_TRUE(b.sessions->received_key_packages().empty());

  // Joining confirms the session on A's side at once. B stays pending until it decrypts something
  // from A, which proves that the Welcome arrived.
  ASSERT_TRUE(a.sessions->mls_join_session(last_welcome(b)));
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::SessionConfirmed);
  // Queued before A's message is decrypted, so that its release at the end can only come from the
  // confirmation.
  const core::MessageId waiting = b.wait_for_session(a.id());
  auto hello = a.mls->encrypt_for_session(b.id(), text("hello")).value();
  ASSERT_TRUE(b.sessions->mls_decrypt_from_user(hello).value());
  EXPECT_EQ(b.est().session_status(a.id()).value(), EstablishmentState::SessionConfirmed);
  EXPECT_EQ(b.sessions->welcomes().find(a.id())->state, WelcomeLifecycleState::Sent);
  EXPECT_EQ(b.events_of<protocol::event::WelcomeSendSucceeded>().size(), 1u);
  EXPECT_TRUE(b.released(a.id(), waiting));
}

// The backfill goes to peers never sent a key package; one it could not
// reach is tried again the next time, one already sent to is left alone.
TEST(KeyPackageExchange, BackfillSkipsPeersSentOneAndRetriesTheUnreachable) {
  Node a(1), b(2), c(3);
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  // While sends fail, C's attempt must leave no entry in key_package_sent_at, or the next backfill
  // would pass C over.
  a.sender().fail_sends = true;
  a.sessions->send_backfill_key_packages({b.id(), c.id()});
  EXPECT_FALSE(a.sessions->key_package_sent_at().contains(c.id()));
  a.sender().fail_sends = false;
  a.sessions->send_backfill_key_packages({b.id(), c.id()});
  EXPECT_TRUE(a.sessions->key_package_sent_at().contains(c.id()));
  // One package to B from the first send and one to C from the second backfill. The failed attempt
  // is not counted, and B got no second copy.
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 2u);
}

// A recipient whose messages wait for a session and who was never sent our
// key package (one beyond the neighbours, whom discovery does not reach) is
// sent one by the retry pass and re-pushed as usual. Once it was pushed
// max_retries times and the last back-off passed with no session, the
// waiting messages fail; a later message starts the exchange over.
TEST(KeyPackageExchange, ARecipientAwaitingItsSessionGetsOurKeyPackageUntilItsRetriesAreSpent) {
  constexpr std::string_view kSpent = "Key package exchange failed: RETRY_EXHAUSTED";
  Node a(1), b(2);
  a.sessions->set_settings(SessionSettings{.max_retries = 3});
  const core::MessageId waiting = a.wait_for_session(b.id());
  // Advances the clock first and then runs one retry pass, so each call stands for a pass that
  // happens secs after the previous one.
  auto pass_after = [&](std::int64_t secs) {
    a.env.advance_ms(secs * 1'000);
    a.sessions->process_confirmation_retries("test");
  };
  pass_after(2);
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 1u);
  // The wait doubles after each push: the second is due 30 s after the first, the third 60 s after
  // the second. With max_retries at 3 that was the last push, and its own wait is 120 s.
  pass_after(30);
  pass_after(60);
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 3u);
  pass_after(118);
  EXPECT_TRUE(a.events_of<protocol::event::MessageFailed>().empty()) << "the last push is still within its back-off";

  // 118 s and 2 s make up the 120 s wait of the third push. This pass sends nothing more and fails
  // the waiting message and the session with the same reason.
  pass_after(2);
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 3u);
  const auto failed = a.events_of<protocol::event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(waiting));
  EXPECT_EQ(failed[0].reason, kSpent);
  const auto session_failed = a.events_of<protocol::event::SecureSessionFailed>();
  ASSERT_EQ(session_failed.size(), 1u);
  EXPECT_EQ(session_failed[0].reason, kSpent);
  EXPECT_TRUE(a.queue().lists().empty());

  (void)a.wait_for_session(b.id());
  // Had the spent count been kept, this message would fail at once. A fourth push shows that the
  // count was cleared along with the queue.
  pass_after(2);
  EXPECT_EQ(a.sent_with(kKeyPackageMarker).size(), 4u);
}

TEST(KeyPackageExchange, ReceivedKeyPackageLifetimes) {
  struct Case {
    std::uint64_t remaining;
    std::uint64_t lifetime;
  };
  // A remaining lifetime of 0 is taken as the maximum, not as already expired. Other values are
  // used as given: 1 expires one millisecond after receipt.
  const Case cases[] = {{0, kMaxKeyPackageLifetimeMs},
                        {kMaxKeyPackageLifetimeMs, kMaxKeyPackageLifetimeMs},
                        {kMaxKeyPackageLifetimeMs - 1, kMaxKeyPackageLifetimeMs - 1},
                        {1, 1}};
  for (const auto& c : cases) {
    Node n(1);
    n.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
    KeyPackagePayload p;
    p.user_id = "peer";
    p.key_package_data = {1, 2};
    p.remaining_lifetime_ms = c.remaining;
    n.sessions->handle_key_package("peer", write_key_package_payload(p), true, false, 0);
    // The expiry is the receiver's own clock plus the announced remainder, so it does not depend
    // on the two clocks agreeing.
    EXPECT_EQ(n.sessions->received_key_packages().at("peer").local_expires_at_ms,
              static_cast<std::uint64_t>(n.env.wall_clock_ms()) + c.lifetime);
    // The package is also written to storage under the peer's id, not just held in memory.
    EXPECT_TRUE(n.state.records.contains({"peer_key_packages", "peer"}));
  }
}

// The wire frame is announced only with the setting on, and each received
// key package decides afresh whether the sender gets wire frames; with the
// setting off the set is never touched.
TEST(KeyPackageExchange, EachKeyPackageDecidesWhetherItsSenderGetsWireFrames) {
  struct Case {
    const char* name;
    bool enabled;
    base::Bytes announced;
    bool before;
    bool after;
  };
  const Case cases[] = {
      {"announces 1", true, {1}, false, true},
      {"announces 1 among others", true, {3, 1}, false, true},
      {"announces nothing", true, {}, true, false},
      {"announces another version", true, {2}, true, false},
      {"setting off keeps a member", false, {}, true, true},
      {"setting off adds nobody", false, {1}, false, false},
  };
  for (const Case& c : cases) {
    Node n(3);
    n.sessions->set_settings(SessionSettings{.auto_key_exchange = false, .wire_v1_enabled = c.enabled});
    // Puts the peer in the set beforehand, so the cases can tell a removal from a set that was
    // never filled.
    if (c.before) n.sender().wire_peers.insert("peer");
    KeyPackagePayload p;
    p.user_id = "peer";
    p.key_package_data = {1, 2};
    p.wire_versions = c.announced;
    n.sessions->handle_key_package("peer", write_key_package_payload(p), true, false, 0);
    EXPECT_EQ(n.sender().wire_peers.contains("peer"), c.after) << c.name;
  }
  // The sending side of the same setting: our own packages list version 1 when it is on and no
  // version when it is off.
  for (bool enabled : {false, true}) {
    Node a(4), b(5);
    a.sessions->set_settings(SessionSettings{.wire_v1_enabled = enabled});
    ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
    auto payload = read_key_package_payload(a.sent_with(kKeyPackageMarker).at(0)).value();
    EXPECT_EQ(payload.wire_versions, enabled ? base::Bytes{1} : base::Bytes{});
  }
}

// Frames over Nostr are sealed to the key the recipient's key package
// announced: a signed package sets or clears it, an unsigned one keeps the
// stored key in force. Our own packages announce the transport's key.
TEST(KeyPackageExchange, AnnouncedNostrKeysReachTheNostrTransport) {
  const std::string stored(64, 'a'), announced(64, 'b');
  struct Case {
    const char* name;
    bool is_signed;
    std::optional<std::string> announced;
    bool record_before;
    std::optional<std::string> key_after;
  };
  const Case cases[] = {
      {"signed with a key", true, announced, true, announced},
      {"signed without one forgets it", true, std::nullopt, true, std::nullopt},
      {"unsigned keeps the stored key", false, announced, true, stored},
      {"unsigned without a record forgets it", false, announced, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Node n(6);
    n.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
    auto link = std::make_shared<protocol::testing::FakeTransportLink>();
    link->nostr = std::make_unique<protocol::testing::FakeNostrControl>();
    n.parts().transports.add_transport(core::TransportType::Nostr, link);
    // A third key, neither the stored nor the announced one. Finding it afterwards would mean that
    // the transport was left untouched, which is wrong in all four cases.
    link->nostr->keys["peer"] = std::string(64, 'f');
    if (c.record_before) {
      persistence::PeerCapabilities caps;
      caps.nostr_pubkey = stored;
      // Written before the package arrives, because an unsigned package makes the transport fall
      // back to this record: the key ends as the stored one, not the announced one.
      persistence::persist_peer_capabilities(n.ctx, "peer", caps);
    }
    KeyPackagePayload p;
    p.user_id = "peer";
    p.key_package_data = {1, 2};
    p.nostr_pubkey = c.announced;
    n.sessions->handle_key_package("peer", write_key_package_payload(p), c.is_signed, false, 0);
    auto it = link->nostr->keys.find("peer");
    // A peer missing from the map is turned into nullopt, so a forgotten key and a wrong key are
    // told apart in one comparison.
    EXPECT_EQ(it == link->nostr->keys.end() ? std::nullopt : std::optional<std::string>(it->second), c.key_after)
        << c.name;
  }

  Node a(7), b(8);
  // Sent while the node has no Nostr transport, so it announces no key. The second package goes
  // out after the transport is added and carries its public key.
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  auto link = std::make_shared<protocol::testing::FakeTransportLink>();
  link->nostr = std::make_unique<protocol::testing::FakeNostrControl>();
  a.parts().transports.add_transport(core::TransportType::Nostr, link);
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), true));
  const auto sent = a.sent_with(kKeyPackageMarker);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(read_key_package_payload(sent[0]).value().nostr_pubkey.has_value());
  EXPECT_EQ(read_key_package_payload(sent[1]).value().nostr_pubkey, link->nostr->public_key);
}

TEST(KeyPackageExchange, AnExpiredKeyPackageIsDiscardedWithoutASession) {
  Node a(1), b(2);
  b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  deliver_key_packages(a, b);
  // One millisecond after the epoch, long past on any test clock.
  b.sessions->received_key_packages()[a.id()].local_expires_at_ms = 1;
  // Expiry is not an error: the first call succeeds without creating a session and removes the
  // package from memory and storage. Only the second call, which finds no package at all, fails
  // with NoKeyPackage.
  EXPECT_TRUE(b.sessions->create_session_from_key_package(a.id()).has_value());
  EXPECT_FALSE(b.mls->has_session(a.id()).value());
  EXPECT_TRUE(b.sessions->received_key_packages().empty());
  EXPECT_FALSE(b.state.records.contains({"peer_key_packages", a.id()}));
  auto status = b.sessions->create_session_from_key_package(a.id());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "Session not ready: NoKeyPackage");
}

// A peer that resets the session it had with us gives up what it sealed
// under it: what of its waited here to be decrypted is let go, stored
// records and all. A reset with no session in place lets nothing go.
TEST(KeyPackageExchange, ACarriedOutResetLetsGoWhatWaitedToBeDecrypted) {
  Node a(1), b(2);
  b.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  // A can encrypt to B from B's key package alone. B has no session with A yet, so the message
  // cannot be decrypted and is held.
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()));
  const std::string early = write_encrypted_message_json(a.mls->encrypt_for_user(b.id(), text("early")).value());
  using namespace core::testing;
  const core::Message frame = blank_message(base::Uuid::new_v4(b.env), user(a.id()), user(b.id()), app("chat"));
  ASSERT_EQ(b.sessions->handle_encrypted_message(a.id(), early, frame, std::nullopt).kind,
            protocol::DispatchOutcome::Kind::Undecryptable);
  // Counts the stored records apart from the queue in memory, since a reset must clear both.
  auto held_records = [&] {
    std::size_t n = 0;
    for (const auto& [key, value] : b.state.records)
      if (key.first == persistence::kPendingDecryptKeyType) ++n;
    return n;
  };
  auto held = [&] { return b.parts().inbound.pending_decrypt_queue().total_count(); };
  auto reset = [&] {
    a.env.advance_ms(1'000);
    // A failing ASSERT inside this lambda leaves only the lambda, not the test.
    ASSERT_TRUE(a.sessions->send_key_package(b.id(), true));
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
  };
  ASSERT_EQ(held(), 1u);
  ASSERT_EQ(held_records(), 1u);

  reset();
  EXPECT_EQ(held(), 1u) << "no session to reset";
  EXPECT_EQ(held_records(), 1u);

  // Gives B a session with A. The second reset is the same as the first except that there is now
  // something to reset, and that alone makes the held message go.
  ASSERT_TRUE(b.sessions->mls_import_key_package(a.id(), a.key_package()));
  ASSERT_TRUE(b.sessions->mls_create_session(a.id()));
  reset();
  EXPECT_FALSE(b.mls->has_session(a.id()).value());
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(held_records(), 0u);
  EXPECT_TRUE(b.events_of<protocol::event::MessageDecryptionFailed>().empty()) << "let go without a word";
}

}  // namespace
}  // namespace kestrane::session
