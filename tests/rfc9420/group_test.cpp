/*
 * Plays whole group lifetimes between in-memory members, from creation through commits and
 * messages to removal, and also tests stored records, configuration bounds and key package
 * validation. A commit goes one way for its maker, who merges it as pending, another for existing
 * members, who process it into a staged commit and merge that, and a third for newcomers, who
 * enter through the Welcome. Members agree on an epoch only once each has taken its own path.
 * Person wraps these paths and reloads the group from storage after its steps, while tests that
 * need a pending commit or a failure call the group directly.
 */
#include "rfc9420/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "memory_storage.h"
#include "mls_vectors.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::MemoryStorage;

// Lifetimes are built around this fixed time in seconds. The validation tests pass it in as the
// current time, so their results do not depend on the clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// One member with its own identity, signing key and storage. Two Person objects share nothing, so
// whatever one learns about the other has to travel in a message, a Welcome or a key package.
struct Person {
  std::string name;
  SignatureKeyPair signer;
  Credential credential;
  MemoryStorage storage;
  // Empty until a created group is assigned or join() succeeds. Apart from reload(), the methods
  // that use it dereference it unchecked, so it must be set first.
  std::optional<Group> group;

  // The parameter has been moved from by the time the body runs, so the credential is made from
  // the member, not from n.
  explicit Person(std::string n) : name(std::move(n)) {
    signer = CipherSuite::suite1().generate_signature_key_pair(kestrane::testing::system_random()).value();
    credential = Credential::basic(kestrane::base::to_bytes(name));
  }

  // Stores the whole bundle but hands out just the public package. join() later finds the bundle
  // in the same storage by the reference a Welcome carries. Each call makes and stores another
  // bundle.
  KeyPackage key_package() {
    KeyPackageOptions options;
    // One hour either side of kNow, so a check at kNow passes and one 7200 seconds away fails on
    // either side.
    options.lifetime = {kNow - 3600, kNow + 3600};
    auto bundle = build_key_package(CipherSuite::suite1(), credential, signer, options, kestrane::testing::system_random()).value();
    EXPECT_TRUE(store_key_package_bundle(storage, CipherSuite::suite1(), bundle).has_value());
    return bundle.key_package;
  }

  // Writes the group out and reads it back, so every step runs on reloaded state.
  void reload() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // with the group as it was.
    ASSERT_TRUE(group.has_value());
    ASSERT_TRUE(group->store(storage).has_value());
    const Bytes id = group->group_id();
    auto loaded = Group::load(storage, id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // Loading has two ways to come back without a group: an error, or an empty optional when the
    // group is absent. Both count as failures here.
    ASSERT_TRUE(loaded->has_value());
    group = std::move(**loaded);
  }

  // Stages the Welcome with a lookup into this member's own storage, then installs the group
  // there. Members already in the group use follow() instead.
  void join(const MlsMessage& welcome) {
    auto staged = StagedWelcome::stage(
        std::get<Welcome>(welcome.body),
        [&](ByteView ref) { return load_key_package_bundle(storage, ref); });
    ASSERT_TRUE(staged.has_value()) << name << ": " << staged.error().display();
    EXPECT_EQ(staged->leaves().size(), staged->tree().leaf_count());
    // Installing consumes the staged Welcome, so anything to be checked on it has to come before
    // this line.
    auto installed = std::move(*staged).install_into(storage);
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    group = std::move(*installed);
    reload();
  }

  // Processes and merges a commit from someone else.
  void follow(const MlsMessage& commit) {
    auto processed = group->process(commit);
    ASSERT_TRUE(processed.has_value()) << name << ": " << processed.error().display();
    // get_if gives null when the message held something other than a commit, so the next line
    // reports a test failure instead of an exception being thrown.
    auto* staged = std::get_if<std::shared_ptr<StagedCommit>>(&processed->content);
    ASSERT_NE(staged, nullptr);
    // Processing alone leaves the group in its old epoch; this merge moves it on.
    ASSERT_TRUE(group->merge_staged_commit(**staged).has_value());
    reload();
  }

