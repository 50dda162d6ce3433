// A one-character text insert and a map set through the exported DataStore,
// each beside the floor of an exported call under the inner lock.

#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../floor.h"
#include "../host_wire.h"

namespace {

// Measures text inserts and map sets made through the exported C functions, against an exported
// call that does little besides entering the library. data_config serialises a configuration, and
// DataHandle uses it to create the main object, open its file stores and attach a data store. The
// timed lambdas pass a freshly cloned handle to each call, as the floor does, so handle cloning
// weighs on both sides. The handles and their temporary directory last for one benchmark function
// run.
std::vector<std::uint8_t> data_config() {
  kestrane::bench::HostEncoder e;
  kestrane::bench::config_head(e, "alice", {false, false, true, false, false, false});
  // Fields are identified by position alone, so the number of bytes written before the flag below
  // must stay exact.
  for (int i = 0; i < 13; ++i) e.u8(0);
  e.u8(1);  // data_layer_enabled
  e.u8(0);
  return e.out;
}

KestraneByteBuffer buffer(const void* data, std::size_t len) { return kestrane::bench::host_buffer(data, len); }
KestraneByteBuffer text(const char* t) { return buffer(t, std::strlen(t)); }
// Puts a four-byte big-endian length before the data; the 32-byte key used below gets the prefix
// 00 00 00 20.
KestraneByteBuffer prefixed(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(b.size() >> 24), static_cast<std::uint8_t>(b.size() >> 16),
                                   static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return buffer(out.data(), out.size());
}

struct DataHandle {
  // The process id keeps simultaneous runs from sharing a directory.
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("kestrane-dsc-" + std::to_string(getpid()));
  std::uint64_t h = 0;
  std::uint64_t d = 0;
  DataHandle() {
    KestraneCallStatus s{};
    auto cfg = data_config();
    h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(buffer(cfg.data(), cfg.size()), &s);
    // Methods are handed a clone and not h itself, which keeps h valid for later calls and for the
    // free in the destructor.
    hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
        hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s), text((root / "mls").c_str()),
        text((root / "state").c_str()), prefixed(std::vector<std::uint8_t>(32, 0x5A)), &s);
    d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s), &s);
  }
  ~DataHandle() {
    KestraneCallStatus s{};
    // The data store was created from the main object, so it is released first, and the directory
    // goes once both handles are freed.
    hostbind_kestrane_hostbind_fn_free_datastore(d, &s);
    hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(root, ec);
  }
  std::uint64_t ds() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
  }
  void call_floor() const {
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s), &s);
  }
};

void BM_TextInsertThroughC(benchmark::State& state) {
  DataHandle handle;
  std::uint32_t at = 0;
  kestrane::bench::floor_ratio(
      state, 256,
      [&] {
        KestraneCallStatus s{};
        // at grows by one with each one-character insert, so the text is always extended at its
        // end.
        hostbind_kestrane_hostbind_fn_method_datastore_text_insert(handle.ds(), text("s"), text("d"), text("t"), at++,
                                                                   text("x"), &s);
      },
      [&] { handle.call_floor(); });
}
BENCHMARK(BM_TextInsertThroughC);

void BM_MapSetThroughC(benchmark::State& state) {
  DataHandle handle;
  std::uint64_t i = 0;
  kestrane::bench::floor_ratio(
      state, 256,
      [&] {
        KestraneCallStatus s{};
        // Keys cycle from k0 to k999, so the map stops growing at 1000 entries and call 1001
        // overwrites k0.
        const std::string key = "k" + std::to_string(i++ % 1000);
        hostbind_kestrane_hostbind_fn_method_datastore_map_set(handle.ds(), text("s"), text("d"), text("m"),
                                                               text(key.c_str()),
                                                               text("{\"kind\":\"int\",\"value\":1}"), &s);
      },
      [&] { handle.call_floor(); });
}
BENCHMARK(BM_MapSetThroughC);

}  // namespace

BENCHMARK_MAIN();
