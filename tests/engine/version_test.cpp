#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/hex.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"
#include "peers.h"

namespace vorn {
namespace {

using kestrane::base::from_hex;
using kestrane::base::to_hex;

using test_support::A;
using test_support::B;
using test_support::C;

using test_support::vv;

TEST(VersionVector, ValuesBelowOneEqualAbsent) {
  EXPECT_EQ(vv({{A, 0}}), VersionVector());
  EXPECT_EQ(vv({{A, -1}}), VersionVector());
  EXPECT_NE(vv({{A, 3}}), VersionVector());
  EXPECT_EQ(vv({{A, 2}}), vv({{A, 2}, {B, 0}}));
}

TEST(VersionVector, MergeAndOrder) {
  auto a = vv({{A, 5}});
  a.merge(vv({{A, 0}, {B, 2}}));
  EXPECT_EQ(a, vv({{A, 5}, {B, 2}}));
  a.merge(vv({{A, 3}}));
  EXPECT_EQ(a.get(A), 5);
  EXPECT_EQ(a.map().count(A), 1u);

  struct Case {
    VersionVector x, y;
    VersionOrder want;
  } cases[] = {
      {vv({{A, 2}}), vv({{A, 2}, {B, 0}}), VersionOrder::Equal},
      {vv({{A, 2}}), vv({{B, 1}}), VersionOrder::Incomparable},
      {vv({{A, 1}}), vv({{A, 2}}), VersionOrder::Less},
      {vv({{A, 3}, {B, 1}}), vv({{A, 2}}), VersionOrder::Greater},
      {vv({{A, -4}}), vv({}), VersionOrder::Equal},
  };
  for (const auto& c : cases) EXPECT_EQ(c.x.partial_cmp(c.y), c.want) << debug_string(c.x) << debug_string(c.y);

  auto d = vv({{A, 5}}).diff(vv({{A, 3}, {B, 2}}));
  EXPECT_EQ(d.self_ahead.size(), 1u);
  EXPECT_EQ(d.self_ahead[A], (CounterSpan{3, 5}));
  EXPECT_EQ(d.other_ahead.size(), 1u);
  EXPECT_EQ(d.other_ahead[B], (CounterSpan{0, 2}));

  auto spans = vv({{A, 5}, {B, 1}}).sub_iter(vv({{A, 2}, {B, 4}}));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (IdSpan{A, {2, 5}}));

