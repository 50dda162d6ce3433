// A reversed delete (a run of backspaces merged into one op) goes over the
// rope in one pass and records its op ids a run at a time; it must leave the
// tracker exactly as the single reversed deletes it stands for, last element
// first, would: the same elements, statuses and real ids, the same id index
// fragments, the same versions on checkout and the same diffs.

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <tuple>

#include "engine/btree/btree_check.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::TextArena;
using test_support::tracker_text;

struct ReversedDeleteCase {
  unsigned seed;
  int edits;                 // ops before the reversed delete
  std::uint32_t max_len;     // of a reversed delete
  bool into_unknown;         // the range may run into the unknown content
  std::uint32_t max_insert = 6;
};

// Every element in rope order with what a delete may change on it.
std::vector<std::tuple<PeerID, Counter, bool, int, bool, PeerID, Counter>> reversed_delete_elements(const Tracker& t) {
  std::vector<std::tuple<PeerID, Counter, bool, int, bool, PeerID, Counter>> out;
  for (const FugueSpan& s : t.rope().tree().iter()) {
    for (std::uint32_t k = 0; k < s.len(); ++k) {
      // Deletes reach only the start of the unknown content.
      if (s.id.peer == FugueSpan::kUnknownPeer && s.id.counter + static_cast<std::int64_t>(k) >= 1000) break;
      ID real = s.real_id ? ID{s.real_id.to_id().peer, s.real_id.to_id().counter + static_cast<Counter>(k)} : ID{};
      out.emplace_back(s.id.peer, s.id.counter + static_cast<Counter>(k), s.status.future, s.status.delete_times,
                       s.real_id.has_value(), real.peer, real.counter);
    }
  }
  return out;
}

// Diff items with neighbours of one kind joined: how a walk cuts its items
// follows the rope's spans, which may differ.
struct ReversedDeleteItem {
  RopeDiffItem::Kind kind;
  std::uint64_t len;
  std::uint32_t chunk_start;
  ID id;
  friend bool operator==(const ReversedDeleteItem&, const ReversedDeleteItem&) = default;
  friend std::ostream& operator<<(std::ostream& o, const ReversedDeleteItem& i) {
    return o << static_cast<int>(i.kind) << ":" << i.len << "@" << i.chunk_start << "/" << i.id.peer << "."
             << i.id.counter;
  }
};

std::vector<ReversedDeleteItem> reversed_delete_items(RopeDiffWalk walk) {
  std::vector<ReversedDeleteItem> out;
  while (auto item = walk.next()) {
    bool ins = item->kind == RopeDiffItem::Kind::Insert;
    ReversedDeleteItem n{item->kind, ins ? item->chunk.len() : item->len, ins ? item->chunk.start : 0,
                         ins ? item->id : ID{}};
    if (!out.empty() && out.back().kind == n.kind) {
      ReversedDeleteItem& b = out.back();
      bool unknown = b.chunk_start == RichtextChunk::kUnknown && n.chunk_start == RichtextChunk::kUnknown;
      if (!ins || ((unknown || b.chunk_start + b.len == n.chunk_start) && b.id.peer == n.id.peer &&
                   b.id.counter + static_cast<std::int64_t>(b.len) == n.id.counter)) {
        b.len += n.len;
        continue;
      }
    }
    out.push_back(n);
  }
  return out;
}

// What the id index records for the delete op's peer.
std::vector<std::tuple<Counter, PeerID, Counter, Counter>> reversed_delete_fragments(const Tracker& t, PeerID peer) {
  std::vector<std::tuple<Counter, PeerID, Counter, Counter>> out;
  if (const auto* list = t.id_to_cursor().fragments(peer)) {
    for (const IdFragment& f : *list) {
      const auto* s = std::get_if<IdSpan>(&f.target);
      if (!s) {
        ADD_FAILURE() << "a delete op recorded as something else";
        continue;
      }
      out.emplace_back(f.counter, s->peer, s->counter.start, s->counter.end);
    }
  }
  return out;
}

// Inserts and forward deletes by two peers, some made at older versions so
// that the rope holds concurrent runs and tombstones.
struct ReversedDeleteHistory {
  struct Step {
    bool insert;
    IdFull id;
    VersionVector at;
    std::uint32_t pos, len;
    RichtextChunk chunk;
  };
  std::vector<Step> steps;
  VersionVector full;