  // Commits and at once merges its own pending commit, so the caller is already in the new epoch
  // when the others get the result. Tests that need the pending state call group->commit()
  // themselves.
  CommitResult commit(const CommitRequest& options) {
    auto result = group->commit(options, signer, kestrane::testing::system_random());
    // ASSERT macros return without a value, so the helpers that return something use EXPECT here.
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().display();
    EXPECT_TRUE(group->merge_pending_commit().has_value());
    reload();
    return std::move(*result);
  }

  // Encrypting uses up a generation of the sender's ratchet. The reload stores that progress, so
  // the next message starts from the saved state.
  MlsMessage send(std::string_view text) {
    auto message = group->encrypt(kestrane::base::as_bytes(text), signer, {}, kestrane::testing::system_random());
    EXPECT_TRUE(message.has_value());
    reload();
    return std::move(*message);
  }

  // Returns the text, or an empty string on failure, which then also fails the caller's comparison
  // unless it expected empty text. The reload stores that the message's generation is used up.
  std::string receive(const MlsMessage& message) {
    auto processed = group->process(message);
    EXPECT_TRUE(processed.has_value()) << name << ": " << processed.error().display();
    if (!processed) return {};
    reload();
    return std::string(kestrane::base::as_chars(std::get<ApplicationMessage>(processed->content).data()));
  }
};

// Compares everyone with the first person. Epoch numbers could match in groups that had drifted
// apart, so the epoch authenticator, which is derived from the epoch's secrets, and the tree are
// compared too.
void expect_same_epoch(const std::vector<Person*>& people) {
  for (const Person* p : people) {
    EXPECT_EQ(p->group->epoch(), people[0]->group->epoch()) << p->name;
    EXPECT_EQ(bytes(p->group->epoch_authenticator()), bytes(people[0]->group->epoch_authenticator())) << p->name;
    EXPECT_EQ(p->group->tree(), people[0]->group->tree()) << p->name;
  }
}

// Sends one message from each person and has everyone else read it. Three people make three
// messages and six reads, covering each direction between each pair.
void exchange(const std::vector<Person*>& people) {
  for (Person* from : people) {
    const MlsMessage m = from->send("hello from " + from->name);
    for (Person* to : people) {
      if (to == from) continue;
      EXPECT_EQ(to->receive(m), "hello from " + from->name) << from->name << " -> " << to->name;
    }
  }
}

