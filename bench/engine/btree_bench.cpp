// The engine's B-tree beside std::vector and absl's btree on the same
// workloads: insert at a random position, query by position, drain a range,
// update a range. absl's btree has no positional index, so it runs the
// closest keyed analogue (keys spaced so that a random key is a random
// position). Each reports items per second and bytes per element.

#include <benchmark/benchmark.h>

#include <absl/container/btree_set.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "engine/btree/btree.h"

namespace vorn {
namespace {

// A list item: length 1, never merged or cut; the cache counts items.
struct Item {
  std::uint64_t value;
};
void debug_fmt(DebugFmt& f, const Item& i) { f.record("Item").field("value", i.value).finish(); }

// The policy BTree is instantiated with. Length and cache both count items, so a position in the
// tree is a plain element index, comparable with a vector's index.
struct ItemSpec {
  using Elem = Item;
  using Cache = std::uint64_t;
  using CacheDiff = std::int64_t;
  static constexpr bool uses_diff = true;
  static std::uint64_t rle_len(const Item&) { return 1; }
  static std::uint64_t elem_cache(const Item&) { return 1; }
  // With every pair refused here, the empty merge bodies below are enough. Were merging allowed,
  // they would drop the second item's value.
  static bool can_merge(const Item&, const Item&) { return false; }
  static void merge(Item&, Item&&) {}
  static void merge_left(Item&, Item&&) {}
  // An item of length 1 has no inner position to cut at. The body hands back a copy and leaves the
  // original whole, so it would duplicate an item rather than divide it.
  static Item split(Item& i, std::uint64_t) { return i; }
  static bool try_insert(Item&, std::uint64_t, Item&) { return false; }
  static bool is_removable(const Item&) { return false; }
  static std::uint64_t children_cache(std::span<const Child<std::uint64_t>> c) {
    std::uint64_t n = 0;
    for (const auto& x : c) n += x.cache;
    return n;
  }
  // The subtraction is unsigned and may wrap, and the cast then gives the signed difference: 3 - 5
  // wraps to 2^64 - 2 and becomes -2. apply_diff casts back and wraps again, so 5 with -2 gives 3.
  static std::int64_t cache_diff(const std::uint64_t& a, const std::uint64_t& b) {
    return static_cast<std::int64_t>(a - b);
  }
  static void apply_diff(std::uint64_t& c, const std::int64_t& d) { c += static_cast<std::uint64_t>(d); }
  static void merge_diff(std::int64_t& a, const std::int64_t& b) { a += b; }
  static std::uint64_t cache_len(const std::uint64_t& c) { return c; }
};
using Tree = BTree<ItemSpec>;

// Counts what absl's nodes take.
std::atomic<std::size_t> g_absl_bytes{0};
// Stateless: the count lives in the global, and all instances compare equal, so memory taken
// through one may be given back through another.
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  // Containers rebind the allocator to their own node type, which needs this conversion. There is
  // no state to carry over.
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}  // NOLINT
  T* allocate(std::size_t n) {
    g_absl_bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    g_absl_bytes -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const CountingAlloc&, const CountingAlloc&) { return true; }
};
using AbslSet = absl::btree_set<std::uint64_t, std::less<>, CountingAlloc<std::uint64_t>>;

// Stored keys are multiples of 2^20, which leaves wide gaps between neighbours. For a million
// elements the largest is about 10^12, far inside 64 bits.
constexpr std::uint64_t kKeySpacing = 1 << 20;
constexpr std::uint64_t kRange = 16;
constexpr int kBatch = 1000;

// Fills the empty tree in one bulk insert, with no cursor to start from, where make_absl inserts
// key by key in ascending order.
Tree make_tree(std::size_t n) {
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i].value = i;
  Tree t;
  t.insert_many_at_cursor(std::nullopt, std::move(items));
  return t;
}
std::vector<std::uint64_t> make_vector(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}
AbslSet make_absl(std::size_t n) {
  AbslSet s;
  for (std::size_t i = 0; i < n; ++i) s.insert(i * kKeySpacing);
  return s;
}

// Counts kBatch operations per iteration, so it fits only loops that do exactly that many. In the
// range updates one operation is a whole range, not one element.
void report(benchmark::State& state, std::size_t bytes, std::size_t n) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["bytes_per_elem"] = static_cast<double>(bytes) / static_cast<double>(n);
}

