#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fake_env.h"
#include "engine/diff/container_calculators.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "oplog_fixture.h"
#include "peers.h"

// A deletion of text from several runs of ids, which is several delete ops,
// answered off the tracker against the general rope walk of a tracker fed
// the same ops; and imports of such deletions beside local edits.

namespace vorn {
namespace {

using test_support::A;
using test_support::B;

struct TextEdit {
  bool insert = true;
  std::uint32_t pos = 0;
  std::string text;     // inserted
  std::uint32_t len = 0;  // deleted
  ID first{};             // the first element deleted
};

TextEdit ins(std::uint32_t pos, std::string text) { return {true, pos, std::move(text), 0, {}}; }
TextEdit del(std::uint32_t pos, std::uint32_t len, ID first) { return {false, pos, {}, len, first}; }

class DeletesFixture {
 public:
  OpLog log{EngineArena{}};
  ContainerIdx text = testing::root(log, "t", ContainerType::text());
  SequenceDiffCalculator fast{text, VersionVector{}};
  SequenceDiffCalculator general{text, VersionVector{}};

  // A change of `peer` made at `on`, fed to both calculators; the version
  // it leads to from there.
  VersionVector commit(PeerID peer, const VersionVector& on, const std::vector<TextEdit>& edits) {
    Change c;
    c.id = ID{peer, log.vv().get(peer)};
    c.deps = log.dag().vv_to_frontiers(on);
    c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
    Counter ctr = c.id.counter;
    for (const TextEdit& e : edits) {
      Op op{MapSet{}, ctr, text};
      if (e.insert) {
        auto s = log.arena().alloc_str(e.text);
        op = Op{ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start, e.pos}), ctr, text};
      } else {
        op = Op{ListOp(DeleteSpanWithId{e.first, DeleteSpan{e.pos, e.len}}), ctr, text};
      }
      ctr += static_cast<Counter>(op.atom_len());
      c.ops.push(std::move(op));
    }
    log.insert_new_change(c, false);
    VersionVector vv = on;
    for (const Op& op : c.ops) {
      const IdFull id{peer, static_cast<Lamport>(c.lamport + static_cast<Lamport>(op.counter - c.id.counter)),
                      op.counter};
      const auto n = static_cast<std::uint32_t>(op.atom_len());
      EXPECT_TRUE(fast.apply_op(log, op, id, 0, n, vv));
      EXPECT_TRUE(general.apply_op(log, op, id, 0, n, vv));
      vv.set(peer, static_cast<Counter>(op.counter + static_cast<Counter>(n)));
    }
    return vv;
  }

  // A text difference as rope items, whichever form it takes.
  static std::vector<RichtextDeltaItem> items(const InternalDiff& d) {
    if (const auto* edit = std::get_if<RichtextSoleEdit>(&d)) return edit->to_rope().items();
    const auto* raw = std::get_if<RichtextRawDiff>(&d);
    return raw ? raw->items() : std::vector<RichtextDeltaItem>{};
  }

  // The general walk's difference from `from` to `to`.
  std::vector<RichtextDeltaItem> walked(const VersionVector& from, const VersionVector& to) {
    auto d = general.calculate_diff(log, DiffVersions{from, to, from, DiffMode::Import, false});
    EXPECT_TRUE(d);
    return d ? items(*d) : std::vector<RichtextDeltaItem>{};
  }
};

VersionVector merged(VersionVector a, const VersionVector& b) {
  a.merge(b);
  return a;
}

// B's deletes made at `base`, beside A's local edit when there is one: the
// source (with the local edit), the target (with the deletes too) and the
// deletes' op ids.
struct Deletion {
  VersionVector from, to;
  std::vector<IdSpan> spans;
};

Deletion delete_beside(DeletesFixture& f, const VersionVector& base, const std::optional<TextEdit>& local,
                       const std::vector<TextEdit>& deletes) {
  Deletion out;
  out.from = local ? f.commit(A, base, {*local}) : base;
  Counter at = f.log.vv().get(B);
  for (const TextEdit& d : deletes) {
    out.spans.push_back(IdSpan{B, {at, static_cast<Counter>(at + static_cast<Counter>(d.len))}});
    at = out.spans.back().counter.end;
  }
  out.to = merged(out.from, f.commit(B, base, deletes));
  return out;
}

