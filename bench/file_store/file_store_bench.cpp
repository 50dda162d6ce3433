// Durable protocol-state writes through the persist gate onto the state file
// store (temporary, fsync, rename, directory fsync) beside the same writes
// onto the in-memory provider, with per-write p50/p99; and list_keys over
// 65,536 record files of one key type.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file_store/file_store_opening.h"
#include "file_store/record_frame.h"
#include "persistence/persist_gate.h"
#include "testing/memory_stores.h"

namespace kestrane::file_store {
namespace {

namespace fs = std::filesystem;

// Each benchmark that writes to disk declares this first, before its stores. Locals are destroyed
// in reverse order, so the stores are gone before the directory tree is removed.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kestrane-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the writable buffer of a named string.
    path = mkdtemp(pattern.data());
  }
  ~Scratch() {
    // With an error code remove_all reports a failure through ec instead of throwing, which inside
    // a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Opens both stores under one root with the same fixed key. A failure aborts, since no benchmark
// state is at hand here to carry the error.
FileStores open_stores(const fs::path& root) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5C);
  auto stores = open_file_stores(root / "mls", root / "state", *StoreKey::new_key(key), "bench.app", "bench-user",
                                 base::system_env());
  if (!stores) std::abort();
  return std::move(*stores);
}

// Sorts the caller's samples in place, so their order in time is lost. With 200 samples p50 is
// read at index 100 and p99 at index 198; no samples leave both counters unset.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One loop serves both the file store and the in-memory store, so the gate's own work is in both
// results and the difference between them comes from the store.
template <class Store>
void write_records(benchmark::State& state, Store& store) {
  persistence::PersistContext ctx;
  protocol::RecordKey key{};
  key.fill(0x21);
  ctx.record_key = key;
  const base::Bytes value(static_cast<std::size_t>(state.range(0)), 0x6B);
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The twelve-digit number completes a UUID-shaped id of 36 characters. Ids repeat after 512
    // writes, so a longer run would overwrite records instead of adding files.
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + (n++ % 512));
    // The clock starts after the id is built, which keeps that string work out of the percentiles,
    // though not out of the benchmark's own time.
    const auto start = std::chrono::steady_clock::now();
    auto stored = persistence::persist_protocol_state_record(ctx, store, "outbox", id, value);
    const auto end = std::chrono::steady_clock::now();
    if (!stored) state.SkipWithError(stored.error().display().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // Counts only the value's bytes, not what framing or sealing adds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  report_percentiles(state, micros);
}

void BM_DurableRecordWrite_StateFileStore(benchmark::State& state) {
  Scratch scratch;
  auto stores = open_stores(scratch.path);
  write_records(state, *stores.state);
  // Must come while both stores are still alive, as it dereferences each of them.
  release_file_store_locks(*stores.mls, *stores.state);
}
// The fixed 200 iterations stay below the 512 ids, so no record is written twice in a run.
BENCHMARK(BM_DurableRecordWrite_StateFileStore)->Arg(256)->Arg(16 << 10)->Arg(1 << 20)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The MLS store seals every value itself.
void BM_DurableRecordWrite_MlsFileStore(benchmark::State& state) {
  Scratch scratch;
  auto stores = open_stores(scratch.path);
  const base::Bytes value(static_cast<std::size_t>(state.range(0)), 0x6B);
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string key = std::to_string(100000000000 + (n++ % 512));
    const auto start = std::chrono::steady_clock::now();
    // Goes straight to the store, without the persist gate or a record key.
    auto stored = stores.mls->store("key_packages", key, value);
    const auto end = std::chrono::steady_clock::now();
    if (!stored) state.SkipWithError(stored.error().display().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  report_percentiles(state, micros);
  release_file_store_locks(*stores.mls, *stores.state);
}
BENCHMARK(BM_DurableRecordWrite_MlsFileStore)->Arg(256)->Arg(16 << 10)->Arg(1 << 20)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_DurableRecordWrite_InMemory(benchmark::State& state) {
  kestrane::testing::MemoryProtocolStateStore store;
  write_records(state, store);
}
BENCHMARK(BM_DurableRecordWrite_InMemory)->Arg(256)->Arg(16 << 10)->Arg(1 << 20)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_StateListKeys65536(benchmark::State& state) {
  Scratch scratch;
  auto stores = open_stores(scratch.path);
  constexpr std::string_view kType = "blocked_users";
  const fs::path dir = stores.state->type_dir(kType);
  // An ofstream does not create missing parent directories, so this one has to exist before the
  // loop opens files in it.
  fs::create_directories(dir);
  // Laid out directly, without a flush per file: only the listing is timed.
  for (int i = 0; i < 65'536; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    auto framed = *frame_record(kType, id, {});
    // The stream closes at the end of each pass, so only one of these files is open at a time and
    // all are complete before the listing starts.
    std::ofstream out(stores.state->record_path(kType, id), std::ios::binary);
    out.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()));
  }
  for (auto _ : state) {
    auto listed = stores.state->list_keys(kType);
    // A short listing would look fast, so any count but the full one is reported as an error.
    if (!listed || listed->size() != 65'536) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(listed);
  }
  release_file_store_locks(*stores.mls, *stores.state);
}
BENCHMARK(BM_StateListKeys65536)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrane::file_store
