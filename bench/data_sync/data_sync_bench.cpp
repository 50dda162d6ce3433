// Data sync on the receiving side, over the sealed file store: a peer's
// one-edit change handed to the frame entry beside the data store's own
// import of the same blob (its floor), with the durable writes each makes
// per received change and the frame bytes beside the blob bytes; and a fresh
// peer catching up the automerge-paper document from a replica's snapshot
// beside the engine doing the same without storage, with the fsyncs it
// makes. The snapshot is over the frame budget, so between devices it rides
// the media path; this is the work on either end of it.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/engine/edit_trace.h"
#include "../data_store/sealed_bench_store.h"
#include "../floor.h"
#include "fsync_counter.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/log.h"
#include "data_store/data_layer.h"
#include "data_store/versions.h"
#include "data_sync/data_sync_module.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "core/data_purpose.h"
#include "file_store/file_store_opening.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol/protocol_fakes.h"
#include "testing/memory_stores.h"

namespace {

using namespace kestrane;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

// The sealed stores, with an identity in the MLS store as a device has.
struct SealedStore : kestrane::bench::SealedBenchStore {
  SealedStore() {
    (void)stores.mls->store("identity", "self", base::Bytes{1});
    sync();
  }
};

// A replica of this device: the module over a core built from the fakes,
// its data layer on a sealed file store, or on one in memory (what the
// work costs in process, without the disk's).
struct Receiver {
  std::optional<SealedStore> sealed;
  std::shared_ptr<kestrane::bench::WriteCountingStore> counted;
  std::shared_ptr<data_sync::DataSyncModule> module;
  std::unique_ptr<protocol::testing::CoreFixture> fixture;
  explicit Receiver(bool on_disk = true) {
    if (on_disk) {
      counted = sealed.emplace().counted;
    } else {
      counted = std::make_shared<kestrane::bench::WriteCountingStore>(
          std::make_shared<testing::MemoryProtocolStateStore>());
    }
    protocol::ProtocolConfig config = protocol::testing::valid_config();
    config.data.enabled = true;
    fixture = std::make_unique<protocol::testing::CoreFixture>(
        config, [this](const std::shared_ptr<base::FakeEnv>& env,
                       protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
          module = std::make_shared<data_sync::DataSyncModule>(true, env, data_sync::DataSyncViews::from(context));
          return {module};
        });
    protocol::RecordKey key{};
    key.fill(3);
    fixture->core->owners().installation.set_protocol_state_store(counted, key);
  }
};

// The changes a peer sends, one typed character each, made before timing.
std::vector<base::Bytes> peer_changes(std::size_t count) {
  data_store::DataLayer peer(true, base::system_env());
  const data_store::DataContext ctx = kestrane::bench::bench_layer_context(std::make_shared<testing::MemoryProtocolStateStore>());
  std::vector<base::Bytes> out;
  base::Bytes since = data_store::encode_version_vector({});
  for (std::size_t i = 0; i < count; ++i) {
    (void)peer.text_insert(ctx, "alice", "notes", "body", static_cast<std::uint32_t>(i), "x");
    (void)peer.flush_doc(ctx, "alice", "notes");
    auto exported = peer.find_entry("alice", "notes")->handle->export_updates_since(since);
    out.push_back(std::get<data_store::UpdateDelta>(*exported).bytes);
    since = peer.find_entry("alice", "notes")->handle->encoded_version();
  }
  return out;
}

constexpr int kApplyBatch = 64;
constexpr int kApplyIterations = 8;

void BM_RemoteChangeThroughTheFrameEntry(benchmark::State& state) {
  base::log::set_default_level(base::log::Level::Error);
  const std::vector<base::Bytes> changes = peer_changes(kApplyBatch * kApplyIterations);
  std::vector<std::string> frames;
  std::uint64_t blob_bytes = 0, frame_bytes = 0;
  for (const auto& c : changes) {
    frames.push_back(data_sync::write_sync_frame(data_sync::DeltaBody{"notes", base::base64_encode(c)}));
    blob_bytes += c.size();
    frame_bytes += protocol::kDataMarker.size() + frames.back().size();
  }
  Receiver receiver;
  SealedStore floor_store;
  data_store::DataLayer floor_layer(true, base::system_env());
  const data_store::DataContext floor_ctx = kestrane::bench::bench_layer_context(floor_store.counted);
  std::size_t next = 0, floor_next = 0;
  double wrapper_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kApplyBatch; ++i) {
      receiver.module->handle_sync_frame("bob", "bob", frames[next++]);
      receiver.sealed->sync();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kApplyBatch; ++i) {
      (void)floor_layer.import_remote_change(floor_ctx, "bob", "notes", changes[floor_next++]);
      floor_store.sync();
    }
    auto t2 = Clock::now();
    wrapper_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(next);
  state.counters["apply_us"] = wrapper_ns / n / 1000;
  state.counters["floor_us"] = floor_ns / n / 1000;
  state.counters["writes_each"] = static_cast<double>(receiver.counted->writes) / n;
  state.counters["floor_writes_each"] = static_cast<double>(floor_store.counted->writes) / n;
  state.counters["frame_bytes_each"] = static_cast<double>(frame_bytes) / static_cast<double>(frames.size());
  state.counters["blob_bytes_each"] = static_cast<double>(blob_bytes) / static_cast<double>(changes.size());
  auto text = receiver.module->layer().text_value(receiver.module->data_context(), "bob", "notes", "body");
  if (!text || text->size() != next) state.SkipWithError("the changes did not all apply");
}
BENCHMARK(BM_RemoteChangeThroughTheFrameEntry)->Iterations(kApplyIterations)->Unit(benchmark::kMicrosecond);

