// Sorted-table build and import throughput and the compression ratio on a
// key set shaped like the change store's (12-byte op ids of a few dozen
// peers, values like encoded change blocks), and delta compose rates.

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/common/id.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"
#include "engine/kv_store/mem_store.h"
#include "../floor.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// Values resemble change blocks: LEB128 columns of small, repetitive numbers
// and inserted text made of words.
std::vector<std::pair<Bytes, Bytes>> change_store_like(std::size_t n) {
  // A fixed seed gives the same entries on each run and for both compression arguments, so their
  // ratios can be compared.
  std::mt19937_64 rng(42);
  static const char* kWords[] = {"the ", "quick ", "note ", "list ", "meeting ", "draft ", "and ", "to ", "of ", "a "};
  std::vector<PeerID> peers(40);
  for (auto& p : peers) p = rng();
  std::vector<std::pair<Bytes, Bytes>> out;
  // The next op counter of each peer. It moves on by 50 to 249 per entry, so keys of one peer do
  // not repeat.
  std::vector<Counter> next(peers.size(), 0);
  while (out.size() < n) {
    std::size_t p = rng() % peers.size();
    auto key = ID{peers[p], next[p]}.to_bytes();
    next[p] += 50 + static_cast<Counter>(rng() % 200);
    Bytes value;
    // Eight columns of 40 bytes, each within a band of three neighbouring values. The largest
    // possible byte is 99 + 2 = 101, below 0x80, so each is a complete one-byte LEB128 number.
    for (int col = 0; col < 8; ++col) {
      std::uint64_t base = rng() % 100;
      for (int i = 0; i < 40; ++i) value.push_back(static_cast<std::uint8_t>(base + (rng() % 3)));
    }
    // Words of 2 to 8 bytes add 240 to 960 bytes to the 320 of the columns, so a value is 560 to
    // 1280 bytes long.
    for (int w = 0; w < 120; ++w) {
      const char* word = kWords[rng() % 10];
      value.insert(value.end(), word, word + std::char_traits<char>::length(word));
    }
    out.emplace_back(Bytes(key.begin(), key.end()), std::move(value));
  }
  // Peers were picked at random, so the entries are out of key order until here; the table
  // builders are fed in the order returned.
  std::sort(out.begin(), out.end());
  return out;
}

// The floor of a build: every key and value copied once into the file and
// hashed once.
void BM_SsTableBuild(benchmark::State& state) {
  auto entries = change_store_like(5000);
  // The benchmark argument is cast straight to the enum, so the Arg values at the registration
  // must be valid CompressionType values.
  auto compression = static_cast<CompressionType>(state.range(0));
  std::size_t raw = 0;
  for (const auto& [k, v] : entries) raw += k.size() + v.size();
  std::size_t written = 0;
  // Sized to the sum of all keys and values, which the floor's copies fill exactly, and allocated
  // once so that the floor does not pay for it.
  std::vector<std::uint8_t> copy(raw);
  kestrane::bench::floor_ratio(
      state, 1,
      [&] {
        SsTableBuilder builder(4096, compression, false, raw + raw / 8);
        for (const auto& [k, v] : entries) builder.add(k, v);
        SsTable t = builder.finish();
        written = t.data().size();
        benchmark::DoNotOptimize(t.data().data());
      },
      [&] {
        std::uint8_t* at = copy.data();
        for (const auto& [k, v] : entries) {
          std::memcpy(at, k.data(), k.size());
          std::memcpy(at + k.size(), v.data(), v.size());
          at += k.size() + v.size();
        }
        benchmark::DoNotOptimize(XXH32(copy.data(), copy.size(), 0));
      });
  // Counts uncompressed input rather than bytes written, so the throughput of the two compression
  // types has the same base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
  // The divisor is the size of the whole table, block index included, and not just of the block
  // bodies.
  state.counters["compression_ratio"] = static_cast<double>(raw) / static_cast<double>(written);
}

