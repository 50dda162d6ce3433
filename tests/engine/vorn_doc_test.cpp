/*
 * Tests text and map editing through whole documents, and how documents exchange history. A test
 * edits through handlers, commits, exports a snapshot or an update body and imports it into
 * another document, then compares values, version vectors or frontiers. Edits are committed before
 * an export, and a replica passes its own version vector to get what it lacks. Further tests move
 * between versions by checkout, feed in damaged blobs, and read a blob's version range without
 * importing it.
 */
#include "engine/doc/vorn_doc.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "edit_trace.h"
#include "engine/doc/import_blob_info.h"
#include "engine/doc/map_handler.h"
#include "engine/encoding/blob.h"
#include "engine/doc/value_checks.h"
#include "engine/doc/text_handler.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;
using test_support::u32_to_utf8;

std::string trace_path(const char* name) { return std::string(KESTRANE_BENCH_DATA_DIR) + "/" + name; }

// Turns one trace patch into at most two edits at the same position. The delete goes first: new
// text put in at p.pos before it would fall inside the range to be removed. With pos 5, del 2 and
// ins "ab", the characters at 5 and 6 go and "ab" takes their place. A failed ASSERT leaves only
// this helper, so the caller's loop goes on.
void type_patch(TextHandler& t, const test_support::EditPatch& p) {
  if (p.del > 0) {
    auto r = t.delete_unicode(p.pos, p.del);
    ASSERT_TRUE(r) << r.error().display();
  }
  if (!p.ins.empty()) {
    auto r = t.insert_unicode(p.pos, u32_to_utf8(p.ins));
    ASSERT_TRUE(r) << r.error().display();
  }
}

// Being a fixture member, the environment outlives every document made in a test body.
struct DocFixture : ::testing::Test {
  kestrane::base::FakeEnv env;
};

// A real editing trace typed through the text handler, one commit per
// trace transaction, then the snapshot loaded into a fresh document.
TEST_F(DocFixture, TraceReplayAndSnapshotRoundTrip) {
  auto trace = test_support::load_edit_trace(trace_path("seph-blog1.json.gz"));
  ASSERT_TRUE(trace);
  VornDoc doc(1, env);
  TextHandler text = doc.get_text("text");
  // Runs on across transactions, since each txn_ends entry is an exclusive end index into patches.
  // Ends of 3 and 5 would commit patches 0 to 2, then 3 and 4.
  std::size_t next = 0;
  for (std::size_t end : trace->txn_ends) {
    for (; next < end; ++next) type_patch(text, trace->patches[next]);
    doc.commit();
  }
  const std::string expected = u32_to_utf8(trace->end_content);
  ASSERT_EQ(text.to_string(), expected);

  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot);
  VornDoc loaded(2, env);
  auto r = loaded.import(*snapshot);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(loaded.get_text("text").to_string(), expected);
  // The importing document makes no edits of its own, so its peer 2 adds nothing and the versions
  // can match exactly. Equal text alone would not show that the history came along.
  EXPECT_EQ(loaded.oplog_vv(), doc.oplog_vv());
  EXPECT_EQ(loaded.oplog_frontiers(), doc.oplog_frontiers());
  EXPECT_EQ(loaded.state_frontiers(), doc.state_frontiers());

  // The whole history as one update body rebuilds the same text.
  auto updates = doc.export_updates({});
  ASSERT_TRUE(updates);
  VornDoc replayed(3, env);
  auto u = replayed.import(*updates);
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(replayed.get_text("text").to_string(), expected);
  EXPECT_EQ(replayed.oplog_vv(), doc.oplog_vv());
}