// Takes one group from epoch 0 to epoch 4: adding Bob gives 1, adding Carol 2, Carol's update 3
// and Bob's removal 4. After each change the remaining members are compared and exchange messages.
TEST(Group, ThreeMembersAddUpdateRemoveWithReloads) {
  Person alice("alice"), bob("bob"), carol("carol");
  auto created = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:abc"), alice.credential,
                               alice.signer, {{kNow - 10, kNow + 3600}, {}, {}}, {}, {}, kestrane::testing::system_random());
  ASSERT_TRUE(created.has_value());
  alice.group = std::move(*created);
  alice.reload();
  EXPECT_EQ(alice.group->epoch(), 0u);

  // Alice adds Bob.
  const CommitResult add_bob = alice.commit({{bob.key_package()}, {}, {}, true, {}});
  ASSERT_TRUE(add_bob.welcome.has_value());
  bob.join(*add_bob.welcome);
  // Alice made the group and holds leaf 0, so Bob gets the next one.
  EXPECT_EQ(bob.group->own_leaf_index(), 1u);
  // Joining uses up the key package: its stored bundle is gone, so it cannot serve a second
  // Welcome.
  EXPECT_EQ(bob.storage.count(storage_label::kKeyPackage), 0u);
  expect_same_epoch({&alice, &bob});

  // Bob adds Carol, without an update path this time.
  const CommitResult add_carol = bob.commit({{carol.key_package()}, {}, {}, false, {}});
  // Alice has to process the commit to reach epoch 2, while Carol never sees it and lands there
  // directly from the Welcome.
  alice.follow(add_carol.commit);
  carol.join(*add_carol.welcome);
  expect_same_epoch({&alice, &bob, &carol});
  EXPECT_EQ(alice.group->epoch(), 2u);
  exchange({&alice, &bob, &carol});

  // Carol updates her path with an empty commit.
  const Bytes carol_key_before = carol.group->member(2)->encryption_key;
  const CommitResult update = carol.commit({});
  alice.follow(update.commit);
  bob.follow(update.commit);
  expect_same_epoch({&alice, &bob, &carol});
  // Read from Alice's copy of the tree, so it shows that the new key reached the others and not
  // just Carol herself.
  EXPECT_NE(alice.group->member(2)->encryption_key, carol_key_before);
  exchange({&alice, &bob, &carol});

  // Alice removes Bob; Bob sees it and goes inactive.
  const CommitResult remove = alice.commit({{}, {1}, {}, true, {}});
  carol.follow(remove.commit);
  // Processed by hand rather than with follow(), so the summary can be looked at before the merge.
  auto bob_sees = bob.group->process(remove.commit);
  ASSERT_TRUE(bob_sees.has_value()) << bob_sees.error().display();
  auto& staged = std::get<std::shared_ptr<StagedCommit>>(bob_sees->content);
  EXPECT_TRUE(staged->summary.removes_self);
  EXPECT_EQ(staged->summary.removed, std::vector<LeafIndex>{1});
  ASSERT_TRUE(bob.group->merge_staged_commit(*staged).has_value());
  // A group that its owner has been removed from can still be stored and loaded, and must come
  // back inactive.
  bob.reload();
  EXPECT_FALSE(bob.group->active());
  expect_same_epoch({&alice, &carol});
  // Removal blanks leaf 1 and does not move Carol down.
  EXPECT_FALSE(alice.group->member(1).has_value());
  exchange({&alice, &carol});

  // Bob can no longer read the group.
  const MlsMessage after = alice.send("bob is gone");
  auto bob_reads = bob.group->process(after);
  ASSERT_FALSE(bob_reads.has_value());
  // The refusal comes from the state of Bob's group, not from a failed decryption, and the next
  // line shows that sending is closed to him as well.
  EXPECT_EQ(bob_reads.error().code, ErrorCode::Inactive);
  EXPECT_FALSE(bob.group->encrypt(kestrane::base::as_bytes("x"), bob.signer, {}, kestrane::testing::system_random()).has_value());
  EXPECT_EQ(carol.receive(after), "bob is gone");
}

// Starts each test in epoch 1 with Alice at leaf 0 and Bob at leaf 1. GoogleTest builds a new
// fixture object for every test, so groups and storages do not carry over.
class GroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not stored yet at this point; the reload inside alice.commit() writes the group for the
    // first time.
    alice.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:x"), alice.credential,
                                alice.signer, {{kNow - 10, kNow + 3600}, {}, {}}, {}, {}, kestrane::testing::system_random())
                      .value();
    const CommitResult r = alice.commit({{bob.key_package()}, {}, {}, true, {}});
    bob.join(*r.welcome);
  }
  Person alice{"alice"};
  Person bob{"bob"};
};

