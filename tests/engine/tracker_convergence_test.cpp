// Three peers edit one text concurrently, each typing interleaved pieces of
// a real editing trace; their ops are then replayed in several causal orders
// into fresh trackers, which must all produce the same text.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "edit_trace.h"
#include "engine/btree/btree_check.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::apply_items;
using test_support::element_statuses;
using test_support::TextArena;
using test_support::tracker_text;

// An insert uses chunk and a delete uses len and target, and the other kind's fields keep their
// defaults. pos counts elements in the text at deps, so it has no meaning at another version.
struct Op {
  bool insert = true;
  IdFull id;
  VersionVector deps;  // the version it was made at
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
  RichtextChunk chunk;
  ID target;
  // How many counters the op takes up. An insert leaves len at 0, so its count has to come from
  // the chunk.
  std::uint32_t count() const { return insert ? chunk.len() : len; }
};

void apply(Tracker& t, const Op& op) {
  // The tracker must stand at the op's own version first, because op.pos was measured there.
  t.checkout(op.deps, false);
  auto r = op.insert ? t.insert(op.id, op.pos, op.chunk) : t.delete_(op.id.id(), op.target, op.pos, op.len, false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

struct Peer {
  PeerID id;
  Tracker t;
  VersionVector known;
  Lamport next_lamport = 0;

  // The tracker's length includes its placeholder of unknown content, which is taken off to leave
  // the typed text.
  std::uint32_t doc_len() const { return t.len() - Tracker::kUnknownLen; }
  // Testing the first counter is enough, since learn always takes in a whole op.
  bool knows(const Op& op) const { return op.id.counter < known.get(op.id.peer); }
  void learn(const Op& op) {
    known.extend_to_include_end_id(ID{op.id.peer, op.id.counter + static_cast<Counter>(op.count())});
    // The next local op must get a lamport above all it has seen: after an op at lamport 5 with 3
    // elements, it is at least 8.
    next_lamport = std::max(next_lamport, op.id.lamport + op.count());
  }
};

class Simulation {
 public:
  explicit Simulation(std::vector<Op>& ops, TextArena& arena) : ops_(ops), arena_(arena) {
    for (PeerID p : {11u, 7u, 42u}) peers_.push_back(Peer{p, Tracker{}, {}, 0});
  }

  void local(std::size_t who, const test_support::EditPatch& patch) {
    Peer& p = peers_[who];
    // A sync leaves the tracker at the version of the last op it applied, which may lack this
    // peer's other edits.
    p.t.checkout(p.known, false);
    std::uint32_t n = p.doc_len();
    // The trace's positions come from one shared text, while this peer may hold less of it. With
    // 10 elements, a patch at 8 deleting 5 is cut to delete 2.
    std::uint32_t pos = std::min(patch.pos, n);
    std::uint32_t del = std::min(patch.del, n - pos);
    if (del > 0) {
      Op op;
      op.insert = false;
      op.id = IdFull{p.id, p.next_lamport, p.known.get(p.id)};
      op.deps = p.known;
      op.pos = pos;
      op.len = del;
      // The id of the first deleted element is read here, before commit applies the delete.
      auto q = p.t.rope().query_right(pos);
      op.target = p.t.rope().span(q->cursor.leaf).id_at(static_cast<std::uint32_t>(q->cursor.offset));
      commit(p, std::move(op));
    }
    if (!patch.ins.empty()) {
      Op op;
      op.id = IdFull{p.id, p.next_lamport, p.known.get(p.id)};
      // known already covers the delete committed above, so the insert depends on it. pos still
      // fits, as only elements from pos onwards were removed.
      op.deps = p.known;
      op.pos = pos;
      op.chunk = arena_.add(patch.ins);
      commit(p, std::move(op));
    }
  }

  // `to` learns every op `from` knows, in creation order (a causal order).
  void sync(std::size_t to, std::size_t from) {
    Peer& a = peers_[to];
    const Peer& b = peers_[from];
    for (const Op& op : ops_) {
      if (!b.knows(op) || a.knows(op)) continue;
      apply(a.t, op);
      a.learn(op);
    }
  }

  std::vector<Peer>& peers() { return peers_; }

 private:
  void commit(Peer& p, Op op) {
    apply(p.t, op);
    p.learn(op);
    ops_.push_back(std::move(op));
  }

  std::vector<Op>& ops_;
  TextArena& arena_;
  std::vector<Peer> peers_;
};

// An op can go in once its peer's earlier counters are exactly used up and every version entry it
// was made on is covered.
bool ready(const Op& op, const VersionVector& applied) {
  if (applied.get(op.id.peer) != op.id.counter) return false;
  for (const auto& [peer, end] : op.deps)
    if (applied.get(peer) < end) return false;
  return true;
}

TEST(TrackerConvergence, ThreePeersOfARealTraceInSeveralCausalOrders) {
  auto trace = test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
  ASSERT_TRUE(trace) << "automerge-paper trace missing";
  std::vector<Op> ops;
  TextArena arena;
  Simulation sim(ops, arena);
  constexpr std::size_t kPatches = 6000, kBlock = 60;
  for (std::size_t b = 0; b * kBlock < kPatches; ++b) {
    std::size_t who = b % 3;
    for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) sim.local(who, trace->patches[i]);
    if (b % 4 == 1) sim.sync(who, (who + 1) % 3);
    if (b % 7 == 6)
      for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t y = 0; y < 3; ++y)
          if (x != y) sim.sync(x, y);
  }
  for (int round = 0; round < 2; ++round)
    for (std::size_t x = 0; x < 3; ++x)
      for (std::size_t y = 0; y < 3; ++y)
        if (x != y) sim.sync(x, y);
  auto& peers = sim.peers();
  VersionVector full = peers[0].known;
  // The comma operator runs the checkout before the text is read.
  std::u32string expected = (peers[0].t.checkout(full, false), tracker_text(peers[0].t, arena));
  // Guards against the peers agreeing merely because the text is empty or tiny.
  ASSERT_GT(expected.size(), 100u);
  for (Peer& p : peers) {
    ASSERT_EQ(p.known, full);
    p.t.checkout(full, false);
    EXPECT_EQ(tracker_text(p.t, arena), expected) << "peer " << p.id;
  }

  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::vector<const Op*>> per_peer(3);
    // Each list keeps creation order, and its pointers stay valid because ops no longer grows.
    for (const Op& op : ops)
      for (std::size_t k = 0; k < 3; ++k)
        if (op.id.peer == peers[k].id) per_peer[k].push_back(&op);
    std::vector<std::size_t> next(3, 0);
    Tracker t;
    VersionVector applied;
    std::vector<std::pair<VersionVector, std::u32string>> versions;
    for (std::size_t done = 0; done < ops.size(); ++done) {
      std::vector<std::size_t> choice;
      for (std::size_t k = 0; k < 3; ++k)
        if (next[k] < per_peer[k].size() && ready(*per_peer[k][next[k]], applied)) choice.push_back(k);
      // The earliest op not yet applied heads its peer's list and depends only on earlier ones, so
      // there is always a choice.
      ASSERT_FALSE(choice.empty());
      std::size_t k = choice[rng() % choice.size()];
      const Op& op = *per_peer[k][next[k]++];
      apply(t, op);
      applied.extend_to_include_end_id(ID{op.id.peer, op.id.counter + static_cast<Counter>(op.count())});
      if (done % 400 == 399) {
        // After apply the tracker shows only the op's deps and the op itself, so it moves to
        // everything applied before the text is saved.
        t.checkout(applied, false);
        versions.emplace_back(applied, tracker_text(t, arena));
      }
    }
    // The diff from the empty version rebuilds the text.
    std::u32string rebuilt;
    apply_items(rebuilt, t.diff(VersionVector{}, full), arena);
    EXPECT_EQ(rebuilt, expected) << "seed " << seed;
    t.checkout(full, false);
    EXPECT_EQ(tracker_text(t, arena), expected) << "seed " << seed;
    EXPECT_EQ(check_btree(t.rope().tree()), "");

    // Back and forth between versions restores every status, and the diff
    // between two versions turns one text into the other.
    for (std::size_t i = 0; i + 1 < versions.size(); i += 3) {
      const auto& [v1, text1] = versions[i];
      const auto& [v2, text2] = versions[i + 1];
      t.checkout(v1, false);
      EXPECT_EQ(tracker_text(t, arena), text1);
      // Statuses also cover deleted and future elements, which comparing texts would miss.
      auto statuses = element_statuses(t);
      t.checkout(v2, false);
      EXPECT_EQ(tracker_text(t, arena), text2);
      t.checkout(v1, false);
      EXPECT_EQ(element_statuses(t), statuses);
      std::u32string moved = text1;
      apply_items(moved, t.diff(v1, v2), arena);
      EXPECT_EQ(moved, text2);
    }
  }
}

}  // namespace
}  // namespace vorn
