#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

// The document's snapshot with its state section replaced by "E" (and the
// history section passed through `edit_history` first).
Bytes without_state(const Bytes& snapshot, void (*edit_history)(Bytes&) = nullptr) {
  auto sections = split_fast_snapshot_body(ByteView(snapshot).subspan(kBlobHeaderLen));
  EXPECT_TRUE(sections);
  SnapshotParts parts;
  parts.oplog.assign(sections->oplog.begin(), sections->oplog.end());
  if (edit_history) edit_history(parts.oplog);
  auto blob = encode_fast_snapshot_blob(parts);
  EXPECT_TRUE(blob);
  return *blob;
}

struct NoStateSnapshotTest : ::testing::Test {
  kestrane::base::FakeEnv env;
};

// Two peers' concurrent text and map edits, merged: the state rebuilt from
// the history alone equals the exporter's.
TEST_F(NoStateSnapshotTest, StateIsRebuiltFromTheWholeHistory) {
  VornDoc a(1, env), b(2, env);
  TextHandler ta = a.get_text("text"), tb = b.get_text("text");
  ASSERT_TRUE(ta.insert_unicode(0, "hello world"));
  ASSERT_TRUE(a.get_map("m").insert("k", VornValue::from_i64(1)));
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates({})));
  ASSERT_TRUE(ta.delete_unicode(0, 6));
  ASSERT_TRUE(tb.insert_unicode(5, ", there"));
  ASSERT_TRUE(b.get_map("m").insert("k", VornValue::from_i64(2)));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())));

  Bytes blob = without_state(*a.export_snapshot());
  VornDoc loaded(3, env);
  auto r = loaded.import(blob);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(loaded.get_text("text").to_string(), ta.to_string());
  EXPECT_EQ(loaded.get_deep_value(), a.get_deep_value());
  EXPECT_EQ(loaded.oplog_vv(), a.oplog_vv());
  EXPECT_EQ(loaded.state_frontiers(), a.oplog_frontiers());
  EXPECT_FALSE(loaded.is_detached());
  // Attached at the latest version: it takes edits and exports them.
  ASSERT_TRUE(loaded.get_text("text").insert_unicode(0, ">"));
  loaded.commit();
  ASSERT_TRUE(a.import(*loaded.export_updates(a.oplog_vv())));
  EXPECT_EQ(ta.to_string(), loaded.get_text("text").to_string());
}

// A damaged history in an "E" snapshot is refused and the document stays
// empty, ready for a sound one.
TEST_F(NoStateSnapshotTest, DamagedHistoryLeavesTheDocumentEmpty) {
  VornDoc a(1, env);
  ASSERT_TRUE(a.get_text("text").insert_unicode(0, "abc"));
  a.commit();
  Bytes snap = *a.export_snapshot();
  Bytes bad = without_state(snap, [](Bytes& h) { h[h.size() / 2] ^= 0x5a; });
  VornDoc fresh(2, env);
  EXPECT_FALSE(fresh.import(bad));
  EXPECT_TRUE(fresh.oplog_vv().empty());
  EXPECT_TRUE(fresh.state_frontiers().empty());
  EXPECT_EQ(fresh.get_text("text").to_string(), "");
  ASSERT_TRUE(fresh.import(without_state(snap)));
  EXPECT_EQ(fresh.get_text("text").to_string(), "abc");
}

}  // namespace
}  // namespace vorn
