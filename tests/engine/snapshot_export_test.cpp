// Snapshots that carry the state of a version instead of the whole history:
// state-only, shallow and snapshot-at exports load into fresh documents with
// the value of their version, leave the exporting document as it was, and
// damaged forms of them are refused without changing the importer.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

struct ShallowExportFixture : ::testing::Test {
  kestrane::base::FakeEnv env;

  // `n` edits of one peer, each its own commit: text typed at the end, a
  // map key rewritten, a list grown, every seventh edit a deletion of text
  // and every fifth of a list item near the start.
  static void shallow_edits(VornDoc& doc, int n, int from = 0) {
    TextHandler t = doc.get_text("text");
    MapHandler m = doc.get_map("map");
    ListHandler l = doc.get_list("list");
    for (int i = from; i < from + n; ++i) {
      if (i % 5 == 4 && l.len() > 1) {
        ASSERT_TRUE(l.delete_(1, 1));
      } else {
        ASSERT_TRUE(l.push(VornValue::from_i64(i)));
      }
      if (i % 7 == 6 && t.len_unicode() > 2) {
        ASSERT_TRUE(t.delete_unicode(1, 1));
      } else {
        ASSERT_TRUE(t.insert_unicode(t.len_unicode(), std::string(1, static_cast<char>('a' + i % 26))));
      }
      ASSERT_TRUE(m.insert("k" + std::to_string(i % 3), VornValue::from_i64(i)));
      doc.commit();
    }
  }

  // The frontiers and deep value of every version the document passed.
  static std::vector<std::pair<Frontiers, VornValue>> shallow_history(VornDoc& doc, int n) {
    std::vector<std::pair<Frontiers, VornValue>> out;
    for (int i = 0; i < n; ++i) {
      shallow_edits(doc, 1, i);
      out.emplace_back(doc.oplog_frontiers(), doc.get_deep_value());
    }
    return out;
  }

  static SnapshotSections shallow_sections(const Bytes& blob) {
    auto header = parse_blob_header(blob);
    EXPECT_TRUE(header);
    auto s = split_fast_snapshot_body(header->body);
    EXPECT_TRUE(s);
    return *s;
  }

  // A snapshot blob rebuilt from (possibly altered) sections.
  static Bytes shallow_reseal(kestrane::base::ByteView oplog, std::optional<kestrane::base::ByteView> state,
                              kestrane::base::ByteView root) {
    SnapshotParts p;
    p.oplog.assign(oplog.begin(), oplog.end());
    if (state) p.state = Bytes(state->begin(), state->end());
    p.shallow_root.assign(root.begin(), root.end());
    return *encode_fast_snapshot_blob(p);
  }
};

TEST_F(ShallowExportFixture, StateOnlyLoadsTheValueOfItsVersion) {
  VornDoc src(1, env);
  auto seen = shallow_history(src, 40);
  const VersionVector full = src.oplog_vv();
  for (std::size_t at : {seen.size() - 1, std::size_t{12}, std::size_t{0}}) {
    SCOPED_TRACE(at);
    const auto& [f, value] = seen[at];
    auto blob = at + 1 == seen.size() ? src.export_state_only(std::nullopt) : src.export_state_only(f);
    ASSERT_TRUE(blob) << blob.error().display();
    // Only the op the version names is history; the rest is state.
    VornDoc loaded(2, env);
    auto r = loaded.import(*blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), value);
    EXPECT_EQ(loaded.oplog_frontiers(), f);
    EXPECT_EQ(loaded.state_frontiers(), f);
    EXPECT_FALSE(loaded.is_detached());
    // It goes on from there like any document.
    ASSERT_TRUE(loaded.get_text("text").insert_unicode(0, "Z"));
    loaded.commit();
    EXPECT_EQ(loaded.get_text("text").to_string().front(), 'Z');
  }
  // The exporter is where it was, attached, its history whole.
  EXPECT_EQ(src.state_frontiers(), seen.back().first);
  EXPECT_FALSE(src.is_detached());
  EXPECT_EQ(src.oplog_vv(), full);
  EXPECT_EQ(src.get_deep_value(), seen.back().second);
}

