// initialize_mls_with_file_stores on an install that has been in use: 1,000
// records in the sealed MLS store and 10,000 in the state store, the restore
// reading them back each launch.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ffi/kestrane_handle.h"
#include "file_store/mls_record_seal.h"
#include "file_store/record_frame.h"
#include "persistence/encryption_capable_records.h"
#include "persistence/outbox_records.h"
#include "protocol_api/storage/sealed_record.h"
#include "base/env.h"

namespace kestrane::ffi {
namespace {


namespace fs = std::filesystem;

// Times how long a newly constructed handle takes to open file stores that already hold many
// records. The directory is filled once, untimed: a real launch settles the keys, then the stores
// are opened directly and record files are written in their framed and sealed form. The iterations
// then launch over that same directory, with construction, counting and closing kept off the
// clock, and the stores are closed before the next launch opens them. App id, user id and store
// key have to agree between seeding and launching.
constexpr std::size_t kMlsRecords = 1'000;
constexpr std::size_t kStateRecords = 10'000;
// Part of kStateRecords, not added to it: 10,000 less 500 leaves 9,500 blocked users. It must not
// exceed kStateRecords, because the unsigned difference would wrap to a huge loop bound.
constexpr std::size_t kOutboxRecords = 500;

FfiConfig bench_config() {
  FfiConfig c;
  c.app_id = "bench.app";
  c.user_id = "bench-user";
  c.enable_internet = true;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 32;
  c.max_pending_global = 256;
  c.pending_ttl_ms = 60'000;
  c.pending_overflow_policy = OverflowPolicy::DropOldest;
  c.max_group_members = 64;
  return c;
}

base::Bytes store_key() { return base::Bytes(32, 0x5C); }

void write_file(const fs::path& path, base::ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A first launch settles the identity and the record key; the records are
// then laid out directly (without a flush per file): only launches are timed.
void seed(const fs::path& root) {
  {
    auto h = Kestrane::construct_new(bench_config());
    // The chain runs left to right, so the handle is used only once construction succeeded and
    // closed only once the stores were opened. The scope then ends it before the directories are
    // opened again below.
    if (!h || !(*h)->initialize_mls_with_file_stores((root / "mls").string(), (root / "state").string(), store_key()) ||
        !(*h)->close_file_stores())
      std::abort();
  }
  auto key = file_store::StoreKey::from_slice(store_key());
  auto stores = file_store::open_file_stores(root / "mls", root / "state", *key, "bench.app", "bench-user",
                                             base::system_env());
  if (!stores) std::abort();
  auto& mls = *stores->mls;
  auto& state = *stores->state;
  // Outbox records are sealed under this stored key, so it is read back rather than made up here.
  // The load can succeed and still find nothing, hence the two checks.
  auto record_key_bytes = mls.load("protocol_state_record_key", "current");
  if (!record_key_bytes || !*record_key_bytes) std::abort();
  protocol::RecordKey record_key{};
  std::copy((*record_key_bytes)->begin(), (*record_key_bytes)->end(), record_key.begin());

  const std::string capable = persistence::EncryptionCapableEntry{1, true, 0}.to_json();
  for (std::size_t i = 0; i < kMlsRecords; ++i) {
    const std::string peer = "peer-" + std::to_string(i);
    const std::string_view label = persistence::kEncryptionCapableLabel;
    auto framed = file_store::frame_record(label, peer, base::as_bytes(capable));
    // The same entry string goes into the seal and becomes the file name, so the two must not
    // drift apart.
    const std::string entry = mls.entry_name(label, peer);
    auto sealed = file_store::seal_file_record(mls.sealing_key(), entry, *framed, mls.env());
    write_file(mls.label_dir(label) / entry, *sealed);
  }
  for (std::size_t i = 0; i < kStateRecords - kOutboxRecords; ++i) {
    // The payload is empty: the user id, framed as the record's key, is all there is to keep.
    const std::string user = "blocked-" + std::to_string(i);
    write_file(state.record_path("blocked_users", user), *file_store::frame_record("blocked_users", user, {}));
  }
  const std::int64_t now = base::system_env()->wall_clock_ms();
  for (std::size_t i = 0; i < kOutboxRecords; ++i) {
    char id[37];
    // The 24-character prefix and 12 hex digits make 36 characters, plus the terminator 37. For i
    // = 499 the tail is 0000000001f3.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i);
    core::Message m{*base::Uuid::parse(id),
                    core::UserId::parse("bench-user").value(),
                    core::UserId::parse("bob").value(),
                    core::AppId::parse("bench.app").value(),
                    core::MessagePriority::Medium, 8, 0, now, 0, core::ContentType::Text, "queued", std::nullopt,
                    std::nullopt, {}, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                    std::nullopt};
    const std::string json = persistence::OutboxRecord{m, 1, base::UtcDateTime::from_unix_ms(now),
                                                       base::UtcDateTime::from_unix_ms(now), std::nullopt, false}
                                 .to_json();
    // Order matters: the JSON is sealed first and the frame goes around the sealed bytes, both
    // under the label and the id.
    auto sealed = protocol::seal_record(record_key, "outbox", id, base::as_bytes(json), kestrane::crypto::Random(*kestrane::base::system_env()));
    write_file(state.record_path("outbox", id), *file_store::frame_record("outbox", id, *sealed));
  }
  // These stores were opened without a handle, so no close_file_stores call covers them; their
  // locks go here, before the timed launches.
  file_store::release_file_store_locks(mls, state);
}

void BM_InitializeMlsWithFileStores(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kestrane-bench-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  seed(root);
  for (auto _ : state) {
    state.PauseTiming();
    auto h = Kestrane::construct_new(bench_config());
    if (!h) std::abort();
    state.ResumeTiming();
    auto up = (*h)->initialize_mls_with_file_stores((root / "mls").string(), (root / "state").string(), store_key());
    state.PauseTiming();
    if (!up) state.SkipWithError(up.error().display().c_str());
    {
      // The braces drop the inner lock before close_file_stores is called on the same handle.
      auto inner = (*h)->lock_inner_recovering();
      auto& core = inner->core();
      // Assigned, not summed, so the last launch is what gets reported. Compare the three with the
      // seeded 9,500, 500 and 1,000 to see whether the restore read everything.
      state.counters["blocked_restored"] = static_cast<double>(core.owners().peers.blocked_users().size());
      state.counters["outbox_restored"] = static_cast<double>(core.owners().send_road.outbox().outbox().size());
      state.counters["capable_restored"] =
          static_cast<double>(core.owners().peers.encryption_capable_peers().size());
    }
    (void)(*h)->close_file_stores();
    state.ResumeTiming();
  }
  state.counters["mls_records"] = kMlsRecords;
  state.counters["state_records"] = kStateRecords;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_InitializeMlsWithFileStores)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrane::ffi
