// Shallow snapshots of histories where peers edited apart and synced: rooted
// at any version, including one that another peer's concurrent edits do not
// descend from, the loaded document has the source's value and version, and
// every version of its kept history checks out to the source's value there.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/common/debug.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"
#include "random_history.h"

namespace vorn {
namespace {

struct ConcurrentRootsFixture : ::testing::Test {
  kestrane::base::FakeEnv env;

  // Every step sets a map key and pushes a list item at the front.
  static void concurrent_edit(VornDoc& doc, int i) {
    test_support::mixed_edit(doc, i, {.map_every = 1, .map_keys = 4, .list_every = 1, .list_at_front = true});
  }

  static void concurrent_sync(VornDoc& from, VornDoc& to) {
    auto blob = from.export_updates(to.oplog_vv());
    ASSERT_TRUE(blob);
    ASSERT_TRUE(to.import(*blob));
  }

  // The source's value at `f`, by a checkout there and back.
  static VornValue value_at(VornDoc& src, const Frontiers& f) {
    EXPECT_TRUE(src.checkout(f));
    VornValue v = src.get_deep_value();
    EXPECT_TRUE(src.checkout_to_latest());
    return v;
  }

  static bool descends_from(VornDoc& src, const Frontiers& v, const Frontiers& root) {
    auto log = src.oplog().lock();
    auto a = log->dag().frontiers_to_vv(v);
    auto b = log->dag().frontiers_to_vv(root);
    return a && b && a->ge(*b);
  }

  // Loads `src`'s shallow snapshot at `root` into a fresh document and checks
  // its value, its version and a checkout to every version in `versions`:
  // a version after the root gives the source's value there, any other is
  // refused or gives that value; a refusal changes nothing.
  // `from`'s shallow snapshot at `at`, loaded into a fresh document of
  // `peer`, holding `src`'s value and version; none when either step failed.
  static std::unique_ptr<VornDoc> load_shallow(VornDoc& from, const Frontiers& at, PeerID peer, VornDoc& src,
                                               kestrane::base::FakeEnv& env) {
    auto blob = from.export_shallow_snapshot(at);
    EXPECT_TRUE(blob) << blob.error().display();
    if (!blob) return nullptr;
    auto loaded = std::make_unique<VornDoc>(peer, env);
    auto r = loaded->import(*blob);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return nullptr;
    EXPECT_EQ(loaded->get_deep_value(), src.get_deep_value());
    EXPECT_EQ(loaded->oplog_frontiers(), src.oplog_frontiers());
    EXPECT_EQ(loaded->oplog_vv(), src.oplog_vv());
    return loaded;
  }

  static void check_shallow_root(VornDoc& src, const Frontiers& root,
                                 const std::vector<std::pair<Frontiers, VornValue>>& versions,
                                 kestrane::base::FakeEnv& env) {
    auto copy = load_shallow(src, root, 90, src, env);
    if (!copy) return;
    VornDoc& loaded = *copy;
    for (const auto& [f, value] : versions) {
      SCOPED_TRACE(debug_string(f));
      const VornValue before = loaded.get_deep_value();
      const Frontiers at = loaded.state_frontiers();
      auto moved = loaded.checkout(f);
      if (moved) {
        EXPECT_EQ(loaded.get_deep_value(), value);
      } else {
        EXPECT_FALSE(descends_from(src, f, root)) << moved.error().display();
        EXPECT_EQ(loaded.get_deep_value(), before);
        EXPECT_EQ(loaded.state_frontiers(), at);
      }
    }
    auto at_root = loaded.checkout(root);
    ASSERT_TRUE(at_root) << at_root.error().display();
    EXPECT_EQ(loaded.get_deep_value(), value_at(src, root));
    ASSERT_TRUE(loaded.checkout_to_latest());
    EXPECT_EQ(loaded.get_deep_value(), src.get_deep_value());
    // The shallow copy exported again, at its latest version or at the
    // root asked of the source (its start may have to go back as far as
    // the copy's own root), loads the same document.
    for (const Frontiers& at : {loaded.oplog_frontiers(), root}) {
      SCOPED_TRACE(debug_string(at));
      auto reloaded = load_shallow(loaded, at, 91, src, env);
      if (!reloaded) continue;
      auto back = reloaded->checkout(at);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(reloaded->get_deep_value(), value_at(src, at));
    }
  }

