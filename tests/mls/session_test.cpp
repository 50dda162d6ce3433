#include <gtest/gtest.h>

#include <thread>

#include "mls/canonical_payload.h"
#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::str;
using testing::text;

// A knows B's key package; A's first message creates the session and parks
// the Welcome, which B accepts.
struct Pair : ::testing::Test {
  Install a{1}, b{2};

  EncryptedMessage open_session(std::string_view first = "hello b") {
    EXPECT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
    auto sent = a.mls->encrypt_for_user(b.id(), text(first));
    EXPECT_TRUE(sent.has_value()) << sent.error().display();
    auto welcome = a.mls->get_pending_welcome(b.id());
    EXPECT_TRUE(welcome.has_value() && welcome->has_value());
    auto joined = b.mls->accept_session_welcome(**welcome);
    EXPECT_TRUE(joined.has_value()) << joined.error().display();
    return *sent;
  }
};

TEST(Identity, MintedOnceAndKeptAcrossRestarts) {
  Install a(1);
  EXPECT_EQ(a.id().size(), 44u);
  EXPECT_TRUE(a.id().starts_with("kst1"));
  EXPECT_EQ(a.storage->count(label::kIdentity), 1u);
  const std::string first = a.id();
  a.storage->reset_counts();
  a.restart();
  EXPECT_EQ(a.id(), first);
  EXPECT_EQ(a.storage->writes, 0);
  // The record is the compact JSON form with the members in order.
  const auto& record = a.storage->records.at({"identity", "key_pair"});
  const std::string json(base::as_chars(record));
  EXPECT_TRUE(json.starts_with("{\"private\":["));
  EXPECT_TRUE(json.ends_with(",\"signature_scheme\":\"ED25519\"}"));
}

TEST(Identity, UnreadableRecordFailsAndStays) {
  Install a(1);
  a.storage->records[{"identity", "key_pair"}] = base::to_bytes("not json");
  auto created = MlsManager::create(a.storage, a.env);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().display().starts_with(
      "Deserialization failed: Failed to deserialize signature keys: "));
  EXPECT_EQ(str(a.storage->records.at({"identity", "key_pair"})), "not json");
}

