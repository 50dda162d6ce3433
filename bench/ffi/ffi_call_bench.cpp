// The cost of one exported call round trip through the shared library: the
// handle lifted, the lock taken, the result lowered into a buffer the host
// then frees; and the same with a 1 MiB byte-buffer argument.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../floor.h"
#include "../host_wire.h"

namespace {

using kestrane::bench::release;

std::vector<std::uint8_t> config_bytes() {
  kestrane::bench::HostEncoder e;
  kestrane::bench::config_head(e, "alice", {false, false, true, false, false, false});
  for (int i = 0; i < 15; ++i) e.u8(0);
  return e.out;
}

KestraneByteBuffer to_buffer(const std::vector<std::uint8_t>& bytes) {
  return kestrane::bench::host_buffer(bytes.data(), bytes.size());
}

struct Handle {
  std::uint64_t h = 0;
  Handle() {
    KestraneCallStatus s{};
    h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(to_buffer(config_bytes()), &s);
  }
  ~Handle() {
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
  }
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
};

// process on a stopped handle: the handle sees its core is not running
// without taking the inner lock, so no tick runs; no result.
void BM_TrivialMethodUnderInnerLock(benchmark::State& state) {
  Handle handle;
  for (auto _ : state) {
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(handle.ref(), &s);
    benchmark::DoNotOptimize(s.code);
  }
}
BENCHMARK(BM_TrivialMethodUnderInnerLock);

// The same call beside what it is made of: the host's clone, the call taking
// that reference from the handle table and giving it back at its end (three
// atomic read-modify-writes on the handle's slot), and the two uncontended
// mutexes a stopped tick takes (the inner lock and the core's shared state).
void BM_TrivialMethodAgainstItsFloor(benchmark::State& state) {
  Handle handle;
  std::atomic<std::uint64_t> count{1};
  std::mutex inner, shared;
  kestrane::bench::floor_ratio(
      state, 256,
      [&] {
        KestraneCallStatus s{};
        hostbind_kestrane_hostbind_fn_method_kestrane_process(handle.ref(), &s);
        benchmark::DoNotOptimize(s.code);
      },
      [&] {
        count.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(count.fetch_add(1, std::memory_order_acq_rel));
        {
          std::lock_guard a(inner);
          std::lock_guard b(shared);
          benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel));
      });
}
BENCHMARK(BM_TrivialMethodAgainstItsFloor);

// Two threads, each calling process on a stopped handle of its own: the
// calls share nothing but the handle table, so each thread's call
// (`thread_call_ns`) should take what one thread alone takes, whichever
// slots the two handles were given. The pair is made after `state.range(0)`
// other handles (made and freed), so that it falls on each place a slot may
// have within a line of its neighbour.
void BM_TwoThreadsOnTwoHandles(benchmark::State& state) {
  static Handle* pair[2] = {};
  if (state.thread_index() == 0) {
    for (std::int64_t i = 0; i < state.range(0); ++i) Handle{};
    pair[0] = new Handle;
    pair[1] = new Handle;
  }
  // Google Benchmark holds every thread at the loop's start until all are there.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Handle& handle = *pair[state.thread_index() % 2];
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(handle.ref(), &s);
    benchmark::DoNotOptimize(s.code);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  state.counters["thread_call_ns"] = benchmark::Counter(
      state.iterations() > 0 ? spent.count() / static_cast<double>(state.iterations()) : 0, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    for (Handle*& h : pair) {
      delete h;
      h = nullptr;
    }
  }
}
BENCHMARK(BM_TwoThreadsOnTwoHandles)->ArgName("before")->DenseRange(0, 3)->Threads(1)->Threads(2)->UseRealTime();

// get_state: a slot read lock and an enumeration lowered into a new buffer.
void BM_TrivialMethodWithLoweredResult(benchmark::State& state) {
  Handle handle;
  for (auto _ : state) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(handle.ref(), &s);
    benchmark::DoNotOptimize(b.data);
    release(b);
  }
}
BENCHMARK(BM_TrivialMethodWithLoweredResult);

// A 1 MiB `bytes` argument: the host's copy into a library buffer, the
// argument validated and lifted, the call refused (the key is not 32 bytes)
// and its error lowered.
void BM_OneMebibyteArgument(benchmark::State& state) {
  std::vector<std::uint8_t> arg(4 + (1 << 20), 0x5a);
  arg[0] = 0;
  arg[1] = 0x10;
  arg[2] = 0;
  arg[3] = 0;
  for (auto _ : state) {
    KestraneCallStatus s{};
    KestraneByteBuffer r = hostbind_kestrane_hostbind_fn_func_derive_address(to_buffer(arg), &s);
    benchmark::DoNotOptimize(r.data);
    release(s.error_buf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(arg.size()));
}
BENCHMARK(BM_OneMebibyteArgument);

}  // namespace
