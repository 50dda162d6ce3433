// The data store's readers of stored and host input: the space index, delta
// key ids, data values, versions, a stored document blob loaded into a
// handle and used, the same bytes as a peer's blob judged against and
// applied to a replica that holds a document, and as a stored snapshot
// record (whole, or a manifest naming parts).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/snapshot_records.h"
#include "data_store/versions.h"
#include "persistence/persist_gate.h"

using namespace kestrane;  // NOLINT(google-build-using-namespace)

namespace {

// Records in memory, for the snapshot reader.
class DataRecordsFuzzStore final : public protocol::ProtocolStateStorageProvider {
 public:
  protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
    records_[{std::string(t), std::string(i)}] = base::Bytes(v.begin(), v.end());
    return {};
  }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view t, std::string_view i) override {
    auto it = records_.find({std::string(t), std::string(i)});
    if (it == records_.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>(it->second);
  }
  protocol::StateResult<void> remove(std::string_view t, std::string_view i) override {
    records_.erase({std::string(t), std::string(i)});
    return {};
  }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view t) override {
    std::vector<std::string> out;
    for (const auto& [key, value] : records_)
      if (key.first == t) out.push_back(key.second);
    return out;
  }

 private:
  std::map<std::pair<std::string, std::string>, base::Bytes> records_;
};

// A peer's blob into a replica that holds something, and into one trimmed.
void judge_as_peer_blob(base::FakeEnv& env, base::ByteView bytes) {
  data_store::DocHandle held(env, 2);
  (void)held.text_insert("t", 0, "held");
  (void)held.counter_increment("c", 1);
  (void)held.commit();
  data_store::DocHandle trimmed(env, 3);
  if (auto state = held.export_shallow_snapshot()) (void)trimmed.import(*state);
  for (data_store::DocHandle* replica : {&held, &trimmed}) {
    if (auto applied = replica->apply_blob(bytes)) {
      (void)replica->to_json();
      if (replica->persisted_reaches_root()) (void)replica->commit();
    }
  }
}

// The bytes as the head record of a stored snapshot, and as its first part.
void read_as_snapshot_record(base::FakeEnv& env, base::ByteView bytes) {
  DataRecordsFuzzStore store;
  persistence::PersistContext pctx;
  pctx.state_store = &store;
  pctx.record_key = protocol::RecordKey{};
  pctx.env = &env;
  if (!persistence::persist_protocol_state_record(pctx, store, data_store::kDocsKeyType, "s/d", bytes)) return;
  (void)persistence::persist_protocol_state_record(pctx, store, data_store::kDocsKeyType,
                                                   data_store::snapshot_part_key_id("s", "d", 1, 0), bytes);
  (void)data_store::read_snapshot_record(pctx, store, "s", "d");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto docs = data_store::read_space_record(text)) {
    if (data_store::read_space_record(data_store::write_space_record(*docs)).value() != *docs) __builtin_trap();
  }
  (void)data_store::parse_delta_seq(text, "s", "d");
  if (auto value = data_store::DataValue::from_value_json(text)) {
    auto again = data_store::DataValue::from_value_json(value->to_json());
    if (!again) __builtin_trap();
  }
  (void)data_store::validate_encoded_version(bytes);
  (void)data_store::blob_end_version(bytes);
  base::FakeEnv env;
  data_store::DocHandle handle(env, 1);
  if (handle.import(bytes)) {
    (void)handle.to_json();
    (void)handle.text_insert("t", 0, "x");
    (void)handle.commit();
    (void)handle.export_shallow_snapshot();
  }

  // The rest reads export blobs and manifests only, so other input stays quick.
  if (text.starts_with("vorn")) judge_as_peer_blob(env, bytes);
  if (text.starts_with("vorn") || text.starts_with("{")) read_as_snapshot_record(env, bytes);
  return 0;
}