TEST_F(Pair, MessagesFlowBothWaysThroughTheSession) {
  const EncryptedMessage first = open_session();
  const std::string id = session_group_id(a.id(), b.id()).value();
  EXPECT_EQ(first.group_id, id);
  EXPECT_EQ(first.sender_id, a.id());
  EXPECT_EQ(first.epoch, 1u);
  auto plain = b.mls->process_incoming(first, a.id());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(str(*plain), "hello b");
  // The consumed packages are gone: B's pool entry is pruned at next lookup,
  // A's contact key package and parked Welcome are for A to clear.
  EXPECT_EQ(a.storage->count(label::kContactKeyPackage), 0u);
  EXPECT_EQ(b.storage->count(label::kPendingWelcome), 0u);

  for (int round = 0; round < 3; ++round) {
    auto reply = b.mls->encrypt_for_user(a.id(), text("reply " + std::to_string(round)));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    auto got = a.mls->decrypt_from_user(*reply, b.id());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(str(*got), "reply " + std::to_string(round));
    auto again = a.mls->encrypt_for_session(b.id(), text("ack"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(str(*b.mls->decrypt_from_user(*again, a.id())), "ack");
  }
  EXPECT_EQ(a.mls->list_session_peers().value(), std::vector<std::string>{b.id()});
  EXPECT_TRUE(b.mls->has_session(a.id()).value());
  EXPECT_TRUE(a.mls->list_groups().value().empty());
}

// A stream of messages reads the group state once per side. The sender
// writes its ratchet once per batch, ahead of the keys it spends; the
// receiver writes each key it consumes (and nothing else), so that a replay
// stays refused, after a restart too.
TEST_F(Pair, AMessageStreamWritesTheSendersKeysInBatches) {
  const EncryptedMessage first = open_session();
  ASSERT_TRUE(b.mls->decrypt_from_user(first, a.id()).has_value());
  a.storage->reset_counts();
  b.storage->reset_counts();
  constexpr int kMessages = 3 * static_cast<int>(kSealingReservation);
  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < kMessages; ++i) {
    auto m = a.mls->encrypt_for_session(b.id(), text("part " + std::to_string(i)));
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(str(b.mls->decrypt_from_user(*m, a.id()).value()), "part " + std::to_string(i));
    sent.push_back(std::move(*m));
  }
  EXPECT_EQ(a.storage->loads, 0);
  EXPECT_EQ(b.storage->loads, 0);
  EXPECT_LE(a.storage->writes, kMessages / static_cast<int>(kSealingReservation) + 1);
  EXPECT_EQ(b.storage->writes, kMessages) << "one consumed key a message, the unchanged marker not written again";
  EXPECT_EQ(a.storage->removes + b.storage->removes, 0);
  EXPECT_FALSE(b.mls->decrypt_from_user(sent[2], a.id()).has_value()) << "a replay is refused";
  b.restart();
  EXPECT_FALSE(b.mls->decrypt_from_user(sent.back(), a.id()).has_value()) << "a replay after a restart too";

  ASSERT_TRUE(a.mls->delete_session(b.id()).has_value());
  auto gone = a.mls->encrypt_for_session(b.id(), text("to a deleted session"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), MlsError::Kind::SessionNotFound);
}

// A crash (a new manager over the same storage, nothing written on the way
// out) anywhere in a batch: the sender starts past what it reserved, so no
// key serves twice (the receiver, which gets every message, would refuse a
// reused one), and the receiver follows the skip, even when the first message
// after the restart overtakes the last one before it.
TEST(SealingReservation, ACrashAnywhereInABatchNeverReusesAKey) {
  const int batch = static_cast<int>(kSealingReservation);
  for (const int before : {0, 1, batch - 1, batch, batch + 1}) {
    SCOPED_TRACE("messages before the crash: " + std::to_string(before));
    Install a(1), b(2);
    ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
    auto first = a.mls->encrypt_for_user(b.id(), text("first"));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(b.mls->accept_session_welcome(a.mls->get_pending_welcome(b.id()).value().value()).has_value());
    ASSERT_TRUE(b.mls->decrypt_from_user(*first, a.id()).has_value());
    std::vector<EncryptedMessage> pre, post;
    for (int i = 0; i < before; ++i) pre.push_back(a.mls->encrypt_for_session(b.id(), text("pre")).value());
    a.restart();
    for (int i = 0; i < 2; ++i) post.push_back(a.mls->encrypt_for_session(b.id(), text("post")).value());

    ASSERT_TRUE(b.mls->decrypt_from_user(post[0], a.id()).has_value());
    for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
      auto opened = b.mls->decrypt_from_user(*it, a.id());
      EXPECT_TRUE(opened.has_value()) << opened.error().display();
    }
    auto last = b.mls->decrypt_from_user(post[1], a.id());
    EXPECT_TRUE(last.has_value()) << last.error().display();
  }
}

