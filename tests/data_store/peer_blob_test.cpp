#include "data_store/peer_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "data_store/doc_handle.h"
#include "data_store/versions.h"
#include "engine/doc/import_blob_info.h"

namespace kestrane::data_store {
namespace {

// The blobs a replica is sent, each read as the engine's own inspection reads it.
TEST(PeerBlobReading, SpansTheVersionsTheEngineInspectionFinds) {
  base::FakeEnv env;
  DocHandle a(env, 1);
  DocHandle b(env, 2);
  ASSERT_TRUE(a.text_insert("t", 0, "first"));
  (void)a.commit();
  ASSERT_TRUE(b.import(*a.export_snapshot()));
  const base::Bytes shared = b.encoded_version();
  ASSERT_TRUE(b.text_insert("t", 0, "theirs "));
  ASSERT_TRUE(b.counter_increment("c", 2));
  (void)b.commit();
  ASSERT_TRUE(a.import(*b.export_snapshot()));
  ASSERT_TRUE(a.text_insert("t", 0, "again "));
  (void)a.commit();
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

}  // namespace
}  // namespace kestrane::data_store