  void apply(Tracker& t) const {
    for (const Step& s : steps) {
      t.checkout(s.at, false);
      auto r = s.insert ? t.insert(s.id, s.pos, s.chunk) : t.delete_(s.id.id(), s.id.id(), s.pos, s.len, false);
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    t.checkout(full, false);
  }
};

ReversedDeleteHistory make_history(std::mt19937& rng, TextArena& arena, int edits, std::uint32_t max_insert) {
  ReversedDeleteHistory h;
  Tracker gen;
  Counter next[3] = {0, 0, 0};
  Lamport lamport = 0;
  VersionVector older;
  for (int i = 0; i < edits; ++i) {
    PeerID peer = 1 + rng() % 2;
    VersionVector at = (rng() % 4 == 0) ? older : h.full;
    if (rng() % 5 == 0) older = h.full;
    gen.checkout(at, false);
    std::uint32_t known = gen.len() - Tracker::kUnknownLen;
    ReversedDeleteHistory::Step s{true, IdFull{peer, lamport, next[peer]}, at, 0, 0, {}};
    if (known > 0 && rng() % 3 == 0) {
      s.insert = false;
      s.pos = rng() % known;
      s.len = 1 + rng() % std::min<std::uint32_t>(known - s.pos, 4);
    } else {
      std::u32string text(1 + rng() % max_insert, U'a');
      for (char32_t& c : text) c = U'a' + static_cast<char32_t>(rng() % 26);
      s.pos = known == 0 ? 0 : rng() % (known + 1);
      s.chunk = arena.add(text);
      s.len = s.chunk.len();
    }
    auto r = s.insert ? gen.insert(s.id, s.pos, s.chunk) : gen.delete_(s.id.id(), s.id.id(), s.pos, s.len, false);
    EXPECT_TRUE(r.has_value());
    next[peer] += static_cast<Counter>(s.len);
    lamport += s.len;
    h.full.extend_to_include_end_id(ID{peer, next[peer]});
    h.steps.push_back(std::move(s));
  }
  return h;
}

TEST(TrackerReversedDelete, OnePassMatchesSingleDeletesLastFirst) {
  const ReversedDeleteCase cases[] = {
      {1, 10, 5, false},  {2, 40, 12, false}, {3, 80, 30, false}, {4, 120, 60, false},
      {5, 60, 20, true},  {6, 150, 8, false}, {7, 30, 40, true},  {8, 200, 100, false},
      {9, 100, 600, false, 400},  // long runs, past the id index's merge limit
  };
  for (const ReversedDeleteCase& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " round " << round);
      std::mt19937 rng(c.seed * 1000 + static_cast<unsigned>(round));
      TextArena arena;
      ReversedDeleteHistory h = make_history(rng, arena, c.edits, c.max_insert);
      Tracker fast, slow;
      h.apply(fast);
      h.apply(slow);
      // Two reversed deletes by one peer: the second may extend the id
      // index fragment the first left.
      ID op{3, 0};
      std::uint32_t len = 0;
      for (int d = 0; d < 2; ++d) {
        std::uint32_t known = fast.len() - Tracker::kUnknownLen;
        std::uint32_t room = c.into_unknown ? known + 50 : known;
        if (room < 2) break;
        std::uint32_t pos = rng() % (room - 1);
        std::uint32_t n = 2 + rng() % std::min(c.max_len - 1, room - pos - 1);
        ID at{op.peer, static_cast<Counter>(len)};
        ID target{4, static_cast<Counter>(rng() % 100)};
        ASSERT_TRUE(fast.delete_(at, target, pos, n, true).has_value());
        for (std::uint32_t i = n; i-- > 0;) {
          ID single{op.peer, static_cast<Counter>(len + n - 1 - i)};
          ASSERT_TRUE(
              slow.delete_(single, ID{target.peer, target.counter + static_cast<Counter>(i)}, pos + i, 1, true)
                  .has_value());
        }
        len += n;
      }
      if (len == 0) continue;
      EXPECT_EQ(check_btree(fast.rope().tree()), "");
      EXPECT_EQ(reversed_delete_fragments(fast, op.peer), reversed_delete_fragments(slow, op.peer));
      EXPECT_EQ(reversed_delete_elements(fast), reversed_delete_elements(slow));
      EXPECT_EQ(tracker_text(fast, arena), tracker_text(slow, arena));
      EXPECT_EQ(fast.current_vv(), slow.current_vv());
      EXPECT_EQ(fast.applied_vv(), slow.applied_vv());

      // The id index must know the delete the same way: undoing it, part of
      // it, and redoing it agree, and so do the diffs over it.
      VersionVector after = h.full;
      after.extend_to_include_end_id(ID{op.peer, static_cast<Counter>(len)});
      VersionVector partial = h.full;
      partial.extend_to_include_end_id(ID{op.peer, static_cast<Counter>(len / 2)});
      for (const VersionVector* v : {&h.full, &partial, &after, &h.full}) {
        fast.checkout(*v, false);
        slow.checkout(*v, false);
        EXPECT_EQ(reversed_delete_elements(fast), reversed_delete_elements(slow));
        EXPECT_EQ(tracker_text(fast, arena), tracker_text(slow, arena));
      }
      EXPECT_EQ(reversed_delete_items(fast.diff(VersionVector{}, after)),
                reversed_delete_items(slow.diff(VersionVector{}, after)));
      EXPECT_EQ(reversed_delete_items(fast.diff(h.full, after)), reversed_delete_items(slow.diff(h.full, after)));
      EXPECT_EQ(reversed_delete_items(fast.diff(after, partial)), reversed_delete_items(slow.diff(after, partial)));
    }
  }
}

}  // namespace
}  // namespace vorn
