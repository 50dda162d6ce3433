// Attacks on a one-to-one session, each driven through the handle's exported
// methods with a crafted frame or Welcome: Bob, the victim, is only ever fed
// through his public calls. Mallory and a misbehaving Alice forge their
// material with their own MLS stack, as an attacker would. Every attack is
// refused, nothing it carries reaches Bob's host, and Bob's session with Alice
// goes on working.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "attack_handles.h"
#include "base/env.h"
#include "core/message.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"
#include "protocol/control_signing.h"
#include "rfc9420/codec.h"
#include "session/encrypted_payload.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

using testing::AttackHandles;
using testing::AttackParty;

// Every frame one party sends, as the other side's host receives it.
struct CarriedFrame {
  std::string from;
  core::Message message;
};

// Three handles, each with its own stores under the root and no network between them: a frame
// moves only when settle, pump or intercept takes it off a party's queue, or when a case feeds one
// by hand. The helpers throw when the scene cannot be set, and the test's ASSERT_NO_THROW reports
// it.
class SessionAttackTrio : public AttackHandles {
 public:
  explicit SessionAttackTrio(const fs::path& root) : root_(root) {
    open(alice, "alice", false);
    open(bob, "bob", true);
    open(mallory, "mallory", true);
  }

  // Alice makes herself known, Bob answers with his key package, Alice
  // establishes the session and both sides confirm it.
  void confirm_alice_bob() { confirm(alice, bob); }
  // Each step needs the frames of the one before: the presence must be settled for the peer's key
  // package to be back before the owner establishes, and the Welcome must be settled before either
  // side can count as confirmed.
  void confirm(AttackParty& owner, AttackParty& peer) {
    if (!owner->send_presence_update(peer.addr, PresenceStatus::Online)) throw std::runtime_error("presence");
    settle();
    auto welcome = owner->establish_secure_session(peer.addr);
    if (!welcome) throw std::runtime_error("establish_secure_session: " + welcome.error().display());
    // Nothing when the key-package exchange already set the session up.
    if (!*welcome && !owner->mls_has_session(peer.addr)) throw std::runtime_error("establish_secure_session: nothing");
    settle();
    // Each side keeps its own view of the session, so both are asked; one confirmed side alone is
    // not enough.
    if (readiness(peer, owner) != SessionReadiness::SessionConfirmed ||
        readiness(owner, peer) != SessionReadiness::SessionConfirmed) {
      throw std::runtime_error("the session did not confirm");
    }
    // Events of the set-up are read away here, so that a secure_session_established found later,
    // which several rows forbid, comes from what the row did after its scene was set.
    drain(owner);
    drain(peer);
  }

  // Moves what `from` has queued to `to`; the host names `from` as the
  // frames' transport peer. Returns what it carried.
  std::vector<CarriedFrame> pump(AttackParty& from, AttackParty& to) {
    // One direction only: what the receiver answers stays in its own queue. Unlike settle, this
    // ignores the frame's recipient field and treats a refused feed as an error.
    std::vector<CarriedFrame> carried;
    while (auto frame = from->internet_get_next_message()) {
      from->internet_confirm_sent(frame->message_id);
      if (!to->internet_message_received(from.addr, frame->data)) throw std::runtime_error("feed refused");
      carried.push_back({from.addr, testing::decode_attack_frame(frame->data)});
    }
    return carried;
  }
  // Frames `from` queued, taken off the link and not delivered.
  std::vector<core::Message> intercept(AttackParty& from) {
    // Takes everything queued, not just the frame a case is after. The sender is told each went
    // out, though nobody has it yet, and the case may then alter it, feed it or drop it.
    std::vector<core::Message> taken;
    while (auto frame = from->internet_get_next_message()) {
      from->internet_confirm_sent(frame->message_id);
      taken.push_back(testing::decode_attack_frame(frame->data));
    }
    return taken;
  }
  void settle() {
    // Answers need rounds: a reply from Bob to Alice's frame moves in the same round, as his queue
    // is read after hers, while her reply to that waits for the next. A round that moves nothing
    // ends it, and after six it returns even with frames still queued, so callers check the state
    // they need.
    for (int round = 0; round < 6; ++round) {
      std::size_t moved = 0;
      for (AttackParty* from : {&alice, &bob, &mallory}) {
        for (AttackParty* to : {&alice, &bob, &mallory}) {
          if (from == to) continue;
          // Frames go to their recipient only; the others are left queued.
          while (auto frame = (*from)->internet_get_next_message()) {
            (*from)->internet_confirm_sent(frame->message_id);
            AttackParty* target = frame->recipient == alice.addr ? &alice
                                  : frame->recipient == bob.addr ? &bob
                                                                 : &mallory;
            (void)(*target)->internet_message_received(from->addr, frame->data);
            ++moved;
          }
        }
      }
      if (moved == 0) return;
    }
  }

