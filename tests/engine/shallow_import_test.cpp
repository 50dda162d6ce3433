// A shallow document takes only changes that have its whole root before
// them: one made concurrently with a root op depends on a version the copy
// cannot rebuild and is refused, leaving the copy as it was; the root op's
// own change continued, which names the same deps, is taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/common/debug.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "random_history.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

struct ShallowImportFixture : ::testing::Test {
  kestrane::base::FakeEnv env;

  static void type_at(VornDoc& doc, std::size_t at, const std::string& s, std::int64_t timestamp) {
    ASSERT_TRUE(doc.get_text("text").insert_unicode(at, s));
    CommitOptions o;
    o.timestamp = timestamp;
    doc.commit(std::move(o));
  }

  static Bytes updates_from(VornDoc& doc, const VersionVector& from) {
    auto blob = doc.export_updates(from);
    EXPECT_TRUE(blob);
    return blob ? *blob : Bytes{};
  }

  static Bytes snapshot_of(VornDoc& doc) {
    auto blob = doc.export_snapshot();
    EXPECT_TRUE(blob);
    return blob ? *blob : Bytes{};
  }

  static std::unique_ptr<VornDoc> shallow_copy(VornDoc& src, const Frontiers& root, kestrane::base::FakeEnv& env) {
    auto blob = src.export_shallow_snapshot(root);
    EXPECT_TRUE(blob) << blob.error().display();
    auto copy = std::make_unique<VornDoc>(90, env);
    if (blob) {
      auto r = copy->import(*blob);
      EXPECT_TRUE(r) << r.error().display();
    }
    return copy;
  }

  // What an import may change; a refused one changes none of it.
  struct ShallowImportSeen {
    VornValue value;
    VersionVector vv;
    Frontiers frontiers;
    Frontiers state;
    std::size_t pending = 0;
    bool operator==(const ShallowImportSeen&) const = default;
  };
  static ShallowImportSeen seen(VornDoc& d) {
    std::size_t pending = d.oplog().lock()->pending_changes().change_count();
    return {d.get_deep_value(), d.oplog_vv(), d.oplog_frontiers(), d.state_frontiers(), pending};
  }

  static void expect_refused(VornDoc& copy, const Bytes& blob) {
    const ShallowImportSeen before = seen(copy);
    auto r = copy.import(blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<VornError::ImportUpdatesThatDependsOnOutdatedVersion>()) << r.error().display();
    EXPECT_TRUE(seen(copy) == before);
  }
};