// ---- insert at a random position; between batches (untimed) as many
// elements are removed again, so the size stays about n.
void BM_TreeInsert(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(1);
  Tree t = make_tree(n);
  // Grow the arenas once up front: the timed loop measures steady state.
  for (std::size_t i = 0; i < n / 5; ++i) t.insert<LengthFinder<ItemSpec>>(rng() % n, Item{rng()});
  { auto d = t.drain_by_len(0, n / 5); }
  for (auto _ : state) {
    // After i inserts the tree holds n + i items, so the modulus n + i + 1 also allows the
    // position just past the last one.
    for (int i = 0; i < kBatch; ++i) t.insert<LengthFinder<ItemSpec>>(rng() % (n + i + 1), Item{rng()});
    state.PauseTiming();
    // The tree holds n + kBatch items here and at is below n, so the range always fits. The
    // drain's result goes out of scope before timing resumes.
    std::uint64_t at = rng() % n;
    { auto d = t.drain_by_len(at, at + kBatch); }
    state.ResumeTiming();
  }
  report(state, t.heap_bytes(), n);
}
void BM_VectorInsert(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(1);
  auto v = make_vector(n);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) v.insert(v.begin() + static_cast<std::ptrdiff_t>(rng() % (v.size() + 1)), rng());
    state.PauseTiming();
    // Cuts the last kBatch elements, whichever they are. Capacity stays, so later batches do not
    // reallocate, and the report charges that capacity rather than the size.
    v.resize(n);
    state.ResumeTiming();
  }
  report(state, v.capacity() * sizeof(std::uint64_t), n);
}
void BM_AbslInsert(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(1);
  g_absl_bytes = 0;
  AbslSet s = make_absl(n);
  // Read before the timed loop, so the figure is for the set as built, without the batch's extra
  // keys.
  std::size_t bytes = g_absl_bytes;
  std::vector<std::uint64_t> added(kBatch);
  for (auto _ : state) {
    // The modulus binds before the |, so every added key is odd: a draw of 2^20 becomes 2^20 + 1.
    // Stored keys are even, so the erase below cannot remove one. A key drawn twice is inserted
    // once, and its second erase does nothing.
    for (int i = 0; i < kBatch; ++i) s.insert(added[i] = rng() % (n * kKeySpacing) | 1);
    state.PauseTiming();
    for (std::uint64_t k : added) s.erase(k);
    state.ResumeTiming();
  }
  report(state, bytes, n);
}

// ---- query by position
void BM_TreeQuery(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(2);
  Tree t = make_tree(n);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(t.query_by_len(rng() % n).first);
  }
  report(state, t.heap_bytes(), n);
}
void BM_VectorQuery(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(2);
  auto v = make_vector(n);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(v[rng() % n]);
  }
  report(state, v.capacity() * sizeof(std::uint64_t), n);
}
void BM_AbslQuery(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(2);
  g_absl_bytes = 0;
  AbslSet s = make_absl(n);
  std::size_t bytes = g_absl_bytes;
  for (auto _ : state) {
    // A key of 5 finds 2^20, the element at index 1. A key above the last stored one gives end(),
    // which is harmless as the iterator is not dereferenced.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(s.lower_bound(rng() % (n * kKeySpacing)));
  }
  report(state, bytes, n);
}

// ---- drain a range of kRange elements; batches leave half the elements
int drains_for(std::size_t n) { return static_cast<int>(std::min<std::size_t>(kBatch, n / (2 * kRange))); }

