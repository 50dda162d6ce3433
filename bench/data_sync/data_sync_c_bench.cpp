// Replication between two handles through the exported interface, sealed:
// alice edits one character of a shared document and flushes, the host
// carries every Wi-Fi Direct frame, until bob raises data_changed. Latency
// p50/p99 and edits per second beside the same road for a plain sealed
// message (send_message to message_received), and the bytes that crossed
// the link per edit. The edit and flush alone, in the peer's space beside a
// space named after no peer, with the fsyncs of each. Then a fresh peer catching up the automerge-paper
// document (written edit by edit through the interface before the two
// met) over the media path, beside two handles that meet the same way and
// send a sealed file of the same snapshot bytes.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/engine/edit_trace.h"
#include "../host_wire.h"
#include "fsync_counter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Enc = kestrane::bench::HostEncoder;
using kestrane::bench::raw;
using kestrane::bench::read_u32;
using kestrane::bench::release;

constexpr int kEdits = 300;

KestraneByteBuffer sync_bench_config(const std::string& user, bool key_exchange) {
  Enc e;
  e.str("com.example.bench");
  e.str(user);
  for (bool on : {false, true, false, false, false, false}) e.u8(on);  // Wi-Fi Direct only
  e.u8(8);
  for (bool on : {true, key_exchange, true, true}) e.u8(on);  // sealed, queued until the session
  e.u64(32);
  e.u64(256);
  e.u64(60'000);
  e.u32(1);
  e.u8(0);
  e.u32(64);
  for (int i = 0; i < 13; ++i) e.u8(0);  // switches, mesh relay and custody absent
  e.u8(1);                                // data_layer_enabled
  e.u8(0);
  return e.buffer();
}

struct SyncNode {
  std::string name;
  std::uint64_t h = 0;
  std::uint64_t d = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
  std::uint64_t ds() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
  }
};

std::string read_text_result(KestraneByteBuffer b) {
  std::string out;
  if (b.len >= 5 && b.data[0] == 1) out.assign(reinterpret_cast<const char*>(b.data) + 5, read_u32(b.data + 1));
  release(b);
  return out;
}

SyncNode make_sync_node(const std::string& user, const fs::path& root, bool key_exchange) {
  KestraneCallStatus s{};
  SyncNode n;
  n.h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(sync_bench_config(user, key_exchange), &s);
  std::vector<std::uint8_t> key(32, 0x5A);
  Enc k;
  k.bytes(key.data(), key.size());
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
      n.ref(), raw((root / (user + "-mls")).string()), raw((root / (user + "-state")).string()), k.buffer(), &s);
  n.name = read_text_result(hostbind_kestrane_hostbind_fn_method_kestrane_local_address(n.ref(), &s));
  hostbind_kestrane_hostbind_fn_method_kestrane_start(n.ref(), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(n.ref(), 1, &s);
  n.d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(n.ref(), &s);
  return n;
}

// Two handles over one Wi-Fi Direct link with a confirmed session, or two
// that have not met yet.
struct Pair {
  static inline int made = 0;
  fs::path root = fs::temp_directory_path() /
                  ("kestrane-sync-bench-" + std::to_string(getpid()) + "-" + std::to_string(made++));
  SyncNode alice, bob;
  std::uint64_t bytes_to_bob = 0;