TEST(DeleteRunsDiff, MatchesTheRopeWalk) {
  struct Case {
    const char* name;
    std::optional<TextEdit> local;  // made beside the deletion
    std::vector<TextEdit> deletes;  // of the remote peer, one change
  };
  // The text: "h" "e" of A, "XYZ" of B, "llo" of A; B at the shared version
  // deletes from it.
  const ID a1{A, 1}, a2{A, 2}, b0{B, 0}, b1{B, 1};
  const std::vector<Case> cases = {
      {"across two peers' runs", std::nullopt, {del(1, 1, a1), del(1, 3, b0)}},
      {"across three runs", std::nullopt, {del(1, 1, a1), del(1, 3, b0), del(1, 2, a2)}},
      {"in a run's middle and the next", std::nullopt, {del(3, 2, b1), del(3, 1, a2)}},
      {"the later run first", std::nullopt, {del(2, 3, b0), del(1, 1, a1)}},
      {"the later run first, across a local insert", ins(1, "Q"), {del(5, 3, ID{A, 2}), del(1, 1, a1)}},
      {"beside a local insert between the runs", ins(2, "Q"), {del(1, 1, a1), del(1, 3, b0)}},
      {"beside a local insert at the start", ins(0, "QQ"), {del(1, 1, a1), del(1, 3, b0), del(1, 2, a2)}},
      {"beside a local insert after", ins(7, "\xe2\x82\xac"), {del(1, 1, a1), del(1, 3, b0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletesFixture f;
    const VersionVector hello = f.commit(A, {}, {ins(0, "h\xc3\xa9llo")});
    const VersionVector base = f.commit(B, hello, {ins(2, "XYZ")});
    const Deletion d = delete_beside(f, base, c.local, c.deletes);
    InternalDiff got{RichtextSoleEdit{}};
    ASSERT_TRUE(f.fast.sole_delete_diff(DiffVersions{d.from, d.to, d.from, DiffMode::Import, false}, d.spans, got));
    EXPECT_EQ(DeletesFixture::items(got), f.walked(d.from, d.to));
  }
}

TEST(DeleteRunsDiff, RefusesWhatOneOpsCountCannotHold) {
  struct Case {
    const char* name;
    std::optional<TextEdit> local;
    std::vector<TextEdit> deletes;
    // Else it may answer, as the walk does.
    bool must_refuse;
  };
  // "hello" of A; B deletes at the shared version.
  const std::vector<Case> cases = {
      // Part of it is gone at the source already: the op's runs are short.
      {"text the local replica deleted too", del(1, 2, ID{A, 1}), {del(0, 2, ID{A, 0}), del(0, 1, ID{A, 2})}, true},
      {"one element named twice", std::nullopt, {del(1, 1, ID{A, 1}), del(1, 1, ID{A, 1})}, false},
      {"neighbours one by one", std::nullopt, {del(1, 1, ID{A, 1}), del(1, 1, ID{A, 2}), del(1, 1, ID{A, 3})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletesFixture f;
    const VersionVector base = f.commit(A, {}, {ins(0, "hello")});
    const Deletion d = delete_beside(f, base, c.local, c.deletes);
    InternalDiff got{RichtextSoleEdit{}};
    const bool answered =
        f.fast.sole_delete_diff(DiffVersions{d.from, d.to, d.from, DiffMode::Import, false}, d.spans, got);
    if (c.must_refuse) {
      EXPECT_FALSE(answered);
    } else if (answered) {
      EXPECT_EQ(DeletesFixture::items(got), f.walked(d.from, d.to));
    }
  }
}

// An edit through a text handler: an insert, or a delete of `len` at `pos`.
struct HandlerEdit {
  std::uint64_t pos;
  const char* text;  // null for a delete
  std::uint64_t len = 0;
};

void edit(VornDoc& doc, const std::vector<HandlerEdit>& edits) {
  TextHandler t = doc.get_text("t");
  for (const HandlerEdit& e : edits) {
    if (e.text) {
      ASSERT_TRUE(t.insert_unicode(e.pos, e.text));
    } else {
      ASSERT_TRUE(t.delete_unicode(e.pos, e.len));
    }
  }
  doc.commit();
}

// What `from` holds beyond `since`, imported into `to`.
void send(VornDoc& from, VornDoc& to, const VersionVector& since) {
  auto update = from.export_updates(since);
  ASSERT_TRUE(update);
  ASSERT_TRUE(to.import(*update));
}

// The text a new replica holds after importing all `doc` holds at once.
std::string merged_afresh(VornDoc& doc, kestrane::base::FakeEnv& env) {
  VornDoc fresh(3, env);
  auto all = doc.export_updates(VersionVector{});
  EXPECT_TRUE(all);
  if (!all || !fresh.import(*all)) return "(not imported)";
  return fresh.get_text("t").to_string();
}

TEST(DeleteRunsDiff, ImportBesideALocalEditMatchesAFreshMerge) {
  struct Case {
    const char* name;
    std::vector<HandlerEdit> local;   // not seen by the remote peer
    std::vector<HandlerEdit> remote;  // one change
  };
  // The shared text, "h\xc3\xa9" and "llo world" of the local peer with
  // "XYZ" of the remote one between.
  const std::vector<Case> cases = {
      {"a deletion across both peers' text", {{0, "L"}}, {{1, nullptr, 5}}},
      {"a deletion across three runs", {{12, "L"}}, {{1, nullptr, 7}}},
      {"a deletion across a local insert", {{3, "L"}}, {{1, nullptr, 5}}},
      {"a deletion across text deleted locally too", {{3, nullptr, 3}}, {{1, nullptr, 7}}},
      {"two deletions", {{0, "L"}}, {{1, nullptr, 3}, {4, nullptr, 2}}},
      {"a deletion, then an insert", {{0, "L"}}, {{1, nullptr, 5}, {1, "W"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::base::FakeEnv env;
    VornDoc local(1, env), remote(2, env);
    edit(local, {{0, "h\xc3\xa9llo world"}});
    ASSERT_NO_FATAL_FAILURE(send(local, remote, VersionVector{}));
    edit(remote, {{2, "XYZ"}});
    ASSERT_NO_FATAL_FAILURE(send(remote, local, local.oplog_vv()));
    const VersionVector shared = remote.oplog_vv();
    edit(local, c.local);
    edit(remote, c.remote);
    ASSERT_NO_FATAL_FAILURE(send(remote, local, shared));

    EXPECT_EQ(local.get_text("t").to_string(), merged_afresh(local, env));
    ASSERT_NO_FATAL_FAILURE(send(local, remote, shared));
    EXPECT_EQ(remote.get_text("t").to_string(), local.get_text("t").to_string());
  }
}

// More scattered deletions in one change than the tracker answers for
// together: the walk answers, and the texts still meet.
TEST(DeleteRunsDiff, ManyDeletionsInOneChangeMatchAFreshMerge) {
  kestrane::base::FakeEnv env;
  VornDoc local(1, env), remote(2, env);
  edit(local, {{0, "abcdefghijklmnopqrstuvwxyz0123456789"}});
  ASSERT_NO_FATAL_FAILURE(send(local, remote, VersionVector{}));
  const VersionVector shared = remote.oplog_vv();
  edit(local, {{5, "L"}});
  // Every other letter from the start: no two deletions merge into one op.
  std::vector<HandlerEdit> deletions;
  for (std::uint64_t i = 0; i < 12; ++i) deletions.push_back({i, nullptr, 1});
  edit(remote, deletions);
  ASSERT_NO_FATAL_FAILURE(send(remote, local, shared));

  EXPECT_EQ(local.get_text("t").to_string(), merged_afresh(local, env));
  EXPECT_EQ(local.get_text("t").to_string(), "bdLfhjlnprtvxyz0123456789");
}

}  // namespace
}  // namespace vorn
