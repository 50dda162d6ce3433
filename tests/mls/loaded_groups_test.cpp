// The groups kept in memory: both bounds, the order they are dropped in,
// and what a dropped group writes back (its reservation, its chunk keys). The receiver follows no
// generation ahead (a window of 0), so a skipped generation shows as a
// refusal.

#include "mls/loaded_groups.h"

#include <gtest/gtest.h>

#include "mls/storage_adapter.h"
#include "testing/memory_stores.h"
#include "testing/system_random.h"

namespace kestrane::mls {
namespace {

// Lifetimes here run from 0 to twice this value in seconds, which keeps the leaves valid around
// the present time.
constexpr std::uint64_t kLoadedNow = 1'700'000'000;

// A group of one member counts as one leaf against the bounds. It is never stored here; it serves
// to push others out.
rfc9420::Group lone_group(std::string_view id) {
  const auto& suite = rfc9420::CipherSuite::suite1();
  auto signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  return rfc9420::Group::create(suite, base::to_bytes(id), rfc9420::Credential::basic(base::to_bytes("a")), signer,
                                {{0, kLoadedNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
      .value();
}

// The sender has added the receiver, so both hold the same group at epoch 1 with two leaves.
struct LoadedPair {
  LoadedPair() {
    const auto& suite = rfc9420::CipherSuite::suite1();
    signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
    auto b_signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
    sender = rfc9420::Group::create(suite, base::to_bytes("group:pair"), rfc9420::Credential::basic(base::to_bytes("a")),
                                    signer, {{0, kLoadedNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
                 .value();
    rfc9420::KeyPackageOptions options;
    options.lifetime = {0, kLoadedNow * 2};
    auto bundle = rfc9420::build_key_package(suite, rfc9420::Credential::basic(base::to_bytes("b")), b_signer, options,
                                             kestrane::testing::system_random())
                      .value();
    auto added = sender->commit({{bundle.key_package}, {}, {}, true, {}}, signer, kestrane::testing::system_random()).value();
    // The commit is only pending until merged; storing the sender before this would save epoch 0,
    // which the receiver never saw.
    EXPECT_TRUE(sender->merge_pending_commit().has_value());
    rfc9420::GroupOptions narrow;
    // With no room ahead, a receiver expecting generation 1 refuses generation 2, so the tests can
    // see a single skipped one.
    narrow.sender_ratchet.maximum_forward_distance = 0;
    receiver = rfc9420::StagedWelcome::stage(
                   std::get<rfc9420::Welcome>(added.welcome->body),
                   [&](rfc9420::ByteView) -> rfc9420::Result<std::optional<rfc9420::KeyPackageWithKeys>> {
                     return std::optional{bundle};
                   },
                   std::nullopt, narrow)
                   .value()
                   .install();
    // Only the sender is stored; the receiver lives in memory until a test stores it.
    EXPECT_TRUE(sender->store(adapter).has_value());
  }
  rfc9420::MlsMessage seal(rfc9420::Group& g) {
    // The reservation goes to storage before the message is sealed, so a reload cannot use its
    // generation again. It reaches past the one message, which leaves something to give back.
    EXPECT_TRUE(g.reserve_sending(adapter, 5).has_value());
    return g.encrypt(base::as_bytes("m"), signer, {}, kestrane::testing::system_random()).value();
  }

  std::shared_ptr<kestrane::testing::MemoryMlsStorage> storage = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  // Members are built in the order they are declared, so `storage` has to stand above the adapter
  // that takes it.
  MlsStorageAdapter adapter{storage};
  rfc9420::SignatureKeyPair signer;
  std::optional<rfc9420::Group> sender, receiver;
};

TEST(LoadedGroups, KeepsTheMostRecentWithinBothBounds) {
  LoadedPair p;
  LoadedGroups by_count(p.adapter, 2, 100);
  for (const char* id : {"group:1", "group:2", "group:3"}) by_count.keep(id, {lone_group(id), 0});
  EXPECT_FALSE(by_count.take("group:1").has_value()) << "used longest ago";
  // `take` moves the group out, so it has to be kept again to stay, and that makes it the most
  // recent.
  auto two = by_count.take("group:2");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->marker_epoch, std::optional<std::uint64_t>(0));
  by_count.keep("group:2", std::move(*two));  // now the most recent
  // The order is now 3, then 2, so the bound of two drops group:3.
  by_count.keep("group:4", {lone_group("group:4"), 0});
  EXPECT_FALSE(by_count.take("group:3").has_value());
  EXPECT_TRUE(by_count.take("group:2").has_value());

  LoadedGroups by_leaves(p.adapter, 10, 2);
  // The sender is copied here, not moved, because the last case below keeps it again.
  by_leaves.keep("group:pair", {*p.sender, 1});  // two leaves
  by_leaves.keep("group:a", {lone_group("group:a"), 0});
  // Two leaves and one more make three, over the bound of two, so the older pair goes although ten
  // groups would fit.
  EXPECT_EQ(by_leaves.size(), 1u);
  EXPECT_TRUE(by_leaves.take("group:a").has_value());
  LoadedGroups too_small(p.adapter, 10, 1);
  too_small.keep("group:pair", {*p.sender, 1});
  EXPECT_EQ(too_small.size(), 1u) << "the newest stays, whatever its size";
  too_small.forget("group:pair");
  EXPECT_EQ(too_small.size(), 0u);
}

TEST(LoadedGroups, ADroppedGroupGivesBackWhatItReserved) {
  LoadedPair p;
  const rfc9420::MlsMessage m0 = p.seal(*p.sender);
  ASSERT_GT(p.sender->sending_reserved(), 0u);
  LoadedGroups loaded(p.adapter, 1, 100);
  loaded.keep("group:pair", {std::move(*p.sender), 1});
  // The bound of one group forces the pair out, and its unused reservation is written back at that
  // moment.
  loaded.keep("group:other", {lone_group("group:other"), 0});
  ASSERT_FALSE(loaded.take("group:pair").has_value());
  auto reloaded = rfc9420::Group::load(p.adapter, base::as_bytes("group:pair")).value();
  ASSERT_TRUE(reloaded.has_value());
  const rfc9420::MlsMessage m1 = p.seal(*reloaded);
  // m0 has to be processed first: with a window of 0, m1 would be refused while generation 0 is
  // still awaited.
  EXPECT_TRUE(p.receiver->process(m0).has_value());
  EXPECT_TRUE(p.receiver->process(m1).has_value()) << "generation 1: the reload skipped nothing";
}

// A receiver's group holding a chunk key consumed in memory only is
// written before it is dropped: its reload refuses that message.
TEST(LoadedGroups, ADroppedGroupWritesTheChunkKeysItConsumed) {
  LoadedPair p;
  // Both sides hold the same group id, so the receiver needs its own storage or its records would
  // overwrite the sender's.
  auto receiver_storage = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  MlsStorageAdapter receiver_adapter{receiver_storage};
  // Stored before m0 is processed, this state could still open m0, so only a later write can make
  // the reload refuse it.
  ASSERT_TRUE(p.receiver->store(receiver_adapter).has_value());
  const rfc9420::MlsMessage m0 = p.seal(*p.sender);
  ASSERT_TRUE(p.receiver->process(m0).has_value());
  LoadedGroups loaded(receiver_adapter, 1, 100);
  LoadedGroup kept{std::move(*p.receiver), 1};
  // Processing above wrote nothing to the adapter; this count is what tells `LoadedGroups` that
  // the group has keys to write before it is dropped.
  kept.unwritten_chunk_keys = 1;
  loaded.keep("group:pair", std::move(kept));
  loaded.keep("group:other", {lone_group("group:other"), 0});
  ASSERT_FALSE(loaded.take("group:pair").has_value());
  auto reloaded = rfc9420::Group::load(receiver_adapter, base::as_bytes("group:pair")).value();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_FALSE(reloaded->process(m0).has_value()) << "the consumed key was written before the drop";
}

}  // namespace
}  // namespace kestrane::mls