// The floor of an import: every block's stored bytes decompressed (one LZ4
// frame decoder reused, as the lz4 tool does, into one buffer), or for a raw
// table hashed.
void BM_SsTableImport(benchmark::State& state) {
  auto entries = change_store_like(5000);
  auto compression = static_cast<CompressionType>(state.range(0));
  SsTableBuilder builder(4096, compression, false);
  for (const auto& [k, v] : entries) builder.add(k, v);
  SsTable built = builder.finish();
  SharedBytes file = built.data();
  std::vector<kestrane::base::ByteView> bodies;
  for (std::size_t i = 0; i < built.block_count(); ++i) {
    // A block ends where the next one starts, and the last one where the metadata starts. The body
    // leaves out the block's final 4 bytes: with offsets 0 and 4100, the first body is bytes 0 to
    // 4095.
    std::size_t end = i + 1 < built.block_count() ? built.metas()[i + 1].offset : built.meta_offset();
    bodies.push_back(file.view().subspan(built.metas()[i].offset, end - built.metas()[i].offset - 4));
  }
  LZ4F_dctx* dctx = nullptr;
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  std::vector<std::uint8_t> out(1 << 20);
  kestrane::bench::floor_ratio(
      state, 1,
      [&] {
        auto t = SsTable::import(file, true);
        benchmark::DoNotOptimize(t->block_count());
      },
      [&] {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          if (built.metas()[i].compression_type == CompressionType::LZ4) {
            // Both sizes are set again for each block, because LZ4F_decompress overwrites them
            // with the bytes it produced and consumed.
            std::size_t dst = out.size(), src = bodies[i].size();
            LZ4F_decompress(dctx, out.data(), &dst, bodies[i].data(), &src, nullptr);
          } else {
            benchmark::DoNotOptimize(XXH32(bodies[i].data(), bodies[i].size(), 0));
          }
        }
        benchmark::DoNotOptimize(out.data());
      });
  LZ4F_freeDecompressionContext(dctx);
  // Counts the stored file size, while the build benchmark counts raw input, so for a compressed
  // table the two byte rates are not directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_MemStoreExportAfterFewWrites(benchmark::State& state) {
  auto entries = change_store_like(5000);
  MemKvStore store;
  for (const auto& [k, v] : entries) store.set(k, SharedBytes::copy_of(v));
  // A first export before the loop, so each iteration measures an export with one key written
  // since the previous one.
  store.export_all();
  std::size_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 5000, so the index reaches every entry before it repeats: 0,
    // 2919, 838 and so on. The keys are already present and get their old values, so the store's
    // contents stay the same.
    const auto& [k, v] = entries[(i++ * 7919) % entries.size()];
    store.set(k, SharedBytes::copy_of(v));
    benchmark::DoNotOptimize(store.export_all().size());
  }
}

// ---- delta compose
ListDelta random_list_delta(std::mt19937_64& rng, int items) {
  ListDelta d;
  for (int i = 0; i < items; ++i) {
    if (rng() % 2) {
      d.push_retain(1 + rng() % 10);
    } else {
      ListDeltaValues v;
      // n is drawn in the initialiser, so the bound of 0 to 3 values is fixed before the first one
      // is pushed.
      for (std::uint64_t k = 0, n = rng() % 4; k < n; ++k) v.push_back(VornValue::from_i64(static_cast<std::int64_t>(rng())));
      d.push(ListDeltaItem::replace(std::move(v), {}, rng() % 3));
    }
  }
  return d;
}

// Later deltas composed one after another onto one rope of the given size.
void BM_ListDeltaCompose(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<ListDelta> later;
  // Built ahead of the loop, so the cost of random generation stays out of the timing; the loop
  // cycles through these 64.
  for (int i = 0; i < 64; ++i) later.push_back(random_list_delta(rng, 12));
  ListDelta a = random_list_delta(rng, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // The rope is not reset between iterations, so each compose works on the result of all earlier
    // ones. Its size can drift from the starting argument, and final_items reports where it ended.
    a.compose(later[i++ % later.size()]);
    benchmark::DoNotOptimize(a.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["final_items"] = static_cast<double>(a.tree().leaves().len());
}

void BM_TextDeltaAccumulate(benchmark::State& state) {
  // A transaction's typing: one character inserted after the previous one.
  for (auto _ : state) {
    TextDelta acc;
    for (std::uint64_t pos = 0; pos < 1000; ++pos) {
      TextDelta step;
      // The first step retains 0 and the last 999, so each insert lands at the end of the text
      // accumulated so far.
      step.push_retain(pos);
      step.push(TextDeltaItem::replace(StringSlice::owned("x")));
      acc.compose(step);
    }
    benchmark::DoNotOptimize(acc.len());
  }
  // One item is one composed step, not one run of 1000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}

BENCHMARK(BM_SsTableBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsTableImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemStoreExportAfterFewWrites)->Unit(benchmark::kMillisecond);
// The same kind of 12-item delta on ropes of two starting sizes shows how the compose cost grows
// with the rope.
BENCHMARK(BM_ListDeltaCompose)->Arg(100)->Arg(10000);
BENCHMARK(BM_TextDeltaAccumulate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
