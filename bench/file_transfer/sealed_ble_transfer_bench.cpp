// A 5 MiB file sealed over BLE at a 185-byte MTU through the exported
// interface: alice sends it to bob over a confirmed session, the host
// carrying every fragment both ways, until bob holds the file and alice has
// heard it sent. Both handles keep MLS and the protocol state in the
// library's sealed file stores under TMPDIR (a disk, as on a phone). Beside
// it in the same run, the floor: AES-128-GCM seal and open and SHA-256 of
// the file in 4 KiB pieces, and one Ed25519 signature and its check per
// piece. Also reported: the fsyncs of each side per 64 KiB of file (right
// after the session is set up, and once both handles started again), and
// the bytes on the link, both ways, per byte of file.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../floor.h"
#include "../seal_sign_floor.h"
#include "../sealed_handles.h"
#include "../sync_counter.h"

namespace {

namespace fs = std::filesystem;
namespace kb = kestrane::bench;

constexpr std::size_t kSealedBleFileBytes = 5u << 20;
constexpr std::size_t kSealedBleChunk = 4096;
constexpr std::size_t kSealedBleSyncSpan = 64 * 1024;

bool sealed_ble_transfer(const kb::BenchHandle& a, const kb::BenchHandle& b, const std::vector<std::uint8_t>& file,
                         std::size_t& link) {
  KestraneCallStatus s{};
  kb::HostEncoder data;
  data.bytes(file.data(), file.size());
  kb::release(hostbind_kestrane_hostbind_fn_method_kestrane_send_file(a.ref(), kb::raw(b.name), data.buffer(),
                                                                      kb::raw("f.bin"), &s));
  if (s.code != 0) {
    kb::release(s.error_buf);
    return false;
  }
  bool received = false, sent = false;
  for (int round = 0; round < 10'000'000 && !(received && sent); ++round) {
    link += kb::carry(a, b, true);
    link += kb::carry(b, a, true);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(b.ref(), &s);
    received = kb::drain_for(b, "\"type\":\"file_received\"") || received;
    sent = kb::drain_for(a, "\"type\":\"media_sent\"") || sent;
  }
  return received && sent;
}

void sealed_ble_floor(kb::SealSignFloor& floor, const std::vector<std::uint8_t>& file) {
  unsigned char digest[32];
  unsigned int n = 0;
  for (std::size_t at = 0; at < file.size(); at += kSealedBleChunk) {
    const std::size_t len = std::min(kSealedBleChunk, file.size() - at);
    floor.seal_open(file.data() + at, len);
    EVP_Digest(file.data() + at, len, digest, &n, EVP_sha256(), nullptr);
    floor.sign_verify(file.data() + at, len);
  }
  benchmark::DoNotOptimize(digest);
}

void BM_SealedFileOverBle(benchmark::State& state) {
  std::vector<std::uint8_t> file(kSealedBleFileBytes);
  std::uint32_t x = 11;
  for (auto& byte : file) byte = static_cast<std::uint8_t>(x = x * 1664525u + 1013904223u);
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp ? tmp : "/tmp") / "kestrane-sealed-ble-bench";
  fs::remove_all(root);
  fs::create_directories(root);
  root = fs::canonical(root);
  kb::BenchHandle a = kb::make_bench_handle("alice", true, true, root);
  kb::BenchHandle b = kb::make_bench_handle("bob", true, true, root);
  kb::establish(a, b, true);
  kb::drain_for(a, "");
  kb::drain_for(b, "");
  if (state.range(0) == 1) {
    // Both start again on their stores, as an app between launches: what
    // setting the session up left in the journal is in the record files
    // then, so the syncs counted below are the transfer's alone.
    kb::free_bench_handle(a);
    kb::free_bench_handle(b);
    a = kb::make_bench_handle("alice", true, true, root);
    b = kb::make_bench_handle("bob", true, true, root);
    kb::leave_internet_for_ble(a, b);
  }
  // What the two say to each other on starting (a key package) is done with first.
  for (int round = 0; round < 8; ++round) {
    KestraneCallStatus s{};
    kb::carry(a, b, true);
    kb::carry(b, a, true);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(b.ref(), &s);
  }
  kb::drain_for(a, "");
  kb::drain_for(b, "");
  const int alice_slot = kb::watch_syncs_under((root / "alice-").string());
  const int bob_slot = kb::watch_syncs_under((root / "bob-").string());
  const kb::SyncCounts alice0 = kb::sync_counts(alice_slot), bob0 = kb::sync_counts(bob_slot);
  kb::SealSignFloor floor;
  bool whole = true;
  std::size_t link = 0;
  kb::floor_ratio(
      state, 1, [&] { whole = sealed_ble_transfer(a, b, file, link) && whole; }, [&] { sealed_ble_floor(floor, file); });
  if (!whole) state.SkipWithError("the transfer did not complete");
  const double spans = static_cast<double>(state.iterations()) * kSealedBleFileBytes / kSealedBleSyncSpan;
  const kb::SyncCounts alice1 = kb::sync_counts(alice_slot), bob1 = kb::sync_counts(bob_slot);
  state.counters["sender_fsyncs_per_64KiB"] = static_cast<double>(alice1.syncs - alice0.syncs) / spans;
  state.counters["receiver_fsyncs_per_64KiB"] = static_cast<double>(bob1.syncs - bob0.syncs) / spans;
  state.counters["sender_renames_per_64KiB"] = static_cast<double>(alice1.renames - alice0.renames) / spans;
  state.counters["receiver_renames_per_64KiB"] = static_cast<double>(bob1.renames - bob0.renames) / spans;
  state.counters["MB_per_s"] =
      state.counters["wrapper_ns"] > 0 ? static_cast<double>(kSealedBleFileBytes) / state.counters["wrapper_ns"] * 1e3 : 0;
  state.counters["link_bytes_per_file_byte"] =
      static_cast<double>(link) / (static_cast<double>(state.iterations()) * kSealedBleFileBytes);
  kb::free_bench_handle(a);
  kb::free_bench_handle(b);
  fs::remove_all(root);
}
// restarted:0 right after the session is set up, with what that left in
// the journal; restarted:1 once both handles have started again.
BENCHMARK(BM_SealedFileOverBle)
    ->ArgName("restarted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
