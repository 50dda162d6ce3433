#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;

TEST(KeyPackagePool, EachPeerGetsItsOwnPackage) {
  Install a(1);
  auto first = a.mls->key_package_for_push("peer-1").value();
  EXPECT_FALSE(first.shared);
  EXPECT_EQ(first.bundle.assigned_peer, std::optional<std::string>("peer-1"));
  a.storage->reset_counts();
  auto again = a.mls->key_package_for_push("peer-1").value();
  EXPECT_EQ(again.bundle.package_id, first.bundle.package_id);
  EXPECT_EQ(a.storage->writes, 0);
  auto other = a.mls->key_package_for_push("peer-2").value();
  EXPECT_NE(other.bundle.package_id, first.bundle.package_id);
  // Assigned packages are neither pending nor handed out by get-or-create.
  EXPECT_TRUE(a.mls->pending_key_packages().value().empty());
  auto fresh = a.mls->get_or_create_key_package().value();
  EXPECT_NE(fresh.package_id, first.bundle.package_id);
  EXPECT_EQ(a.mls->pending_key_packages().value().size(), 1u);
  // An unassigned package goes to the next new peer.
  EXPECT_EQ(a.mls->key_package_for_push("peer-3").value().bundle.package_id, fresh.package_id);
}

TEST(KeyPackagePool, PastCapacityTheOldestHandedOutPackageMakesRoom) {
  Install a(1);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kPushPoolCapacity; ++i) {
    auto pushed = a.mls->key_package_for_push("peer-" + std::to_string(i)).value();
    ASSERT_FALSE(pushed.shared);
    ids.push_back(pushed.bundle.package_id);
  }
  auto extra = a.mls->key_package_for_push("one-too-many").value();
  EXPECT_FALSE(extra.shared);
  EXPECT_EQ(extra.bundle.assigned_peer, "one-too-many");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), extra.bundle.package_id), 0);
  // peer-0's package went, with its init key; the store holds the capacity.
  EXPECT_FALSE(a.mls->live_key_package(ids[0]).value().has_value());
  EXPECT_EQ(a.storage->count(label::kKeyPackage), kPushPoolCapacity);
  EXPECT_EQ(a.storage->count("mlscore_key_package"), kPushPoolCapacity);
  // Asked again, a peer gets its own package back, not a new one.
  EXPECT_EQ(a.mls->key_package_for_push("one-too-many").value().bundle.package_id, extra.bundle.package_id);
  EXPECT_EQ(a.mls->key_package_for_push("peer-1").value().bundle.package_id, ids[1]);
  // And after a restart, from the store alone.
  a.restart();
  EXPECT_EQ(a.mls->key_package_for_push("peer-2").value().bundle.package_id, ids[2]);
  EXPECT_EQ(a.storage->count(label::kKeyPackage), kPushPoolCapacity);
}

// A flood of senders never seen before: the pool and the store stay at the
// capacity, and each push reads a bounded number of records, not the store.
TEST(KeyPackagePool, TenThousandNewPeersStayWithinTheBound) {
  Install a(1);
  constexpr std::size_t kFloodPeers = 10'000;
  int most_loads = 0;
  for (std::size_t i = 0; i < kFloodPeers; ++i) {
    a.storage->reset_counts();
    auto pushed = a.mls->key_package_for_push("stranger-" + std::to_string(i));
    ASSERT_TRUE(pushed) << i;
    most_loads = std::max(most_loads, a.storage->loads);
  }
  EXPECT_EQ(a.storage->count(label::kKeyPackage), kPushPoolCapacity);
  EXPECT_EQ(a.storage->count("mlscore_key_package"), kPushPoolCapacity);
  EXPECT_LE(most_loads, 8);
}

// The index may be behind the store: a package consumed by a Welcome since
// it was handed out is noticed when it is picked, and the peer gets a new one.
TEST(KeyPackagePool, APackageConsumedSinceItWasHandedOutIsReplaced) {
  Install a(1), b(2);
  auto pushed = b.mls->key_package_for_push(a.id()).value();
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), pushed.bundle.key_package_data).has_value());
  ASSERT_TRUE(b.mls->accept_session_welcome(a.mls->create_session(b.id()).value()).has_value());
  auto again = b.mls->key_package_for_push(a.id()).value();
  EXPECT_NE(again.bundle.package_id, pushed.bundle.package_id);
  EXPECT_EQ(again.bundle.assigned_peer, a.id());
  EXPECT_EQ(b.storage->count(label::kKeyPackage), 1u);
}