// The automerge-paper document as a replica holds it, for a fresh peer.
base::Bytes automerge_paper_snapshot() {
  auto trace = vorn::test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
  if (!trace) return {};
  vorn::VornDoc doc(1, *base::system_env());
  vorn::TextHandler text = doc.get_text("body");
  std::size_t next = 0;
  for (std::size_t end : trace->txn_ends) {
    for (; next < end; ++next) {
      const auto& p = trace->patches[next];
      if (p.del > 0) (void)text.delete_unicode(p.pos, p.del);
      if (!p.ins.empty()) (void)text.insert_unicode(p.pos, vorn::test_support::u32_to_utf8(p.ins));
    }
    doc.commit();
  }
  auto snapshot = doc.export_snapshot();
  return snapshot ? *snapshot : base::Bytes{};
}

// The thread's CPU time: what the work itself took, apart from the waits
// on the disk and on the other work of a loaded machine.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

constexpr int kCatchUpRuns = 10;

// A fresh peer catching up the automerge-paper document: the replica
// exports its snapshot, the fresh peer's data sync takes it as a carried
// snapshot (where the media path ends), stores it and reads the text back.
// The floor is the engine alone doing the same: the snapshot exported,
// imported into a fresh document, read back. Each run has a fresh peer of
// its own, made before the timing, over the sealed file store (argument 1)
// or a store in memory (0).
void BM_FreshPeerCatchUpAutomergePaper(benchmark::State& state) {
  base::log::set_default_level(base::log::Level::Error);
  const base::Bytes paper = automerge_paper_snapshot();
  if (paper.empty()) {
    state.SkipWithError("cannot read the automerge-paper trace");
    return;
  }
  data_store::DataLayer replica(true, base::system_env());
  const data_store::DataContext replica_ctx = kestrane::bench::bench_layer_context(std::make_shared<testing::MemoryProtocolStateStore>());
  (void)replica.import_remote_change(replica_ctx, "carol", "paper", paper);
  vorn::VornDoc source(3, *base::system_env());
  (void)source.import(paper);
  std::vector<std::unique_ptr<Receiver>> fresh;
  for (int i = 0; i < kCatchUpRuns; ++i) fresh.push_back(std::make_unique<Receiver>(state.range(0) != 0));
  std::size_t next = 0, snapshot_bytes = 0;
  double catch_up_cpu = 0, floor_cpu = 0;
  std::uint64_t fsyncs = 0, writes = 0;
  std::string caught_up, floor_text;
  const core::DataPurpose purpose{core::DataPurpose::Snapshot{"paper"}};
  kestrane::bench::floor_ratio(
      state, 1,
      [&] {
        Receiver& peer = *fresh[next++ % fresh.size()];
        const double c0 = thread_cpu_ns();
        const std::uint64_t f0 = kestrane::bench::fsyncs_so_far(), w0 = peer.counted->writes;
        auto snapshot = replica.export_raw(replica_ctx, "carol", "paper");
        if (!snapshot) return;
        snapshot_bytes = snapshot->size();
        peer.module->receive_carried_transfer("alice", purpose, std::move(*snapshot));
        auto text = peer.module->layer().text_value(peer.module->data_context(), "alice", "paper", "body");
        if (peer.sealed) peer.sealed->sync();
        catch_up_cpu += thread_cpu_ns() - c0;
        fsyncs += kestrane::bench::fsyncs_so_far() - f0;
        writes += peer.counted->writes - w0;
        caught_up = text ? *text : std::string();
      },
      [&] {
        const double c0 = thread_cpu_ns();
        auto floor_snapshot = source.export_snapshot();
        vorn::VornDoc floor_doc(2, *base::system_env());
        if (!floor_snapshot || !floor_doc.import(*floor_snapshot)) return;
        floor_text = floor_doc.get_text("body").to_string();
        floor_cpu += thread_cpu_ns() - c0;
      });
  if (caught_up.empty() || caught_up != floor_text) state.SkipWithError("the caught-up text differs");
  const double n = static_cast<double>(state.iterations());
  state.counters["catch_up_ms"] = state.counters["wrapper_ns"] / 1e6;
  state.counters["floor_ms"] = state.counters["floor_ns"] / 1e6;
  state.counters["catch_up_cpu_ms"] = catch_up_cpu / n / 1e6;
  state.counters["floor_cpu_ms"] = floor_cpu / n / 1e6;
  state.counters["cpu_times_floor"] = floor_cpu > 0 ? catch_up_cpu / floor_cpu : 0;
  state.counters["fsyncs"] = static_cast<double>(fsyncs) / n;
  state.counters["durable_writes"] = static_cast<double>(writes) / n;
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  state.counters["text_bytes"] = static_cast<double>(floor_text.size());
}
BENCHMARK(BM_FreshPeerCatchUpAutomergePaper)->Arg(1)->Arg(0)->Iterations(kCatchUpRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