// Three replicas type interleaved slices of a trace concurrently, then swap
// update bodies in several orders, some held back at first.
TEST_F(DocFixture, ThreeReplicasConvergeAndCheckoutRestores) {
  auto trace = test_support::load_edit_trace(trace_path("seph-blog1.json.gz"));
  ASSERT_TRUE(trace);
  VornDoc a(11, env), b(22, env), c(33, env);
  VornDoc* docs[] = {&a, &b, &c};
  std::size_t next = 0, round = 0;
  std::vector<Frontiers> marks;
  for (std::size_t t = 0; t < 600 && t < trace->txn_ends.size(); ++t, ++round) {
    // Each replica types 40 transactions in turn: 0 to 39 go to a, 40 to 79 to b, 80 to 119 to c,
    // and 120 starts with a again.
    VornDoc& d = *docs[(t / 40) % 3];
    TextHandler text = d.get_text("text");
    for (; next < trace->txn_ends[t]; ++next) {
      test_support::EditPatch p = trace->patches[next];
      std::uint64_t len = text.len_unicode();
      // Trace positions count on all earlier typing, but a replica holds only what it typed or
      // imported, so they may lie past its end. The position is clamped first, as len - p.pos is
      // unsigned and would wrap otherwise. With len 10, pos 12 and del 3 become pos 10 and del 0.
      p.pos = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.pos, len));
      p.del = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.del, len - p.pos));
      type_patch(text, p);
    }
    d.commit();
    // True at 119, 239 and so on, when all three replicas have typed a slice the others have not
    // seen.
    if (t % 120 == 119) {
      // Sync: every replica takes the others' changes, in rotating orders.
      for (int k = 0; k < 3; ++k) {
        VornDoc& to = *docs[(k + round) % 3];
        for (int j = 1; j < 3; ++j) {
          // j is 1 or 2, so a replica never imports from itself.
          VornDoc& from = *docs[(k + j + round) % 3];
          auto blob = from.export_updates(to.oplog_vv());
          ASSERT_TRUE(blob);
          auto r = to.import(*blob);
          ASSERT_TRUE(r) << r.error().display();
        }
      }
      // By now a has imported from both others, so the mark covers everything typed so far.
      marks.push_back(a.oplog_frontiers());
    }
  }
  // Held back until now: c's last edits reach a before b's do, b sees both.
  for (VornDoc* to : docs)
    for (VornDoc* from : docs)
      if (to != from) {
        auto r = to->import(*from->export_updates(to->oplog_vv()));
        ASSERT_TRUE(r) << r.error().display();
      }
  const std::string final_text = a.get_text("text").to_string();
  EXPECT_FALSE(final_text.empty());
  for (VornDoc* d : docs) {
    EXPECT_EQ(d->get_text("text").to_string(), final_text);
    EXPECT_EQ(d->oplog_vv(), a.oplog_vv());
    EXPECT_EQ(d->get_deep_value(), a.get_deep_value());
  }

  ASSERT_FALSE(marks.empty());
  // No text was saved at the mark, so two routes there are compared: this document starts from a
  // snapshot, while a steps back from its own live state.
  VornDoc early(44, env);
  ASSERT_TRUE(early.import(*a.export_snapshot()));
  ASSERT_TRUE(early.checkout(marks.front()));
  const std::string at_mark = early.get_text("text").to_string();
  // Guards against a checkout that reports success but leaves the text at the latest version.
  EXPECT_NE(at_mark, final_text);
  ASSERT_TRUE(a.checkout(marks.front()));
  EXPECT_EQ(a.get_text("text").to_string(), at_mark);
  ASSERT_TRUE(a.checkout_to_latest());
  EXPECT_EQ(a.get_text("text").to_string(), final_text);
}

// Damaged blobs are refused and leave the document as it was.
TEST_F(DocFixture, CorruptBlobsAreRefusedAndChangeNothing) {
  VornDoc src(5, env);
  TextHandler t = src.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "hello world"));
  ASSERT_TRUE(t.delete_unicode(5, 6));
  src.commit();
  Bytes snap = *src.export_snapshot();
  Bytes upd = *src.export_updates({});

  VornDoc dst(6, env);
  TextHandler d = dst.get_text("text");
  // Gives dst content and history of its own, so a partly applied import would show in the text or
  // the version vector.
  ASSERT_TRUE(d.insert_unicode(0, "abc"));
  dst.commit();
  VersionVector before = dst.oplog_vv();

  struct Case {
    const char* name;
    Bytes blob;
  };
  std::vector<Case> cases;
  cases.push_back({"short", Bytes(snap.begin(), snap.begin() + 10)});
  Bytes magic = snap;
  magic[0] ^= 1;
  cases.push_back({"magic", magic});
  Bytes flipped = upd;
  flipped.back() ^= 0x55;
  cases.push_back({"checksum", flipped});
  Bytes cut = upd;
  cut.resize(cut.size() - 3);
  cases.push_back({"cut updates", cut});
  for (const Case& c : cases) {
    EXPECT_FALSE(dst.import(c.blob)) << c.name;
    EXPECT_EQ(d.to_string(), "abc") << c.name;
    EXPECT_EQ(dst.oplog_vv(), before) << c.name;
  }
  // A fresh document refuses a damaged snapshot and stays empty.
  VornDoc fresh(7, env);
  EXPECT_FALSE(fresh.import(cut));
  EXPECT_TRUE(fresh.oplog_vv().empty());
  // The same document takes an intact blob after the refusal, so the failed import has not blocked
  // later ones.
  ASSERT_TRUE(fresh.import(snap));
  EXPECT_EQ(fresh.get_text("text").to_string(), "hello");
}

