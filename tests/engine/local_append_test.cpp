// A local one-op commit that continues its peer's last change is folded
// into the stored change directly. A document that records events takes the
// general path for every commit, so two documents fed the same edits, one
// recording and one not, must end with the same history: the same update
// bytes, snapshot bytes and DAG nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;

// One edit of a scenario. The kind decides which fields count: an import of the other peer's
// change uses none of them.
struct LocalAppendStep {
  enum Kind { Insert, Delete, ImportOther } kind = Insert;
  std::uint64_t pos = 0;
  std::string text;  // Insert
  std::uint64_t len = 0;  // Delete
  std::optional<std::int64_t> timestamp;
  const char* msg = nullptr;
};

struct LocalAppendCase {
  const char* name;
  std::vector<LocalAppendStep> steps;
};

LocalAppendStep typed(std::uint64_t pos, std::string text, std::optional<std::int64_t> ts = std::nullopt,
                    const char* msg = nullptr) {
  LocalAppendStep s;
  s.pos = pos;
  s.text = std::move(text);
  s.timestamp = ts;
  s.msg = msg;
  return s;
}
LocalAppendStep deleted(std::uint64_t pos, std::uint64_t len) {
  LocalAppendStep s;
  s.kind = LocalAppendStep::Delete;
  s.pos = pos;
  s.len = len;
  return s;
}
LocalAppendStep imported_other() {
  LocalAppendStep s;
  s.kind = LocalAppendStep::ImportOther;
  return s;
}

std::vector<LocalAppendStep> typed_times(std::size_t n, bool at_end, const std::string& text) {
  std::vector<LocalAppendStep> out;
  // At the end, insert i goes to i times the text's length, so each continues the one before. With
  // ten characters, 600 inserts make 6000. At position 0 each goes in front of the last one and
  // doesn't continue it.
  for (std::size_t i = 0; i < n; ++i) out.push_back(typed(at_end ? i * text.size() : 0, text));
  return out;
}

std::vector<LocalAppendCase> local_append_cases() {
  // The timestamps also go backwards once, from 5000 to 50. The messages cover the same one twice,
  // a different one and none.
  std::vector<LocalAppendCase> cases = {
      {"typing and deleting",
       {typed(0, "hello"), typed(5, " world"), deleted(0, 1), typed(0, "H"), deleted(3, 2), typed(3, "l")}},
      {"timestamps beyond the merge interval",
       {typed(0, "a", 100), typed(1, "b", 101), typed(2, "c", 5000), typed(3, "d", 50), typed(4, "e", 9000)}},
      {"commit messages", {typed(0, "a", 10, "m"), typed(1, "b", 10, "m"), typed(2, "c", 10, "n"), typed(3, "d", 10)}},
      {"a remote change in between",
       {typed(0, "ab"), imported_other(), typed(0, "c"), typed(1, "d"), imported_other(), deleted(0, 2),
        typed(0, "e")}},
      // Past the block size: ops that continue the last one still join a full
      // block; ops that do not start the next block.
      {"a full block, typing on", typed_times(600, true, "0123456789")},
      {"a full block, typing at the start", typed_times(600, false, "0123456789")},
  };
  return cases;
}

// Both replicas use peer A because peer ids are part of the bytes compared at the end. The
// environment is declared before the document so that it exists when the document is built with
// it.
struct LocalAppendReplica {
  kestrane::base::FakeEnv env;
  VornDoc doc{A, env};
  explicit LocalAppendReplica(bool recording) {
    // Switched on before the first edit, so that no commit of this replica takes the direct path.
    if (recording) doc.state().lock()->set_recording(true);
  }
};

// Returns void because the ASSERT macros need that. A failed one leaves only this function, and
// the caller goes on with the next step.
void run_local_append_step(VornDoc& doc, VornDoc& other, const LocalAppendStep& s) {
  TextHandler text = doc.get_text("text");
  switch (s.kind) {
    case LocalAppendStep::Insert: ASSERT_TRUE(text.insert_unicode(s.pos, s.text)); break;
    case LocalAppendStep::Delete: ASSERT_TRUE(text.delete_unicode(s.pos, s.len)); break;
    case LocalAppendStep::ImportOther: {
      TextHandler t = other.get_text("text");
      ASSERT_TRUE(t.insert_unicode(0, "x"));
      other.commit();
      // Exports only what the document doesn't have yet, judged by its current version.
      auto bytes = other.export_updates(doc.oplog_vv());
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(doc.import(*bytes));
      // The import added no local edit, so there is nothing to commit below.
      return;
    }
  }
  // Each insert or delete gets its own commit, which gives the one-operation commits that can be
  // folded.
  CommitOptions o;
  o.timestamp = s.timestamp;
  if (s.msg) o.commit_msg = std::make_shared<const std::string>(s.msg);
  doc.commit(std::move(o));
}

TEST(LocalAppend, FoldedCommitsMatchTheGeneralPath) {
  for (const LocalAppendCase& c : local_append_cases()) {
    SCOPED_TRACE(c.name);
    LocalAppendReplica fast(false), general(true);
    kestrane::base::FakeEnv other_env;
    // Each replica has its own remote peer with the same id. A shared one would insert its "x"
    // twice per step and send the two replicas different histories.
    VornDoc other_fast(B, other_env), other_general(B, other_env);
    for (const LocalAppendStep& s : c.steps) {
      run_local_append_step(fast.doc, other_fast, s);
      run_local_append_step(general.doc, other_general, s);
    }
    EXPECT_EQ(fast.doc.get_text("text").to_string(), general.doc.get_text("text").to_string());
    EXPECT_EQ(fast.doc.oplog_frontiers(), general.doc.oplog_frontiers());
    EXPECT_EQ(fast.doc.oplog_vv(), general.doc.oplog_vv());
    {
      auto fl = fast.doc.oplog().lock();
      auto gl = general.doc.oplog().lock();
      const auto& fn = fl->dag().nodes();
      const auto& gn = gl->dag().nodes();
      // Equal sizes let the loop advance both iterators while testing only the first for its end.
      ASSERT_EQ(fn.size(), gn.size());
      for (auto f = fn.begin(), g = gn.begin(); f != fn.end(); ++f, ++g) {
        EXPECT_EQ(f->first, g->first);
        EXPECT_EQ(f->second->len, g->second->len);
        EXPECT_EQ(f->second->lamport, g->second->lamport);
        EXPECT_EQ(f->second->deps, g->second->deps);
      }
      // Folding must also fill blocks and start new ones at the same points as the general path.
      EXPECT_EQ(fl->change_store().blocks().size(), gl->change_store().blocks().size());
      EXPECT_EQ(fl->op_count(), gl->op_count());
    }
    // An empty version asks for the whole history, so the comparison covers every change and not
    // just the latest.
    auto fu = fast.doc.export_updates({});
    auto gu = general.doc.export_updates({});
    ASSERT_TRUE(fu && gu);
    EXPECT_EQ(*fu, *gu);
    auto fs = fast.doc.export_snapshot();
    auto gs = general.doc.export_snapshot();
    ASSERT_TRUE(fs && gs);
    EXPECT_EQ(*fs, *gs);
  }
}

}  // namespace
}  // namespace vorn