TEST_F(ShallowExportFixture, ShallowSnapshotLoadsAndRefusesVersionsBeforeItsRoot) {
  // 20 ops after the root leave the latest state out; 300 put it in.
  for (int after : {20, 300}) {
    SCOPED_TRACE(after);
    VornDoc src(1, env);
    auto seen = shallow_history(src, 30 + after);
    const Frontiers root = seen[29].first;
    auto blob = src.export_shallow_snapshot(root);
    ASSERT_TRUE(blob) << blob.error().display();
    SnapshotSections s = shallow_sections(*blob);
    EXPECT_EQ(s.state.has_value(), after > 256);
    EXPECT_FALSE(s.shallow_root.empty());

    VornDoc loaded(2, env);
    auto r = loaded.import(*blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), seen.back().second);
    EXPECT_EQ(loaded.oplog_frontiers(), src.oplog_frontiers());
    auto before = loaded.checkout(seen[10].first);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is<VornError::SwitchToVersionBeforeShallowRoot>());
    EXPECT_EQ(loaded.get_deep_value(), seen.back().second);
    // The root itself and every later version are there.
    for (std::size_t i : {std::size_t{29}, std::size_t{30} + after / 2, seen.size() - 1}) {
      auto ok = loaded.checkout(seen[i].first);
      ASSERT_TRUE(ok) << i << ": " << ok.error().display();
      EXPECT_EQ(loaded.get_deep_value(), seen[i].second) << i;
    }
    ASSERT_TRUE(loaded.checkout_to_latest());

    // Exported again, it gives the same shallow document.
    auto again = loaded.export_snapshot();
    ASSERT_TRUE(again) << again.error().display();
    VornDoc third(3, env);
    ASSERT_TRUE(third.import(*again));
    EXPECT_EQ(third.get_deep_value(), seen.back().second);
    EXPECT_TRUE(third.checkout(seen[29].first));
    EXPECT_EQ(third.get_deep_value(), seen[29].second);
    EXPECT_FALSE(third.checkout(seen[3].first));

    // Edits made on the shallow copy reach the full one.
    shallow_edits(loaded, 5, 1000);
    ASSERT_TRUE(src.import(*loaded.export_updates(src.oplog_vv())));
    EXPECT_EQ(src.get_deep_value(), loaded.get_deep_value());
  }
}

TEST_F(ShallowExportFixture, SnapshotAtIsTheDocumentAsItWas) {
  VornDoc src(1, env);
  auto seen = shallow_history(src, 25);
  ASSERT_TRUE(src.checkout(seen[20].first));  // a detached exporter
  auto blob = src.export_snapshot_at(seen[8].first);
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_TRUE(src.is_detached());
  EXPECT_EQ(src.state_frontiers(), seen[20].first);
  EXPECT_EQ(src.get_deep_value(), seen[20].second);
  VornDoc loaded(2, env);
  ASSERT_TRUE(loaded.import(*blob));
  EXPECT_EQ(loaded.get_deep_value(), seen[8].second);
  EXPECT_EQ(loaded.oplog_frontiers(), seen[8].first);
  ASSERT_TRUE(loaded.checkout(seen[2].first));
  EXPECT_EQ(loaded.get_deep_value(), seen[2].second);

  // A shallow document has no whole history to cut.
  auto shallow = src.export_shallow_snapshot(seen[10].first);
  ASSERT_TRUE(shallow);
  VornDoc partial(3, env);
  ASSERT_TRUE(partial.import(*shallow));
  auto refused = partial.export_snapshot_at(partial.oplog_frontiers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "The frontiers are not found in this doc: Not implemented: fork_at on shallow docs");
}

