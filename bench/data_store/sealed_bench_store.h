#pragma once

// A data layer's storage for the benchmarks: a protocol-state store sealed on
// disk under a fresh directory, wrapped to count the durable writes that
// reach it, and the data layer's context over a store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../tests/testing/scratch_dir.h"
#include "base/env.h"
#include "data_store/data_layer.h"
#include "file_store/file_store_opening.h"

namespace kestrane::bench {

// Counts the durable writes that reach the store.
class WriteCountingStore final : public protocol::ProtocolStateStorageProvider {
 public:
  explicit WriteCountingStore(std::shared_ptr<protocol::ProtocolStateStorageProvider> inner)
      : inner_(std::move(inner)) {}
  protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
    ++writes;
    return inner_->store(t, i, v);
  }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view t, std::string_view i) override {
    return inner_->load(t, i);
  }
  protocol::StateResult<void> remove(std::string_view t, std::string_view i) override { return inner_->remove(t, i); }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view t) override {
    return inner_->list_keys(t);
  }
  std::uint64_t writes = 0;

 private:
  std::shared_ptr<protocol::ProtocolStateStorageProvider> inner_;
};

// The sealed file stores, opened under their own directory (declared first,
// so it goes last); `counted` wraps the protocol-state store.
struct SealedBenchStore {
  testing::ScratchDir dir{"kestrane-bench-store"};
  file_store::FileStores stores;
  std::shared_ptr<WriteCountingStore> counted;
  SealedBenchStore() {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5A);
    auto opened = file_store::open_file_stores(dir / "mls", dir / "state", *file_store::StoreKey::new_key(key),
                                               "com.example.bench", "bench", base::system_env());
    if (!opened) throw std::runtime_error("cannot open the benchmark's stores");
    stores = std::move(*opened);
    counted = std::make_shared<WriteCountingStore>(stores.state);
  }
  // What the host-facing layer does as each of its calls returns: what the
  // stores took reaches the disk. A timed step that stands for a call ends
  // with it.
  void sync() {
    if (auto synced = file_store::commit_file_stores(*stores.mls, *stores.state); !synced)
      throw std::runtime_error("cannot sync the benchmark's stores: " + synced.error());
  }
};

inline data_store::DataContext bench_layer_context(std::shared_ptr<protocol::ProtocolStateStorageProvider> store) {
  data_store::DataContext ctx;
  ctx.state_provider = std::move(store);
  ctx.record_key = protocol::RecordKey{};
  ctx.record_key->fill(3);
  ctx.env = base::system_env().get();
  return ctx;
}

}  // namespace kestrane::bench