void BM_TreeDrain(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(3);
  Tree t = make_tree(n);
  // For 10,000 elements k is 10,000 / 32 = 312, which drains 4,992 of them; from 32,000 up it is
  // capped at kBatch.
  int k = drains_for(n);
  for (auto _ : state) {
    std::size_t size = n;
    for (int i = 0; i < k; ++i, size -= kRange) {
      // size follows the shrinking tree, which keeps at least half its elements, so the
      // subtraction cannot wrap and the range ends inside the tree.
      std::uint64_t at = rng() % (size - kRange);
      auto d = t.drain_by_len(at, at + kRange);
    }
    state.PauseTiming();
    // Refills with zero-valued items in one run at a random position. Only the count matters,
    // since the drains go by position.
    std::vector<Item> back(static_cast<std::size_t>(k) * kRange);
    t.insert_many_at_cursor(t.query_by_len(rng() % size).first->cursor, std::move(back));
    state.ResumeTiming();
  }
  // k can be below kBatch, so the count is set here instead of through report().
  state.SetItemsProcessed(state.iterations() * k);
  state.counters["bytes_per_elem"] = static_cast<double>(t.heap_bytes()) / static_cast<double>(n);
}
void BM_VectorDrain(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(3);
  auto v = make_vector(n);
  int k = drains_for(n);
  for (auto _ : state) {
    for (int i = 0; i < k; ++i) {
      auto at = static_cast<std::ptrdiff_t>(rng() % (v.size() - kRange));
      v.erase(v.begin() + at, v.begin() + at + kRange);
    }
    state.PauseTiming();
    v.resize(n);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k);
}
void BM_AbslDrain(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(3);
  AbslSet s = make_absl(n);
  int k = drains_for(n);
  std::vector<std::uint64_t> removed;
  for (auto _ : state) {
    removed.clear();
    for (int i = 0; i < k; ++i) {
      // A start near the end gives a run shorter than kRange, or an empty one, yet it still counts
      // as one drain.
      auto first = s.lower_bound(rng() % (n * kKeySpacing));
      auto last = first;
      // The keys are copied out before the erase, inside the timing, so that the untimed insert
      // can restore exactly the same set.
      for (std::uint64_t j = 0; j < kRange && last != s.end(); ++j) removed.push_back(*last++);
      s.erase(first, last);
    }
    state.PauseTiming();
    s.insert(removed.begin(), removed.end());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k);
}

// ---- update every element of a range of kRange elements
void BM_TreeRangeUpdate(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(4);
  Tree t = make_tree(n);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::uint64_t at = rng() % (n - kRange);
      // Returning nullopt reports no cache change: the new value leaves the item's length at 1.
      t.update_range(at, at + kRange, [](Item& it) -> std::optional<std::int64_t> {
        ++it.value;
        return std::nullopt;
      });
    }
  }
  report(state, t.heap_bytes(), n);
}
void BM_VectorRangeUpdate(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(4);
  auto v = make_vector(n);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::uint64_t at = rng() % (n - kRange);
      for (std::uint64_t j = at; j < at + kRange; ++j) ++v[j];
    }
    benchmark::DoNotOptimize(v.data());
  }
  report(state, v.capacity() * sizeof(std::uint64_t), n);
}
void BM_AbslRangeUpdate(benchmark::State& state) {
  // A set's keys cannot change in place: the walk over the range is the
  // comparable part (a map's values would be updated during it).
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(4);
  g_absl_bytes = 0;
  AbslSet s = make_absl(n);
  std::size_t bytes = g_absl_bytes;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto it = s.lower_bound(rng() % (n * kKeySpacing));
      for (std::uint64_t j = 0; j < kRange && it != s.end(); ++j, ++it) sum += *it;
    }
    // Using the sum keeps the compiler from dropping the walk.
    benchmark::DoNotOptimize(sum);
  }
  report(state, bytes, n);
}

// Each Arg arrives as state.range(0). Sizes must stay above kRange, or n - kRange in the range
// updates becomes zero or wraps; the drains need at least 2 * kRange to do any work.
#define VORN_SIZES ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_TreeInsert) VORN_SIZES;
BENCHMARK(BM_VectorInsert) VORN_SIZES;
BENCHMARK(BM_AbslInsert) VORN_SIZES;
BENCHMARK(BM_TreeQuery) VORN_SIZES;
BENCHMARK(BM_VectorQuery) VORN_SIZES;
BENCHMARK(BM_AbslQuery) VORN_SIZES;
BENCHMARK(BM_TreeDrain) VORN_SIZES;
BENCHMARK(BM_VectorDrain) VORN_SIZES;
BENCHMARK(BM_AbslDrain) VORN_SIZES;
BENCHMARK(BM_TreeRangeUpdate) VORN_SIZES;
BENCHMARK(BM_VectorRangeUpdate) VORN_SIZES;
BENCHMARK(BM_AbslRangeUpdate) VORN_SIZES;

}  // namespace
}  // namespace vorn
