// Lists, movable lists and trees through the document: replicas that edit
// them concurrently converge whatever order their updates arrive in, and a
// checkout to an earlier version and back restores each value.

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"
#include "container_edits.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

using test_support::MovableListEdits;
using test_support::root;
using test_support::state_of;
using test_support::TreeEdits;

void sync(VornDoc& into, VornDoc& from) {
  auto blob = from.export_updates(into.oplog_vv());
  ASSERT_TRUE(blob);
  auto r = into.import(*blob);
  ASSERT_TRUE(r) << r.error().display();
}

struct Replica {
  Replica(PeerID peer, const kestrane::base::Env& env)
      : doc(peer, env),
        list(doc.get_list("list")),
        ml{doc, root(doc, "moves", ContainerType::movable_list())},
        tree{doc, root(doc, "tree", ContainerType::tree())} {
    // A root the store has not met yet is left out of the deep value, one
    // it met and emptied is not: hiding empty roots makes both read alike.
    doc.config().hide_empty_roots->store(true);
  }

  // An edit of the list (0), the movable list (1), the tree (2) or any.
  void random_edit(std::mt19937& rng, int only = -1) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto value = VornValue::from_i64(static_cast<std::int64_t>(rng() % 1000));
    switch (only >= 0 ? static_cast<std::size_t>(only) : pick(3)) {
      case 0:
        if (list.len() > 0 && pick(3) == 0) {
          ASSERT_TRUE(list.delete_(pick(list.len()), 1));
        } else {
          ASSERT_TRUE(list.insert(pick(list.len() + 1), value));
        }
        break;
      case 1: {
        std::size_t n = ml.len();
        std::size_t what = n == 0 ? 0 : pick(4);
        if (what == 0) ml.insert(pick(n + 1), value);
        if (what == 1) ml.erase(pick(n));
        if (what == 2) ml.move(pick(n), pick(n));
        if (what == 3) ml.set(pick(n), value);
        break;
      }
      default: {
        auto nodes = tree.alive();
        std::size_t what = nodes.empty() ? 0 : pick(3);
        auto pos = static_cast<std::uint8_t>(1 + rng() % 250);
        std::optional<TreeID> parent;
        if (!nodes.empty() && pick(2) == 0) parent = nodes[pick(nodes.size())];
        if (what == 0) tree.create(parent, pos);
        if (what == 1) (void)tree.apply(TreeOp::Kind::Move, nodes[pick(nodes.size())], parent, pos);
        if (what == 2) (void)tree.apply(TreeOp::Kind::Delete, nodes[pick(nodes.size())], std::nullopt, 0);
        break;
      }
    }
  }

  VornDoc doc;
  ListHandler list;
  MovableListEdits ml;
  TreeEdits tree;
};

struct SequencesFixture : ::testing::Test {
  kestrane::base::FakeEnv env;
};