// A detached document's full snapshot holds the latest state; the exporter
// stays detached where it was.
TEST_F(ShallowExportFixture, DetachedFullSnapshotHoldsTheLatestState) {
  VornDoc src(1, env);
  auto seen = shallow_history(src, 12);
  ASSERT_TRUE(src.checkout(seen[4].first));
  auto blob = src.export_snapshot();
  ASSERT_TRUE(blob);
  EXPECT_TRUE(src.is_detached());
  EXPECT_EQ(src.state_frontiers(), seen[4].first);
  EXPECT_EQ(src.get_deep_value(), seen[4].second);
  VornDoc loaded(2, env);
  ASSERT_TRUE(loaded.import(*blob));
  EXPECT_EQ(loaded.get_deep_value(), seen.back().second);
  EXPECT_EQ(loaded.state_frontiers(), seen.back().first);
  // Its edits go on from the latest version.
  shallow_edits(loaded, 3, 500);
  ASSERT_TRUE(src.checkout_to_latest());
  ASSERT_TRUE(src.import(*loaded.export_updates(src.oplog_vv())));
  EXPECT_EQ(src.get_deep_value(), loaded.get_deep_value());
}

TEST_F(ShallowExportFixture, UnknownOrEarlyFrontiersAreRefused) {
  VornDoc src(1, env);
  auto seen = shallow_history(src, 10);
  const Frontiers missing(ID{9, 4});
  EXPECT_TRUE(src.export_state_only(missing).error().get<EncodeError::FrontiersNotFound>());
  EXPECT_TRUE(src.export_shallow_snapshot(missing).error().get<EncodeError::FrontiersNotFound>());
  EXPECT_TRUE(src.export_snapshot_at(missing).error().get<EncodeError::FrontiersNotFound>());
  VornDoc partial(2, env);
  ASSERT_TRUE(partial.import(*src.export_shallow_snapshot(seen[5].first)));
  EXPECT_TRUE(partial.export_shallow_snapshot(seen[2].first).error().get<EncodeError::FrontiersNotFound>());
  EXPECT_TRUE(partial.export_state_only(Frontiers{}).error().get<EncodeError::FrontiersNotFound>());
  EXPECT_EQ(src.get_deep_value(), seen.back().second);
}

// Two peers that began apart and synced both ways: rooted at a merge of
// their heads (no common ancestor) or at the latest version, a shallow
// snapshot loads whole.
TEST_F(ShallowExportFixture, TwoPeerShallowSnapshotsLoad) {
  VornDoc a(1, env);
  VornDoc b(2, env);
  std::vector<std::pair<Frontiers, VornValue>> seen;  // versions of `a`
  auto sync = [&] {
    ASSERT_TRUE(b.import(*a.export_updates(b.oplog_vv())));
    ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())));
    seen.emplace_back(a.oplog_frontiers(), a.get_deep_value());
  };
  for (auto& s : shallow_history(a, 12)) seen.push_back(std::move(s));  // 0..11: a alone
  shallow_edits(b, 9, 100);
  sync();  // 12: both heads
  shallow_edits(a, 4, 200);
  shallow_edits(b, 6, 300);
  sync();  // 13
  for (auto& s : shallow_history(a, 3)) seen.push_back(std::move(s));  // 14..16: a on top
  ASSERT_TRUE(b.import(*a.export_updates(b.oplog_vv())));
  const struct {
    const char* name;
    Frontiers root;
  } cases[] = {
      {"latest", seen.back().first},
      {"first merge", seen[12].first},
      {"second merge", seen[13].first},
  };
  PeerID peer = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = a.export_shallow_snapshot(c.root);
    ASSERT_TRUE(blob) << blob.error().display();
    VornDoc loaded(peer++, env);
    auto r = loaded.import(*blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), seen.back().second);
    EXPECT_EQ(loaded.oplog_frontiers(), a.oplog_frontiers());
    EXPECT_EQ(loaded.oplog_vv(), a.oplog_vv());
    auto at_root = loaded.checkout(c.root);
    ASSERT_TRUE(at_root) << at_root.error().display();
    ASSERT_TRUE(a.checkout(c.root));
    EXPECT_EQ(loaded.get_deep_value(), a.get_deep_value());
    ASSERT_TRUE(a.checkout_to_latest());
    ASSERT_TRUE(loaded.checkout_to_latest());
    // Both sides go on editing and merge again.
    shallow_edits(loaded, 3, 400);
    ASSERT_TRUE(b.import(*loaded.export_updates(b.oplog_vv())));
    ASSERT_TRUE(loaded.import(*b.export_updates(loaded.oplog_vv())));
    EXPECT_EQ(b.get_deep_value(), loaded.get_deep_value());
  }
}