// A reservation whose write fails seals nothing; the next message reserves
// again, and the group is read from storage afresh after the failure.
TEST_F(Pair, AFailedReservationSealsNothing) {
  const EncryptedMessage first = open_session();
  ASSERT_TRUE(b.mls->decrypt_from_user(first, a.id()).has_value());
  a.restart();
  a.storage->fail_labels.insert("message_secrets");
  auto failed = a.mls->encrypt_for_session(b.id(), text("lost"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MlsError::Kind::Storage);
  a.storage->reset_counts();
  auto sent = a.mls->encrypt_for_session(b.id(), text("kept"));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_GT(a.storage->loads, 0);
  EXPECT_EQ(a.storage->writes, 1);
  EXPECT_EQ(str(b.mls->decrypt_from_user(*sent, a.id()).value()), "kept");
}

TEST_F(Pair, RestartKeepsAddressAndSession) {
  const EncryptedMessage first = open_session();
  ASSERT_TRUE(b.mls->decrypt_from_user(first, a.id()).has_value());
  const std::string a_id = a.id(), b_id = b.id();
  a.restart();
  b.restart();
  EXPECT_EQ(a.id(), a_id);
  EXPECT_EQ(b.id(), b_id);
  auto sent = a.mls->encrypt_for_user(b.id(), text("after restart"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(str(b.mls->decrypt_from_user(*sent, a.id()).value()), "after restart");
}

TEST_F(Pair, RefusalsCarryTheirTexts) {
  const EncryptedMessage first = open_session();
  ASSERT_TRUE(b.mls->decrypt_from_user(first, a.id()).has_value());

  auto replay = b.mls->decrypt_from_user(first, a.id());
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind(), MlsError::Kind::Decryption);

  auto sent = a.mls->encrypt_for_session(b.id(), text("x")).value();
  EncryptedMessage flipped = sent;
  flipped.ciphertext[flipped.ciphertext.size() - 3] ^= 1;
  auto bad = b.mls->decrypt_from_user(flipped, a.id());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("Decryption failed: ")) << bad.error().display();
  // The genuine message still decrypts after the forgery.
  EXPECT_EQ(str(b.mls->decrypt_from_user(sent, a.id()).value()), "x");

  Install c(3);
  EncryptedMessage elsewhere = sent;
  elsewhere.group_id = session_group_id(a.id(), c.id()).value();
  auto wrong = b.mls->decrypt_from_user(elsewhere, a.id());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Session identity mismatch: envelope names '" + elsewhere.group_id +
                                         "', sender's session slot is '" + sent.group_id + "'");

  EncryptedMessage empty = sent;
  empty.group_id.clear();
  auto none = b.mls->process_incoming(empty, a.id());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Group not found: ");

  // A message naming the wrong sender decrypts but is refused.
  auto other = a.mls->encrypt_for_session(b.id(), text("y")).value();
  Install impostor(4);
  auto claimed = b.mls->decrypt_from_user(other, impostor.id());
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind(), MlsError::Kind::SessionIdentityMismatch);
}

// The one-to-one road opens the claimed sender's session only: a group's
// message or commit re-wrapped for it, even under its real sender's name,
// is refused before its state is loaded, so the group copy still opens.
TEST_F(Pair, TheOneToOneRoadRefusesEveryGroupButTheSendersSession) {
  open_session();
  const std::string group = a.mls->create_group("friends").value().group_id;
  auto added = a.mls->add_member(group, b.id(), b.key_package()).value();
  ASSERT_TRUE(b.mls->join_group(added.welcome).has_value());
  const EncryptedMessage message = a.mls->encrypt_group_message(group, text("to the group")).value();
  Install c(3);
  const EncryptedMessage commit = a.mls->add_member(group, c.id(), c.key_package()).value().commit;
  for (const EncryptedMessage* wrapped : {&message, &commit}) {
    auto refused = b.mls->process_incoming_text(*wrapped, wrapped->ciphertext, a.id());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), MlsError::Kind::SessionIdentityMismatch);
  }
  auto plain = b.mls->process_group_message(message, a.id());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(str(**plain), "to the group");
  ASSERT_TRUE(b.mls->process_group_message(commit, a.id()).has_value());
  EXPECT_EQ(b.mls->group_info(group).value()->members.size(), 3u);
}

TEST_F(Pair, MarkerFailureStillReturnsThePlaintext) {
  const EncryptedMessage first = open_session();
  b.storage->fail_labels.insert(std::string(label::kGroupState));
  auto plain = b.mls->decrypt_from_user(first, a.id());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(str(*plain), "hello b");
  // The secrets moved on: the same message is now a replay.
  EXPECT_FALSE(b.mls->decrypt_from_user(first, a.id()).has_value());
}

TEST_F(Pair, AFailedParkingRemovesTheSessionAndKeepsTheKeyPackage) {
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
  a.storage->fail_labels.insert(std::string(label::kPendingWelcome));
  auto sent = a.mls->encrypt_for_user(b.id(), text("lost?"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), MlsError::Kind::Storage);
  EXPECT_FALSE(a.mls->has_session(b.id()).value());
  EXPECT_EQ(a.storage->count(label::kContactKeyPackage), 1u);
  // A retry creates the session and parks its Welcome.
  ASSERT_TRUE(a.mls->encrypt_for_user(b.id(), text("again")).has_value());
  EXPECT_TRUE(a.mls->get_pending_welcome(b.id()).value().has_value());
}