// Asks for two removals that cannot be made: Alice's own leaf 0, and leaf 5, where a group of two
// has no member.
TEST_F(GroupFixture, RefusesSelfRemovalAndBadRemoves) {
  auto self = alice.group->commit({{}, {0}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().code, ErrorCode::InvalidArgument);
  auto blank = alice.group->commit({{}, {5}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_FALSE(blank.has_value());
  // A refused request must leave nothing pending, or it would block the next commit.
  EXPECT_FALSE(alice.group->has_pending_commit());
}

// Bob moves from epoch 1 to 2 and is then given two messages from epoch 1. process() is called
// directly, because receive() would count the expected refusal as a test failure.
TEST_F(GroupFixture, MessagesOfAnotherEpochAreWrongEpoch) {
  const MlsMessage old = alice.send("old epoch");
  const CommitResult update = alice.commit({});
  bob.follow(update.commit);
  auto late = bob.group->process(old);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, ErrorCode::WrongEpoch);
  // A replayed commit is for the past epoch too.
  auto replay = bob.group->process(update.commit);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().code, ErrorCode::WrongEpoch);
}

TEST_F(GroupFixture, StagedCommitExposesItsProposals) {
  Person carol("carol");
  // A default extension type, which every member supports without listing it.
  const Extensions extensions = {Extension{extension_type::kApplicationId, {1, 2, 3}}};
  // Not merged yet: Alice stays in epoch 1 with the commit pending while Bob inspects his staged
  // copy.
  auto result = alice.group->commit({{carol.key_package()}, {}, extensions, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto processed = bob.group->process(result->commit);
  ASSERT_TRUE(processed.has_value()) << processed.error().display();
  EXPECT_EQ(processed->sender, 0u);
  EXPECT_EQ(processed->credential, alice.credential);
  const auto& summary = std::get<std::shared_ptr<StagedCommit>>(processed->content)->summary;
  EXPECT_EQ(summary.committer, 0u);
  ASSERT_EQ(summary.added.size(), 1u);
  EXPECT_EQ(summary.added[0].leaf_node.credential, carol.credential);
  // Leaves 0 and 1 are taken, so Carol lands at 2.
  EXPECT_EQ(summary.added_at, std::vector<LeafIndex>{2});
  EXPECT_EQ(summary.group_context_extensions, extensions);
  // The request asked for an update path, so the committer's new leaf comes with the commit,
  // marked with Commit as its source.
  ASSERT_TRUE(summary.path_leaf.has_value());
  EXPECT_EQ(summary.path_leaf->leaf_node_source, LeafNodeSource::Commit);
  // Dropping it leaves Bob in the old epoch; merging moves him on.
  EXPECT_EQ(bob.group->epoch(), 1u);
  // The staged commit is still owned by processed, which therefore has to live until this merge is
  // done.
  ASSERT_TRUE(bob.group->merge_staged_commit(*std::get<std::shared_ptr<StagedCommit>>(processed->content)));
  EXPECT_EQ(bob.group->extensions(), extensions);
  ASSERT_TRUE(alice.group->merge_pending_commit().has_value());
  carol.join(*result->welcome);
  // Carol never saw the proposal; she has the extensions from joining through the Welcome.
  EXPECT_EQ(carol.group->extensions(), extensions);
  EXPECT_EQ(bytes(carol.group->epoch_authenticator()), bytes(bob.group->epoch_authenticator()));
}

// One byte over the limit is enough to be refused, and the refusal comes when encrypting, before
// any message exists.
TEST_F(GroupFixture, OversizedApplicationDataIsRefused) {
  const Bytes huge(kMaxMessageData + 1, 0);
  auto message = alice.group->encrypt(huge, alice.signer, {}, kestrane::testing::system_random());
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().code, ErrorCode::InvalidArgument);
}

// receive() reloads Bob's group, so the second attempt runs on loaded state. The used generation
// must therefore survive storage, not just sit in memory.
TEST_F(GroupFixture, ReplayedApplicationMessageIsRefused) {
  const MlsMessage m = alice.send("once");
  EXPECT_EQ(bob.receive(m), "once");
  auto again = bob.group->process(m);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::GenerationConsumed);
}

// A PrivateMessage read where it lies, its content decrypted straight into
// the bytes the signature covers, opens exactly as the decoded message does:
// across the lengths where the data's length prefix grows, with and without
// padding and authenticated data.
TEST(Group, ApplicationMessagesReadInPlaceOpenAsWhenDecoded) {
  struct Case {
    std::size_t size;
    std::size_t padding_block;
    std::string authenticated_data;
  };
  // MLS writes lengths up to 63 in one byte, up to 16383 in two and larger ones in four, so 63 and
  // 64, and 16383 and 16384, sit on either side of each step.
  const Case cases[] = {
      {0, 0, ""},       {1, 0, ""},      {63, 0, ""},     {64, 0, ""},       {16383, 0, ""}, {16384, 0, ""},
      {70000, 0, ""},   {5, 32, ""},     {64, 32, "ad"},  {16384, 1000, ""}, {100, 0, "ad"}, {0, 7, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, padding block " << c.padding_block << ", ad '"
                                      << c.authenticated_data << "'");
    Person alice("alice"), bob("bob");
    GroupOptions config;
    // Only Alice is given the padding block. Bob joins without a configuration and must still read
    // her messages, so the receiver does not need to know the sender's padding.
    config.padding_block = c.padding_block;
    alice.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:in-place"), alice.credential,
                                alice.signer, {{kNow - 10, kNow + 3600}, {}, {}}, {}, config,
                                kestrane::testing::system_random())
                      .value();
    const CommitResult added = alice.commit({{bob.key_package()}, {}, {}, true, {}});
    bob.join(*added.welcome);

    Bytes text(c.size);
    // The bytes repeat only after 251 positions (index 36 gives 252 % 251 = 1), so text that came
    // out shifted or cut would not compare equal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7 % 251);
    // Called on the group itself because send() passes no authenticated data.
    auto sent = alice.group->encrypt(text, alice.signer, kestrane::base::as_bytes(c.authenticated_data),
                                     kestrane::testing::system_random());
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    const Bytes wire = encode(*sent);

    // Bob twice, from the same stored state.
    auto twin = Group::load(bob.storage, bob.group->group_id());
    ASSERT_TRUE(twin.has_value() && twin->has_value());
    // Opening a message uses up its generation, so a single group could not open it both ways. The
    // twin takes the decoded form and Bob's own group the one in place.
    auto whole = (**twin).process(decode<MlsMessage>(wire).value());
    ASSERT_TRUE(whole.has_value()) << whole.error().display();

    // The view refers to the bytes of wire, so wire must outlive every use of it, including the
    // replay below.
    const auto view = private_message_in(wire);
    ASSERT_TRUE(view.has_value());
    auto in_place = bob.group->process(*view);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().display();

    EXPECT_EQ(bytes(std::get<ApplicationMessage>(in_place->content).data()), text);
    EXPECT_EQ(bytes(std::get<ApplicationMessage>(whole->content).data()), text);
    EXPECT_EQ(in_place->sender, whole->sender);
    EXPECT_EQ(in_place->credential, whole->credential);
    EXPECT_EQ(in_place->authenticated_data, whole->authenticated_data);
    // Comes after the other reads of the content because it moves the data out.
    EXPECT_EQ(bytes(std::move(std::get<ApplicationMessage>(in_place->content)).take_data()), text);

    // Read in place, a replay is refused as the decoded one is.
    auto again = bob.group->process(*view);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::GenerationConsumed);
  }
}