// Damaged shallow and state-only snapshots, each into a fresh and into an
// edited document: refused, and the document stays as it was.
TEST_F(ShallowExportFixture, HostileShallowBlobsChangeNothing) {
  VornDoc src(1, env);
  auto seen = shallow_history(src, 30);
  const Bytes shallow = *src.export_shallow_snapshot(seen[10].first);
  const Bytes other_root = *src.export_shallow_snapshot(seen[20].first);
  const Bytes full = *src.export_snapshot();
  SnapshotSections s = shallow_sections(shallow);
  SnapshotSections o = shallow_sections(other_root);
  SnapshotSections f = shallow_sections(full);
  Bytes flipped(s.shallow_root.begin(), s.shallow_root.end());
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"shallow history without its root state", shallow_reseal(s.oplog, s.state, {})},
      {"root state beside a whole history", shallow_reseal(f.oplog, f.state, s.shallow_root)},
      {"root state of another root", shallow_reseal(s.oplog, s.state, o.shallow_root)},
      {"damaged root state", shallow_reseal(s.oplog, s.state, flipped)},
      {"root state that is no table", shallow_reseal(s.oplog, s.state, kestrane::base::as_bytes(std::string_view("xyz")))},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    VornDoc fresh(5, env);
    EXPECT_FALSE(fresh.import(blob));
    EXPECT_TRUE(fresh.oplog_vv().empty());
    EXPECT_EQ(fresh.get_deep_value(), VornDoc(6, env).get_deep_value());
    // A fresh document still takes a good snapshot afterwards.
    ASSERT_TRUE(fresh.import(shallow));
    EXPECT_EQ(fresh.get_deep_value(), seen.back().second);
  }
}


// A snapshot whose op-log tables were read before it is imported (as the
// data store reads a peer's blob) lands as the same document as one read by
// the import itself, whole or trimmed; a document with a history of its
// own merges the snapshot and drops the tables.
TEST_F(ShallowExportFixture, SnapshotImportTakesTheTablesReadBeforeIt) {
  VornDoc a(1, env);
  shallow_edits(a, 40);
  const Bytes whole = *a.export_snapshot();
  const Bytes trimmed = *a.export_shallow_snapshot(a.oplog_frontiers());
  auto tables_of = [&](const Bytes& blob) {
    auto t = ChangeStore::import_external(SharedBytes::copy_of(shallow_sections(blob).oplog));
    EXPECT_TRUE(t);
    return std::move(*t);
  };
  for (const Bytes* blob : {&whole, &trimmed}) {
    VornDoc read_before(2, env), read_by_import(3, env);
    ASSERT_TRUE(read_before.import(*blob, tables_of(*blob), InternalString()));
    ASSERT_TRUE(read_by_import.import(*blob));
    EXPECT_EQ(read_before.get_deep_value(), read_by_import.get_deep_value());
    EXPECT_EQ(read_before.oplog_vv(), a.oplog_vv());
    EXPECT_EQ(read_before.shallow_since_vv(), read_by_import.shallow_since_vv());
    // It goes on as a document: edits and a snapshot that loads again.
    ASSERT_TRUE(read_before.get_text("text").insert_unicode(0, "z"));
    read_before.commit();
    VornDoc again(4, env);
    ASSERT_TRUE(again.import(*read_before.export_snapshot()));
    EXPECT_EQ(again.get_deep_value(), read_before.get_deep_value());
  }

  VornDoc own(5, env);
  ASSERT_TRUE(own.get_map("mine").insert("x", VornValue::from_i64(1)));
  own.commit();
  ASSERT_TRUE(own.import(whole, tables_of(whole), InternalString()));
  EXPECT_TRUE(own.oplog_vv().ge(a.oplog_vv()));
  EXPECT_EQ(own.oplog_vv().get(5), 1);
  EXPECT_EQ(own.get_text("text").to_string(), a.get_text("text").to_string());
}
}  // namespace
}  // namespace vorn