  // One message Alice sends Bob, taken off the link.
  core::Message sealed_from_alice(const std::string& content) {
    auto id = alice->send_message(bob.addr, content, MessagePriority::Medium, std::nullopt);
    if (!id) throw std::runtime_error("send_message: " + id.error().display());
    for (auto& m : intercept(alice)) {
      if (m.id.to_string() == *id) return m;
    }
    throw std::runtime_error("the message did not leave");
  }

  SessionReadiness readiness(AttackParty& who, AttackParty& peer) {
    auto r = who->get_establishment_state(peer.addr);
    if (!r) throw std::runtime_error("get_establishment_state");
    return *r;
  }
  // A message of Alice's reaches Bob's host once, in the clear only there.
  bool alice_reaches_bob(const std::string& content) {
    // Judges by the events Bob has not yet read out, so drain him first if older ones could match.
    // A refused send gives false, but a refused feed throws from pump.
    auto id = alice->send_message(bob.addr, content, MessagePriority::Medium, std::nullopt);
    if (!id) return false;
    pump(alice, bob);
    const std::string events = drain(bob);
    return events.find("\"type\":\"message_received\"") != std::string::npos &&
           events.find(content) != std::string::npos;
  }

  std::string session_id(const AttackParty& a, const AttackParty& b) const {
    return mls::session_group_id(a.addr, b.addr).value();
  }
  // A Welcome built outside the manager's rules: `signer` creates a group of
  // the given id and adds the given key packages.
  mls::WelcomeMessage forge_welcome(AttackParty& signer, const std::string& group_id, const std::string& inviter,
                                    const std::vector<base::Bytes>& key_packages) {
    // Only the credential and the signing key come from the signer's manager. The group is made
    // directly in the MLS layer and is gone when the lambda returns, so the manager neither checks
    // nor keeps it.
    return on_manager(signer, [&](mls::MlsManager& m) {
      rfc9420::Random random(env_);
      const auto now = static_cast<std::uint64_t>(env_.wall_clock_ms()) / 1000;
      rfc9420::LeafOptions leaf;
      // Valid from an hour ago to a day ahead, so the leaf's lifetime gives no other reason to
      // refuse: a clock at 1000000 gives 996400 to 1086400.
      leaf.lifetime = {now - 3600, now + 86'400};
      leaf.capabilities.versions = {rfc9420::kMls10};
      leaf.capabilities.cipher_suites = {rfc9420::kSuiteX25519Aes128GcmSha256Ed25519};
      leaf.capabilities.credentials = {rfc9420::credential_type::kBasic};
      auto cred = m.credential().value();
      auto key = m.signer().value();
      auto group = rfc9420::Group::create(rfc9420::CipherSuite::suite1(), base::to_bytes(group_id), cred.credential,
                                          key, leaf, {}, mls::MlsManager::group_config(), random)
                       .value();
      rfc9420::CommitRequest options;
      for (const auto& kp : key_packages) options.adds.push_back(rfc9420::decode<rfc9420::KeyPackage>(kp).value());
      auto result = group.commit(options, key, random).value();
      // The inviter is a plain label beside the Welcome, not tied to the signer, which lets a case
      // name Alice over Mallory's signature.
      return mls::WelcomeMessage{group_id, rfc9420::encode(*result.welcome), inviter, std::nullopt,
                                 static_cast<std::uint64_t>(env_.wall_clock_ms())};
    });
  }

  AttackParty alice, bob, mallory;

 private:
  // The name only picks the configured user id and the store directory; cases reach the parties by
  // the address the started handle reports. The closing drain discards start-up events.
  void open(AttackParty& p, const std::string& name, bool key_exchange) {
    FfiConfig c = testing::valid_config();
    c.user_id = name;
    c.encryption_enabled = true;
    c.require_encryption = true;
    c.proactive_key_exchange = key_exchange;
    auto started = testing::start_mls_handle(c, (root_ / name).string(), base::system_env());
    p.addr = std::move(started.address);
    p.handle.emplace(std::move(started.handle));
    drain(p);
  }

  fs::path root_;
};

// A plain substring search, also used on error texts. Event needles carry their JSON quotes, so
// they must match the serialised text exactly, with no space after the colon.
bool attack_event_seen(const std::string& events, const std::string& needle) {
  return events.find(needle) != std::string::npos;
}

// A genuine sealed frame with the epoch of its MLS header rewritten.
core::Message with_forged_epoch(core::Message m, std::uint64_t delta) {
  const std::string_view body = std::string_view(m.content).substr(session::kEncryptedMarker.size());
  auto envelope = session::decode_encrypted_payload(body);
  if (!envelope) throw std::runtime_error("not a sealed frame");
  auto decoded = rfc9420::decode<rfc9420::MlsMessage>(envelope->ciphertext).value();
  auto& header = std::get<rfc9420::PrivateMessage>(decoded.body);
  // Header and envelope get the same new epoch, so the two agree and a mismatch between them is
  // not what gives the forgery away. The ciphertext stays as it was, and MLS authenticates the
  // epoch along with it: a frame sealed at epoch 1 and relabelled 2 does not open.
  header.epoch += delta;
  envelope->epoch = header.epoch;
  envelope->ciphertext = rfc9420::encode(decoded);
  m.content = std::string(session::kEncryptedMarker) + session::write_encrypted_message_json(*envelope);
  return m;
}

// Puts sealed bytes into a frame with whatever sender and recipient it is given. Some cases pass
// an empty EncryptedMessage just to get a frame and then replace its content; those that need a
// signature call sign_as afterwards.
core::Message sealed_carrier(const std::string& sender, const std::string& recipient, const mls::EncryptedMessage& e,
                             base::Env& env) {
  return testing::attack_message(sender, recipient, core::MessagePriority::Medium,
                                 std::string(session::kEncryptedMarker) + session::write_encrypted_message_json(e), env);
}

// One row of the table. The two event lists are compared with what Bob's host has not read by the
// end of the attack, so a row that drains him midway checks that part itself. With
// session_confirmed false the closing readiness check and message from Alice are left out.
struct AttackCase {
  const char* name;
  // Sets the scene and runs the attack on Bob.
  std::function<void(SessionAttackTrio&)> attack;
  // What Bob's host must be told, and must never be told.
  std::vector<std::string> expected_events;
  std::vector<std::string> forbidden_events;
  // Whether Bob and Alice hold a confirmed session before and after.
  bool session_confirmed = true;
};

const AttackCase kAttackCases[] = {
    {"a member's Add commit bringing a third party into the session",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       const std::string group = t.session_id(t.alice, t.bob);
       const base::Bytes kp = t.key_package_of(t.mallory);
       auto added = t.on_manager(t.alice, [&](mls::MlsManager& m) {
         return m.add_member(group, t.mallory.addr, kp).value();
       });
       base::SystemEnv env;
       // The commit is real and comes under Alice's own name and link, so neither the sender nor
       // the transport peer gives ground for refusal.
       t.feed(t.bob, t.alice.addr, sealed_carrier(t.alice.addr, t.bob.addr, added.commit, env));
       // The manual road refuses it too, and the Welcome it made seats nobody.
       EncryptedMessage boundary{added.commit.group_id, "Commit", added.commit.epoch, added.commit.ciphertext,
                                 added.commit.sender_id, added.commit.timestamp_ms};
       auto manual = t.bob->mls_decrypt(boundary);
       EXPECT_FALSE(manual.has_value());
       if (!manual) {
         EXPECT_TRUE(manual.error().display().starts_with("MLS error: ")) << manual.error().display();
       }
       const mls::WelcomeMessage& w = added.welcome;
       EXPECT_FALSE(
           t.mallory->mls_process_welcome(WelcomeMessage{w.group_id, w.welcome_data, w.inviter_id, w.group_name,
                                                         w.timestamp_ms}));
       // Alice moved on to the epoch her commit opened; Bob stayed where he
       // was, with the two of them only, and still seals under it.
       EXPECT_EQ(t.readiness(t.bob, t.alice), SessionReadiness::SessionConfirmed);
       auto sealed = t.bob->mls_encrypt_for_user(t.alice.addr, base::to_bytes("still two of us"));
       ASSERT_TRUE(sealed);
       // If the commit opened epoch 2, Bob still seals under 1: he did not apply it. Alice's later
       // messages would be under an epoch he does not hold, which is why this row ends with
       // session_confirmed false.
       EXPECT_EQ(sealed->epoch + 1, added.commit.epoch);
     },
     {"\"type\":\"message_decryption_failed\""},
     {"\"type\":\"message_received\""},
     false},
    {"a session Welcome naming Alice but signed by Mallory, joined by hand",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       // Group id and inviter both fit the slot, and the real signer is the one thing out of
       // place, which is what the error text below confirms.
       auto forged = t.forge_welcome(t.mallory, t.session_id(t.alice, t.bob), t.alice.addr, {t.key_package_of(t.bob)});
       auto joined = t.bob->mls_join_session(
           WelcomeMessage{forged.group_id, forged.welcome_data, forged.inviter_id, std::nullopt, forged.timestamp_ms});
       ASSERT_FALSE(joined);
       EXPECT_EQ(joined.error().display(),
                 "MLS error: Welcome processing failed: a session Welcome must be signed by its inviter");
       auto processed = t.bob->mls_process_welcome(
           WelcomeMessage{forged.group_id, forged.welcome_data, forged.inviter_id, std::nullopt, forged.timestamp_ms});
       EXPECT_FALSE(processed);
     },
     {},
     {"\"type\":\"secure_session_established\""}},
    {"a session Welcome whose tree seats a third member, over the mesh from its genuine inviter",
     [](SessionAttackTrio& t) {
       // No session stands yet, so the mls_has_session check below can show that nothing was
       // joined. Alice really signs and invites here; the extra seat for Mallory is what is wrong.
       auto forged = t.forge_welcome(t.alice, t.session_id(t.alice, t.bob), t.alice.addr,
                                     {t.key_package_of(t.bob), t.key_package_of(t.mallory)});
       // Alice's own control message carrying it, signed by her.
       base::SystemEnv env;
       core::Message m = sealed_carrier(t.alice.addr, t.bob.addr, mls::EncryptedMessage{}, env);
       m.content = "__MLS_WELCOME__" + forged.to_json();
       // Signed last, after the content is replaced, since content changed after signing is
       // refused, as the altered read receipt further down shows.
       t.sign_as(t.alice, m);
       t.feed(t.bob, t.alice.addr, m);
       EXPECT_FALSE(t.bob->mls_has_session(t.alice.addr));
       EXPECT_TRUE(attack_event_seen(t.drain(t.bob), "\"type\":\"secure_session_failed\""));
       // Joined by hand it is refused the same way.
       forged = t.forge_welcome(t.alice, t.session_id(t.alice, t.bob), t.alice.addr,
                                {t.key_package_of(t.bob), t.key_package_of(t.mallory)});
       auto joined = t.bob->mls_join_session(
           WelcomeMessage{forged.group_id, forged.welcome_data, forged.inviter_id, std::nullopt, forged.timestamp_ms});
       ASSERT_FALSE(joined);
       EXPECT_TRUE(attack_event_seen(joined.error().display(), "must hold exactly the inviter and the local user"))
           << joined.error().display();
       EXPECT_FALSE(t.bob->mls_has_session(t.alice.addr));
       // A genuine session still forms afterwards.
       t.confirm_alice_bob();
     },
     {},
     {"\"type\":\"secure_session_established\""}},
    {"Mallory's own session Welcome relabelled as Alice's, joined by hand",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       ASSERT_TRUE(t.mallory->mls_import_key_package(t.bob.addr, t.key_package_of(t.bob)));
       // Made by Mallory's handle in the ordinary way, so the signature and the tree are in order
       // and each refusal below comes from the labels. Its group id belongs to the slot of Mallory
       // and Bob.
       auto genuine = t.mallory->mls_create_session(t.bob.addr).value();
       // Only the inviter relabelled: the slot check refuses it.
       auto joined = t.bob->mls_join_session(
           WelcomeMessage{genuine.group_id, genuine.welcome_data, t.alice.addr, std::nullopt, genuine.timestamp_ms});
       ASSERT_FALSE(joined);
       EXPECT_TRUE(attack_event_seen(joined.error().display(), "Welcome session-slot mismatch"))
           << joined.error().display();
       // Group id and inviter relabelled: the Welcome's own group id refuses it.
       joined = t.bob->mls_join_session(WelcomeMessage{t.session_id(t.alice, t.bob), genuine.welcome_data,
                                                       t.alice.addr, std::nullopt, genuine.timestamp_ms});
       EXPECT_FALSE(joined);
     },
     {},
     {"\"type\":\"secure_session_established\""}},
    {"a Welcome frame from Mallory naming Alice as its inviter",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       auto forged = t.forge_welcome(t.mallory, t.session_id(t.alice, t.bob), t.alice.addr, {t.key_package_of(t.bob)});
       base::SystemEnv env;
       core::Message m = sealed_carrier(t.mallory.addr, t.bob.addr, mls::EncryptedMessage{}, env);
       m.content = "__MLS_WELCOME__" + forged.to_json();
       // Sender, signature and link all say Mallory; Alice is named only inside the Welcome. Bob's
       // host must hear neither of a new session nor of a failed one, as Mallory's frame says
       // nothing about Alice's session.
       t.sign_as(t.mallory, m);
       t.feed(t.bob, t.mallory.addr, m);
     },
     {},
     {"\"type\":\"secure_session_established\"", "\"type\":\"secure_session_failed\""}},
    {"a typing indicator claiming Alice, signed by Mallory and handed on as relayed",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       ASSERT_TRUE(t.mallory->send_typing_indicator(t.bob.addr, "chat-1", true));
       auto genuine = t.intercept(t.mallory);
       ASSERT_EQ(genuine.size(), 1u);
       core::Message m = genuine.front();
       m.sender = core::UserId::parse(t.alice.addr).value();
       // Marks the frame as relayed, so a link peer other than the sender is allowed and the
       // signature has to decide. The next row leaves this out and is refused for the link
       // instead.
       m.hop_count = 1;
       t.sign_as(t.mallory, m);
       t.feed(t.bob, t.mallory.addr, m);
     },
     {"\"reason_code\":\"SENDER_ADDRESS_MISMATCH\"", "\"reason_code\":\"CONTROL_SIGNATURE_INVALID\""},
     {"\"type\":\"typing_indicator_received\""}},
    {"a typing indicator claiming Alice, handed over directly by Mallory",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       ASSERT_TRUE(t.mallory->send_typing_indicator(t.bob.addr, "chat-1", true));
       core::Message m = t.intercept(t.mallory).at(0);
       m.sender = core::UserId::parse(t.alice.addr).value();
       t.sign_as(t.mallory, m);
       t.feed(t.bob, t.mallory.addr, m);
     },
     {"\"reason_code\":\"TRANSPORT_IDENTITY_MISMATCH\""},
     {"\"type\":\"typing_indicator_received\""}},
    {"an unsigned read receipt claiming Alice",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       ASSERT_TRUE(t.alice->send_read_receipt(t.bob.addr, {"00112233-4455-4677-8899-aabbccddeeff"}));
       core::Message m = t.intercept(t.alice).at(0);
       // Signature and public key both go, and the frame still comes over Alice's own link, so the
       // missing signature is the only difference from a genuine receipt.
       m.metadata.erase(protocol::kCtrlSigKey);
       m.metadata.erase(protocol::kCtrlPkKey);
       t.feed(t.bob, t.alice.addr, m);
     },
     {"\"reason_code\":\"UNSIGNED_CONTROL_REJECTED\""},
     {"\"type\":\"read_receipt_received\""}},
    {"Alice's signed read receipt altered on the way",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       ASSERT_TRUE(t.alice->send_read_receipt(t.bob.addr, {"00112233-4455-4677-8899-aabbccddeeff"}));
       core::Message m = t.intercept(t.alice).at(0);
       const auto at = m.content.find("00112233");
       ASSERT_NE(at, std::string::npos);
       // The id's start 00112233 becomes 90112233, still well formed, so the refusal has to come
       // from the signature and not from parsing.
       m.content[at] = '9';
       t.feed(t.bob, t.alice.addr, m);
     },
     {"\"reason_code\":\"CONTROL_SIGNATURE_INVALID\""},
     {"\"type\":\"read_receipt_received\""}},
    {"a sealed message replayed, under its own id and under a fresh one",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       core::Message m = t.sealed_from_alice("pay the courier");
       t.feed(t.bob, t.alice.addr, m);
       // Read away and checked here, because the row forbids message_received in what is left: the
       // first delivery is right, the replays are not.
       const std::string first = t.drain(t.bob);
       EXPECT_TRUE(attack_event_seen(first, "pay the courier")) << first;
       t.feed(t.bob, t.alice.addr, m);
       base::SystemEnv env;
       // A fresh id gets past a check on ids already seen. This feed still fails on Mallory's
       // link; the next, marked as relayed, gets past that too, so the sealed content itself must
       // be refused as already used.
       m.id = base::Uuid::new_v4(env);
       t.feed(t.bob, t.mallory.addr, m);
       m.id = base::Uuid::new_v4(env);
       m.hop_count = 1;
       t.feed(t.bob, t.mallory.addr, m);
     },
     {},
     {"\"type\":\"message_received\""}},
    {"a genuine sealed message with a forged epoch in its header",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       core::Message genuine = t.sealed_from_alice("the eagle lands");
       base::SystemEnv env;
       for (std::uint64_t delta : {1u, 7u}) {
         core::Message forged = with_forged_epoch(genuine, delta);
         // Each forgery has its own id, so the genuine frame fed afterwards is not taken for a
         // repeat.
         forged.id = base::Uuid::new_v4(env);
         t.feed(t.bob, t.alice.addr, forged);
       }
       EXPECT_TRUE(t.bob->mls_has_session(t.alice.addr));
       EXPECT_EQ(t.readiness(t.bob, t.alice), SessionReadiness::SessionConfirmed);
       EXPECT_FALSE(attack_event_seen(t.drain(t.bob), "\"type\":\"message_received\""));
       // The genuine frame still lands afterwards.
       t.feed(t.bob, t.alice.addr, genuine);
       EXPECT_TRUE(attack_event_seen(t.drain(t.bob), "the eagle lands"));
     },
     {},
     {"\"type\":\"message_received\""}},
    {"Mallory's sealed message presented as Alice's",
     [](SessionAttackTrio& t) {
       t.confirm_alice_bob();
       // Mallory needs a real session with Bob, so that her message belongs to a group he can open
       // and the claimed name is what has to be refused.
       t.confirm(t.mallory, t.bob);
       auto sealed = t.on_manager(t.mallory, [&](mls::MlsManager& m) {
         return m.encrypt_for_session(t.bob.addr, base::as_bytes(std::string_view("from alice, honest"))).value();
       });
       // By hand, under Alice's name, neither call opens it.
       const EncryptedMessage claimed{sealed.group_id, "Application", sealed.epoch, sealed.ciphertext, t.alice.addr,
                                      sealed.timestamp_ms};
       EXPECT_FALSE(t.bob->mls_decrypt(claimed));
       EXPECT_FALSE(t.bob->mls_decrypt_from_user(claimed));
       // Carried (a frame of Alice's name straight from Mallory's link is
       // refused before it is opened), so that it reaches the session check.
       base::SystemEnv env;
       core::Message carried = sealed_carrier(t.alice.addr, t.bob.addr, sealed, env);
       carried.hop_count = 1;
       t.feed(t.bob, t.mallory.addr, carried);
       // Relabelled into Alice's session it does not open either.
       sealed.group_id = t.session_id(t.alice, t.bob);
       carried = sealed_carrier(t.alice.addr, t.bob.addr, sealed, env);
       carried.hop_count = 1;
       t.feed(t.bob, t.mallory.addr, carried);
     },
     {"\"reason_code\":\"SESSION_SENDER_GROUP_MISMATCH\""},
     {"\"type\":\"message_received\""}},
    {"a group Welcome and group message from Alice while her session is pending",
     [](SessionAttackTrio& t) {
       ASSERT_TRUE(t.bob->mls_import_key_package(t.alice.addr, t.key_package_of(t.alice)));
       // The Welcome this returns is not handed to Alice, which leaves Bob's session with her
       // pending for the rest of the row.
       ASSERT_TRUE(t.bob->mls_create_session(t.alice.addr));
       const base::Bytes kp = t.key_package_of(t.bob);
       auto made = t.on_manager(t.alice, [&](mls::MlsManager& m) {
         auto group = m.create_group("friends").value();
         auto added = m.add_member(group.group_id, t.bob.addr, kp).value();
         auto sealed = m.encrypt_group_message(group.group_id, base::as_bytes(std::string_view("hello all"))).value();
         return std::pair{added.welcome, sealed};
       });
       const mls::WelcomeMessage w = made.first;
       // An ordinary group is no session slot, so this Welcome and its message are to be accepted;
       // the row guards against them confirming the pending session.
       ASSERT_TRUE(t.bob->mls_process_welcome(
           WelcomeMessage{w.group_id, w.welcome_data, w.inviter_id, w.group_name, w.timestamp_ms}));
       const mls::EncryptedMessage s = made.second;
       auto plain = t.bob->mls_decrypt(
           EncryptedMessage{s.group_id, "Application", s.epoch, s.ciphertext, s.sender_id, s.timestamp_ms});
       ASSERT_TRUE(plain && *plain);
       EXPECT_EQ(t.readiness(t.bob, t.alice), SessionReadiness::SessionPending);
     },
     {},
     {"\"type\":\"secure_session_established\""},
     false},
};

