/*
 * Exercises how a change, a run of ops by one peer, is cut, joined, trimmed and held back until
 * its deps arrive. One helper builds the small text changes the tests share. Counters number a
 * peer's atoms and ranges are half-open, so ten characters from counter 100 cover 100..110.
 * Version vectors hold end counters in the same way, which decides the boundary cases of trimming
 * and readiness.
 */
#include <gtest/gtest.h>

#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/oplog/pending_changes.h"

namespace vorn {
namespace {

constexpr PeerID kAuthor = 5, kDepAuthor = 6;

// Each ASCII character is one atom, so the text's length sets the counter span. The only dep is on
// another peer, which makes it easy to tell from a dep on the author's own previous atom.
Change text_change(EngineArena& arena, Counter counter, Lamport lamport, std::string_view text) {
  ContainerIdx t = arena.register_container(ContainerID::root("t", ContainerType::text()));
  auto s = arena.alloc_str(text);
  Change c;
  c.id = {kAuthor, counter};
  c.lamport = lamport;
  c.deps = Frontiers(ID{kDepAuthor, 1});
  c.ops.push(Op{ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start, 0}), counter, t});
  return c;
}

TEST(Change, SliceKeepsOrReplacesDeps) {
  EngineArena arena;
  Change c = text_change(arena, 100, 50, "0123456789");
  // Offsets count from the change's start, so 3 gives counter 100 + 3 and lamport 50 + 3. A piece
  // cut from the middle depends on the atom just before it, 102; one from offset 0 keeps the
  // original deps.
  Change mid = c.slice(3, 7);
  EXPECT_EQ(mid.id, (ID{kAuthor, 103}));
  EXPECT_EQ(mid.lamport, 53u);
  ASSERT_EQ(mid.ops.size(), 1u);
  EXPECT_EQ(mid.ops[0].content.as_list()->get<ListInsertText>()->slice.as_chars(), "3456");
  EXPECT_EQ(mid.deps, Frontiers(ID{kAuthor, 102}));
  EXPECT_EQ(c.slice(0, 4).deps, c.deps);
  EXPECT_THROW(c.slice(4, 11), Fault);
}

TEST(Change, CanMergeRight) {
  EngineArena arena;
  Change a = text_change(arena, 0, 0, "ab");
  a.timestamp = 10;
  // Untweaked, b continues a exactly: a covers 0..2, b starts at 2 and depends on atom 1, and the
  // time gap 11 - 10 equals the interval of 1, which still merges.
  auto next = [&](auto tweak) {
    Change b = text_change(arena, 2, 2, "c");
    b.deps = Frontiers(ID{kAuthor, 1});
    b.timestamp = 11;
    tweak(b);
    return b;
  };
  struct Case {
    const char* name;
    Change b;
    bool want;
  } cases[] = {
      {"continues", next([](Change&) {}), true},
      {"two deps", next([](Change& b) { b.deps = Frontiers::from_ids({ID{kAuthor, 1}, ID{kDepAuthor, 0}}); }), false},
      {"gap", next([](Change& b) { b.id.counter = 3; }), false},
      {"late", next([](Change& b) { b.timestamp = 12; }), false},
      {"message", next([](Change& b) { b.commit_msg = std::make_shared<const std::string>("m"); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.can_merge_right(c.b, 1), c.want) << c.name;
  Change overflow = next([](Change& b) { b.timestamp = INT64_MIN; });
  // INT64_MIN - INT64_MAX wrapped to 64 bits is 1, which would pass for a gap within the interval.
  a.timestamp = INT64_MAX;
  EXPECT_FALSE(a.can_merge_right(overflow, 1));
}

TEST(Change, TrimAndCollect) {
  EngineArena arena;
  Change c = text_change(arena, 10, 0, "abcde");
  Change t = c;
  // The change covers 10..15, so trimming to 15 leaves nothing and returns false; trimming to 14
  // leaves one atom.
  EXPECT_FALSE(trim_front(t, 15));
  t = c;
  EXPECT_TRUE(trim_front(t, 14));
  EXPECT_EQ(t.atom_len(), 1u);
  std::vector<Change> out;
  collect_changes_after(VersionVector(), c, out);
  VersionVector vv;
  vv.set(kAuthor, 12);
  collect_changes_after(vv, c, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].atom_len(), 5u);
  EXPECT_EQ(out[1].id, (ID{kAuthor, 12}));
}

TEST(PendingChanges, Readiness) {
  EngineArena arena;
  Change c = text_change(arena, 10, 0, "abcde");  // 10..15, depends on (kDepAuthor, 1)
  // The arguments are end counters: q = 2 means atom 1 of the other peer is present, q = 1 that it
  // is missing.
  auto vv = [](Counter p, Counter q) {
    VersionVector v;
    v.set(kAuthor, p);
    v.set(kDepAuthor, q);
    return v;
  };
  using K = ChangeReadiness::Kind;
  const Frontiers other = c.deps;
  // A dep on the change's own peer is read off that peer's end; one inside
  // the change itself (damaged input) is never there.
  const Frontiers own(ID{kAuthor, 9});
  const Frontiers both = Frontiers::from_ids({ID{kAuthor, 9}, ID{kDepAuthor, 1}});
  const Frontiers own_inside(ID{kAuthor, 11});
  struct Case {
    VersionVector v;
    Frontiers deps;
    K kind;
    ID missing;
  } cases[] = {
      {vv(15, 2), other, K::AlreadyApplied, {}},
      {vv(9, 2), other, K::Pending, ID{kAuthor, 9}},
      {vv(10, 2), other, K::CanApplyDirectly, {}},
      {vv(12, 2), other, K::CanApplyDirectly, {}},
      {vv(10, 1), other, K::Pending, ID{kDepAuthor, 1}},
      {vv(10, 0), own, K::CanApplyDirectly, {}},
      {vv(10, 1), both, K::Pending, ID{kDepAuthor, 1}},
      {vv(10, 2), both, K::CanApplyDirectly, {}},
      {vv(10, 2), own_inside, K::Pending, ID{kAuthor, 11}},
  };
  for (const auto& k : cases) {
    c.deps = k.deps;
    auto r = check_change_readiness(k.v, c);
    EXPECT_EQ(r.kind, k.kind);
    if (k.kind == K::Pending) {
      EXPECT_EQ(r.missing, k.missing);
    }
  }
  c.deps = other;
  PendingChanges pending;
  std::vector<ID> log;
  // The change is filed under the dep it waits for, and that id goes to the log when one is given;
  // the null log below records nothing.
  pending.insert(&log, ID{kDepAuthor, 1}, c);
  Change d = c;
  d.id.counter = 20;
  pending.insert(nullptr, ID{kDepAuthor, 1}, d);
  EXPECT_EQ(log, (std::vector<ID>{ID{kDepAuthor, 1}}));
  const auto& list = pending.by_peer().at(kDepAuthor).at(1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].change.id.counter, 20);
}

}  // namespace
}  // namespace vorn
