// What the layer above relies on: the incoming wire-format policy, senders
// that are no member leaf, required capabilities, pending commits kept out
// of storage, the narrow store after application messages, and the erase
// order.

#include <gtest/gtest.h>

#include "memory_storage.h"
#include "rfc9420/group.h"
#include "rfc9420/message_protection.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::MemoryStorage;

// The lifetimes in these tests are all set around this one fixed time in seconds.
constexpr std::uint64_t kPolicyNow = 1'700'000'000;

// One participant with its own signing key, credential and storage. The storage receives the
// private halves of key packages and, in some tests, the group's records too, so two members never
// share state.
struct Member {
  SignatureKeyPair signer = CipherSuite::suite1().generate_signature_key_pair(kestrane::testing::system_random()).value();
  Credential credential;
  MemoryStorage storage;
  explicit Member(std::string_view name) : credential(Credential::basic(kestrane::base::to_bytes(name))) {}

  // Each call builds a new bundle. The whole bundle goes into this member's storage and only the
  // public key package is returned; joining from a Welcome later finds the private part there by
  // its reference.
  KeyPackage key_package(Capabilities capabilities = {}) {
    KeyPackageOptions options;
    options.lifetime = {kPolicyNow - 3600, kPolicyNow + 3600};
    options.capabilities = std::move(capabilities);
    auto bundle = build_key_package(CipherSuite::suite1(), credential, signer, options, kestrane::testing::system_random()).value();
    EXPECT_TRUE(store_key_package_bundle(storage, CipherSuite::suite1(), bundle).has_value());
    return bundle.key_package;
  }
};

// Creates a group whose only member is m, at leaf 0. The capabilities given here are those of m's
// own leaf, so they must cover whatever the extensions require.
Group make_group(Member& m, GroupOptions config = {}, Extensions extensions = {}, Capabilities caps = {}) {
  return Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:p"), m.credential, m.signer,
                       {{kPolicyNow - 10, kPolicyNow + 3600}, caps, {}}, std::move(extensions), config, kestrane::testing::system_random())
      .value();
}

// A PublicMessage proposal signed by `signer`, with a membership tag that
// only a real member could make (here garbage: the policy must refuse it
// before the tag is looked at).
MlsMessage public_proposal(const Group& group, const SignatureKeyPair& signer, Sender sender) {
  FramedContent framed;
  // Group id and epoch are the current ones and the signature is made over the group's real
  // context, so a refusal comes from the policy, the sender or the tag and not from a stale
  // message.
  framed.group_id = group.group_id();
  framed.epoch = group.epoch();
  framed.sender = sender;
  framed.content = Proposal{Remove{0}};
  auto content =
      sign_content(CipherSuite::suite1(), WireFormat::PublicMessage, framed, group.context(), signer.private_key)
          .value();
  PublicMessage message;
  message.content = content.content;
  message.auth = content.auth;
  // Only member senders carry a membership tag in a PublicMessage; the other sender types go
  // without one.
  if (sender.sender_type == SenderType::Member) message.membership_tag = Bytes(32, 7);
  return MlsMessage{kMls10, message};
}

TEST(GroupPolicy, CiphertextOnlyRefusesPublicMessagesBeforeTheirTag) {
  Member alice("alice");
  GroupOptions strict;
  strict.incoming = IncomingWireFormat::CiphertextOnly;
  // The same kind of message goes to both settings. The default reaches the tag check and fails
  // there; the strict one reports Unsupported instead, which shows that its check comes first.
  for (auto [config, code] : {std::pair{GroupOptions{}, ErrorCode::InvalidMembershipTag},
                              std::pair{strict, ErrorCode::Unsupported}}) {
    Group g = make_group(alice, config);
    auto processed = g.process(public_proposal(g, alice.signer, Sender::member(0)));
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error().code, code);
  }
  // The policy survives a store and a load.
  Group g = make_group(alice, strict);
  ASSERT_TRUE(g.store(alice.storage).has_value());
  auto loaded = Group::load(alice.storage, g.group_id()).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config().incoming, IncomingWireFormat::CiphertextOnly);
}

TEST(GroupPolicy, NonMemberSendersAreNamed) {
  Member alice("alice");
  Group g = make_group(alice);
  struct Case {
    Sender sender;
    SenderFailure expected;
  } cases[] = {
      {Sender{SenderType::External, 3}, {static_cast<std::uint8_t>(SenderType::External), 3, false}},
      {Sender{SenderType::NewMemberProposal, 0}, {static_cast<std::uint8_t>(SenderType::NewMemberProposal), 0, false}},
  };
  // Both messages go to the same group, so a refusal must leave it able to process the next one.
  for (const auto& c : cases) {
    auto processed = g.process(public_proposal(g, alice.signer, c.sender));
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error().code, ErrorCode::UnsupportedSender);
    ASSERT_TRUE(processed.error().sender.has_value());
    // The error carries the sender type and index from the message, 3 for the external sender, so
    // a caller can say who was refused.
    EXPECT_EQ(*processed.error().sender, c.expected);
  }
}