// Concurrent sets of one key resolve alike everywhere; deletes and checkouts
// move the map with the history.
TEST_F(DocFixture, MapEditsMergeAndCheckOut) {
  VornDoc a(1, env), b(2, env);
  MapHandler ma = a.get_map("m"), mb = b.get_map("m");
  ASSERT_TRUE(ma.insert("k", VornValue::from_i64(1)));
  ASSERT_TRUE(ma.insert("gone", VornValue::from_str("x")));
  a.commit();
  Frontiers first = a.oplog_frontiers();
  ASSERT_TRUE(b.import(*a.export_updates({})));
  // This set must be a's first edit after the shared commit, as the set of 20 is b's, so that
  // their lamports tie. Were "gone" deleted first, a's set would get the higher lamport and win.
  ASSERT_TRUE(ma.insert("k", VornValue::from_i64(10)));
  ASSERT_TRUE(ma.delete_("gone"));
  ASSERT_TRUE(mb.insert("k", VornValue::from_i64(20)));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())));
  ASSERT_TRUE(b.import(*a.export_updates(b.oplog_vv())));
  EXPECT_EQ(ma.get_value("k"), mb.get_value("k"));
  EXPECT_EQ(mb.get_value("k"), VornValue::from_i64(20));  // equal lamports: the greater peer
  EXPECT_FALSE(mb.get_value("gone"));
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());

  ASSERT_TRUE(b.checkout(first));
  // The handler obtained before the checkout follows the document to the old version.
  EXPECT_EQ(mb.get_value("k"), VornValue::from_i64(1));
  EXPECT_EQ(mb.get_value("gone"), VornValue::from_str("x"));
  EXPECT_FALSE(mb.insert("k", VornValue::from_i64(5)));  // detached: no edits
  ASSERT_TRUE(b.checkout_to_latest());
  EXPECT_EQ(mb.get_value("k"), VornValue::from_i64(20));

  // Document a is still attached, so only the value can cause this refusal. The container sits
  // inside a list, so the check has to look into nested values.
  auto refused = ma.insert("c", VornValue::from_list({VornValue::from_container(ContainerID::root("x", ContainerType::map()))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), std::string("Invalid argument (") + kContainerAsValue + ")");
}

TEST_F(DocFixture, InspectImportBlob) {
  VornDoc doc(1, env);
  TextHandler t = doc.get_text("t");
  ASSERT_TRUE(t.insert_unicode(0, "0123456789"));
  doc.commit();
  ASSERT_TRUE(t.insert_unicode(10, "abcde"));
  doc.commit();

  auto all = inspect_import_blob(*doc.export_updates({}));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->mode, ImportBlobKind::Updates);
  EXPECT_EQ(all->start_vv.get(1), 0);
  // Ends are exclusive: each of the 15 characters takes one counter, 0 to 14.
  EXPECT_EQ(all->end_vv.get(1), 15);
  EXPECT_TRUE(all->start_frontiers.empty());

  VersionVector ten;
  ten.set(1, 10);
  auto tail = inspect_import_blob(*doc.export_updates(ten));
  ASSERT_TRUE(tail) << tail.error().display();
  EXPECT_EQ(tail->start_vv.get(1), 10);
  // Ten known ops are counters 0 to 9, so the tail builds on the op with counter 9.
  EXPECT_EQ(tail->start_frontiers, Frontiers(ID{1, 9}));

  Bytes snap = *doc.export_snapshot();
  auto s = inspect_import_blob(snap);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->mode, ImportBlobKind::Snapshot);
  EXPECT_EQ(s->end_vv.get(1), 15);
  EXPECT_GE(s->change_count, 1u);

  // One byte too many after the sections, the checksum made right again.
  auto longer = write_blob_with_header<VornError>(EncodeMode::FastSnapshot, 0, [&](Bytes& out) {
    // Only the body is copied, because write_blob_with_header puts a new header before it.
    out.insert(out.end(), snap.begin() + kBlobHeaderLen, snap.end());
    out.push_back(0);
    return std::expected<void, VornError>{};
  });
  auto bad = inspect_import_blob(*longer);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().get<VornError::DecodeDataCorruptionError>());
  // The import refuses it too, and the document stays empty.
  VornDoc fresh(2, env);
  EXPECT_FALSE(fresh.import(*longer));
  EXPECT_TRUE(fresh.oplog_vv().empty());
}

}  // namespace
}  // namespace vorn