TEST_F(Pair, SimultaneousSessionsConvergeOnThePeersGroup) {
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
  ASSERT_TRUE(b.mls->import_contact_key_package(a.id(), a.key_package()).has_value());
  ASSERT_TRUE(a.mls->create_session(b.id()).has_value());
  auto b_welcome = b.mls->create_session(a.id());
  ASSERT_TRUE(b_welcome.has_value());
  // A yields: it adopts B's session, dropping its own.
  auto adopted = a.mls->accept_session_welcome(*b_welcome);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().display();
  EXPECT_EQ(adopted->members.size(), 2u);
  auto sent = a.mls->encrypt_for_session(b.id(), text("converged"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(str(b.mls->decrypt_from_user(*sent, a.id()).value()), "converged");
  auto back = b.mls->encrypt_for_session(a.id(), text("yes"));
  EXPECT_EQ(str(a.mls->decrypt_from_user(*back, b.id()).value()), "yes");
}

TEST_F(Pair, SessionCreationRefusals) {
  auto none = a.mls->encrypt_for_user(b.id(), text("x"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "No key package available for user: " + b.id());
  EXPECT_EQ(a.storage->count(label::kGroupState), 0u);

  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
  ASSERT_TRUE(a.mls->create_session(b.id()).has_value());
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
  auto again = a.mls->create_session(b.id());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Group creation failed: Session already exists with user: " + b.id());
  EXPECT_EQ(a.storage->count(label::kContactKeyPackage), 1u);

  auto slash = a.mls->has_session("a/b");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().kind(), MlsError::Kind::InvalidGroupId);
}

TEST_F(Pair, WelcomeSlotAndDeletion) {
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
  WelcomeMessage welcome = a.mls->create_session(b.id()).value();
  Install c(3);
  WelcomeMessage misdirected = welcome;
  misdirected.group_id = session_group_id(a.id(), c.id()).value();
  auto refused = b.mls->accept_session_welcome(misdirected);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MlsError::Kind::WelcomeIdentityMismatch);
  WelcomeMessage dot = welcome;
  dot.inviter_id = ".";
  EXPECT_EQ(b.mls->accept_session_welcome(dot).error().kind(), MlsError::Kind::InvalidUserId);
  WelcomeMessage trailing = welcome;
  trailing.welcome_data.push_back(0);
  EXPECT_EQ(b.mls->accept_session_welcome(trailing).error().kind(), MlsError::Kind::Deserialization);

  ASSERT_TRUE(b.mls->accept_session_welcome(welcome).has_value());
  ASSERT_TRUE(a.mls->delete_session(b.id()).has_value());
  EXPECT_FALSE(a.mls->has_session(b.id()).value());
  EXPECT_EQ(a.storage->count("tree"), 0u);
  EXPECT_EQ(a.storage->count("message_secrets"), 0u);
  EXPECT_EQ(a.storage->count("encryption_epoch_key_pairs"), 0u);
  EXPECT_TRUE(a.mls->delete_session(b.id()).has_value());
}

TEST_F(Pair, ConcurrentSendsInOneSessionAreSerialised) {
  const EncryptedMessage first = open_session();
  ASSERT_TRUE(b.mls->decrypt_from_user(first, a.id()).has_value());
  // Without the per-group lock two senders would load the same ratchet
  // state and reuse a generation, and one of the two messages would fail.
  constexpr int kEach = 12;
  std::vector<EncryptedMessage> sent[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto m = a.mls->encrypt_for_session(b.id(), text("m"));
        if (m) sent[t].push_back(std::move(*m));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sent[0].size() + sent[1].size(), 2u * kEach);
  int decrypted = 0;
  for (const auto& list : sent) {
    for (const auto& m : list) decrypted += b.mls->decrypt_from_user(m, a.id()).has_value();
  }
  EXPECT_EQ(decrypted, 2 * kEach);
}

}  // namespace
}  // namespace kestrane::mls
