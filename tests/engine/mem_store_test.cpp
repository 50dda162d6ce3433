/*
 * Checks an in-memory key-value store with fixed cases, then with a random run compared against a
 * std::map. A read takes the mem table first and then the imported tables from newest to oldest,
 * and an empty value acts as a deletion marker at either level. `scan_all` turns a scan in either
 * direction into one ascending list, so both directions can be held to the same expected result.
 * Exports of one store feed imports into another, and the order of those imports decides which
 * value wins.
 */
#include "engine/kv_store/mem_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include "literal_bytes.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

using test_support::b;
SharedBytes v(std::string_view s) { return SharedBytes::copy_of(b(s)); }

// A default bound leaves that end of the range open. A backward scan yields the largest key first,
// so its output is reversed before it is returned.
std::vector<std::pair<Bytes, Bytes>> scan_all(const KvStore& s, KeyBound lo = {}, KeyBound hi = {}, bool back = false) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto it = s.scan(lo, hi);
  while (auto e = back ? it->next_back() : it->next()) out.emplace_back(e->first, e->second.to_vec());
  if (back) std::reverse(out.begin(), out.end());
  return out;
}

TEST(MemKvStore, DeletionMarkers) {
  MemKvStore s;
  s.set(b("k"), v("1"));
  EXPECT_EQ(s.remove(b("k"))->to_vec(), b("1"));
  EXPECT_FALSE(s.get(b("k")).has_value());
  EXPECT_FALSE(s.contains_key(b("k")));
  EXPECT_TRUE(scan_all(s).empty());
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.size(), 1u);  // the marker's key still counts
  EXPECT_TRUE(s.export_all().empty());
  EXPECT_FALSE(s.remove(b("never")).has_value());

  // A marker in the mem table hides a table's value; a marker in a newer
  // table hides an older one.
  MemKvStore older;
  older.set(b("a"), v("old"));
  older.set(b("b"), v("old"));
  Bytes t1 = older.export_all();
  // The third option is true here because `t2` has to carry the marker for "b". The store above,
  // with default options, exported nothing at all for a lone marker.
  MemKvStore newer(MemKvStore::Options{4096, CompressionType::LZ4, true});
  newer.set(b("b"), SharedBytes());
  Bytes t2 = newer.export_all();
  MemKvStore store;
  ASSERT_TRUE(store.import_all(SharedBytes::copy_of(t1)).has_value());
  ASSERT_TRUE(store.import_all(SharedBytes::copy_of(t2)).has_value());
  EXPECT_FALSE(store.get(b("b")).has_value());
  EXPECT_EQ(store.get(b("a"))->to_vec(), b("old"));
  store.set(b("a"), SharedBytes());
  EXPECT_FALSE(store.get(b("a")).has_value());
  EXPECT_EQ(store.len(), 0u);
}

TEST(MemKvStore, CompareAndSwapAndEmptyKeys) {
  MemKvStore s;
  // `std::nullopt` as the expected value means "only if absent". The first swap creates "k", the
  // second fails because it now exists, "9" does not match the stored "1", and the last one
  // matches and leaves "2".
  EXPECT_TRUE(s.compare_and_swap(b("k"), std::nullopt, v("1")));
  EXPECT_FALSE(s.compare_and_swap(b("k"), std::nullopt, v("2")));
  EXPECT_FALSE(s.compare_and_swap(b("k"), v("9"), v("2")));
  EXPECT_TRUE(s.compare_and_swap(b("k"), v("1"), v("2")));
  s.remove(b("k"));
  EXPECT_TRUE(s.compare_and_swap(b("k"), std::nullopt, v("3")));  // a deleted key counts as absent
  // An empty key is never stored: the set is dropped without an error, and a swap on it reports
  // failure even when it expects the key to be absent.
  s.set({}, v("x"));
  EXPECT_FALSE(s.get({}).has_value());
  EXPECT_FALSE(s.compare_and_swap({}, std::nullopt, v("x")));
}

TEST(MemKvStore, ExportAndImport) {
  MemKvStore s;
  EXPECT_TRUE(s.export_all().empty());
  // Value lengths cycle through 0 to 49, so the six keys with i = 0, 50, ..., 250 get empty values
  // and count as deletions. That leaves 294 live entries for the export.
  for (int i = 0; i < 300; ++i) s.set(b("key" + std::to_string(i * 7)), v(std::string(i % 50, 'v')));
  Bytes first = s.export_all();
  EXPECT_EQ(s.table_count(), 1u);
  EXPECT_EQ(s.export_all(), first);  // one table, no writes: the same bytes
  MemKvStore other;
  ASSERT_TRUE(other.import_all(SharedBytes::copy_of(first)).has_value());
  EXPECT_EQ(other.export_all(), first);
  ASSERT_TRUE(other.import_all(SharedBytes()).has_value());  // empty bytes change nothing

  // Later imports win over earlier ones; the mem table over both.
  MemKvStore a, c;
  a.set(b("x"), v("a"));
  c.set(b("x"), v("c"));
  MemKvStore both;
  both.import_all(SharedBytes::copy_of(a.export_all()));
  both.import_all(SharedBytes::copy_of(c.export_all()));
  EXPECT_EQ(both.get(b("x"))->to_vec(), b("c"));
  both.set(b("x"), v("m"));
  EXPECT_EQ(both.get(b("x"))->to_vec(), b("m"));
  // The clone must be independent: the write of "n" that follows goes to `both`, while the copy
  // still reads "m".
  std::unique_ptr<KvStore> copy = both.clone_store();
  both.set(b("x"), v("n"));
  EXPECT_EQ(copy->get(b("x"))->to_vec(), b("m"));
  EXPECT_TRUE(both.debug_text().starts_with("MemKvStore { mem_table: "));
}

