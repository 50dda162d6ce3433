// The data store's readers of stored and host input: the space index, delta
// key ids, data values, versions, a stored document blob loaded into a
// handle and used, the same bytes as a peer's blob judged against and
// applied to a replica that holds a document, one trimmed and one that
// holds nothing (a snapshot also with the versions it states moved), and
// as a stored snapshot record (whole, or a manifest naming parts).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/peer_blob.h"
#include "data_store/snapshot_records.h"
#include "data_store/versions.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/encoding/blob.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store.h"
#include "engine/version/version_vector.h"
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

// A peer's blob into a replica that holds something, into one trimmed and
// into one that holds nothing, read once for all three. Whatever it states,
// no replica ends holding less than it held, and what a replica then
// exports states the version its own history holds.
void judge_as_peer_blob(base::FakeEnv& env, base::ByteView bytes) {
  auto blob = data_store::PeerBlob::read(bytes);
  if (!blob) return;
  data_store::DocHandle held(env, 2);
  (void)held.text_insert("t", 0, "held");
  (void)held.counter_increment("c", 1);
  (void)held.commit();
  data_store::DocHandle trimmed(env, 3);
  if (auto state = held.export_shallow_snapshot()) (void)trimmed.import(*state);
  data_store::DocHandle fresh(env, 4);
  for (data_store::DocHandle* replica : {&held, &trimmed, &fresh}) {
    bool whole = false;
    const vorn::VersionVector before = replica->current_version_vector();
    if (auto applied = replica->apply_blob(*blob, &whole)) {
      if (!replica->current_version_vector().ge(before)) __builtin_trap();
      if (auto exported = replica->export_snapshot(); exported && !data_store::PeerBlob::read(*exported))
        __builtin_trap();
      (void)replica->to_json();
      if (whole) {
        // What is then stored is the blob itself: it loads as that document.
        data_store::DocHandle reloaded(env, 5);
        if (!reloaded.import(bytes) || reloaded.current_version_vector() != replica->current_version_vector())
          __builtin_trap();
      }
      if (replica->persisted_reaches_root()) (void)replica->commit();
    }
  }
}

// A snapshot stating other versions than its history holds, as a lying
// peer sends it: its end moved on one peer (`salt` picks which and how
// far), its end taken past everything a replica holds, its start moved.
std::vector<base::Bytes> with_other_stated_versions(base::ByteView bytes, std::uint8_t salt) {
  std::vector<base::Bytes> out;
  auto header = vorn::parse_blob_header(bytes);
  if (!header || header->mode != vorn::EncodeMode::FastSnapshot) return out;
  auto sections = vorn::split_fast_snapshot_body(header->body);
  if (!sections) return out;
  auto tables = vorn::ChangeStore::import_external(vorn::SharedBytes::copy_of(sections->oplog));
  if (!tables) return out;
  auto versions = vorn::ChangeStore::stored_versions(**tables);
  if (!versions) return out;
  const auto& [start, end] = *versions;
  const auto stating = [&](std::string_view key, const vorn::VersionVector& vv) {
    std::unique_ptr<vorn::KvStore> log = (*tables)->clone_store();
    log->set(base::as_bytes(key), vorn::SharedBytes::copy_of(vv.encode()));
    vorn::SnapshotParts parts;
    parts.oplog = log->export_all();
    if (sections->state) parts.state = base::Bytes(sections->state->begin(), sections->state->end());
    parts.shallow_root = base::Bytes(sections->shallow_root.begin(), sections->shallow_root.end());
    if (auto blob = vorn::encode_fast_snapshot_blob(parts)) out.push_back(std::move(*blob));
  };
  const auto moved = [&](vorn::VersionVector vv) {
    const vorn::Counter step = static_cast<vorn::Counter>(salt % 8) - 4;
    vorn::PeerID peer = salt;
    std::size_t pick = salt % (vv.size() + 1);
    for (const auto& [p, counter] : vv)
      if (pick-- == 0) peer = p;
    vv.set(peer, std::max<vorn::Counter>(0, vv.get(peer) + (step == 0 ? 1000 : step)));
    return vv;
  };
  stating(vorn::kVvKey, moved(end));
  vorn::VersionVector past = end;
  for (vorn::PeerID peer : {2, 3, 4}) past.set(peer, std::max<vorn::Counter>(past.get(peer), 4));
  stating(vorn::kVvKey, past);
  if (!start.empty()) stating(vorn::kSvKey, moved(start));
  return out;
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
  if (text.starts_with("vorn")) {
    judge_as_peer_blob(env, bytes);
    for (const base::Bytes& lying : with_other_stated_versions(bytes, size > 0 ? data[size - 1] : 0))
      judge_as_peer_blob(env, lying);
  }
  if (text.starts_with("vorn") || text.starts_with("{")) read_as_snapshot_record(env, bytes);
  return 0;
}