// a types "abc", then, in a change of its own, "X" at the front: the root
// op. b saw "abc" only and types "Y" inside it: its change depends on the
// op before the root op, a version the copy cannot rebuild. a's later "Z"
// merges into the root op's change, which names the same deps as b's.
// Before, b's change (and a's continued change in a snapshot body) stopped
// the import on a fault: the DAG holds no lamport for those deps.
TEST_F(ShallowImportFixture, ChangeConcurrentWithTheRootOpIsRefusedItsContinuationTaken) {
  VornDoc a(1, env), b(2, env);
  type_at(a, 0, "abc", 0);
  const VersionVector before_root = a.oplog_vv();
  ASSERT_TRUE(b.import(updates_from(a, {})));
  type_at(a, 0, "X", 5000);
  const Frontiers root = a.oplog_frontiers();
  ASSERT_EQ(root, Frontiers(ID{1, 3}));
  type_at(b, 2, "Y", 5000);
  ASSERT_EQ(b.oplog_frontiers(), Frontiers(ID{2, 0}));
  const auto template_copy = shallow_copy(a, root, env);
  const Bytes copy_blob = *a.export_shallow_snapshot(root);
  type_at(a, 4, "Z", 5000);
  {
    auto log = a.oplog().lock();
    auto ref = log->change_store().get_parsed_block(ID{1, 4});
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->change().id, (ID{1, 3}));
    ASSERT_EQ(ref->change().deps, Frontiers(ID{1, 2}));
  }
  VornDoc both(3, env);
  ASSERT_TRUE(both.import(updates_from(a, {})));
  ASSERT_TRUE(both.import(updates_from(b, {})));
  ASSERT_EQ(both.get_text("text").to_string(), "XabYcZ");

  auto fresh_copy = [&] {
    auto copy = std::make_unique<VornDoc>(91, env);
    EXPECT_TRUE(copy->import(copy_blob));
    EXPECT_EQ(copy->get_text("text").to_string(), "Xabc");
    return copy;
  };
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"b's change", updates_from(b, before_root)},
      {"b's change with what it saw", updates_from(b, {})},
      {"both from before the root", updates_from(both, before_root)},
      {"both from the start", updates_from(both, {})},
      {"both as a snapshot", snapshot_of(both)},
  };
  const std::vector<std::pair<const char*, Bytes>> taken = {
      {"updates from before the root", updates_from(a, before_root)},
      {"updates from the start", updates_from(a, {})},
      {"updates from the copy's version", updates_from(a, template_copy->oplog_vv())},
      {"a's snapshot", snapshot_of(a)},
  };
  for (const auto& [name, blob] : taken) {
    SCOPED_TRACE(name);
    auto copy = fresh_copy();
    for (const auto& [refused_name, bad] : refused) {
      SCOPED_TRACE(refused_name);
      expect_refused(*copy, bad);
    }
    auto r = copy->import(blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->pending);
    EXPECT_EQ(copy->get_deep_value(), a.get_deep_value());
    EXPECT_EQ(copy->oplog_vv(), a.oplog_vv());
    EXPECT_EQ(copy->oplog_frontiers(), a.oplog_frontiers());
    // Still refused once the copy has moved on.
    for (const auto& [refused_name, bad] : refused) {
      SCOPED_TRACE(refused_name);
      expect_refused(*copy, bad);
    }
    // The copy's own later edits go on from its latest version.
    type_at(*copy, 0, "W", 9000);
    VornDoc full(4, env);
    ASSERT_TRUE(full.import(snapshot_of(a)));
    ASSERT_TRUE(full.import(updates_from(*copy, a.oplog_vv())));
    EXPECT_EQ(full.get_text("text").to_string(), "WXabcZ");
    EXPECT_EQ(full.get_deep_value(), copy->get_deep_value());
  }
}

// A table over random histories of two and three peers: a shallow copy at
// a random version or op of one of them, then random edits and random
// imports into the copy. An import is taken exactly when every op it adds
// has the copy's whole root before it, and then the copy equals a full
// document given the same blobs; a refused one leaves the copy as it was.
struct ShallowImportRandomFixture : ShallowImportFixture {
  // A map key on every third step, a list item on every second, anywhere.
  static void random_edit(VornDoc& doc, int i) {
    test_support::mixed_edit(doc, i, {.map_every = 3, .map_keys = 5, .list_every = 2, .list_at_front = false});
  }

  // A full document from the shallow copy's source, given the blobs.
  static std::unique_ptr<VornDoc> full_with(const Bytes& start, const std::vector<Bytes>& blobs,
                                            kestrane::base::FakeEnv& env) {
    auto doc = std::make_unique<VornDoc>(80, env);
    EXPECT_TRUE(doc->import(start));
    for (const Bytes& b : blobs) EXPECT_TRUE(doc->import(b));
    return doc;
  }

  // Whether every op `after` has beyond `before` has all of `root_end`
  // before it, by each op's own version.
  static bool all_follow(VornDoc& after, const VersionVector& before, const VersionVector& root_end) {
    auto log = after.oplog().lock();
    for (const IdSpan& span : log->vv().sub_iter(before)) {
      for (Counter c = span.counter.start; c < span.counter.end; ++c) {
        auto v = log->dag().get_vv(ID{span.peer, c});
        EXPECT_TRUE(v);
        if (!v || !v->ge(root_end)) return false;
      }
    }
    return true;
  }
};

