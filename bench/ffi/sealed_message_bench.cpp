// A sealed one-to-one message through the exported interface, as a host
// drives it: alice sends to bob over a confirmed session, the host carries
// the Internet frames both ways until neither side has one, both hosts
// take their events (bob's message_received, alice's message_delivered)
// and tick their handles.
// Both handles keep MLS and the protocol state in the library's sealed file
// stores under TMPDIR (a disk, as on a phone). Beside it in the same run,
// in process CPU time, the MLS floor: one AES-128-GCM seal and open and one
// Ed25519 sign and verify of the message. Also reported: the fsyncs and
// renames of each side per message. The second argument: 0, the message
// sealed in the JSON form every peer reads; 1, in the sealed envelope both
// handles announce. And the bytes each side writes to its stores per
// message (journal and record files, the journal's zeros written ahead included).
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../floor.h"
#include "../seal_sign_floor.h"
#include "../sealed_handles.h"
#include "../sync_counter.h"

namespace {

namespace fs = std::filesystem;
namespace kb = kestrane::bench;

void send(const kb::BenchHandle& from, const kb::BenchHandle& to, const std::string& content) {
  KestraneCallStatus s{};
  kb::HostEncoder priority;
  priority.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
  kb::HostEncoder none;
  none.u8(0);
  kb::release(hostbind_kestrane_hostbind_fn_method_kestrane_send_message(from.ref(), kb::raw(to.name), kb::raw(content),
                                                                         priority.buffer(), none.buffer(), &s));
  if (s.code != 0) {
    std::fprintf(stderr, "sealed_message_bench: send_message failed with status %d\n", s.code);
    std::abort();
  }
}

void tick(const kb::BenchHandle& h) {
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_method_kestrane_process(h.ref(), &s);
  if (s.code != 0) {
    std::fprintf(stderr, "sealed_message_bench: process failed with status %d\n", s.code);
    std::abort();
  }
}

fs::path store_root() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "kestrane-sealed-message-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

void BM_SealedMessageThroughC(benchmark::State& state) {
  const fs::path root = store_root();
  const bool envelope = state.range(1) == 1;
  kb::BenchHandle a = kb::make_bench_handle("alice", false, true, root, envelope);
  kb::BenchHandle b = kb::make_bench_handle("bob", false, true, root, envelope);
  kb::establish(a, b, false);
  kb::drain_for(a, "");
  kb::drain_for(b, "");
  const int alice_slot = kb::watch_syncs_under((root / "alice-").string());
  const int bob_slot = kb::watch_syncs_under((root / "bob-").string());
  const kb::SyncCounts alice0 = kb::sync_counts(alice_slot), bob0 = kb::sync_counts(bob_slot);

  const std::string content(static_cast<std::size_t>(state.range(0)), 'm');
  kb::SealSignFloor floor;
  std::int64_t delivered = 0, received = 0;
  kb::cpu_floor_ratio(
      state, 1,
      [&] {
        send(a, b, content);
        while (kb::carry(a, b, false) + kb::carry(b, a, false) > 0) {
        }
        received += kb::drain_counting(b, "\"type\":\"message_received\"");
        delivered += kb::drain_counting(a, "\"type\":\"message_delivered\"");
        // A host ticks both handles regularly; here after every message,
        // which counts the most tick work against each.
        tick(a);
        tick(b);
      },
      [&] { floor.message(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()); });

  const double messages = static_cast<double>(state.iterations());
  const kb::SyncCounts alice1 = kb::sync_counts(alice_slot), bob1 = kb::sync_counts(bob_slot);
  state.counters["sender_fsyncs_per_msg"] = static_cast<double>(alice1.syncs - alice0.syncs) / messages;
  state.counters["receiver_fsyncs_per_msg"] = static_cast<double>(bob1.syncs - bob0.syncs) / messages;
  state.counters["sender_renames_per_msg"] = static_cast<double>(alice1.renames - alice0.renames) / messages;
  state.counters["receiver_renames_per_msg"] = static_cast<double>(bob1.renames - bob0.renames) / messages;
  state.counters["sender_bytes_written_per_msg"] =
      static_cast<double>(alice1.bytes_written - alice0.bytes_written) / messages;
  state.counters["receiver_bytes_written_per_msg"] =
      static_cast<double>(bob1.bytes_written - bob0.bytes_written) / messages;
  state.counters["delivered_per_msg"] = static_cast<double>(delivered) / messages;
  state.counters["received_per_msg"] = static_cast<double>(received) / messages;
  kb::free_bench_handle(a);
  kb::free_bench_handle(b);
  fs::remove_all(root);
}
BENCHMARK(BM_SealedMessageThroughC)
    ->ArgsProduct({{100, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