// Gives the same damaged bytes to both ways of reading and expects the same error code, then
// checks what cannot be read in place at all.
TEST_F(GroupFixture, MessagesReadInPlaceFailWhereDecodedOnesFail) {
  const MlsMessage m = alice.send("tampered");
  Bytes wire = encode(m);
  // The last byte is the content's tag.
  wire.back() ^= 1;
  auto twin = Group::load(bob.storage, bob.group->group_id());
  ASSERT_TRUE(twin.has_value() && twin->has_value());
  auto whole = (**twin).process(decode<MlsMessage>(wire).value());
  ASSERT_FALSE(whole.has_value());
  // Changing the tag leaves the framing intact, so the view is still made and the failure comes
  // from opening it.
  auto in_place = bob.group->process(*private_message_in(wire));
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error().code, whole.error().code);
  EXPECT_EQ(in_place.error().code, ErrorCode::Crypto);

  // Neither another wire format nor trailing bytes read in place.
  EXPECT_FALSE(private_message_in(encode(MlsMessage{kMls10, bob.key_package()})));
  Bytes longer = encode(alice.send("longer"));
  longer.push_back(0);
  EXPECT_FALSE(private_message_in(longer));
  EXPECT_FALSE(private_message_in(Bytes{0, 1, 0, 2}));

  // A commit read in place is staged as the decoded one is.
  const CommitResult update = alice.commit({});
  // The encoded bytes are a temporary that lives until the end of this statement, long enough for
  // process() to read through the view.
  auto staged = bob.group->process(*private_message_in(encode(update.commit)));
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StagedCommit>>(staged->content));
  ASSERT_TRUE(bob.group->merge_staged_commit(*std::get<std::shared_ptr<StagedCommit>>(staged->content)).has_value());
  EXPECT_EQ(bob.group->epoch(), alice.group->epoch());
  // Bob can still read after the refused messages, and receive() also stores the state he merged
  // above.
  EXPECT_EQ(bob.receive(alice.send("after")), "after");
}