TEST(KeyPackagePool, SyncedExpiredAndConsumedEntries) {
  Install a(1);
  auto bundle = a.mls->generate_key_package().value();
  EXPECT_EQ(bundle.expires_at_ms - bundle.created_at_ms, 2'592'000'000u);
  ASSERT_TRUE(a.mls->mark_key_package_synced(bundle.package_id).has_value());
  a.storage->reset_counts();
  ASSERT_TRUE(a.mls->mark_key_package_synced(bundle.package_id).has_value());
  EXPECT_EQ(a.storage->writes, 0);
  ASSERT_TRUE(a.mls->mark_key_package_synced("no-such-package").has_value());
  EXPECT_TRUE(a.mls->pending_key_packages().value().empty());

  // Expired: not live; purged with its private keys after the grace period.
  a.env.advance_ms(2'592'000'000);
  EXPECT_FALSE(a.mls->live_key_package(bundle.package_id).value().has_value());
  EXPECT_EQ(a.storage->count(label::kKeyPackage), 1u);
  a.env.advance_ms(kExpiredKeyPackageGraceMs);
  EXPECT_FALSE(a.mls->live_key_package(bundle.package_id).value().has_value());
  EXPECT_EQ(a.storage->count(label::kKeyPackage), 0u);
  EXPECT_EQ(a.storage->count("mlscore_key_package"), 0u);
}

TEST(KeyPackagePool, ConsumedPackagesArePrunedAndReclaimRemovesBoth) {
  Install a(1), b(2);
  auto bundle = b.mls->generate_key_package().value();
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), bundle.key_package_data).has_value());
  ASSERT_TRUE(b.mls->accept_session_welcome(a.mls->create_session(b.id()).value()).has_value());
  EXPECT_FALSE(b.mls->live_key_package(bundle.package_id).value().has_value());
  EXPECT_EQ(b.storage->count(label::kKeyPackage), 0u);

  auto reserved = b.mls->generate_publication_key_package().value();
  EXPECT_TRUE(reserved.reserved_for_publication);
  ASSERT_TRUE(b.mls->reclaim_key_package(reserved.package_id).has_value());
  EXPECT_EQ(b.storage->count(label::kKeyPackage), 0u);
  EXPECT_EQ(b.storage->count("mlscore_key_package"), 0u);
}

TEST(KeyPackageAdmission, ChecksRunInOrder) {
  Install a(1), b(2);
  const base::Bytes kp = b.key_package();
  struct Case {
    std::string user;
    base::Bytes bytes;
    MlsError::Kind kind;
  };
  base::Bytes trailing = kp;
  trailing.push_back(0);
  std::string upper = b.id();
  upper[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[5])));
  const Case cases[] = {
      {".", kp, MlsError::Kind::InvalidUserId},
      {"a/b", kp, MlsError::Kind::InvalidUserId},
      {b.id(), trailing, MlsError::Kind::InvalidKeyPackage},
      {upper, kp, MlsError::Kind::CredentialIdentityMismatch},
      {a.id(), kp, MlsError::Kind::CredentialIdentityMismatch},
  };
  for (const auto& c : cases) {
    auto imported = a.mls->import_contact_key_package(c.user, c.bytes);
    ASSERT_FALSE(imported.has_value()) << c.user;
    EXPECT_EQ(imported.error().kind(), c.kind) << imported.error().display();
  }
  EXPECT_EQ(a.storage->count(label::kContactKeyPackage), 0u);
  ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), kp).has_value());

  // A package whose lifetime has closed by this clock.
  a.env.advance_ms(2'592'001'000);
  auto late = a.mls->import_contact_key_package(b.id(), kp);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(),
            "Key package is outside its validity window by this device's clock: it has already closed");
}

}  // namespace
}  // namespace kestrane::mls
