// Fragmenting and reassembling BLE frames with 64 messages in flight at once,
// each beside its floor in the same run: the same payload bytes moved with
// plain copies of fragment size between buffers allocated once.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../floor.h"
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

std::vector<std::vector<base::Bytes>> cut_all(const std::vector<base::Bytes>& input, std::size_t size) {
  std::vector<std::vector<base::Bytes>> cut;
  cut.reserve(kInterleaved);
  for (int i = 0; i < kInterleaved; ++i) cut.push_back(write_fragments(input[i], id_of(i), size).value());
  return cut;
}

// The floor's buffers: a fragment-sized slot for every fragment and a frame
// for every message, all allocated before timing.
struct CopyFloor {
  std::size_t per;  // payload bytes per fragment
  std::vector<base::Bytes> pieces;
  std::vector<base::Bytes> frames;

  CopyFloor(std::size_t fragment_size, std::size_t count)
      : per(fragment_payload_capacity(fragment_size, 36)),
        pieces(static_cast<std::size_t>(kInterleaved) * count, base::Bytes(fragment_size)),
        frames(kInterleaved, base::Bytes(kFrameBytes)) {}

  // Frame bytes into the fragment slots (the writer's copy).
  void cut(const std::vector<base::Bytes>& input, std::size_t count) {
    for (int i = 0; i < kInterleaved; ++i)
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = k * per;
        std::memcpy(pieces[i * count + k].data(), input[i].data() + at, std::min(per, kFrameBytes - at));
      }
    benchmark::ClobberMemory();
  }
  // The pulled round's order: fragment k of every message before fragment
  // k + 1 of any, each payload copied into one reused fragment slot and from
  // there into its frame.
  void pull(const std::vector<base::Bytes>& input, std::size_t count) {
    std::uint8_t* slot = pieces.front().data();
    for (std::size_t k = 0; k < count; ++k)
      for (int i = 0; i < kInterleaved; ++i) {
        const std::size_t at = k * per;
        const std::size_t n = std::min(per, kFrameBytes - at);
        std::memcpy(slot, input[i].data() + at, n);
        benchmark::ClobberMemory();
        std::memcpy(frames[i].data() + at, slot, n);
      }
    benchmark::ClobberMemory();
  }
  // Fragment slots back into the frames, round robin (the reassembler's copy).
  void join(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
      for (int i = 0; i < kInterleaved; ++i) {
        const std::size_t at = k * per;
        std::memcpy(frames[i].data() + at, pieces[i * count + k].data(), std::min(per, kFrameBytes - at));
      }
    benchmark::ClobberMemory();
  }
};

// Per fragment, from the per-round figures floor_ratio leaves.
void per_fragment(benchmark::State& state, std::size_t fragments_per_round) {
  const double n = static_cast<double>(fragments_per_round);
  state.counters["per_fragment_ns"] = state.counters["wrapper_ns"] / n;
  state.counters["floor_per_fragment_ns"] = state.counters["floor_ns"] / n;
}

// What every reassembling benchmark sets up: the frames, a reassembler and
// the floor's buffers, and the count of frames it gave back whole.
struct ReassemblyRig {
  std::vector<base::Bytes> input = frames();
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  base::Mutex<TransportMetrics> metrics;
  FragmentReassembler r{env, metrics};
  std::size_t size;
  std::size_t count;
  CopyFloor floor;
  std::size_t completed = 0;
  std::size_t rounds = 0;

  ReassemblyRig(benchmark::State& state, std::size_t fragment_size)
      : size(fragment_size), count(cut_all(input, fragment_size).front().size()), floor(fragment_size, count) {
    if (!kHeapKept) state.SkipWithError("mallopt failed");
  }

  // One round, fragment k of every message before fragment k + 1 of any;
  // `fragment(i, k)` gives message i's fragment k.
  template <typename Fragment>
  void feed_round(Fragment&& fragment) {
    ++rounds;
    for (std::size_t k = 0; k < count; ++k)
      for (int i = 0; i < kInterleaved; ++i) {
        auto out = r.accept(fragment(i, k), "peer");
        if (out && *out) ++completed;
      }
  }

  void finish(benchmark::State& state, bool count_bytes) {
    if (completed != rounds * kInterleaved) state.SkipWithError("lost a frame");
    if (count_bytes)
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInterleaved * kFrameBytes);
    per_fragment(state, count * kInterleaved);
  }
};

// A whole round: every message cut, then all fragments fed round robin
// (fragment k of every message before fragment k + 1 of any).
void BM_FragmentAndReassemble(benchmark::State& state) {
  ReassemblyRig rig(state, static_cast<std::size_t>(state.range(0)));
  bench::floor_ratio(
      state, 1,
      [&] {
        const auto cut = cut_all(rig.input, rig.size);
        rig.feed_round([&](int i, std::size_t k) -> const base::Bytes& { return cut[i][k]; });
      },
      [&] {
        rig.floor.cut(rig.input, rig.count);
        rig.floor.join(rig.count);
      });
  rig.finish(state, true);
}
BENCHMARK(BM_FragmentAndReassemble)->Arg(185)->Arg(512);

// The same round as the transport hands fragments out: each message's writer
// cuts one fragment per pull, and the fragment is fed and freed before the
// next pull (fragment k of every message before fragment k + 1 of any). The
// floor copies the same bytes in the same order.
void BM_PullAndReassemble(benchmark::State& state) {
  ReassemblyRig rig(state, static_cast<std::size_t>(state.range(0)));
  std::vector<FragmentWriter> writers(kInterleaved);
  bench::floor_ratio(
      state, 1,
      [&] {
        for (int i = 0; i < kInterleaved; ++i)
          writers[i] = FragmentWriter::create(rig.input[i], id_of(i), rig.size).value();
        rig.feed_round([&](int i, std::size_t) { return writers[i].next(); });
      },
      [&] { rig.floor.pull(rig.input, rig.count); });
  rig.finish(state, true);
}
BENCHMARK(BM_PullAndReassemble)->Arg(185)->Arg(512);

// The reassembler alone: the fragments are cut once and fed every round
// (a fragment is only read), beside one copy of each payload into its frame.
void BM_Reassemble(benchmark::State& state) {
  ReassemblyRig rig(state, static_cast<std::size_t>(state.range(0)));
  const auto cut = cut_all(rig.input, rig.size);
  rig.floor.cut(rig.input, rig.count);
  bench::floor_ratio(
      state, 1, [&] { rig.feed_round([&](int i, std::size_t k) -> const base::Bytes& { return cut[i][k]; }); },
      [&] { rig.floor.join(rig.count); });
  rig.finish(state, false);
}
BENCHMARK(BM_Reassemble)->Arg(185);

// The writer alone, beside one copy of each payload into a fragment slot.
void BM_WriteFragments(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<base::Bytes> input = frames();
  if (!kHeapKept) state.SkipWithError("mallopt failed");
  const std::size_t count = cut_all(input, size).front().size();
  CopyFloor floor(size, count);
  bench::floor_ratio(
      state, 1, [&] { benchmark::DoNotOptimize(cut_all(input, size)); }, [&] { floor.cut(input, count); });
  per_fragment(state, count * kInterleaved);
}
BENCHMARK(BM_WriteFragments)->Arg(185);

}  // namespace
}  // namespace kestrane::transport
