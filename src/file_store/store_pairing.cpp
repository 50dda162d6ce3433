/*
 * Ties a state store to the MLS store whose record key seals its records, and detects a state
 * directory that belongs to another identity. Both stores keep a copy of one random pairing id;
 * equal copies settle the question at once, and otherwise sealed records are sampled to see
 * whether the MLS store's key opens one. The resulting verdict goes to settle_pairing_verdict,
 * which turns it into an error, a warning or nothing, while ensure_store_pairing writes the ids.
 */
#include "file_store/store_pairing.h"

#include <array>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "protocol_api/storage/record_key_load.h"

namespace kestrane::file_store {
namespace {

// The categories whose records the persistence layer seals, in sampling order.
constexpr std::array<std::string_view, 15> kSampledKeyTypes = {
    "pending_messages", "pending_message_entries", "pending_decrypt_entries", "custody_entries", "outbox",
    "media_descriptors", "peer_key_packages",      "dedup_seen_ids",          "nostr_key_package_slots",
    "nostr_discovery_claim", "data_docs",          "data_delta_log",          "data_spaces",
    "data_sync",        "data_doc_meta"};

}  // namespace

std::expected<PairId, FileStoreError> ensure_store_pairing(MlsFileStore& mls, StateFileStore& state,
                                                           const PairRead& pair) {
  // The MLS store's id wins: the state store is brought into line with it, and nothing is written
  // when the two already agree.
  if (const auto* id = std::get_if<PairId>(&pair)) {
    auto value = state.read_pair_value();
    if (!value) return std::unexpected(value.error());
    if (*value && **value == *id) return *id;
    if (auto written = state.write_pair_value(*id); !written) return std::unexpected(written.error());
    return *id;
  }
  PairId id{};
  mls.env().random_bytes(id);
  // The state store gets the new id first. Should the MLS write below fail, the MLS store still
  // has no matching id, and a later call given none draws a fresh one and overwrites this value.
  if (auto written = state.write_pair_value(id); !written) return std::unexpected(written.error());
  auto guard = mls.lock_slot().lock();
  // An empty slot means the store was closed; the guard then stays held through sealing and
  // writing, so it cannot close in between.
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(mls.root().string()));
  auto sealed = seal_file_record(mls.sealing_key(), kMlsPairFile, id, mls.env());
  if (!sealed)
    return std::unexpected(FileStoreError::key_unavailable(
        StoreKeyError(StoreKeyError::Kind::SourceFailed, "sealing the pairing id failed")));
  const fs::path path = mls.root() / kMlsPairFile;
  if (auto written = write_file_atomically(mls.root(), path, *sealed, mls.env()); !written)
    return std::unexpected(FileStoreError::directory_unusable(path.string(), written.error().text));
  return id;
}

std::expected<RecordKeyVerdict, FileStoreError> check_state_pairing(MlsFileStore& mls, StateFileStore& state,
                                                                    const PairRead& pair) {
  auto value = state.read_pair_value();
  if (!value) return std::unexpected(value.error());
  const auto* id = std::get_if<PairId>(&pair);
  if (*value && id) {
    if (**value == *id) return RecordKeyVerdict::Opens;
    // Differing ids alone do not condemn the state: one record that opens under this key outweighs
    // them. Any other verdict, even NothingSampled or KeyDamaged, becomes NoneOpens, because here
    // the mismatch is evidence in itself.
    auto sampled = sample_state_records(state, mls);
    if (!sampled) return sampled;
    return *sampled == RecordKeyVerdict::Opens ? RecordKeyVerdict::Opens : RecordKeyVerdict::NoneOpens;
  }
  // With an id missing on either side there is no mismatch to weigh, so the sampled verdict stands
  // as it is.
  return sample_state_records(state, mls);
}

std::expected<RecordKeyVerdict, FileStoreError> sample_state_records(StateFileStore& state, MlsFileStore& mls) {
  auto guard = state.lock_slot().lock();
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(state.root().string()));
  auto loaded = protocol::load_protocol_state_record_key(mls);
  if (auto* failed = std::get_if<protocol::RecordKeyFailed>(&loaded))
    return std::unexpected(FileStoreError::record_key_unreadable(failed->error.display()));
  const auto* present = std::get_if<protocol::RecordKeyPresent>(&loaded);
  const bool invalid = std::holds_alternative<protocol::RecordKeyInvalid>(loaded);
  // With a key, up to 64 records across all the types together are tried. Without one nothing can
  // be opened, and a single record is enough to tell an empty store from one with sealed state.
  const std::size_t limit = present ? 64 : 1;
  std::size_t samples = 0;
  for (auto key_type : kSampledKeyTypes) {
    const fs::path dir = state.type_dir(key_type);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A type that never had a record has no directory, which is no failure.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(FileStoreError::directory_unusable(dir.string(), ec.message()));
    }
    std::size_t counted = 0;
    for (; it != fs::directory_iterator() && samples < limit; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!base::is_valid_utf8(name) || !name.starts_with("k_")) continue;
      // Counts matching names before the file kind is known, so a directory full of unusable
      // entries still ends the scan of that type.
      if (++counted > kListingEntryLimit) break;
      if (entry_kind(*it) != EntryKind::RegularFile) continue;
      auto read = read_file_capped(it->path(), kStateRecordCeiling);
      if (!read) return std::unexpected(FileStoreError::directory_unusable(it->path().string(), read.error().text));
      if (read->kind != CappedRead::Kind::Bytes) continue;
      auto frame = parse_record_frame(read->bytes);
      // A frame naming another type than its directory is not counted as a sample.
      if (!frame || frame->key_type != key_type) continue;
      ++samples;
      if (present && record_opens_under_key(read->bytes, *frame, present->key)) return RecordKeyVerdict::Opens;
    }
    // A failed increment turns the iterator into the end iterator, so the loop usually ends
    // without reaching its own check; the error is caught here.
    if (ec) return std::unexpected(FileStoreError::directory_unusable(dir.string(), ec.message()));
  }
  if (samples == 0) return RecordKeyVerdict::NothingSampled;
  // Records were found but none opened: a damaged key is told apart from a key that is absent or
  // does not fit.
  return invalid ? RecordKeyVerdict::KeyDamaged : RecordKeyVerdict::NoneOpens;
}

std::expected<void, FileStoreError> settle_pairing_verdict(RecordKeyVerdict verdict, const fs::path& state_dir,
                                                           const fs::path& mls_root) {
  switch (verdict) {
    case RecordKeyVerdict::NothingSampled:
    case RecordKeyVerdict::Opens: return {};
    case RecordKeyVerdict::NoneOpens:
      return std::unexpected(FileStoreError::state_of_another_identity(state_dir.string(), mls_root.string()));
    case RecordKeyVerdict::KeyDamaged:
      // Goes on despite the damage, since the key's state does not show that the directory belongs
      // to someone else.
      KLOG_WARN(kPairLogTarget,
                "the protocol-state record key is damaged: the sealed state beside it cannot be opened again, and "
                "the engine will settle it as failed",
                {"state", state_dir.string()});
      return {};
  }
  return {};
}

}  // namespace kestrane::file_store