// A second commit is refused while one is pending. Clearing drops the pending one without merging
// it, so Alice stays in epoch 1 and is operational again.
TEST_F(GroupFixture, PendingCommitBlocksAnotherAndCanBeCleared) {
  auto first = alice.group->commit({}, alice.signer, kestrane::testing::system_random());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(alice.group->status(), GroupStatus::OwnCommitPending);
  EXPECT_FALSE(alice.group->commit({}, alice.signer, kestrane::testing::system_random()).has_value());
  alice.group->clear_pending_commit();
  EXPECT_EQ(alice.group->status(), GroupStatus::Operational);
  EXPECT_EQ(alice.group->epoch(), 1u);
}

TEST_F(GroupFixture, TamperedCommitIsRefused) {
  auto result = alice.group->commit({}, alice.signer, kestrane::testing::system_random());
  ASSERT_TRUE(result.has_value());
  auto tampered = result->commit;
  // Changes a copy, so the genuine commit in result stays intact for the end of the test.
  std::get<PrivateMessage>(tampered.body).ciphertext[3] ^= 1;
  // The failed attempt must not use up the generation or change Bob's state, or the genuine
  // commit, sent under the same generation, would be refused later.
  auto processed = bob.group->process(tampered);
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error().code, ErrorCode::Crypto);
  // The genuine commit still goes through afterwards.
  ASSERT_TRUE(alice.group->merge_pending_commit().has_value());
  bob.follow(result->commit);
  EXPECT_EQ(bob.group->epoch(), 2u);
}

// The Welcome is meant for Carol, but the lookup searches Bob's storage, which never held her
// bundle.
TEST_F(GroupFixture, WelcomeForSomeoneElseFindsNoKeyPackage) {
  Person carol("carol");
  const CommitResult r = alice.commit({{carol.key_package()}, {}, {}, true, {}});
  auto staged = StagedWelcome::stage(std::get<Welcome>(r.welcome->body),
                                     [&](ByteView ref) { return load_key_package_bundle(bob.storage, ref); });
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().code, ErrorCode::NoMatchingKeyPackage);
}

TEST(GroupStorage, LoadIsAbsentWhenARecordIsMissing) {
  Person alice("alice");
  alice.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:abc"), alice.credential,
                              alice.signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
                    .value();
  ASSERT_TRUE(alice.group->store(alice.storage).has_value());
  // Ten group records and the epoch key pairs.
  EXPECT_EQ(alice.storage.records().size(), 11u);
  const Bytes id = kestrane::base::to_bytes("group:abc");
  // The documented key text of this group id.
  EXPECT_EQ(group_key_text(id), "35d291b4b047209e0604f0822e929d704072fbef32c3cdb5ff007439c8308971");
  EXPECT_EQ(epoch_key_text(id, 3, 1), "d3e4f87fdd86d3e02f97a72787f91179c553ac0f2164c8429749d509f65042f0");

  // Each round takes one record out of a fresh copy. A missing record makes the group absent, an
  // empty result, and not an error.
  for (std::string_view label : {storage_label::kTree, storage_label::kGroupState, storage_label::kMessageSecrets}) {
    MemoryStorage copy = alice.storage;
    copy.remove(label, group_key_text(id));
    // Reset so that only the reads of the following load are counted.
    copy.loads = 0;
    auto loaded = Group::load(copy, id);
    ASSERT_TRUE(loaded.has_value()) << label;
    EXPECT_FALSE(loaded->has_value()) << label;
    // That is more reads than the eleven records stored above, so load must not give up at the
    // first gap it meets.
    EXPECT_GE(copy.loads, 12) << label;
  }
  // A value with trailing garbage fails instead of counting as absent.
  MemoryStorage bad = alice.storage;
  // A reference into the copy's records, so the added character lands in the stored value while
  // Alice's storage stays as it was.
  auto& value = bad.records()[{std::string(storage_label::kGroupContext), group_key_text(id)}];
  value.push_back('x');
  auto loaded = Group::load(bad, id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, ErrorCode::Decode);

  ASSERT_TRUE(Group::erase(alice.storage, id, 0, 0).has_value());
  // Nothing may remain, which includes the epoch key pairs as well as the ten group records.
  EXPECT_TRUE(alice.storage.records().empty());
}

