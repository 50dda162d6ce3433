// Fragmenting and reassembling BLE frames with 64 messages in flight at once,
// beside a plain copy of the same bytes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "transport/ble_fragment.h"
#include "transport/ble_reassembler.h"

namespace kestrane::transport {
namespace {

constexpr int kInterleaved = 64;

// Every round frees all its frames and fragments at once; glibc would hand
// the heap top back to the kernel each time and the next round would pay
// page faults that a long-running host's heap does not. Keep it.
const bool kHeapKept = mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;
constexpr std::size_t kFrameBytes = 16 * 1024;

std::vector<base::Bytes> frames() {
  std::vector<base::Bytes> out;
  for (int i = 0; i < kInterleaved; ++i) {
    base::Bytes f(kFrameBytes);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(k * 13 + i);
    out.push_back(std::move(f));
  }
  return out;
}

std::string id_of(int i) {
  std::string s = "00000000-0000-4000-8000-000000000000";
  const std::string n = std::to_string(i);
  s.replace(s.size() - n.size(), n.size(), n);
  return s;
}

void BM_FragmentAndReassemble(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<base::Bytes> input = frames();
  auto env = std::make_shared<base::FakeEnv>();
  base::Mutex<TransportMetrics> metrics;
  FragmentReassembler r(env, metrics);
  if (!kHeapKept) state.SkipWithError("mallopt failed");
  std::size_t completed = 0;
  std::size_t fragments = 0;
  for (auto _ : state) {
    std::vector<std::vector<base::Bytes>> cut;
    cut.reserve(kInterleaved);
    for (int i = 0; i < kInterleaved; ++i) cut.push_back(write_fragments(input[i], id_of(i), size).value());
    fragments += cut.front().size() * kInterleaved;
    // Round robin: fragment k of every message before fragment k + 1 of any.
    for (std::size_t k = 0; k < cut.front().size(); ++k)
      for (int i = 0; i < kInterleaved; ++i) {
        auto out = r.accept(cut[i][k], "peer");
        if (out && *out) ++completed;
      }
  }
  if (completed != static_cast<std::size_t>(state.iterations()) * kInterleaved) state.SkipWithError("lost a frame");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInterleaved * kFrameBytes);
  // Seconds per fragment, written and reassembled.
  state.counters["per_fragment"] =
      benchmark::Counter(static_cast<double>(fragments), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FragmentAndReassemble)->Arg(185)->Arg(512);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::vector<base::Bytes> input = frames();
  std::vector<base::Bytes> out(kInterleaved, base::Bytes(kFrameBytes));
  for (auto _ : state) {
    for (int i = 0; i < kInterleaved; ++i) std::memcpy(out[i].data(), input[i].data(), kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInterleaved * kFrameBytes);
  // The floor beside the 185-byte case: the same bytes in fragment-sized copies.
  state.counters["per_185B_fragment"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kInterleaved * (kFrameBytes / 139.0),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
}  // namespace kestrane::transport