TEST_F(SequencesFixture, ReplicasConvergeInAnyOrderAndCheckoutRestores) {
  for (std::uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<Replica>> r;
    for (PeerID p = 1; p <= 3; ++p) r.push_back(std::make_unique<Replica>(p, env));
    std::vector<std::pair<Frontiers, VornValue>> seen;  // replica 0's past versions
    std::vector<Bytes> held;                            // updates delivered late
    std::vector<std::pair<Frontiers, VornValue>> elsewhere;  // the other replicas' versions
    for (int round = 0; round < 12; ++round) {
      for (auto& rep : r) {
        for (int k = 0; k < 4; ++k) rep->random_edit(rng);
        rep->doc.commit();
      }
      // Each round a different pair exchanges, in a different direction.
      std::size_t a = rng() % 3, b = (a + 1 + rng() % 2) % 3;
      sync(r[b]->doc, r[a]->doc);
      if (round % 3 == 1) {
        auto blob = r[a]->doc.export_updates(VersionVector{});
        ASSERT_TRUE(blob);
        held.push_back(std::move(*blob));
      }
      if (round % 4 == 3 && !held.empty()) {
        ASSERT_TRUE(r[(a + 2) % 3]->doc.import(held.front()));
        held.erase(held.begin());
      }
      seen.emplace_back(r[0]->doc.oplog_frontiers(), r[0]->doc.get_deep_value());
      for (std::size_t i = 1; i < 3; ++i) elsewhere.emplace_back(r[i]->doc.oplog_frontiers(), r[i]->doc.get_deep_value());
    }
    for (const Bytes& b : held) ASSERT_TRUE(r[1]->doc.import(b));
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
          if (i != j) sync(r[i]->doc, r[j]->doc);
    VornValue final = r[0]->doc.get_deep_value();
    for (auto& rep : r) {
      EXPECT_EQ(rep->doc.get_deep_value(), final);
      EXPECT_EQ(rep->doc.oplog_vv(), r[0]->doc.oplog_vv());
    }

    // A fresh replica that takes everything in one update agrees too.
    Replica fresh(9, env);
    sync(fresh.doc, r[2]->doc);
    EXPECT_EQ(fresh.doc.get_deep_value(), final);

    VornDoc& d = r[0]->doc;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      auto ok = d.checkout(it->first);
      ASSERT_TRUE(ok) << ok.error().display();
      EXPECT_EQ(d.get_deep_value(), it->second);
    }
    for (const auto& [f, v] : seen) {
      ASSERT_TRUE(d.checkout(f));
      EXPECT_EQ(d.get_deep_value(), v);
    }
    ASSERT_TRUE(d.checkout_to_latest());
    EXPECT_EQ(d.get_deep_value(), final);
    // Sideways and back: jumps between versions of all three replicas, in
    // no order, each from wherever the last one left the state.
    elsewhere.insert(elsewhere.end(), seen.begin(), seen.end());
    for (int jump = 0; jump < 40; ++jump) {
      const auto& [f, v] = elsewhere[rng() % elsewhere.size()];
      auto ok = d.checkout(f);
      ASSERT_TRUE(ok) << ok.error().display();
      EXPECT_EQ(d.get_deep_value(), v);
    }
    ASSERT_TRUE(d.checkout_to_latest());
    EXPECT_EQ(d.get_deep_value(), final);
  }
}

// Two replicas put each of two nodes under the other: the later move is
// dropped on both, so neither ends under itself.
TEST_F(SequencesFixture, ConcurrentTreeMovesIntoACycleAgree) {
  Replica a(1, env), b(2, env);
  TreeID x = a.tree.create(std::nullopt, 10);
  TreeID y = a.tree.create(std::nullopt, 20);
  a.doc.commit();
  sync(b.doc, a.doc);
  ASSERT_TRUE(a.tree.apply(TreeOp::Kind::Move, x, y, 5));
  ASSERT_TRUE(b.tree.apply(TreeOp::Kind::Move, y, x, 5));
  a.doc.commit();
  b.doc.commit();
  sync(a.doc, b.doc);
  sync(b.doc, a.doc);
  EXPECT_EQ(a.doc.get_deep_value(), b.doc.get_deep_value());
  auto st = a.doc.state().lock();
  TreeState& t = state_of<TreeState>(*st, a.tree.idx);
  EXPECT_TRUE(t.is_alive(x));
  EXPECT_TRUE(t.is_alive(y));
  // Exactly one of them stays at the root.
  EXPECT_NE(t.nodes().at(x).parent.kind == TreeParent::Kind::Root, t.nodes().at(y).parent.kind == TreeParent::Kind::Root);
}