// Stores two groups in one storage, then damages the records of group:xyz in a copy and expects
// the load to fail rather than return a wrong group.
TEST(GroupStorage, LoadRefusesEditedRecords) {
  Person alice("alice");
  const Bytes abc = kestrane::base::to_bytes("group:abc");
  const Bytes xyz = kestrane::base::to_bytes("group:xyz");
  for (const Bytes& id : {abc, xyz}) {
    auto g = Group::create(CipherSuite::suite1(), id, alice.credential, alice.signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random());
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->store(alice.storage).has_value());
  }
  // Returns a reference to the stored value, so assigning to it edits the storage passed in.
  auto record = [](MemoryStorage& s, std::string_view label, const Bytes& id) -> Bytes& {
    return s.records()[{std::string(label), group_key_text(id)}];
  };
  struct Case {
    const char* what;
    std::function<void(MemoryStorage&)> edit;
    ErrorCode code;
    const char* message;  // checked when not null
  };
  const Case cases[] = {
      {"another group's context",
       [&](MemoryStorage& s) {
         // The copied context is well formed by itself and names the wrong group, so it can only
         // be caught by comparing the records with each other.
         record(s, storage_label::kGroupContext, xyz) = record(s, storage_label::kGroupContext, abc);
       },
       ErrorCode::Decode, "stored group records disagree"},
      {"a padding block of 2751138236 bytes",
       [&](MemoryStorage& s) {
         Bytes& stored = record(s, storage_label::kJoinConfig, xyz);
         // Records hold their bytes wrapped in JSON, so the value is unwrapped, patched and
         // wrapped again.
         Bytes config = parse_json_bytes_value(stored).value();
         const Bytes huge{0xA3, 0xFB, 0x09, 0xBC};  // 2751138236, big-endian
         // Overwrites bytes 2 to 5 and keeps the length, so only the number in the record is out
         // of bounds. Loading reports it as Decode, where creating a group with such a value gives
         // InvalidArgument.
         std::copy(huge.begin(), huge.end(), config.begin() + 2);
         const std::string json = json_bytes_value(config);
         stored.assign(json.begin(), json.end());
       },
       ErrorCode::Decode, nullptr},
  };
  for (const auto& c : cases) {
    MemoryStorage copy = alice.storage;
    c.edit(copy);
    auto loaded = Group::load(copy, xyz);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().code, c.code) << c.what;
    if (c.message) {
      EXPECT_NE(loaded.error().display().find(c.message), std::string::npos) << loaded.error().display();
    }
  }
  // The edits were made on copies, so the same group still loads from the original storage.
  auto untouched = Group::load(alice.storage, xyz);
  ASSERT_TRUE(untouched.has_value() && untouched->has_value());
  EXPECT_EQ((*untouched)->group_id(), xyz);
}

TEST(GroupConfigBounds, PaddingBlockIsBounded) {
  Person alice("alice");
  // The limit itself is accepted; one more and a far larger value are not.
  for (std::size_t block : {kMaxPaddingBlock, kMaxPaddingBlock + 1, std::size_t{2751138236}}) {
    GroupOptions config;
    config.padding_block = block;
    auto g = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:p"), alice.credential, alice.signer,
                           {{0, kNow * 2}, {}, {}}, {}, config, kestrane::testing::system_random());
    EXPECT_EQ(g.has_value(), block <= kMaxPaddingBlock) << block;
    if (!g) {
      EXPECT_EQ(g.error().code, ErrorCode::InvalidArgument);
    }
  }
  // Joining with such a configuration is refused before the Welcome is read.
  GroupOptions config;
  config.padding_block = kMaxPaddingBlock + 1;
  // The Welcome is empty and the lookup finds nothing, so reading on could not succeed either.
  // InvalidArgument shows that the configuration was checked first.
  auto staged = StagedWelcome::stage(
      Welcome{}, [](ByteView) -> Result<std::optional<KeyPackageWithKeys>> { return std::nullopt; }, std::nullopt,
      config);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().code, ErrorCode::InvalidArgument);
}