TEST(GroupPolicy, RequiredCapabilitiesAreChecked) {
  Member alice("alice"), bob("bob");
  constexpr ExtensionType kCustom = 0xff00;
  Capabilities with_custom;
  with_custom.extensions = {kCustom};
  // required_capabilities: extensions [0xff00], proposals [], credentials [].
  TlsWriter w;
  // Each call writes one length-prefixed vector. The result is 0x02 0xff 0x00 for the one
  // extension, followed by two zero bytes for the empty lists.
  w.vector([&] { w.u16(kCustom); });
  w.vector([] {});
  w.vector([] {});
  const Extensions required{Extension{extension_type::kRequiredCapabilities, w.take()}};
  // Alice's own leaf has to support the extension that her group requires.
  Group g = make_group(alice, {}, required, with_custom);
  // Bob's key package does not list 0xff00, so adding him is refused. The same group then accepts
  // him with the right capabilities, so the failed commit left nothing pending.
  auto refused = g.commit({{bob.key_package()}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("required extension"), std::string::npos);
  EXPECT_TRUE(g.commit({{bob.key_package(with_custom)}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random()).has_value());

  // A GroupContextExtensions commit that a member cannot support is refused.
  Group plain = make_group(alice);
  CommitRequest gce;
  // Alice is the only member of this group and did not declare 0xff00, so her own leaf is what
  // rules the change out.
  gce.group_context_extensions = required;
  EXPECT_FALSE(plain.commit(gce, alice.signer, kestrane::testing::system_random()).has_value());
}

TEST(GroupPolicy, PendingOwnCommitIsNeverStored) {
  Member alice("alice");
  Group g = make_group(alice);
  // Making a commit does not move the group to the next epoch; it waits as pending until it is
  // merged.
  ASSERT_TRUE(g.commit({}, alice.signer, kestrane::testing::system_random()).has_value());
  ASSERT_EQ(g.status(), GroupStatus::OwnCommitPending);
  ASSERT_TRUE(g.store(alice.storage).has_value());
  auto loaded = Group::load(alice.storage, g.group_id()).value();
  ASSERT_TRUE(loaded.has_value());
  // The stored state is the one before the commit: epoch 0 and nothing pending. After a reload the
  // unmerged commit is gone and a new one can be made, as the last check of this block does.
  EXPECT_EQ(loaded->status(), GroupStatus::Operational);
  EXPECT_EQ(loaded->epoch(), 0u);
  EXPECT_TRUE(loaded->commit({}, alice.signer, kestrane::testing::system_random()).has_value());

  // A pending marker written by an older store is cleared on load.
  alice.storage.records()[{std::string(storage_label::kGroupState), group_key_text(g.group_id())}] =
      kestrane::base::to_bytes(json_bytes_value(Bytes{1}));
  auto reloaded = Group::load(alice.storage, g.group_id()).value();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->status(), GroupStatus::Operational);
}

TEST(GroupPolicy, ApplicationMessagesStoreOnlyMessageSecrets) {
  Member alice("alice"), bob("bob");
  Group a = make_group(alice);
  auto added = a.commit({{bob.key_package()}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random()).value();
  // The merge has to come before the store below, since a pending commit is not written and Alice
  // would be saved without Bob.
  ASSERT_TRUE(a.merge_pending_commit().has_value());
  // The callback looks in Bob's storage for the bundle that the Welcome refers to; it is there
  // because key_package() put it there.
  auto staged = StagedWelcome::stage(std::get<Welcome>(added.welcome->body),
                                     [&](ByteView ref) { return load_key_package_bundle(bob.storage, ref); });
  ASSERT_TRUE(staged.has_value());
  // Installing consumes the staged welcome, hence the move.
  Group b = std::move(*staged).install();
  // Both groups are stored in full first. The narrow store further down replaces only part of
  // these records and relies on the rest being present.
  ASSERT_TRUE(a.store(alice.storage).has_value());
  ASSERT_TRUE(b.store(bob.storage).has_value());

  auto sent = a.encrypt(kestrane::base::as_bytes("hi"), alice.signer, {}, kestrane::testing::system_random()).value();
  // Resets the counter after the full store, so the check sees the narrow store alone: exactly one
  // write.
  alice.storage.stores = 0;
  ASSERT_TRUE(a.store_message_secrets(alice.storage).has_value());
  EXPECT_EQ(alice.storage.stores, 1);
  // Decrypting uses up the key of that message's generation. This must reach storage, or a group
  // loaded again would accept the same message twice.
  ASSERT_TRUE(b.process(sent).has_value());
  ASSERT_TRUE(b.store_message_secrets(bob.storage).has_value());
  // The narrow write is enough: the reloaded group refuses the replay.
  auto reloaded = Group::load(bob.storage, b.group_id()).value();
  ASSERT_TRUE(reloaded.has_value());
  auto replay = reloaded->process(sent);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().code, ErrorCode::GenerationConsumed);
}

TEST(GroupPolicy, EraseRemovesRecordsInTheFixedOrder) {
  Member alice("alice");
  Group g = make_group(alice);
  ASSERT_TRUE(g.store(alice.storage).has_value());
  // Drops whatever was logged up to now, so the list holds only what erase removes.
  alice.storage.removed.clear();
  ASSERT_TRUE(Group::erase(alice.storage, g.group_id(), 0, 0).has_value());
  const std::vector<std::string> expected{"tree",
                                          "confirmation_tag",
                                          "group_context",
                                          "interim_transcript_hash",
                                          "own_leaf_index",
                                          "group_epoch_secrets",
                                          "message_secrets",
                                          "resumption_psk_store",
                                          "mls_join_config",
                                          "own_leaf_nodes",
                                          "mlscore_group_state",
                                          "queued_proposals",
                                          "encryption_epoch_key_pairs"};
  EXPECT_EQ(alice.storage.removed, expected);
  // Nothing is left over, so the labels above cover every record that Alice's store had written.
  EXPECT_TRUE(alice.storage.records().empty());
}

}  // namespace
}  // namespace rfc9420
