#include "data_store/peer_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "data_store/doc_handle.h"
#include "data_store/versions.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/doc/import_blob_info.h"
#include "engine/encoding/blob.h"
#include "engine/oplog/change_store.h"
#include "forged_blobs.h"

namespace kestrane::data_store {
namespace {

// Two peers' history: A wrote, B took it (the shared version) and wrote,
// A took that and wrote again.
class PeerBlobHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.text_insert("t", 0, "first"));
    (void)a.commit();
    ASSERT_TRUE(b.import(*a.export_snapshot()));
    shared = b.encoded_version();
    ASSERT_TRUE(b.text_insert("t", 0, "theirs "));
    ASSERT_TRUE(b.counter_increment("c", 2));
    (void)b.commit();
    ASSERT_TRUE(a.import(*b.export_snapshot()));
    ASSERT_TRUE(a.text_insert("t", 0, "again "));
    (void)a.commit();
  }
  base::FakeEnv env;
  DocHandle a{env, 1};
  DocHandle b{env, 2};
  base::Bytes shared;
};

// The blobs a replica is sent, each read as the engine's own inspection reads it.
TEST_F(PeerBlobHistory, SpansTheVersionsTheEngineInspectionFinds) {
  auto since = a.export_updates_since(shared);
  ASSERT_TRUE(since && std::holds_alternative<UpdateDelta>(*since));

  struct Case {
    const char* name;
    base::Bytes blob;
    PeerBlob::Kind kind;
  };
  const std::vector<Case> cases = {
      {"updates of two peers past a shared version", std::get<UpdateDelta>(*since).bytes, PeerBlob::Kind::Updates},
      {"a whole snapshot", *a.export_snapshot(), PeerBlob::Kind::Snapshot},
      {"a trimmed snapshot", *a.export_shallow_snapshot(), PeerBlob::Kind::TrimmedSnapshot},
  };
  for (const Case& c : cases) {
    auto read = PeerBlob::read(c.blob);
    ASSERT_TRUE(read) << c.name;
    auto engine = vorn::inspect_import_blob(c.blob);
    ASSERT_TRUE(engine) << c.name;
    EXPECT_EQ(read->kind(), c.kind) << c.name;
    EXPECT_EQ(read->start_vv(), engine->start_vv) << c.name;
    EXPECT_EQ(read->end_vv(), engine->end_vv) << c.name;
    EXPECT_EQ(read->end_vv(), a.current_version_vector()) << c.name;
    ASSERT_TRUE(read->changes()) << c.name;
    EXPECT_TRUE(read->refuse_non_finite_counters()) << c.name;
  }
  EXPECT_FALSE(PeerBlob::read(cases[0].blob)->start_vv().empty());

  base::Bytes damaged = cases[1].blob;
  damaged[damaged.size() / 2] ^= 0x10;
  for (const base::Bytes& bad : {damaged, base::Bytes{'v', 'o', 'r', 'n'}, base::Bytes{}})
    EXPECT_EQ(PeerBlob::read(bad).error().kind(), DataError::Kind::Corrupt);
}


// A snapshot is read up to its op-log tables and the versions they name;
// what loads only with the history (the changes its frontiers name) is
// checked by the import. One whose tables check out but whose frontiers
// name a change it does not hold is read, then refused whole: the
// document that was to take it is left empty.
TEST(PeerBlobReading, ASnapshotWhoseHistoryDoesNotLoadIsRefusedByTheImport) {
  base::FakeEnv env;
  DocHandle source(env, 1);
  ASSERT_TRUE(source.text_insert("t", 0, "kept"));
  (void)source.commit();
  const base::Bytes blob = *source.export_snapshot();
  auto header = vorn::parse_blob_header(blob);
  ASSERT_TRUE(header);
  auto sections = vorn::split_fast_snapshot_body(header->body);
  ASSERT_TRUE(sections);
  auto tables = vorn::ChangeStore::import_external(vorn::SharedBytes::copy_of(sections->oplog));
  ASSERT_TRUE(tables);
  const vorn::Frontiers elsewhere = vorn::Frontiers::from_ids({vorn::ID{7, 3}});
  (*tables)->set(base::as_bytes(vorn::kFrKey), vorn::SharedBytes::copy_of(elsewhere.encode()));
  vorn::SnapshotParts parts;
  parts.oplog = (*tables)->export_all();
  if (sections->state) parts.state = base::Bytes(sections->state->begin(), sections->state->end());
  const base::Bytes bad = *vorn::encode_fast_snapshot_blob(parts);

  auto read = PeerBlob::read(bad);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->end_vv(), source.current_version_vector());
  DocHandle fresh(env, 2);
  auto applied = fresh.apply_blob(*read);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), DataError::Kind::Corrupt);
  EXPECT_TRUE(fresh.current_version_vector().empty());
  // The document takes a sound snapshot afterwards.
  ASSERT_TRUE(fresh.apply_blob(blob));
  EXPECT_EQ(fresh.current_version_vector(), source.current_version_vector());
}

// The versions a snapshot states are what its blocks hold, peer by peer,
// from where its history starts to where it ends; any other is corrupt.
TEST_F(PeerBlobHistory, AStatedVersionItsBlocksDoNotBearOutIsCorrupt) {
  // Trimmed at an earlier version: peer 1's history starts past 0.
  DocHandle trimmed(env, 3);
  ASSERT_TRUE(trimmed.import(*a.export_shallow_snapshot_at(b.current_version_vector())));
  const base::Bytes blob = *trimmed.export_snapshot();
  const vorn::VersionVector end = a.current_version_vector();
  const vorn::VersionVector start = PeerBlob::read(blob)->start_vv();
  ASSERT_GT(start.get(1), 0);

  const auto stating = [&](std::string_view key, vorn::VersionVector vv) {
    return forged::edit_snapshot(blob, [&](vorn::KvStore& log, vorn::SnapshotParts&) {
      log.set(base::as_bytes(key), vorn::SharedBytes::copy_of(vv.encode()));
    });
  };
  const auto changed = [](vorn::VersionVector vv, vorn::PeerID peer, vorn::Counter counter) {
    vv.set(peer, counter);
    return vv;
  };
  vorn::VersionVector without_two = end;
  without_two.erase(2);
  struct Case {
    const char* name;
    base::Bytes blob;
  };
  const Case cases[] = {
      {"an end past a peer's last block", stating(vorn::kVvKey, changed(end, 1, end.get(1) + 1))},
      {"an end short of a peer's last block", stating(vorn::kVvKey, changed(end, 2, end.get(2) - 1))},
      {"an end naming a peer with no block", stating(vorn::kVvKey, changed(end, 9, 4))},
      {"an end leaving a peer's blocks out", stating(vorn::kVvKey, without_two)},
      {"a start past where a peer's blocks start", stating(vorn::kSvKey, changed(start, 1, start.get(1) + 1))},
      {"a start before where a peer's blocks start", stating(vorn::kSvKey, changed(start, 1, start.get(1) - 1))},
  };
  ASSERT_TRUE(PeerBlob::read(stating(vorn::kVvKey, end)));
  for (const Case& c : cases) {
    auto read = PeerBlob::read(c.blob);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().display(), "document data is corrupt: a snapshot states a version its history does not hold")
        << c.name;
  }
}

}  // namespace
}  // namespace kestrane::data_store