// Concurrent moves of one element leave one copy, at the later move's place;
// a concurrent set survives the move.
TEST_F(SequencesFixture, ConcurrentMovesOfOneElementKeepOneCopy) {
  Replica a(1, env), b(2, env);
  for (int i = 0; i < 4; ++i) a.ml.insert(static_cast<std::size_t>(i), VornValue::from_i64(i));
  a.doc.commit();
  sync(b.doc, a.doc);
  a.ml.move(0, 3);
  b.ml.move(0, 1);
  b.ml.set(1, VornValue::from_i64(100));
  a.doc.commit();
  b.doc.commit();
  sync(a.doc, b.doc);
  sync(b.doc, a.doc);
  EXPECT_EQ(a.doc.get_deep_value(), b.doc.get_deep_value());
  EXPECT_EQ(a.ml.len(), 4u);
  auto v = a.doc.get_deep_value();
  ASSERT_TRUE(v.as_map().entries.contains("moves"));
  const auto& items = v.as_map().entries.at("moves").as_list();
  EXPECT_EQ(std::count(items.begin(), items.end(), VornValue::from_i64(100)), 1);
}

// Once an import beside local edits has kept trackers, an import built on
// everything the replica holds takes them too; its movable-list and tree
// edits, which the trackers cannot answer for, still reach the state.
TEST_F(SequencesFixture, ImportAfterKeptTrackersBringsMovableListAndTreeEdits) {
  Replica a(1, env), b(2, env);
  ASSERT_TRUE(a.list.push(VornValue::from_i64(1)));
  a.ml.insert(0, VornValue::from_i64(2));
  a.doc.commit();
  sync(b.doc, a.doc);
  ASSERT_TRUE(a.list.push(VornValue::from_i64(3)));
  ASSERT_TRUE(b.list.push(VornValue::from_i64(4)));
  a.doc.commit();
  b.doc.commit();
  sync(b.doc, a.doc);
  sync(a.doc, b.doc);
  for (int only : {1, 2, 0}) {
    SCOPED_TRACE(only);
    std::mt19937 rng(static_cast<std::uint32_t>(only + 5));
    for (int k = 0; k < 3; ++k) a.random_edit(rng, only);
    a.doc.commit();
    sync(b.doc, a.doc);
    EXPECT_EQ(b.doc.get_deep_value(), a.doc.get_deep_value());
  }
  Replica fresh(9, env);
  sync(fresh.doc, a.doc);
  EXPECT_EQ(fresh.doc.get_deep_value(), b.doc.get_deep_value());
}

TEST_F(SequencesFixture, ListHandlerEdits) {
  VornDoc doc(1, env);
  ListHandler list = doc.get_list("list");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(list.push(VornValue::from_i64(i)));
  auto past = list.insert(6, VornValue::from_i64(9));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is<VornError::OutOfBound>());
  ASSERT_TRUE(list.delete_(1, 3));
  EXPECT_EQ(list.get_value(), VornValue::from_list({VornValue::from_i64(0), VornValue::from_i64(4)}));
  EXPECT_TRUE(list.delete_(7, 0));
  auto container = list.push(VornValue::from_container(ContainerID::root("x", ContainerType::map())));
  EXPECT_FALSE(container);
  EXPECT_EQ(list.len(), 2u);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A shallow copy has no ops from before its root, only the state there.
// Its lists and trees start from that state, so every version after the
// root checks out; its movable lists check out what the history after the
// root holds, and a move back that would bring a slot from before the root
// back is refused, leaving the state as it was, never answered with a wrong
// value.
struct ShallowCheckouts : SequencesFixture {
  // Checks `to` out on the shallow copy: true when it moved there, with the
  // value the full document had; false when refused, with nothing changed.
  static bool shallow_checkout(VornDoc& copy, const std::pair<Frontiers, VornValue>& to) {
    const VornValue before = copy.get_deep_value();
    const Frontiers at = copy.state_frontiers();
    auto ok = copy.checkout(to.first);
    if (ok) {
      EXPECT_EQ(copy.get_deep_value(), to.second);
      return true;
    }
    EXPECT_TRUE(ok.error().is<VornError::NotImplemented>()) << ok.error().display();
    EXPECT_EQ(ok.error().display(), "Not implemented: list content the history does not hold");
    EXPECT_EQ(copy.get_deep_value(), before);
    EXPECT_EQ(copy.state_frontiers(), at);
    return false;
  }