  // A state-only snapshot at `at` loads the source's value there.
  static void check_state_only(VornDoc& src, const Frontiers& at, kestrane::base::FakeEnv& env) {
    auto blob = src.export_state_only(at);
    ASSERT_TRUE(blob) << blob.error().display();
    VornDoc loaded(92, env);
    auto r = loaded.import(*blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), value_at(src, at));
    EXPECT_EQ(loaded.oplog_frontiers(), at);
  }
};

TEST_F(ConcurrentRootsFixture, RootsAcrossSyncPointsLoadTheSourceDocument) {
  VornDoc a(1, env), b(2, env), c(3, env);
  std::vector<std::pair<Frontiers, VornValue>> versions;
  auto keep = [&](VornDoc& d) { versions.emplace_back(d.oplog_frontiers(), d.get_deep_value()); };
  auto edits = [&](VornDoc& d, int n, int from) {
    for (int i = from; i < from + n; ++i) {
      concurrent_edit(d, i);
      keep(d);
    }
  };
  std::map<std::string, Frontiers> at;
  edits(a, 4, 0);
  at["shared start"] = a.oplog_frontiers();
  concurrent_sync(a, b);
  concurrent_sync(a, c);
  edits(a, 3, 10);
  at["a's first concurrent edit"] = versions[versions.size() - 3].first;
  at["a before the sync"] = a.oplog_frontiers();
  edits(b, 3, 20);
  at["b's head alone"] = b.oplog_frontiers();
  edits(c, 2, 30);
  at["c's head alone"] = c.oplog_frontiers();
  at["a and b heads before they synced"] =
      Frontiers::from_ids({*at["a before the sync"].as_single(), *at["b's head alone"].as_single()});
  concurrent_sync(a, b);
  concurrent_sync(b, a);
  keep(a);
  at["a and b merged, c apart"] = a.oplog_frontiers();
  edits(a, 2, 40);
  at["a after the merge, c apart"] = a.oplog_frontiers();
  edits(c, 2, 50);
  at["c's later head alone"] = c.oplog_frontiers();
  concurrent_sync(c, b);
  edits(b, 2, 60);
  at["b over c, a apart"] = b.oplog_frontiers();
  concurrent_sync(a, b);
  concurrent_sync(b, a);
  concurrent_sync(c, a);
  keep(a);
  at["all three merged"] = a.oplog_frontiers();
  edits(a, 2, 70);
  // An op inside one of a's commits (three ops each).
  const ID a_mid{1, at["a before the sync"].as_single()->counter - 1};
  at["an op inside a commit of a"] = Frontiers(a_mid);
  versions.emplace_back(Frontiers(a_mid), value_at(a, Frontiers(a_mid)));
  concurrent_sync(a, b);
  concurrent_sync(a, c);
  ASSERT_EQ(b.get_deep_value(), a.get_deep_value());
  ASSERT_EQ(c.get_deep_value(), a.get_deep_value());

  for (const auto& [name, root] : at) {
    SCOPED_TRACE(name);
    for (VornDoc* src : {&a, &c}) {
      SCOPED_TRACE(src->peer_id());
      check_shallow_root(*src, root, versions, env);
    }
  }
  for (const char* name : {"a and b heads before they synced", "a and b merged, c apart", "b over c, a apart"}) {
    SCOPED_TRACE(name);
    check_state_only(a, at[name], env);
  }
}

// A shallow blob whose history holds an op that does not have the root
// before it (what the export wrote when it started at the common ancestor
// alone) is refused on load, leaving the document empty; the same blob
// built at a root every later op follows loads.
TEST_F(ConcurrentRootsFixture, ShallowBlobWithOpsApartFromItsRootIsRefused) {
  VornDoc a(1, env), b(2, env);
  for (int i = 0; i < 3; ++i) concurrent_edit(a, i);
  const Frontiers shared = a.oplog_frontiers();
  concurrent_sync(a, b);
  for (int i = 10; i < 13; ++i) concurrent_edit(a, i);
  const Frontiers a_alone = a.oplog_frontiers();
  for (int i = 20; i < 23; ++i) concurrent_edit(b, i);
  concurrent_sync(b, a);
  // The history from `root` on, beside the state at `root` (taken from a
  // state-only snapshot there, whose root section is that state).
  auto blob_rooted_at = [&](const Frontiers& root) {
    SnapshotParts parts;
    {
      auto log = a.oplog().lock();
      VersionVector start_vv = *log->dag().frontiers_to_vv(root);
      for (ID id : root.ids()) start_vv.set(id.peer, id.counter);
      auto oplog = log->change_store().export_from(start_vv, root, log->vv(), log->frontiers());
      EXPECT_TRUE(oplog);
      if (oplog) parts.oplog = std::move(*oplog);
    }
    auto state_only = a.export_state_only(root);
    EXPECT_TRUE(state_only);
    if (!state_only) return kestrane::base::Bytes{};
    auto header = parse_blob_header(*state_only);
    EXPECT_TRUE(header);
    auto sections = split_fast_snapshot_body(header->body);
    EXPECT_TRUE(sections);
    parts.shallow_root.assign(sections->shallow_root.begin(), sections->shallow_root.end());
    return *encode_fast_snapshot_blob(parts);
  };
  {
    VornDoc loaded(5, env);
    auto r = loaded.import(blob_rooted_at(shared));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), a.get_deep_value());
  }
  VornDoc loaded(6, env);
  const VornValue empty = loaded.get_deep_value();
  auto r = loaded.import(blob_rooted_at(a_alone));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>()) << r.error().display();
  EXPECT_EQ(loaded.get_deep_value(), empty);
  EXPECT_TRUE(loaded.oplog_frontiers().empty());
  // The document takes a sound snapshot afterwards.
  auto sound = a.export_shallow_snapshot(a_alone);
  ASSERT_TRUE(sound);
  ASSERT_TRUE(loaded.import(*sound));
  EXPECT_EQ(loaded.get_deep_value(), a.get_deep_value());
}