TEST_F(ShallowImportRandomFixture, ImportsIntoARandomShallowCopyMatchTheFullDocument) {
  int taken = 0, refused = 0;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    test_support::RandomPeers h(seed, env);
    auto step = [&] {
      h.step([](VornDoc& from, VornDoc& to) { ASSERT_TRUE(to.import(updates_from(from, to.oplog_vv()))); },
                   random_edit);
    };
    std::vector<Frontiers> versions;
    for (int i = 0; i < 30; ++i) {
      step();
      if (!h.docs[0]->oplog_frontiers().empty()) versions.push_back(h.docs[0]->oplog_frontiers());
    }
    VornDoc& src = *h.docs[0];
    if (versions.empty()) continue;
    Frontiers root = versions[h.rng() % versions.size()];
    if (seed % 2 == 0) {
      // Another peer edits at the version just before the first op of
      // src's next commit, the root.
      VornDoc& q = *h.docs[1 + h.rng() % (h.count - 1)];
      ASSERT_TRUE(q.import(updates_from(src, q.oplog_vv())));
      root = Frontiers(ID{1, src.oplog_vv().get(1)});
      random_edit(src, static_cast<int>(h.rng() % 1000));
      random_edit(q, static_cast<int>(h.rng() % 1000));
    } else if (h.rng() % 2 == 0) {
      const PeerID peer = h.rng() % h.count + 1;
      if (const Counter end = src.oplog_vv().get(peer); end > 0)
        root = Frontiers(ID{peer, static_cast<Counter>(h.rng() % end)});
    }
    SCOPED_TRACE(debug_string(root));
    auto copy = shallow_copy(src, root, env);
    const Bytes start = snapshot_of(src);
    VersionVector root_end;
    {
      auto log = copy->oplog().lock();
      root_end = VersionVector::from_persistent(log->dag().shallow_root_vv());
      log->dag().shallow_root_frontiers().for_each([&](ID id) { root_end.extend_to_include_last_id(id); });
    }
    std::vector<Bytes> accepted;
    for (int i = 0; i < 40; ++i) {
      if (h.rng() % 3 != 0) {
        step();
        continue;
      }
      VornDoc& d = *h.docs[h.rng() % h.count];
      Bytes blob;
      switch (h.rng() % 4) {
        case 0: blob = updates_from(d, copy->oplog_vv()); break;
        case 1: blob = updates_from(d, {}); break;
        case 2: blob = snapshot_of(d); break;
        default: {
          // One peer's new ops alone: their deps on others may wait.
          const PeerID peer = h.rng() % h.count + 1;
          const Counter from = copy->oplog_vv().get(peer), to = d.oplog_vv().get(peer);
          if (to <= from) continue;
          const IdSpan span{peer, CounterRange{from, to}};
          auto b = d.export_updates_in_range(std::span<const IdSpan>(&span, 1));
          ASSERT_TRUE(b);
          blob = *b;
        }
      }
      SCOPED_TRACE(i);
      auto before_full = full_with(start, accepted, env);
      ASSERT_EQ(copy->get_deep_value(), before_full->get_deep_value());
      ASSERT_EQ(copy->oplog_vv(), before_full->oplog_vv());
      accepted.push_back(blob);
      auto full = full_with(start, accepted, env);
      const bool sound = all_follow(*full, before_full->oplog_vv(), root_end);
      if (!sound) {
        accepted.pop_back();
        ++refused;
        expect_refused(*copy, blob);
        continue;
      }
      auto r = copy->import(blob);
      ASSERT_TRUE(r) << r.error().display();
      ++taken;
      EXPECT_EQ(copy->get_deep_value(), full->get_deep_value());
      EXPECT_EQ(copy->oplog_vv(), full->oplog_vv());
      EXPECT_EQ(copy->oplog_frontiers(), full->oplog_frontiers());
      EXPECT_EQ(seen(*copy).pending, seen(*full).pending);
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(taken, 20);
  EXPECT_GT(refused, 20);
}

}  // namespace
}  // namespace vorn