TEST(MemKvStore, ScanBounds) {
  MemKvStore s;
  s.set(b("k"), v("1"));
  // When both bounds name the same key, one excluded bound is enough to empty the range; only
  // included on both sides yields the key.
  EXPECT_TRUE(scan_all(s, KeyBound::excluded(b("k")), KeyBound::included(b("k"))).empty());
  EXPECT_EQ(scan_all(s, KeyBound::included(b("k")), KeyBound::included(b("k"))).size(), 1u);
  EXPECT_TRUE(scan_all(s, KeyBound::excluded(b("k")), KeyBound::excluded(b("l"))).empty());
}

// Random operations against a std::map, exporting and reimporting now and
// then, scanning from both ends.
TEST(MemKvStore, MatchesAMapModel) {
  // The seed is fixed so that a failing step can be reproduced. With only 400 possible keys over
  // 6000 steps, overwrites, removals of live keys and hits on old tables happen often.
  std::mt19937_64 rng(8);
  for (CompressionType c : {CompressionType::None, CompressionType::LZ4}) {
    MemKvStore s(MemKvStore::Options{512, c, false});
    std::map<Bytes, Bytes> model;
    auto key = [&] { return b("k" + std::to_string(rng() % 400)); };
    for (int step = 0; step < 6000; ++step) {
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          Bytes k = key();
          std::string val(rng() % 40, static_cast<char>('a' + rng() % 26));
          s.set(k, v(val));
          // The length can be 0, and setting an empty value deletes the key, so the model has to
          // erase it rather than store an empty entry.
          if (val.empty()) {
            model.erase(k);
          } else {
            model[k] = b(val);
          }
          break;
        }
        case 4: {
          Bytes k = key();
          s.remove(k);
          model.erase(k);
          break;
        }
        case 5: {
          Bytes k = key();
          auto got = s.get(k);
          auto it = model.find(k);
          ASSERT_EQ(got.has_value(), it != model.end());
          if (got) {
            ASSERT_EQ(got->to_vec(), it->second);
          }
          ASSERT_EQ(s.contains_key(k), it != model.end());
          break;
        }
        case 6: {
          if (rng() % 3 == 0) {
            // Replaces the store by one rebuilt from its own export, so later steps run on
            // imported data with an empty mem table. The model stays untouched because the
            // contents must not change.
            MemKvStore fresh(MemKvStore::Options{512, c, false});
            ASSERT_TRUE(fresh.import_all(SharedBytes::copy_of(s.export_all())).has_value());
            s = std::move(fresh);
          } else if (rng() % 2) {
            s.export_all();
          } else {
            // A second table on top of the first: the newer one wins over
            // older tables (the mem table, emptied by the export, would
            // still win over both).
            s.export_all();
            MemKvStore delta(MemKvStore::Options{512, c, true});
            Bytes k = key();
            delta.set(k, v("z"));
            ASSERT_TRUE(s.import_all(SharedBytes::copy_of(delta.export_all())).has_value());
            model[k] = b("z");
          }
          break;
        }
        default: {
          Bytes lo = key(), hi = key();
          // The bounds must be in ascending order, since the model's range below is built from two
          // iterators. Equal keys are fine and give an empty range on both sides.
          if (lo > hi) std::swap(lo, hi);
          bool back = rng() % 2;
          auto got = scan_all(s, KeyBound::included(lo), KeyBound::excluded(hi), back);
          std::vector<std::pair<Bytes, Bytes>> want(model.lower_bound(lo), model.lower_bound(hi));
          ASSERT_TRUE(got == want) << "step " << step;
          // Both ends at once yield every entry once.
          auto it = s.scan({}, {});
          // Entries are taken from random ends until one call returns nothing, then the front is
          // drained once more. An entry handed out by both ends, or left behind where they meet,
          // would make `n` differ from the model's size.
          std::size_t n = 0;
          while ((rng() % 2 ? it->next() : it->next_back())) ++n;
          while (it->next()) ++n;
          ASSERT_EQ(n, model.size());
        }
      }
    }
    // A last full comparison catches damage to keys that the random ranges did not cover after the
    // final writes.
    std::vector<std::pair<Bytes, Bytes>> all(model.begin(), model.end());
    ASSERT_EQ(scan_all(s), all);
  }
}

}  // namespace
}  // namespace vorn