// The root's state holds the root's own ops: the version just before one of
// them is before the root, refused like any earlier one; a checkout there
// used to pass and leave the text without the root's insert afterwards.
TEST_F(ConcurrentRootsFixture, TheVersionJustBeforeTheRootIsRefused) {
  VornDoc a(1, env);
  std::vector<std::pair<Frontiers, VornValue>> after_root;
  for (int i = 0; i < 5; ++i) concurrent_edit(a, i * 7 + 1);
  const Counter root_at = a.oplog_vv().get(1);  // the text op of the next commit
  for (int i = 0; i < 5; ++i) {
    concurrent_edit(a, i * 11 + 2);
    after_root.emplace_back(a.oplog_frontiers(), a.get_deep_value());
  }
  for (Counter root = root_at; root < root_at + 3; ++root) {
    SCOPED_TRACE(root);
    auto blob = a.export_shallow_snapshot(Frontiers(ID{1, root}));
    ASSERT_TRUE(blob);
    VornDoc loaded(7, env);
    ASSERT_TRUE(loaded.import(*blob));
    const VornValue latest = loaded.get_deep_value();
    auto before = loaded.checkout(Frontiers(ID{1, root - 1}));
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is<VornError::SwitchToVersionBeforeShallowRoot>()) << before.error().display();
    EXPECT_EQ(loaded.get_deep_value(), latest);
    for (const auto& [f, value] : after_root) {
      ASSERT_TRUE(loaded.checkout(f));
      EXPECT_EQ(loaded.get_deep_value(), value);
    }
  }
}

// Random edits of two and three peers with random syncs between them; the
// shallow snapshot at random versions of the history (versions the peers
// passed and single ops) loads the source document.
TEST_F(ConcurrentRootsFixture, RandomRootsOfRandomHistoriesLoad) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    test_support::RandomPeers h(seed, env);
    std::vector<std::pair<Frontiers, VornValue>> versions;
    for (int step = 0; step < 50; ++step) {
      VornDoc& d = h.step(concurrent_sync, concurrent_edit);
      // The empty version shows the root containers empty, not absent as
      // in a document that never had them.
      if (!d.oplog_frontiers().empty()) versions.emplace_back(d.oplog_frontiers(), d.get_deep_value());
    }
    VornDoc& src = *h.docs[0];
    for (std::size_t p = 1; p < h.count; ++p) concurrent_sync(*h.docs[p], src);
    std::vector<Frontiers> roots;
    for (int k = 0; k < 5; ++k) roots.push_back(versions[h.rng() % versions.size()].first);
    const VersionVector latest = src.oplog_vv();
    for (int k = 0; k < 3; ++k) {
      const PeerID peer = h.rng() % h.count + 1;
      const Counter end = latest.get(peer);
      if (end > 0) roots.push_back(Frontiers(ID{peer, static_cast<Counter>(h.rng() % end)}));
    }
    for (const Frontiers& root : roots) {
      SCOPED_TRACE(debug_string(root));
      check_shallow_root(src, root, versions, env);
      check_state_only(src, root, env);
    }
  }
}

}  // namespace
}  // namespace vorn