  VersionVector sat;
  sat.extend_to_include_last_id(ID{A, INT32_MAX});
  EXPECT_EQ(sat.get(A), INT32_MAX);
}

TEST(VersionVector, LookUpsAtEverySize) {
  // Small vectors are walked, larger ones hashed: both answer alike, for
  // present peers, a stored value below one, and absent peers; overwriting
  // and extending a held peer keep the entries and their byte order.
  auto peer = [](PeerID i) { return 0x9e3779b97f4a7c15ULL * (i + 1); };
  for (PeerID n = 1; n <= 12; ++n) {
    VersionVector v;
    for (PeerID i = 0; i < n; ++i) v.set(peer(i), i == 0 ? -1 : static_cast<Counter>(i + 1));
    for (PeerID i = 0; i < n; ++i)
      EXPECT_EQ(v.get(peer(i)), i == 0 ? -1 : static_cast<Counter>(i + 1)) << n << " " << i;
    EXPECT_EQ(v.get(peer(n)), 0) << n;
    EXPECT_EQ(v.get(0), 0) << n;

    // The same peers put in in the same order with the final ends.
    VersionVector want;
    for (PeerID i = 0; i < n; ++i) want.set(peer(i), static_cast<Counter>(10 * i + 10));
    for (PeerID i = 0; i < n; ++i) {
      v.set(peer(i), 0);
      v.extend_to_include_end_id(ID{peer(i), static_cast<Counter>(10 * i + 10)});
      v.extend_to_include_end_id(ID{peer(i), 5});
    }
    EXPECT_EQ(v.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(to_hex(v.encode()), to_hex(want.encode())) << n;
    v.extend_to_include_end_id(ID{peer(n), 3});
    EXPECT_EQ(v.get(peer(n)), 3) << n;
  }
}

TEST(VersionVector, AdvanceMovesOnlyAPeerAtTheGivenEnd) {
  // Walked and hashed alike: a held peer at the given end moves on, one
  // elsewhere and an absent peer asked from above 0 are left as they were,
  // an absent peer asked from 0 goes in.
  auto peer = [](PeerID i) { return 0x9e3779b97f4a7c15ULL * (i + 1); };
  for (PeerID n = 1; n <= 12; ++n) {
    VersionVector v;
    for (PeerID i = 0; i < n; ++i) v.set(peer(i), static_cast<Counter>(i + 1));
    const VersionVector before = v;
    const PeerID held = peer(n - 1);
    const auto at = static_cast<Counter>(n);
    EXPECT_FALSE(v.advance(held, at + 1, at + 5)) << n;
    EXPECT_FALSE(v.advance(held, at - 1, at + 5)) << n;
    EXPECT_FALSE(v.advance(peer(n), 3, 7)) << n;
    EXPECT_EQ(to_hex(v.encode()), to_hex(before.encode())) << n;
    EXPECT_TRUE(v.advance(held, at, at + 5)) << n;
    EXPECT_EQ(v.get(held), at + 5) << n;
    EXPECT_TRUE(v.advance(peer(n), 0, 4)) << n;
    EXPECT_EQ(v.get(peer(n)), 4) << n;
    EXPECT_EQ(v.size(), static_cast<std::size_t>(n + 1)) << n;
  }
}

TEST(VersionVector, CopiesOverAnotherLeaveWhatAFreshCopyGives) {
  // A copy over a vector of the same peers in the same order overwrites
  // the ends in place. Either way the result must be the map a fresh copy
  // gives: the same bytes, and the same bytes after more peers go in, which
  // shows the same buckets and growth.
  auto peer = [](PeerID i) { return 0x9e3779b97f4a7c15ULL * (i + 1); };
  auto built = [&](std::initializer_list<PeerID> order, Counter base) {
    VersionVector v;
    for (PeerID i : order) v.set(peer(i), base + static_cast<Counter>(i));
    return v;
  };
  struct Case {
    const char* name;
    VersionVector target;
    VersionVector source;
  };
  // Two peers in many buckets, and the same two in the order two fresh
  // sets leave them: a map that took one peer and then another holds the
  // newer one first.
  VersionVector grown;
  for (PeerID i = 0; i < 40; ++i) grown.set(peer(i), 1);
  for (PeerID i = 2; i < 40; ++i) grown.erase(peer(i));
  std::vector<PeerID> grown_order;
  for (const auto& [p, c] : grown) grown_order.push_back(p);
  VersionVector two;
  two.set(grown_order[1], 40);
  two.set(grown_order[0], 50);
  std::vector<Case> cases;
  cases.push_back({"same peers, same order", built({0, 1}, 1), built({0, 1}, 9)});
  cases.push_back({"eight peers, same order", built({0, 1, 2, 3, 4, 5, 6, 7}, 1), built({0, 1, 2, 3, 4, 5, 6, 7}, 5)});
  cases.push_back({"same peers, another order", built({1, 0}, 1), built({0, 1}, 9)});
  cases.push_back({"other peers", built({2, 3}, 1), built({0, 1}, 9)});
  cases.push_back({"same peers and order, more buckets", grown, two});
  cases.push_back({"same peers and order, fewer buckets", two, grown});
  cases.push_back({"fewer peers", built({0}, 1), built({0, 1, 2}, 9)});
  cases.push_back({"more peers", built({0, 1, 2}, 1), built({0}, 9)});
  cases.push_back({"onto an empty one", VersionVector(), built({0, 1}, 9)});
  cases.push_back({"an empty one", built({0, 1}, 1), VersionVector()});
  for (Case& c : cases) {
    VersionVector fresh(c.source);
    c.target = c.source;
    EXPECT_EQ(to_hex(c.target.encode()), to_hex(fresh.encode())) << c.name;
    EXPECT_EQ(c.target.map().bucket_count(), fresh.map().bucket_count()) << c.name;
    EXPECT_EQ(c.target, c.source) << c.name;
    EXPECT_EQ(c.target.size(), c.source.size()) << c.name;
    for (PeerID i = 50; i < 80; ++i) {
      c.target.set(peer(i), 1);
      fresh.set(peer(i), 1);
      EXPECT_EQ(to_hex(c.target.encode()), to_hex(fresh.encode())) << c.name << " then " << i;
    }
  }
  VersionVector self = built({0, 1, 2}, 3);
  const VersionVector& same = self;
  self = same;
  EXPECT_EQ(to_hex(self.encode()), to_hex(built({0, 1, 2}, 3).encode()));
}

TEST(VersionVector, ByteForm) {
  auto bytes = vv({{5, -1}}).encode();
  EXPECT_EQ(to_hex(bytes), "010501");
  auto back = VersionVector::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(5), -1);
  // A huge count with no entries behind it fails instead of reserving it.
  EXPECT_FALSE(VersionVector::decode(*from_hex("ffffffffffffffff7f")).has_value());
  // A counter of more than 5 bytes, or a fifth byte above 15, is refused.
  EXPECT_FALSE(VersionVector::decode(*from_hex("0101ffffffff1f")).has_value());
  EXPECT_TRUE(VersionVector::decode(*from_hex("0101ffffffff0f")).has_value());
}

TEST(PersistentVersionVector, SharedCopiesAndExtend) {
  auto p = PersistentVersionVector::from_vv(vv({{A, 3}}));
  auto q = p;
  EXPECT_TRUE(q.shares_with(p));
  q.insert(B, 4);
  EXPECT_FALSE(q.shares_with(p));
  EXPECT_EQ(p.get(B), 0);
  EXPECT_EQ(q.get(B), 4);
  q.insert(A, -2);
  PersistentVersionVector r;
  r.insert(A, 1);
  q.extend_to_include_vv(r);
  EXPECT_EQ(q.get(A), 1);
  VersionVector plain;
  plain.extend_to_include_vv(q);
  EXPECT_EQ(plain, vv({{A, 1}, {B, 4}}));
}

// A version made from a DAG node's iterates its entries as a hash map built
// by the same writes would, copies included: versions made from it (walk
// versions, encodings) depend on that order. Random writes on shared copies,
// across the few entries held in place and the many beyond them.
TEST(PersistentVersionVector, IteratesAsTheMapOfTheSameWrites) {
  std::mt19937_64 rng(7);
  struct Pair {
    PersistentVersionVector p;
    std::shared_ptr<PeerCounterMap> m = std::make_shared<PeerCounterMap>();
  };
  std::vector<Pair> held(1);
  for (int step = 0; step < 4000; ++step) {
    Pair& from = held[rng() % held.size()];
    Pair next{from.p, std::make_shared<PeerCounterMap>(*from.m)};
    const int writes = 1 + static_cast<int>(rng() % 3);
    for (int w = 0; w < writes; ++w) {
      // Mostly peers held already, sometimes a new one, up to about 40.
      const PeerID peer = 1 + rng() % (rng() % 8 == 0 ? 40 : 1 + next.m->size());
      const auto end = static_cast<Counter>(rng() % 100) - 2;
      if (rng() % 2 == 0) {
        next.p.insert(peer, end);
        (*next.m)[peer] = end;
      } else {
        Pair& other = held[rng() % held.size()];
        next.p.extend_to_include_vv(other.p);
        for (const auto& [q, c] : *other.m) {
          if (c < 1) continue;
          auto [it, added] = next.m->try_emplace(q, c);
          if (!added && std::max<Counter>(it->second, 0) < c) it->second = c;
        }
      }
    }
    std::vector<std::pair<PeerID, Counter>> got;
    next.p.for_each([&](PeerID q, Counter c) { got.emplace_back(q, c); });
    ASSERT_EQ(got, (std::vector<std::pair<PeerID, Counter>>(next.m->begin(), next.m->end()))) << "step " << step;
    for (const auto& [q, c] : *next.m) ASSERT_EQ(next.p.get(q), c);
    ASSERT_EQ(next.p.get(1000), 0);
    // Earlier versions are unchanged by writes to their copies.
    for (const Pair& h : held) {
      std::vector<std::pair<PeerID, Counter>> before;
      h.p.for_each([&](PeerID q, Counter c) { before.emplace_back(q, c); });
      ASSERT_EQ(before, (std::vector<std::pair<PeerID, Counter>>(h.m->begin(), h.m->end())));
    }
    if (held.size() < 16) {
      held.push_back(std::move(next));
    } else {
      held[rng() % held.size()] = std::move(next);
    }
  }
}

TEST(Frontiers, ExactlyOneIdIsSingle) {
  Frontiers f(ID{A, 7});
  f.push(ID{A, 3});
  EXPECT_EQ(f.as_single(), (ID{A, 7}));
  f.push(ID{B, 1});
  EXPECT_TRUE(f.is_many());
  f.push(ID{B, 0});
  EXPECT_EQ(f.get(B), 1);
  EXPECT_EQ(Frontiers::from_ids({ID{A, 1}, ID{A, 4}}).as_single(), (ID{A, 4}));
  EXPECT_TRUE(Frontiers::from_ids(std::span<const ID>{}).empty());
  f.remove(ID{B, 1});
  EXPECT_TRUE(f.is_single());
  f.remove(ID{A, 6});
  EXPECT_TRUE(f.is_single());
  f.remove(ID{A, 7});
  EXPECT_TRUE(f.empty());
}

TEST(Frontiers, ManyFormIsSharedNotCopied) {
  // Three heads: two are held inline, with no map to share.
  auto f = Frontiers::from_ids({ID{A, 1}, ID{B, 2}, ID{3, 4}});
  Frontiers g = f;
  EXPECT_TRUE(g.shares_map_with(f));
  EXPECT_EQ(g, f);
  g.push(ID{B, 5});
  EXPECT_FALSE(g.shares_map_with(f));
  EXPECT_EQ(f.get(B), 2);
  Frontiers h = f;
  h.push(ID{B, 1});  // no change: nothing copied
  EXPECT_TRUE(h.shares_map_with(f));
}

TEST(Frontiers, TwoHeadsReadAsTheMapThePushesBuilt) {
  // The order heads are read in reaches stored bytes (a version vector
  // filled from them encodes in its fill order), so two heads held inline
  // must read as the map the same pushes used to build, and a third peer
  // must leave the map those pushes would have left.
  struct Step {
    PeerID peer;
    Counter counter;
    bool remove = false;
    ID id() const { return ID{peer, counter}; }
  };
  auto p = [](std::uint64_t i) { return 0x9e3779b97f4a7c15ULL * (i + 1); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two peers", {{A, 1}, {B, 2}}},
      {"two peers the other way", {{B, 2}, {A, 1}}},
      {"hashed peers", {{p(0), 3}, {p(1), 0}}},
      {"the older head grows", {{A, 1}, {B, 2}, {A, 9}, {A, 4}}},
      {"the newer head grows", {{A, 1}, {B, 2}, {B, 7}}},
      {"a third peer", {{A, 1}, {B, 2}, {3, 5}}},
      {"a third after growth", {{p(2), 1}, {p(3), 2}, {p(2), 6}, {p(4), 0}}},
      {"four and five peers", {{p(5), 1}, {p(6), 2}, {p(7), 3}, {p(8), 4}, {p(9), 5}}},
      {"back to one", {{A, 1}, {B, 2}, {A, 1, true}}},
      {"none left", {{A, 1}, {B, 2}, {A, 1, true}, {B, 2, true}}},
      {"back to one, then two again", {{A, 1}, {B, 2}, {A, 1, true}, {3, 4}}},
      {"the newer one removed", {{A, 1}, {B, 2}, {B, 2, true}, {B, 3}}},
      {"a remove that names another counter", {{A, 1}, {B, 2}, {B, 1, true}, {3, 0}}},
      {"three back to two", {{p(0), 1}, {p(1), 2}, {p(2), 3}, {p(1), 2, true}, {p(3), 4}}},
  };
  for (const Case& c : cases) {
    // The old form: one id alone, a map from the second peer on, emptied
    // back to one id when two are left and one goes.
    std::optional<ID> one;
    std::optional<PeerCounterMap> map;
    Frontiers f;
    for (const Step& s : c.steps) {
      if (s.remove) {
        f.remove(s.id());
        if (one && *one == s.id()) {
          one.reset();
        } else if (map) {
          auto it = map->find(s.peer);
          if (it != map->end() && it->second == s.counter) {
            if (map->size() == 2) {
              for (const auto& [peer, ctr] : *map)
                if (peer != s.peer) one = ID{peer, ctr};
              map.reset();
            } else {
              map->erase(it);
            }
          }
        }
        continue;
      }
      f.push(s.id());
      if (!one && !map) {
        one = s.id();
      } else if (one && one->peer == s.peer) {
        one->counter = std::max(one->counter, s.counter);
      } else if (one) {
        map.emplace();
        map->emplace(one->peer, one->counter);
        map->emplace(s.peer, s.counter);
        one.reset();
      } else {
        auto it = map->find(s.peer);
        if (it == map->end() || it->second < s.counter) (*map)[s.peer] = s.counter;
      }
    }
    std::vector<ID> want;
    if (one) want.push_back(*one);
    if (map)
      for (const auto& [peer, ctr] : *map) want.push_back(ID{peer, ctr});
    EXPECT_EQ(f.ids(), want) << c.name;
    EXPECT_EQ(f.size(), want.size()) << c.name;
    VersionVector got_vv, want_vv;
    for (ID id : f.ids()) got_vv.set(id.peer, id.counter);
    for (ID id : want) want_vv.set(id.peer, id.counter);
    EXPECT_EQ(to_hex(got_vv.encode()), to_hex(want_vv.encode())) << c.name;
    // Equal to the same heads however they are held, and to no others.
    EXPECT_EQ(f, Frontiers::from_ids(want)) << c.name;
    std::vector<ID> reversed(want.rbegin(), want.rend());
    EXPECT_EQ(f, Frontiers::from_ids(reversed)) << c.name;
    EXPECT_EQ(f == Frontiers(), want.empty()) << c.name;
    EXPECT_NE(f, Frontiers(ID{7, 7})) << c.name;
    for (ID id : want) {
      EXPECT_TRUE(f.contains(id)) << c.name;
      EXPECT_FALSE(f.contains(ID{id.peer, id.counter + 1})) << c.name;
      std::vector<ID> other = want;
      std::erase(other, id);
      other.push_back(ID{id.peer, id.counter + 1});
      EXPECT_NE(f, Frontiers::from_ids(other)) << c.name;
    }
  }
}

TEST(Frontiers, UpdateOnNewChange) {
  auto heads = Frontiers::from_ids({ID{A, 1}, ID{B, 2}});
  heads.update_on_new_change(ID{A, 5}, Frontiers::from_ids({ID{B, 2}, ID{A, 1}}));
  EXPECT_EQ(heads.as_single(), (ID{A, 5}));
  heads.push(ID{B, 9});
  heads.update_on_new_change(ID{3, 0}, Frontiers(ID{B, 9}));
  EXPECT_EQ(heads, Frontiers::from_ids({ID{A, 5}, ID{3, 0}}));
}

// Two heads taking a change of one head's peer: the heads in the order the
// removal of its deps and the push of its last id leave them.
TEST(Frontiers, TwoHeadsTakeAChangeAsRemovalAndPushDo) {
  struct Case {
    const char* name;
    std::vector<ID> heads;
    ID last;
    Frontiers deps;
  };
  const std::vector<Case> cases = {
      {"on the first head", {ID{A, 1}, ID{B, 2}}, ID{A, 4}, Frontiers(ID{A, 1})},
      {"on the second head", {ID{A, 1}, ID{B, 2}}, ID{B, 3}, Frontiers(ID{B, 2})},
      {"heads pushed the other way", {ID{B, 2}, ID{A, 1}}, ID{A, 2}, Frontiers(ID{A, 1})},
      {"on an op before the head", {ID{A, 5}, ID{B, 2}}, ID{A, 6}, Frontiers(ID{A, 3})},
      {"on the other peer's head", {ID{A, 1}, ID{B, 2}}, ID{A, 2}, Frontiers(ID{B, 2})},
      {"a third peer on a head", {ID{A, 1}, ID{B, 2}}, ID{C, 0}, Frontiers(ID{B, 2})},
      {"on both heads", {ID{A, 1}, ID{B, 2}}, ID{A, 2}, Frontiers::from_ids({ID{A, 1}, ID{B, 2}})},
  };
  for (const Case& c : cases) {
    Frontiers got = Frontiers::from_ids(c.heads);
    got.update_on_new_change(c.last, c.deps);
    Frontiers want = Frontiers::from_ids(c.heads);
    if (want == c.deps) {
      want = Frontiers(c.last);
    } else {
      c.deps.for_each([&](ID d) { want.remove(d); });
      want.push(c.last);
    }
    EXPECT_EQ(got.ids(), want.ids()) << c.name;
    EXPECT_EQ(got.is_many(), want.is_many()) << c.name;
  }
}

TEST(Frontiers, ByteForm) {
  struct Case {
    Frontiers f;
    const char* hex;
  } cases[] = {
      {Frontiers(), "00"},
      {Frontiers(ID{1, 0}), "010100"},
      {Frontiers::from_ids({ID{5, 3}, ID{2, 9}}), "0202120506"},
      {Frontiers::from_ids({ID{2, 9}, ID{5, 3}}), "0202120506"},
      {Frontiers(ID{1, -1}), "010101"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.f.encode()), c.hex);
    auto back = Frontiers::decode(*from_hex(c.hex));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.f);
  }
  EXPECT_FALSE(Frontiers::decode({}).has_value());
  EXPECT_FALSE(Frontiers::decode(*from_hex("ffffffff0f01")).has_value());
}

}  // namespace
}  // namespace vorn