  using Versions = std::vector<std::pair<Frontiers, VornValue>>;
  // Commits `count` edits on `full` after its root, one commit each, keeping
  // every version with its value (the root first), and loads a shallow
  // snapshot at the root into `copy`.
  static Versions load_shallow_copy(Replica& full, std::size_t count, const std::function<void(std::size_t)>& edit,
                                    Replica& copy) {
    Versions seen{{full.doc.oplog_frontiers(), full.doc.get_deep_value()}};
    for (std::size_t i = 0; i < count; ++i) {
      edit(i);
      full.doc.commit();
      seen.emplace_back(full.doc.oplog_frontiers(), full.doc.get_deep_value());
    }
    auto blob = full.doc.export_shallow_snapshot(seen.front().first);
    EXPECT_TRUE(blob);
    if (!blob) return seen;
    EXPECT_TRUE(copy.doc.import(*blob));
    EXPECT_EQ(copy.doc.get_deep_value(), seen.back().second);
    return seen;
  }
};

TEST_F(ShallowCheckouts, MovableListsMoveBackWithinTheHistoryOrRefuse) {
  using Edit = std::function<void(MovableListEdits&)>;
  struct Case {
    const char* what;
    std::vector<Edit> after_root;  // one commit each
    std::size_t back_to;           // the version checked out: 0 is the root
    bool restores;
  } cases[] = {
      {"an item added after the root and removed",
       {[](auto& ml) { ml.insert(3, VornValue::from_i64(4)); }, [](auto& ml) { ml.erase(3); }}, 1, true},
      {"values set twice after the root", {[](auto& ml) { ml.set(0, VornValue::from_i64(8)); },
                                           [](auto& ml) { ml.set(0, VornValue::from_i64(9)); }},
       1, true},
      {"an item of the root removed", {[](auto& ml) { ml.erase(1); }}, 0, false},
      {"an item of the root moved", {[](auto& ml) { ml.move(2, 0); }}, 0, false},
      {"an item added after the root and moved twice",
       {[](auto& ml) { ml.insert(3, VornValue::from_i64(4)); }, [](auto& ml) { ml.move(3, 0); },
        [](auto& ml) { ml.move(0, 2); }},
       1, true},
      {"an item of the root moved twice, back to its first move",
       {[](auto& ml) { ml.move(0, 2); }, [](auto& ml) { ml.move(2, 1); }}, 1, true},
      {"an item of the root moved twice, back to the root",
       {[](auto& ml) { ml.move(0, 2); }, [](auto& ml) { ml.move(2, 1); }}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Replica full(1, env);
    for (int v : {1, 2, 3}) full.ml.insert(full.ml.len(), VornValue::from_i64(v));
    full.doc.commit();
    Replica copy(2, env);
    const Versions seen =
        load_shallow_copy(full, c.after_root.size(), [&](std::size_t i) { c.after_root[i](full.ml); }, copy);
    EXPECT_EQ(shallow_checkout(copy.doc, seen[c.back_to]), c.restores);
    ASSERT_TRUE(copy.doc.checkout_to_latest());
    EXPECT_EQ(copy.doc.get_deep_value(), seen.back().second);
  }
}

// Lists and trees: the root's content brought back in any order its ids
// and moves came in.
TEST_F(ShallowCheckouts, ListsAndTreesMoveBackToEveryVersionAfterTheRoot) {
  using Edit = std::function<void(Replica&)>;
  auto insert = [](std::size_t pos, int v) {
    return Edit([=](Replica& r) { ASSERT_TRUE(r.list.insert(pos, VornValue::from_i64(v))); });
  };
  auto erase = [](std::size_t pos) { return Edit([=](Replica& r) { ASSERT_TRUE(r.list.delete_(pos, 1)); }); };
  // Tree nodes by the counter of the op that made them.
  auto create = [](std::optional<std::size_t> parent, std::uint8_t pos) {
    return Edit([=](Replica& r) {
      std::optional<TreeID> p;
      if (parent) p = TreeID{r.doc.peer_id(), static_cast<Counter>(*parent)};
      r.tree.create(p, pos);
    });
  };
  auto move = [](std::size_t node, std::optional<std::size_t> parent, std::uint8_t pos) {
    return Edit([=](Replica& r) {
      std::optional<TreeID> p;
      if (parent) p = TreeID{r.doc.peer_id(), static_cast<Counter>(*parent)};
      ASSERT_TRUE(r.tree.apply(TreeOp::Kind::Move, TreeID{r.doc.peer_id(), static_cast<Counter>(node)}, p, pos));
    });
  };
  struct Case {
    const char* what;
    std::vector<Edit> to_root;     // one commit each
    std::vector<Edit> after_root;  // one commit each
  } cases[] = {
      {"list items written back to front, one deleted after the root",
       {insert(0, 1), insert(0, 2), insert(0, 3)}, {erase(1), erase(0)}},
      {"a list run written before an item ahead of it, cut after the root",
       {insert(0, 1), insert(1, 2), insert(2, 3), insert(0, 4)}, {insert(2, 5), erase(3)}},
      {"a tree node made before its parent moved", {create(std::nullopt, 10), create(0, 10), move(0, std::nullopt, 20)},
       {create(std::nullopt, 30), move(1, std::nullopt, 40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Replica full(1, env);
    for (const Edit& e : c.to_root) {
      e(full);
      full.doc.commit();
    }
    Replica copy(2, env);
    const Versions seen =
        load_shallow_copy(full, c.after_root.size(), [&](std::size_t i) { c.after_root[i](full); }, copy);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) EXPECT_TRUE(shallow_checkout(copy.doc, *it));
    for (const auto& v : seen) EXPECT_TRUE(shallow_checkout(copy.doc, v));
    ASSERT_TRUE(copy.doc.checkout_to_latest());
    EXPECT_EQ(copy.doc.get_deep_value(), seen.back().second);
  }
}

TEST_F(ShallowCheckouts, RandomMovesBackNeverGiveAWrongValue) {
  struct Kind {
    const char* name;
    int edit;          // Replica::random_edit's kind
    bool may_refuse;   // some versions need content from before the root
  } kinds[] = {{"list", 0, false}, {"movable list", 1, true}, {"tree", 2, false}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::size_t restored = 0, refused = 0;
    for (std::uint32_t seed : {2u, 5u, 17u, 23u}) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      Replica full(1, env);
      std::vector<std::pair<Frontiers, VornValue>> seen;
      for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 3; ++k) full.random_edit(rng, kind.edit);
        full.doc.commit();
        seen.emplace_back(full.doc.oplog_frontiers(), full.doc.get_deep_value());
      }
      const std::size_t root_at = 10;
      auto blob = full.doc.export_shallow_snapshot(seen[root_at].first);
      ASSERT_TRUE(blob);
      Replica copy(2, env);
      ASSERT_TRUE(copy.doc.import(*blob));
      for (int jump = 0; jump < 40; ++jump) {
        const auto& to = seen[root_at + rng() % (seen.size() - root_at)];
        (shallow_checkout(copy.doc, to) ? restored : refused)++;
      }
      ASSERT_TRUE(copy.doc.checkout_to_latest());
      EXPECT_EQ(copy.doc.get_deep_value(), seen.back().second);
    }
    EXPECT_GT(restored, 0u);
    if (kind.may_refuse) {
      EXPECT_GT(refused, 0u);
    } else {
      EXPECT_EQ(refused, 0u);
    }
  }
}

}  // namespace
}  // namespace vorn