TEST(GroupConfigBounds, SenderRatchetWindowIsBounded) {
  Person alice("alice");
  // The first pair has both values at the limit and passes; each of the others is one over in a
  // single field.
  const SecretTreeSettings cases[] = {
      {kMaxRatchetWindow, kMaxRatchetWindow}, {kMaxRatchetWindow + 1, 1000}, {32, kMaxRatchetWindow + 1}};
  for (const SecretTreeSettings& window : cases) {
    GroupOptions config;
    config.sender_ratchet = window;
    auto g = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:w"), alice.credential, alice.signer,
                           {{0, kNow * 2}, {}, {}}, {}, config, kestrane::testing::system_random());
    // The expected result comes from ratchet_settings_in_bounds, so this checks that create()
    // applies the same bounds as that function.
    EXPECT_EQ(g.has_value(), ratchet_settings_in_bounds(window)) << window.maximum_forward_distance;
    if (!g) {
      EXPECT_EQ(g.error().code, ErrorCode::InvalidArgument);
    }
  }
}

TEST(KeyPackages, ValidationSeparatesLifetimeFailures) {
  Person bob("bob");
  const KeyPackage kp = bob.key_package();
  const CipherSuite suite = CipherSuite::suite1();
  EXPECT_TRUE(validate_key_package(suite, kp, kNow).has_value());
  // The lifetime ends at kNow + 3600, so this is an hour too late; the check below at kNow - 7200
  // is an hour too early.
  auto expired = validate_key_package(suite, kp, kNow + 7200);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().code, ErrorCode::InvalidLifetime);
  auto early = validate_key_package(suite, kp, kNow - 7200);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, ErrorCode::InvalidLifetime);

  struct Case {
    const char* name;
    void (*mutate)(KeyPackage&);
  };
  // Each entry breaks one thing in a valid package. They all give InvalidKeyPackage, which keeps
  // them apart from the lifetime failures above.
  const Case cases[] = {
      {"tampered signature", [](KeyPackage& k) { k.signature[0] ^= 1; }},
      {"init key equals encryption key", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }},
      {"other suite", [](KeyPackage& k) { k.cipher_suite = 2; }},
      {"leaf of the update kind", [](KeyPackage& k) { k.leaf_node.leaf_node_source = LeafNodeSource::Update; }},
      {"tampered leaf", [](KeyPackage& k) { k.leaf_node.credential.identity.push_back('!'); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the changes do not add up.
    KeyPackage k = kp;
    c.mutate(k);
    auto result = validate_key_package(suite, k, kNow);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::InvalidKeyPackage) << c.name;
  }
  // A round trip through the envelope keeps it valid.
  auto decoded = decode<MlsMessage>(encode(MlsMessage{kMls10, kp}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(validate_key_package(suite, std::get<KeyPackage>(decoded->body), kNow).has_value());
}

// A commit takes a package validated when it arrived without checking its
// signatures again; one given as it is, it validates itself. What depends
// on the group is checked either way.
TEST(KeyPackages, ACommitChecksWhatWasNotCheckedBefore) {
  Person alice("alice"), bob("bob");
  alice.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:kp"), alice.credential,
                              alice.signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
                    .value();
  const CipherSuite suite = CipherSuite::suite1();
  KeyPackage forged = bob.key_package();
  forged.signature[0] ^= 1;
  EXPECT_FALSE(validated_key_package(suite, forged, kNow).has_value());
  // The commits meant to fail are tried on a copy, which leaves Alice's own group untouched for
  // the one that succeeds.
  Group copy = *alice.group;
  // The package goes in as it is, not through validated_key_package, so the commit has to find the
  // bad signature itself.
  auto refused = copy.commit({{forged}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidKeyPackage);

  const KeyPackage kp = bob.key_package();
  auto checked = validated_key_package(suite, kp, kNow);
  ASSERT_TRUE(checked.has_value());
  // Both entries passed validation, but that says nothing about the group: the second one clashes
  // with the keys the first would bring in.
  auto twice = copy.commit({{*checked, *checked}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_FALSE(twice.has_value()) << "its keys are in the tree already";
  auto added = alice.group->commit({{std::move(*checked)}, {}, {}, true, {}}, alice.signer, kestrane::testing::system_random());
  ASSERT_TRUE(added.has_value()) << added.error().display();
  ASSERT_TRUE(alice.group->merge_pending_commit().has_value());
  // Bob's storage holds two bundles by now, one for each key_package() call. The reference in the
  // Welcome picks the one that was added.
  bob.join(*added->welcome);
  EXPECT_EQ(bob.group->epoch(), alice.group->epoch());
}

}  // namespace
}  // namespace rfc9420