  explicit Pair(bool met = true) {
    fs::create_directories(root);
    alice = make_sync_node("alice", root, false);
    bob = make_sync_node("bob", root, true);
    if (!met) return;
    meet();
    drain(alice);
    drain(bob);
  }
  // The link comes up, bob's key package reaches alice, she establishes.
  void meet() {
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(alice.ref(), raw(bob.name), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(bob.ref(), raw(alice.name), &s);
    settle();
    KestraneByteBuffer w =
        hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(alice.ref(), raw(bob.name), &s);
    if (s.code == 0) release(w);
    settle();
  }
  ~Pair() {
    KestraneCallStatus s{};
    for (SyncNode* n : {&alice, &bob}) {
      hostbind_kestrane_hostbind_fn_free_datastore(n->d, &s);
      hostbind_kestrane_hostbind_fn_free_kestrane(n->h, &s);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Carries what `from` queued to `to`; the frames moved.
  int carry(const SyncNode& from, const SyncNode& to) {
    int moved = 0;
    for (;;) {
      KestraneCallStatus s{};
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(from.ref(), &s);
      if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
        if (s.code == 0) release(b);
        return moved;
      }
      const std::uint32_t peer_len = read_u32(b.data + 1);
      const std::uint8_t* p = b.data + 5 + peer_len;
      const std::uint32_t len = read_u32(p);
      if (&to == &bob) bytes_to_bob += len;
      Enc frame;
      frame.bytes(p + 4, len);
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(to.ref(), raw(from.name),
                                                                               frame.buffer(), &s);
      if (s.code != 0) release(s.error_buf);
      release(b);
      ++moved;
    }
  }
  int step() {
    int moved = carry(alice, bob) + carry(bob, alice);
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(alice.ref(), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(bob.ref(), &s);
    return moved;
  }
  void settle() {
    for (int quiet = 0, round = 0; quiet < 3 && round < 200; ++round) quiet = step() == 0 ? quiet + 1 : 0;
  }
  static void drain(const SyncNode& n) {
    for (;;) {
      KestraneCallStatus s{};
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(n.ref(), &s);
      const bool present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
      release(b);
      if (!present) return;
    }
  }
  // Steps until `n` raises an event whose JSON holds `needle`.
  bool step_until(const SyncNode& n, const char* needle) {
    for (int round = 0; round < 1000; ++round) {
      step();
      for (;;) {
        KestraneCallStatus s{};
        KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(n.ref(), &s);
        const bool present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
        const bool hit = present && std::string_view(reinterpret_cast<const char*>(b.data) + 5, read_u32(b.data + 1))
                                            .find(needle) != std::string_view::npos;
        release(b);
        if (hit) return true;
        if (!present) break;
      }
    }
    return false;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ms, std::uint64_t bytes, int delivered) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  double total = 0;
  for (double m : ms) total += m;
  state.counters["per_second"] = total > 0 ? 1000.0 * static_cast<double>(ms.size()) / total : 0;
  state.counters["wire_bytes_each"] = ms.empty() ? 0 : static_cast<double>(bytes) / static_cast<double>(ms.size());
  state.counters["delivered"] = delivered;
}

// One character inserted and flushed on alice, until bob's data_changed.
void BM_FlushToRemoteDataChanged(benchmark::State& state) {
  Pair pair;
  std::vector<double> ms;
  int delivered = 0;
  for (auto _ : state) {
    ms.clear();
    pair.bytes_to_bob = 0;
    for (int i = 0; i < kEdits; ++i) {
      const auto t0 = Clock::now();
      KestraneCallStatus s{};
      hostbind_kestrane_hostbind_fn_method_datastore_text_insert(pair.alice.ds(), raw(pair.bob.name), raw("notes"),
                                                                 raw("body"), 0, raw("x"), &s);
      hostbind_kestrane_hostbind_fn_method_datastore_flush(pair.alice.ds(), raw(pair.bob.name), raw("notes"), &s);
      delivered += pair.step_until(pair.bob, "\"type\":\"data_changed\"");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  report(state, ms, pair.bytes_to_bob, delivered);
}
BENCHMARK(BM_FlushToRemoteDataChanged)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: a one-character sealed message on the same road.
void BM_PlainSealedMessageFloor(benchmark::State& state) {
  Pair pair;
  std::vector<double> ms;
  int delivered = 0;
  for (auto _ : state) {
    ms.clear();
    pair.bytes_to_bob = 0;
    for (int i = 0; i < kEdits; ++i) {
      const auto t0 = Clock::now();
      KestraneCallStatus s{};
      Enc p;
      p.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
      Enc none;
      none.u8(0);
      KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
          pair.alice.ref(), raw(pair.bob.name), raw("x"), p.buffer(), none.buffer(), &s);
      if (s.code == 0) release(id);
      delivered += pair.step_until(pair.bob, "\"type\":\"message_received\"");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  report(state, ms, pair.bytes_to_bob, delivered);
}
BENCHMARK(BM_PlainSealedMessageFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One character inserted and flushed at alice: in bob's one-to-one space,
// where the flush also seals the change and hands it to the link, and, as
// the floor, in a space named after no peer, where it only stores it. The
// two alternate; the flush's fsyncs are counted; what crossed to bob is
// carried and taken in between, outside the timing.
void BM_EditAndFlushInAPeerSpace(benchmark::State& state) {
  Pair pair;
  std::vector<double> peer_ms, floor_ms;
  double peer_cpu = 0, floor_cpu = 0;
  std::uint64_t peer_fsyncs = 0, floor_fsyncs = 0;
  int delivered = 0;
  const auto edit_and_flush = [&](const std::string& space, std::vector<double>& ms, double& cpu,
                                  std::uint64_t& fsyncs) {
    const std::uint64_t f0 = kestrane::bench::fsyncs_so_far();
    const double c0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_datastore_text_insert(pair.alice.ds(), raw(space), raw("notes"), raw("body"),
                                                               0, raw("x"), &s);
    hostbind_kestrane_hostbind_fn_method_datastore_flush(pair.alice.ds(), raw(space), raw("notes"), &s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu += thread_cpu_ms() - c0;
    fsyncs += kestrane::bench::fsyncs_so_far() - f0;
  };
  for (auto _ : state) {
    for (int i = 0; i < kEdits; ++i) {
      edit_and_flush(pair.bob.name, peer_ms, peer_cpu, peer_fsyncs);
      delivered += pair.step_until(pair.bob, "\"type\":\"data_changed\"");
      edit_and_flush("notes-kept-here", floor_ms, floor_cpu, floor_fsyncs);
      pair.settle();
    }
  }
  const auto n = static_cast<double>(peer_ms.size());
  state.counters["p50_ms"] = percentile(peer_ms, 0.50);
  state.counters["p99_ms"] = percentile(peer_ms, 0.99);
  state.counters["floor_p50_ms"] = percentile(floor_ms, 0.50);
  state.counters["floor_p99_ms"] = percentile(floor_ms, 0.99);
  state.counters["cpu_ms"] = n > 0 ? peer_cpu / n : 0;
  state.counters["floor_cpu_ms"] = n > 0 ? floor_cpu / n : 0;
  state.counters["fsyncs_per_flush"] = n > 0 ? static_cast<double>(peer_fsyncs) / n : 0;
  state.counters["floor_fsyncs_per_flush"] = n > 0 ? static_cast<double>(floor_fsyncs) / n : 0;
  state.counters["delivered"] = delivered;
}
BENCHMARK(BM_EditAndFlushInAPeerSpace)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string doc_version_of(const SyncNode& n, const std::string& space, const char* doc) {
  KestraneCallStatus s{};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_datastore_doc_version(n.ds(), raw(space), raw(doc), &s);
  if (s.code != 0) return {};
  std::string out(reinterpret_cast<const char*>(b.data), b.len);
  release(b);
  return out;
}

std::vector<std::uint8_t> export_raw_of(const SyncNode& n, const std::string& space, const char* doc) {
  KestraneCallStatus s{};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_datastore_export_raw(n.ds(), raw(space), raw(doc), &s);
  if (s.code != 0) return {};
  std::vector<std::uint8_t> out(b.data, b.data + b.len);
  release(b);
  return out;
}

// The whole editing history of the trace into the text "body", each patch
// one call as an application would make it, flushed now and then.
bool write_trace(const SyncNode& n, const std::string& space, const char* doc) {
  auto trace =
      vorn::test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
  if (!trace) return false;
  KestraneCallStatus s{};
  std::size_t count = 0;
  for (const auto& p : trace->patches) {
    if (p.del > 0)
      hostbind_kestrane_hostbind_fn_method_datastore_text_delete(n.ds(), raw(space), raw(doc), raw("body"), p.pos,
                                                                 p.del, &s);
    if (!p.ins.empty())
      hostbind_kestrane_hostbind_fn_method_datastore_text_insert(n.ds(), raw(space), raw(doc), raw("body"), p.pos,
                                                                 raw(vorn::test_support::u32_to_utf8(p.ins)), &s);
    if (s.code != 0) return false;
    if (++count % 20'000 == 0) hostbind_kestrane_hostbind_fn_method_datastore_flush(n.ds(), raw(space), raw(doc), &s);
  }
  hostbind_kestrane_hostbind_fn_method_datastore_flush(n.ds(), raw(space), raw(doc), &s);
  return s.code == 0;
}

// Alice writes the paper in her space with bob before they ever meet; from
// the moment the link comes up (the session made on it) until bob's replica
// holds her version. The floor: two other handles that meet the same way,
// then the same snapshot bytes sent as a sealed file, until file_received.
void BM_FreshPeerCatchUpOverTheMediaPath(benchmark::State& state) {
  double catch_up_ms = 0, floor_ms = 0;
  std::uint64_t wire = 0, floor_wire = 0, snapshot_bytes = 0;
  for (auto _ : state) {
    Pair pair(false);
    if (!write_trace(pair.alice, pair.bob.name, "paper")) {
      state.SkipWithError("cannot write the automerge-paper trace");
      return;
    }
    const std::string version = doc_version_of(pair.alice, pair.bob.name, "paper");
    const std::vector<std::uint8_t> snapshot = export_raw_of(pair.alice, pair.bob.name, "paper");
    const auto t0 = Clock::now();
    pair.meet();
    bool caught = false;
    for (int round = 0; round < 50 && !caught; ++round)
      caught = doc_version_of(pair.bob, pair.alice.name, "paper") == version ||
               (pair.step_until(pair.bob, "\"doc_id\":\"paper\"") &&
                doc_version_of(pair.bob, pair.alice.name, "paper") == version);
    const auto t1 = Clock::now();
    if (!caught) state.SkipWithError("bob did not catch up");

    Pair floor(false);
    const auto t2 = Clock::now();
    floor.meet();
    KestraneCallStatus s{};
    Enc file;
    file.bytes(snapshot.data(), snapshot.size());
    KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
        floor.alice.ref(), raw(floor.bob.name), file.buffer(), raw("paper.bin"), &s);
    if (s.code == 0) release(id);
    else state.SkipWithError("send_file refused");
    if (!floor.step_until(floor.bob, "\"type\":\"file_received\"")) state.SkipWithError("the file did not arrive");
    const auto t3 = Clock::now();
    wire = pair.bytes_to_bob;
    floor_wire = floor.bytes_to_bob;
    snapshot_bytes = snapshot.size();
    catch_up_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    floor_ms = std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  state.counters["catch_up_ms"] = catch_up_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["floor_wire_bytes"] = static_cast<double>(floor_wire);
}
BENCHMARK(BM_FreshPeerCatchUpOverTheMediaPath)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
