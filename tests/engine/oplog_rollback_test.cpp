#include <array>

#include <gtest/gtest.h>

#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using testing::commit;
using testing::LocalEdit;
using testing::updates_from;
using Bytes = kestrane::base::Bytes;

using test_support::A;
using test_support::B;
using test_support::C;
constexpr PeerID G = 7;

using testing::text;
using testing::set;

void import_ok(OpLog& log, const Bytes& body) {
  auto r = log.import_updates(body);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  log.discard_import_rollback();
}

Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

std::string dump_pending(const OpLog& log) {
  std::vector<std::string> lines;
  log.pending_changes().for_each([&](ID key, const Change& c) {
    lines.push_back(fmt::format("{} <- {}", to_string(key), to_string(c.id)));
  });
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The two stores' whole encoded form.
void expect_same_store(OpLog& a, OpLog& b) {
  auto sa = a.change_store().export_from({}, {}, a.vv(), a.frontiers());
  auto sb = b.change_store().export_from({}, {}, b.vv(), b.frontiers());
  ASSERT_TRUE(sa.has_value() && sb.has_value());
  EXPECT_EQ(*sa, *sb);
}

std::string dump_nodes(OpLog& log) {
  std::string out;
  for (const auto& [id, n] : log.dag().nodes())
    out += fmt::format("{} len {} succ {} deps {}\n", to_string(id), n->len, n->has_successor, debug_string(n->deps));
  return out;
}

// Rolled back, `r` holds the DAG nodes it held before the import and the
// version of `untouched`, which never took it; imported again by both, the
// two agree on nodes, history and updates.
void expect_undone_then_reimported(OpLog& r, OpLog& untouched, const std::string& nodes_before, const Bytes& import) {
  r.rollback_import();
  EXPECT_EQ(dump_nodes(r), nodes_before);
  EXPECT_EQ(r.vv(), untouched.vv());
  import_ok(r, import);
  import_ok(untouched, import);
  EXPECT_EQ(dump_nodes(r), dump_nodes(untouched));
  EXPECT_EQ(testing::dump_history(r), testing::dump_history(untouched));
  EXPECT_EQ(updates_from(r, {}), updates_from(untouched, {}));
}

struct Scenario {
  PeerID d, e;
  Bytes before;     // what R holds before the import (d1 and g park)
  Bytes parked;     // d1 and g: waiting in R
  Bytes import;     // a2, c0, d0, e1
};

Scenario build(PeerID d_peer, PeerID e_peer) {
  Scenario s{d_peer, e_peer, {}, {}, {}};
  OpLog a(EngineArena{}), b(EngineArena{}), c(EngineArena{}), d(EngineArena{}), e(EngineArena{}), g(EngineArena{});
  commit(a, A, {set("x", 1), set("y", 2)}, 1);
  commit(a, A, {text("aa")}, 2);
  Bytes a01 = updates_from(a, {});
  VersionVector a_before = a.vv();
  commit(a, A, {text("a", 2)}, 3);  // continues A's node
  Bytes a2 = updates_from(a, a_before);

  commit(b, B, {text("bb")}, 4);
  Bytes b0a = updates_from(b, {});
  VersionVector b_half = b.vv();
  import_ok(c, b0a);
  commit(c, C, {text("c", 1)}, 5);  // depends on B's op 1, the middle of B's node
  Bytes c0 = updates_from(c, b_half);
  commit(b, B, {text("BB", 2)}, 6);
  Bytes b0b = updates_from(b, b_half);

  commit(d, d_peer, {set("d", 0)}, 7);
  Bytes d0 = updates_from(d, {});
  VersionVector d_half = d.vv();
  commit(d, d_peer, {set("d", 1)}, 8);
  Bytes d1 = updates_from(d, d_half);

  import_ok(e, d0);
  import_ok(e, d1);
  commit(e, e_peer, {set("e", 1)}, 9);  // depends on d1
  Bytes e1 = updates_from(e, d.vv());

  // G's first change waits on d1; its second also on e1, so within the
  // import it is released, filed again under e1 and released once more.
  import_ok(g, d0);
  import_ok(g, d1);
  commit(g, G, {set("g0", 1)}, 10);
  Bytes g0 = updates_from(g, d.vv());
  import_ok(g, e1);
  VersionVector g_before = g.vv();
  commit(g, G, {set("g", 1)}, 11);
  Bytes g1 = updates_from(g, g_before);
  s.before = cat({&a01, &b0a, &b0b});
  s.parked = cat({&d1, &g0, &g1});
  s.import = cat({&a2, &c0, &d0, &e1});
  return s;
}

TEST(OpLogRollback, UndoesAnImportThatExtendsCutsFilesAndReleases) {
  Scenario s = build(4, 5);
  OpLog r(EngineArena{});
  import_ok(r, s.before);
  import_ok(r, s.parked);
  ASSERT_FALSE(r.pending_changes().empty());
  const Bytes updates0 = updates_from(r, {});
  const std::string pending0 = dump_pending(r);

  // Replicas opened from r's stored form: every block still encoded and
  // every node unparsed, so the import parses blocks as it goes. r3 stays
  // as r2 was before the import.
  Bytes encoded = r.change_store().encode_all(r.vv(), r.frontiers());
  OpLog r2(EngineArena{}), r3(EngineArena{});
  ASSERT_TRUE(r2.init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
  ASSERT_TRUE(r3.init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
  import_ok(r2, s.parked);
  import_ok(r3, s.parked);
  auto store0 = r3.change_store().export_from({}, {}, r3.vv(), r3.frontiers());
  ASSERT_TRUE(store0.has_value());
  EXPECT_EQ(dump_pending(r2), pending0);
  const std::string nodes0 = dump_nodes(r2);
  const auto arena0 = r2.arena().checkpoint();

  auto out = r2.import_updates(s.import);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(r2.pending_changes().empty()) << dump_pending(r2);
  EXPECT_NE(dump_nodes(r2), nodes0);
  r2.rollback_import();

  EXPECT_EQ(r2.vv(), r.vv());
  EXPECT_EQ(r2.frontiers(), r.frontiers());
  EXPECT_EQ(dump_pending(r2), pending0);
  EXPECT_EQ(dump_nodes(r2), nodes0);
  EXPECT_EQ(r2.arena().checkpoint(), arena0);
  EXPECT_EQ(r2.op_count(), r.op_count());
  EXPECT_EQ(updates_from(r2, {}), updates0);
  auto store1 = r2.change_store().export_from({}, {}, r2.vv(), r2.frontiers());
  ASSERT_TRUE(store1.has_value());
  EXPECT_EQ(*store1, *store0);

  // A later good import converges with a replica that never rolled back.
  import_ok(r2, s.import);
  import_ok(r, s.import);
  EXPECT_EQ(r2.vv(), r.vv());
  EXPECT_EQ(r2.frontiers(), r.frontiers());
  EXPECT_EQ(testing::dump_history(r2), testing::dump_history(r));
  EXPECT_EQ(updates_from(r2, {}), updates_from(r, {}));
  EXPECT_TRUE(r.pending_changes().empty());
}

// Blocks held parsed in memory, as a live document holds its recent
// changes: the import appends to them, and the rollback cuts them back.
TEST(OpLogRollback, CutsBackBlocksHeldParsed) {
  Scenario s = build(4, 5);
  OpLog r(EngineArena{}), untouched(EngineArena{});
  for (OpLog* log : {&r, &untouched}) {
    import_ok(*log, s.before);
    import_ok(*log, s.parked);
  }
  const Bytes updates0 = updates_from(r, {});
  const std::string nodes0 = dump_nodes(r);

  auto out = r.import_updates(s.import);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_NE(updates_from(r, {}), updates0);
  r.rollback_import();

  EXPECT_EQ(r.vv(), untouched.vv());
  EXPECT_EQ(dump_nodes(r), nodes0);
  EXPECT_EQ(updates_from(r, {}), updates0);
  expect_same_store(r, untouched);

  import_ok(r, s.import);
  import_ok(untouched, s.import);
  EXPECT_EQ(testing::dump_history(r), testing::dump_history(untouched));
  EXPECT_EQ(updates_from(r, {}), updates_from(untouched, {}));
}

// An import begun while the last one's record is still open replaces that
// record: the rollback undoes only the later import, and nothing the earlier
// one filed, appended or marked.
TEST(OpLogRollback, ARecordBegunOverAnOpenOneUndoesOnlyTheLaterImport) {
  Scenario s = build(4, 5);
  OpLog r(EngineArena{}), untouched(EngineArena{});
  import_ok(r, s.before);
  import_ok(untouched, s.before);
  import_ok(untouched, s.parked);
  // Left open: it filed pending changes and appended to held blocks.
  auto first = r.import_updates(s.parked);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_FALSE(r.pending_changes().empty());
  const std::string nodes0 = dump_nodes(r);

  auto out = r.import_updates(s.import);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  r.rollback_import();

  EXPECT_EQ(r.vv(), untouched.vv());
  EXPECT_EQ(r.frontiers(), untouched.frontiers());
  EXPECT_EQ(dump_pending(r), dump_pending(untouched));
  EXPECT_EQ(dump_nodes(r), nodes0);
  EXPECT_EQ(dump_nodes(r), dump_nodes(untouched));
  expect_same_store(r, untouched);
}

// A remote change that continues its peer's last change at the same time
// grows that change and its DAG node in place; the rollback must give the
// change back its ops as they were (whether the new op merged into its last
// op or came after it) and the node its length.
TEST(OpLogRollback, GivesBackTheOpsOfALastChangeTheImportGrew) {
  struct Case {
    const char* what;
    std::vector<LocalEdit> first;
    std::vector<std::vector<LocalEdit>> then;  // each a change, all imported at once
  };
  const std::vector<Case> cases = {
      {"the op continues the last op", {text("ab")}, {{text("c", 2)}}},
      {"the op follows the last op", {text("ab")}, {{set("x", 1)}}},
      {"a change of several ops", {set("x", 1), text("ab")}, {{text("c", 2), set("y", 2)}}},
      {"two changes, both grow it", {text("ab")}, {{text("c", 2)}, {set("x", 1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpLog src(EngineArena{});
    commit(src, A, c.first, 5);
    const Bytes base = updates_from(src, {});
    const VersionVector at_base = src.vv();
    for (const auto& edits : c.then) commit(src, A, edits, 5);
    const Bytes more = updates_from(src, at_base);

    OpLog r(EngineArena{}), untouched(EngineArena{});
    import_ok(r, base);
    import_ok(untouched, base);
    const std::string history0 = testing::dump_history(r);
    const std::string nodes0 = dump_nodes(r);
    auto out = r.import_updates(more);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // One change line (its ops are indented): the import grew the change.
    const std::string grown = testing::dump_history(r);
    std::size_t change_lines = grown.empty() || grown[0] == ' ' ? 0 : 1;
    for (std::size_t i = 0; i + 1 < grown.size(); ++i) change_lines += grown[i] == '\n' && grown[i + 1] != ' ';
    EXPECT_EQ(change_lines, 1u) << grown;
    r.rollback_import();

    EXPECT_EQ(testing::dump_history(r), history0);
    EXPECT_EQ(dump_nodes(r), nodes0);
    EXPECT_EQ(updates_from(r, {}), base);
    expect_same_store(r, untouched);
    // Taken again, the update is stored as by a log that never undid it:
    // its text continues the text before it.
    import_ok(r, more);
    import_ok(untouched, more);
    EXPECT_EQ(testing::dump_history(r), testing::dump_history(untouched));
    EXPECT_EQ(updates_from(r, {}), updates_from(untouched, {}));
    expect_same_store(r, untouched);
  }
}

// One node A0..A2, and a change on its last op (b0) and one inside it (c0).
struct FollowedNode {
  Bytes a_all, b0, c0;
};

FollowedNode followed_node() {
  OpLog a(EngineArena{});
  commit(a, A, {text("ab")}, 1);
  const Bytes a_half = updates_from(a, {});
  commit(a, A, {text("c", 2)}, 1);
  FollowedNode f;
  f.a_all = updates_from(a, {});
  OpLog b(EngineArena{}), c(EngineArena{});
  import_ok(b, f.a_all);
  commit(b, B, {set("b", 1)}, 2);
  f.b0 = updates_from(b, a.vv());
  import_ok(c, a_half);
  commit(c, C, {set("c", 1)}, 3);
  f.c0 = updates_from(c, test_support::vv({{A, 2}}));
  return f;
}

// A remote change on the last op of a node the log holds marks the node as
// followed; the rollback takes the mark off again, also when the import
// then cut the node (saving it marked) or first parsed it from the stored
// form.
TEST(OpLogRollback, TakesOffTheMarksOfNodesTheImportFollowed) {
  const auto [a_all, b0, c0] = followed_node();

  struct Case {
    const char* what;
    Bytes import;
    bool from_stored;
  };
  const std::vector<Case> cases = {
      {"marked", b0, false},
      {"marked, then cut", cat({&b0, &c0}), false},
      {"cut, then marked", cat({&c0, &b0}), false},
      {"marked once parsed", b0, true},
      {"marked and cut once parsed", cat({&b0, &c0}), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OpLog held(EngineArena{}), r(EngineArena{}), untouched(EngineArena{});
    import_ok(held, a_all);
    if (k.from_stored) {
      Bytes encoded = held.change_store().encode_all(held.vv(), held.frontiers());
      ASSERT_TRUE(r.init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
      ASSERT_TRUE(untouched.init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
    } else {
      import_ok(r, a_all);
      import_ok(untouched, a_all);
    }
    const std::string nodes0 = dump_nodes(r);
    auto out = r.import_updates(k.import);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_NE(dump_nodes(r), nodes0);
    expect_undone_then_reimported(r, untouched, nodes0, k.import);
  }
}

// A record filled while nodes were still unparsed, and then one filled once
// the import parsed them all: rolled back, the second leaves none unparsed,
// so a look-up parses no stale copy over a node the reimport marked.
TEST(OpLogRollback, ALaterRecordForgetsTheNodesAnEarlierOneFoundUnparsed) {
  const auto [a_all, b0, c0] = followed_node();

  OpLog held(EngineArena{}), r(EngineArena{}), untouched(EngineArena{});
  import_ok(held, a_all);
  Bytes encoded = held.change_store().encode_all(held.vv(), held.frontiers());
  for (OpLog* log : {&r, &untouched}) {
    ASSERT_TRUE(log->init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
    import_ok(*log, c0);
    ASSERT_NE(log->dag().get_node(ID{A, 0}), nullptr);  // every node parsed now
  }
  const std::string nodes0 = dump_nodes(r);
  auto out = r.import_updates(b0);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  expect_undone_then_reimported(r, untouched, nodes0, b0);
  ASSERT_NE(r.dag().get_node(ID{A, 0}), nullptr);
  ASSERT_NE(untouched.dag().get_node(ID{A, 0}), nullptr);
  EXPECT_EQ(dump_nodes(r), dump_nodes(untouched));
}

// A node the import both grows and cuts comes back at the length it had,
// also when the copy saved at the cut holds the grown length.
TEST(OpLogRollback, GivesBackTheLengthOfANodeTheImportGrewAndCut) {
  OpLog a(EngineArena{});
  commit(a, A, {text("a")}, 1);
  const Bytes a0 = updates_from(a, {});
  commit(a, A, {text("b", 1)}, 1);  // one node A0..A1
  const Bytes a01 = updates_from(a, {});
  const VersionVector at_a1 = a.vv();
  commit(a, A, {text("c", 2)}, 1);  // grows it to A0..A2, at lamport 2
  const Bytes a2 = updates_from(a, at_a1);
  // C's changes on A0, inside the node: one at lamport 1, placed before
  // A's, and one after C's own three ops, at lamport 3, placed after.
  OpLog c(EngineArena{}), late(EngineArena{});
  import_ok(c, a0);
  commit(c, C, {set("c", 1)}, 3);
  const Bytes c_early = updates_from(c, test_support::vv({{A, 1}}));
  commit(late, C, {set("x", 1), set("y", 2), set("z", 3)}, 3);
  const Bytes c_own = updates_from(late, {});
  import_ok(late, a0);
  commit(late, C, {set("c", 1)}, 3);
  const Bytes c_late = updates_from(late, test_support::vv({{A, 1}, {C, 3}}));

  struct Case {
    const char* what;
    Bytes held;  // what both logs hold of C before
    Bytes import;
  };
  const std::vector<Case> cases = {
      {"cut, then grown", {}, cat({&a2, &c_early})},
      {"grown, then cut", c_own, cat({&a2, &c_late})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OpLog r(EngineArena{}), untouched(EngineArena{});
    for (OpLog* log : {&r, &untouched}) {
      import_ok(*log, a01);
      if (!k.held.empty()) import_ok(*log, k.held);
    }
    const std::string nodes0 = dump_nodes(r);
    auto out = r.import_updates(k.import);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(r.vv().get(A), 3);
    expect_undone_then_reimported(r, untouched, nodes0, k.import);
  }
}

// Changes of other peers on ops inside one node cut it several times in one
// import, the pieces cut off among them: the rollback joins them again.
TEST(OpLogRollback, JoinsANodeTheImportCutSeveralTimes) {
  constexpr PeerID D = 4, E = 5;
  OpLog a(EngineArena{});
  std::vector<Bytes> a_upto;  // A's history up to A0, A1, A2
  for (std::uint32_t i = 0; i < 3; ++i) {
    commit(a, A, {text("x", i)}, 1);
    a_upto.push_back(updates_from(a, {}));
  }
  const VersionVector at_a2 = a.vv();
  commit(a, A, {text("x", 3)}, 1);  // one node A0..A3
  const Bytes a3 = updates_from(a, at_a2);
  const Bytes a_all = updates_from(a, {});
  // Each on one op of the node: C's on A0, D's on A1, E's on A2.
  std::vector<Bytes> on;
  for (std::size_t i = 0; i < 3; ++i) {
    OpLog p(EngineArena{});
    import_ok(p, a_upto[i]);
    const VersionVector seen = p.vv();
    commit(p, std::array<PeerID, 3>{C, D, E}[i], {set("k", 1)}, 2);
    on.push_back(updates_from(p, seen));
  }

  struct Case {
    const char* what;
    Bytes held;  // A's history both logs hold
    Bytes import;
  };
  const std::vector<Case> cases = {
      {"front first, each cut in the piece cut off", a_all, cat({&on[0], &on[1], &on[2]})},
      {"back first, each cut in the piece kept", a_all, cat({&on[2], &on[1], &on[0]})},
      {"grown, then cut inside and at its old end", a_upto[2], cat({&a3, &on[1], &on[2]})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OpLog r(EngineArena{}), untouched(EngineArena{});
    import_ok(r, k.held);
    import_ok(untouched, k.held);
    const std::string nodes0 = dump_nodes(r);
    const auto store0 = r.change_store().export_from({}, {}, r.vv(), r.frontiers());
    ASSERT_TRUE(store0.has_value());
    auto out = r.import_updates(k.import);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_GE(r.dag().nodes().size(), 4u) << dump_nodes(r);
    r.rollback_import();
    EXPECT_EQ(r.frontiers(), untouched.frontiers());
    EXPECT_EQ(r.op_count(), untouched.op_count());
    const auto store1 = r.change_store().export_from({}, {}, r.vv(), r.frontiers());
    ASSERT_TRUE(store1.has_value());
    EXPECT_EQ(*store1, *store0);
    // The rollback is taken again by the same import.
    ASSERT_TRUE(r.import_updates(k.import).has_value());
    expect_undone_then_reimported(r, untouched, nodes0, k.import);
  }
}

TEST(OpLogRollback, WithoutRecordingChangesNothing) {
  OpLog log(EngineArena{});
  commit(log, A, {set("x", 1)}, 1);
  auto before = updates_from(log, {});
  log.rollback_import();
  EXPECT_EQ(updates_from(log, {}), before);
  EXPECT_EQ(log.op_count(), 1);
}

TEST(OpLogRollback, IntoAnEmptyLogLeavesItEmpty) {
  OpLog src(EngineArena{});
  commit(src, A, {text("hello")}, 1);
  commit(src, B, {set("k", 2)}, 2);
  OpLog log(EngineArena{});
  auto r = log.import_updates(updates_from(src, {}));
  ASSERT_TRUE(r.has_value());
  log.rollback_import();
  EXPECT_TRUE(log.vv().empty());
  EXPECT_TRUE(log.frontiers().empty());
  EXPECT_TRUE(log.dag().nodes().empty());
  EXPECT_TRUE(log.change_store().blocks().empty());
  EXPECT_EQ(log.arena().container_count(), 0u);
}

// A change looked up inside the import, as the walk over it does, is gone
// from the store once the rollback drops its block, and found anew once
// imported again.
TEST(OpLogRollback, DropsTheBlocksItCreatedFromLookUps) {
  OpLog src(EngineArena{});
  commit(src, A, {text("hello")}, 1);
  const VersionVector base = src.vv();
  const Bytes a_only = updates_from(src, {});
  commit(src, B, {set("k", 2)}, 2);
  const Bytes b_only = updates_from(src, base);
  OpLog log(EngineArena{});
  import_ok(log, a_only);
  auto r = log.import_updates(b_only);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(log.change_store().get_parsed_block(ID{B, 0}).has_value());
  log.rollback_import();
  EXPECT_FALSE(log.change_store().get_parsed_block(ID{B, 0}).has_value());
  ASSERT_TRUE(log.change_store().get_parsed_block(ID{A, 0}).has_value());
  import_ok(log, b_only);
  auto found = log.change_store().get_parsed_block(ID{B, 0});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->change().id, (ID{B, 0}));
}

TEST(OpLogRollback, AFailedDecodeEndsInTheRollback) {
  OpLog src(EngineArena{});
  commit(src, A, {text("hello")}, 1);
  Bytes good = updates_from(src, {});
  Bytes bad = good;
  bad.push_back(3);  // a block length with too few bytes behind it
  bad.push_back(0);
  OpLog log(EngineArena{});
  auto r = log.import_updates(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Decode error: (decode_updates: truncated block payload)");
  EXPECT_FALSE(log.recording_import());
  EXPECT_EQ(log.arena().container_count(), 0u);
  EXPECT_EQ(log.arena().str_unicode_len(), 0u);
}

// The changes a failed decode read before its failure are not part of the
// next import.
TEST(OpLogRollback, AFailedDecodeLeavesNoChangeForTheNextImport) {
  OpLog src(EngineArena{});
  commit(src, A, {text("hello")}, 1);
  Bytes bad = updates_from(src, {});
  bad.push_back(3);
  bad.push_back(0);
  OpLog other(EngineArena{});
  commit(other, B, {set("k", 2)}, 1);
  OpLog log(EngineArena{});
  ASSERT_FALSE(log.import_updates(bad).has_value());
  auto r = log.import_updates(updates_from(other, {}));
  ASSERT_TRUE(r.has_value());
  log.discard_import_rollback();
  EXPECT_EQ(log.vv().get(A), 0);
  EXPECT_EQ(log.vv().get(B), 1);
  EXPECT_EQ(log.op_count(), 1);
}

// The ops the version holds: what the op count must say after any import.
std::int64_t ops_in_version(const OpLog& log) {
  std::int64_t n = 0;
  for (const auto& [peer, end] : log.vv().map()) n += end;
  return n;
}

// Imports count only the part of a change not known yet, whichever way it
// arrives, and a rollback takes back what the import counted.
TEST(OpLogOpCount, FollowsTheVersionThroughImports) {
  OpLog a(EngineArena{}), b(EngineArena{});
  commit(a, A, {text("ab")}, 1);
  const VersionVector a0 = a.vv();
  const Bytes a_first = updates_from(a, {});
  commit(a, A, {text("cd", 2), set("x", 1)}, 2);
  const Bytes a_second = updates_from(a, a0);
  const Bytes a_whole = updates_from(a, {});
  import_ok(b, a_whole);
  const VersionVector b0 = b.vv();
  commit(b, B, {text("e", 1)}, 3);
  const Bytes b_first = updates_from(b, b0);
  const VersionVector b1 = b.vv();
  commit(b, B, {set("y", 2)}, 4);
  const Bytes b_second = updates_from(b, b1);

  struct Step {
    const Bytes* body;
    bool roll_back = false;
  };
  struct Case {
    const char* name;
    bool from_store = false;  // opened from a's first change, encoded
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one change at a time", false, {{&a_first}, {&a_second}, {&b_first}, {&b_second}}},
      {"a change partly known", false, {{&a_first}, {&a_whole}, {&a_second}}},
      {"parked, then released", false, {{&b_second}, {&b_first}, {&a_whole}}},
      {"rolled back, then again", false, {{&a_first}, {&a_second, true}, {&a_whole, true}, {&a_second}, {&b_first}}},
      {"over a store opened from bytes", true, {{&a_whole}, {&b_first, true}, {&b_first}, {&b_second}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpLog log(EngineArena{});
    if (c.from_store) {
      OpLog first(EngineArena{});
      import_ok(first, a_first);
      const Bytes encoded = first.change_store().encode_all(first.vv(), first.frontiers());
      ASSERT_TRUE(log.init_from_change_store(SharedBytes::copy_of(encoded)).has_value());
    }
    for (const Step& step : c.steps) {
      auto r = log.import_updates(*step.body);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(log.op_count(), ops_in_version(log));
      if (step.roll_back) {
        log.rollback_import();
      } else {
        log.discard_import_rollback();
      }
      EXPECT_EQ(log.op_count(), ops_in_version(log));
    }
    // A local change after the imports is counted on the same footing.
    commit(log, C, {set("z", 3)}, 5);
    EXPECT_EQ(log.op_count(), ops_in_version(log));
  }
}

}  // namespace
}  // namespace vorn