TEST(SessionAttackTable, EveryAttackIsRefusedAndTheSessionSurvives) {
  for (const auto& c : kAttackCases) {
    SCOPED_TRACE(c.name);
    {
      // Three handles' stores a row: on a memory file system.
      kestrane::testing::ScratchDir root("kestrane-ffi-session-attacks", kestrane::testing::memory_temp_directory());
      // Declared after the directory, so the three handles are destroyed before it is.
      SessionAttackTrio t(root.path());
      // A throwing helper fails here and ends the whole test. A failed ASSERT inside the lambda
      // only leaves the lambda, so the checks below still run for that row.
      ASSERT_NO_THROW(c.attack(t));
      // Read before alice_reaches_bob, whose message raises the message_received that several rows
      // forbid.
      const std::string events = t.drain(t.bob);
      for (const auto& e : c.expected_events) EXPECT_TRUE(attack_event_seen(events, e)) << e << " in " << events;
      for (const auto& e : c.forbidden_events) EXPECT_FALSE(attack_event_seen(events, e)) << e << " in " << events;
      if (c.session_confirmed) {
        EXPECT_EQ(t.readiness(t.bob, t.alice), SessionReadiness::SessionConfirmed);
        EXPECT_TRUE(t.alice_reaches_bob("still ours"));
      }
    }
  }
}

}  // namespace
}  // namespace kestrane::ffi
