// Groups in storage: the marker, loading, listing, creation, summaries and
// deletion.

#include <utility>

#include "base/log.h"
#include "base/uuid.h"
#include "core/group_id.h"
#include "mls/canonical_payload.h"
#include "mls/identity_assertion.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kGroupStoreGroupTarget = "kestrane_mls::group";
constexpr const char* kGroupStoreManagerTarget = "kestrane_mls::manager";
constexpr std::uint64_t kLeafLifetimeSecs = 7'257'600;
constexpr std::uint64_t kLifetimeSlackSecs = 3'600;

// Lowest byte first: epoch 258 becomes 2, 1 and six zero bytes. epoch_of_marker must read the same
// order.
base::Bytes epoch_bytes(std::uint64_t epoch) {
  base::Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  return out;
}

// A marker of another length gives no epoch instead of an error. The group still loads, and
// write_marker_or_log then sees a difference and writes the marker anew.
std::optional<std::uint64_t> epoch_of_marker(base::ByteView marker) {
  if (marker.size() != 8) return std::nullopt;
  std::uint64_t epoch = 0;
  for (int i = 0; i < 8; ++i) epoch |= std::uint64_t{marker[i]} << (8 * i);
  return epoch;
}

// A storage error can arrive wrapped in the group library's failure. It is unwrapped first, so
// that a store that failed is not reported as a group that does not parse.
MlsError load_failure(const rfc9420::Failure& e) {
  if (auto storage = storage_error_of(e)) return MlsError::storage(std::move(*storage));
  return MlsError::text(MlsError::Kind::Deserialization,
                        "Failed to load group: " + MlsError::text(MlsError::Kind::Deserialization, e.display()).debug());
}

}  // namespace

rfc9420::GroupOptions MlsManager::group_config() {
  rfc9420::GroupOptions c;
  c.sender_ratchet.out_of_order_tolerance = 32;
  c.sender_ratchet.maximum_forward_distance = 1000;
  c.incoming = rfc9420::IncomingWireFormat::CiphertextOnly;
  c.padding_block = 0;
  c.ratchet_tree_extension = true;
  return c;
}

// Takes the group out of memory, or reads it from storage when it is not there. The caller should
// hold the group's lock and give the group back with keep_group, as has_group and group_info do;
// one that is not given back is read from storage the next time. An empty optional means there is
// no such group.
MlsResult<std::optional<LoadedGroup>> MlsManager::take_group(std::string_view group_id) {
  if (auto kept = loaded_.take(group_id)) return std::optional<LoadedGroup>{std::move(*kept)};
  // Changes that were recorded but not fully written must land first, or the group could be read
  // in a state older than its own change record.
  if (!base::lock_or_recover(unapplied_)->empty()) write_unapplied_changes();
  auto marker = storage_->load(label::kGroupState, group_id);
  if (!marker) return std::unexpected(MlsError::storage(marker.error()));
  // The marker decides whether a group exists: without one, group state is not even looked for.
  if (!*marker) return std::optional<LoadedGroup>{};
  auto group = rfc9420::Group::load(*adapter_, base::as_bytes(group_id));
  if (!group) return std::unexpected(load_failure(group.error()));
  if (!*group) {
    KLOG_DEBUG(kGroupStoreGroupTarget, "Group not found in crypto storage", {"group_id", std::string(group_id)});
    return std::optional<LoadedGroup>{};
  }
  return std::optional<LoadedGroup>{LoadedGroup{std::move(**group), epoch_of_marker(**marker)}};
}

void MlsManager::keep_group(std::string_view group_id, LoadedGroup&& group) {
  // Noted so that commit_held_writes can forget this copy if the writes it reflects are not made.
  if (storage_->holding()) base::lock_or_recover(kept_while_held_)->emplace_back(group_id);
  // The number of chunk keys used but not yet written travels with the group, so a batch goes on
  // counting across a take and a keep.
  const std::uint32_t owed = std::exchange(group.unwritten_chunk_keys, 0);
  loaded_.keep(group_id, LoadedGroup{std::move(group.group), group.marker_epoch, owed});
}

MlsResult<LoadedGroup> MlsManager::require_group(std::string_view group_id) {
  auto group = take_group(group_id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return mls_fail(MlsError::Kind::GroupNotFound, std::string(group_id));
  return std::move(**group);
}

MlsResult<void> MlsManager::write_group_state_marker(std::string_view group_id, LoadedGroup& group) {
  const base::Bytes value = epoch_bytes(group.group.epoch());
  auto stored = storage_->store(label::kGroupState, group_id, value);
  if (!stored) {
    // After a failed store the marker's content is unknown. Clearing the epoch makes the next
    // write_marker_or_log try again instead of taking the marker as current.
    group.marker_epoch.reset();
    return std::unexpected(MlsError::storage(stored.error()));
  }
  group.marker_epoch = group.group.epoch();
  return {};
}

void MlsManager::write_marker_or_log(std::string_view group_id, LoadedGroup& group) {
  if (group.marker_epoch == group.group.epoch()) return;
  if (auto ok = write_group_state_marker(group_id, group); !ok) {
    KLOG_WARN(kGroupStoreGroupTarget, "Failed to write the group state marker", {"group_id", std::string(group_id)},
              {"error", ok.error().display()});
  }
}

MlsResult<void> MlsManager::store_group(LoadedGroup& group) {
  WholeWrites whole(*this);
  if (auto ok = group.group.store(*adapter_); !ok) {
    return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, ok.error()));
  }
  if (auto ok = whole.finish(); !ok) return ok;
  // Cleared only once finish has succeeded; after a failure the keys still count as unwritten.
  group.unwritten_chunk_keys = 0;
  return {};
}

MlsResult<void> MlsManager::store_message_secrets(LoadedGroup& group) {
  if (auto ok = group.group.store_message_secrets(*adapter_); !ok) {
    return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, ok.error()));
  }
  group.unwritten_chunk_keys = 0;
  return {};
}

MlsResult<void> MlsManager::write_consumed_key(LoadedGroup& group, KeyWrite keys) {
  // The counter moves only for ChunkBatch. If the batch size were 4, three keys would return here
  // with their use recorded in memory alone, and the fourth would write them all and reset the
  // count. Any other kind writes at once and takes the waiting chunk keys along. When that write
  // fails the count stays, so the next chunk key tries again immediately.
  if (keys == KeyWrite::ChunkBatch && ++group.unwritten_chunk_keys < kChunkKeyBatch) return {};
  return store_message_secrets(group);
}

MlsResult<std::vector<std::string>> MlsManager::list_stored_groups() {
  auto keys = storage_->list_keys(label::kGroupState);
  if (!keys) return std::unexpected(MlsError::storage(keys.error()));
  std::vector<std::string> out;
  for (auto& key : *keys) {
    // One bad key is skipped, not returned as an error, so that it does not hide the other groups.
    if (auto ok = core::validate_group_id(key); !ok) {
      KLOG_WARN(kGroupStoreGroupTarget, "Skipping stored group with invalid id", {"error", ok.error().display()});
      continue;
    }
    out.push_back(std::move(key));
  }
  return out;
}

MlsResult<void> MlsManager::delete_group(std::string_view group_id) {
  auto lock = lock_group(group_id);
  // Forgotten before anything is erased, so that whatever happens below, a later take goes to
  // storage and not to a copy of a deleted group.
  loaded_.forget(group_id);
  recent_frame_keys_.forget(group_id);
  const base::ByteView id = base::as_bytes(group_id);
  // Loaded only to learn the epoch and own leaf index that the exact erase needs. It is read
  // directly, not through take_group, so state without a marker is found as well.
  auto group = rfc9420::Group::load(*adapter_, id);
  std::optional<std::pair<std::uint64_t, rfc9420::LeafIndex>> at;
  if (!group) {
    KLOG_WARN(kGroupStoreGroupTarget, "delete_group: could not load group to clean provider state; removing its records by key",
              {"group_id", std::string(group_id)}, {"error", group.error().display()});
  } else if (*group) {
    at = std::pair{(*group)->epoch(), (*group)->own_leaf_index()};
  }
  // A group that does not load still has its records removed by their key
  // texts: the secrets of a group that no longer reads must not stay behind.
  auto delete_failed = [](const MlsError& inner) {
    return std::unexpected(MlsError::storage(MlsStorageError(
        MlsStorageError::Kind::DeleteFailed, "Failed to delete group from provider storage: " + inner.debug())));
  };
  // The erased group state and the removed marker belong to one change, so that a marker is not
  // left naming a group whose state is gone.
  WholeWrites whole(*this);
  auto erased = at ? rfc9420::Group::erase(*adapter_, id, at->first, at->second)
                   : rfc9420::Group::erase_by_key(*adapter_, id);
  if (!erased) return delete_failed(from_rfc9420(MlsError::Kind::MlsCore, erased.error()));
  auto removed = storage_->remove(label::kGroupState, group_id);
  if (!removed) return std::unexpected(MlsError::storage(removed.error()));
  if (auto done = whole.finish(); !done) return delete_failed(done.error());
  return {};
}

// Creates and stores the group but does not keep it in memory: that is left to the caller, who
// must also hold the group's lock.
MlsResult<LoadedGroup> MlsManager::create_mls_group(std::string_view group_id) {
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  const std::uint64_t now = now_ms() / 1000;
  rfc9420::LeafOptions leaf;
  // The start is set an hour back so that a peer whose clock runs somewhat behind still finds the
  // leaf valid. The test avoids unsigned wrap-around: a clock at 1000 s gives 0, one at 10000 s
  // gives 6400.
  leaf.lifetime = {now > kLifetimeSlackSecs ? now - kLifetimeSlackSecs : 0, now + kLeafLifetimeSecs};
  // Only the suite this library implements is advertised.
  leaf.capabilities.versions = {rfc9420::kMls10};
  leaf.capabilities.cipher_suites = {rfc9420::kSuiteX25519Aes128GcmSha256Ed25519};
  leaf.capabilities.credentials = {rfc9420::credential_type::kBasic};
  auto group = rfc9420::Group::create(rfc9420::CipherSuite::suite1(), base::to_bytes(group_id), cred->credential, *s,
                                      leaf, {}, group_config(), random());
  if (!group) return std::unexpected(from_rfc9420(MlsError::Kind::GroupCreation, group.error()));
  // A copy kept under the same id would otherwise be returned by take_group in place of the new
  // group.
  loaded_.forget(group_id);
  WholeWrites whole(*this);
  if (auto stored = group->store(*adapter_); !stored) {
    return std::unexpected(from_rfc9420(MlsError::Kind::GroupCreation, stored.error()));
  }
  LoadedGroup created{std::move(*group), std::nullopt};
  // Written within the same whole as the group state, since take_group treats state without a
  // marker as no group.
  if (auto marker = write_group_state_marker(group_id, created); !marker) return std::unexpected(marker.error());
  if (auto ok = whole.finish(); !ok) return std::unexpected(ok.error());
  KLOG_DEBUG(kGroupStoreGroupTarget, "Created new MLS group", {"group_id", std::string(group_id)});
  return created;
}

MlsResult<MlsGroupInfo> MlsManager::create_group(std::string name) {
  const std::string id = std::string(core::kGroupIdPrefix) + base::Uuid::new_v4(env_).to_string();
  if (auto ok = core::validate_group_id(id); !ok) return std::unexpected(MlsError::from_sealed(ok.error()));
  auto lock = lock_group(id);
  auto group = create_mls_group(id);
  if (!group) return std::unexpected(group.error());
  const GroupMetadata metadata = GroupMetadata::for_new_group(name, user_id_, now_ms());
  if (auto stored = store_group_metadata(id, metadata); !stored) return std::unexpected(stored.error());
  MlsGroupInfo info = build_group_info(group->group, id);
  info.name = metadata.name;
  info.created_at_ms = metadata.created_at_ms;
  info.last_activity_ms = metadata.last_activity_ms;
  // Comes last because it moves the group away, and the summary above had to read it first.
  keep_group(id, std::move(*group));
  KLOG_INFO(kGroupStoreManagerTarget, "Created new group", {"group_id", id}, {"name", name});
  return info;
}

MlsResult<std::vector<std::string>> MlsManager::list_groups() {
  auto all = list_stored_groups();
  if (!all) return all;
  std::vector<std::string> out;
  for (auto& id : *all) {
    // Two-party sessions are stored under the same label as groups, so they are filtered out by id
    // here.
    if (!is_session_id(id)) out.push_back(std::move(id));
  }
  return out;
}

// Removes the group from this device only; nothing is sent to the other members here.
MlsResult<void> MlsManager::leave_group(std::string_view group_id) {
  auto deleted = delete_group(group_id);
  if (!deleted) return deleted;
  KLOG_INFO(kGroupStoreManagerTarget, "Left group", {"group_id", std::string(group_id)});
  return {};
}

MlsResult<bool> MlsManager::has_group(std::string_view group_id) {
  auto lock = lock_group(group_id);
  auto group = take_group(group_id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return false;
  // Without this the check would cost the group its place in memory and the next use a load from
  // storage.
  keep_group(group_id, std::move(**group));
  return true;
}

MlsGroupInfo MlsManager::build_group_info(const rfc9420::Group& group, std::string_view group_id) {
  MlsGroupInfo info;
  info.group_id = std::string(group_id);
  for (const auto& leaf : group.leaves()) {
    // An empty slot in the tree is neither a member nor an unverified one.
    if (!leaf) continue;
    // Despite the name, success means that the identity and the signature key agree; the error
    // describes the mismatch.
    auto ok = leaf_address_mismatch(leaf->credential.identity, leaf->signature_key, RosterContext::RosterEntry);
    if (!ok) {
      KLOG_WARN(kGroupStoreGroupTarget, "Skipping a group member whose leaf does not prove its own identity",
                {"group_id", std::string(group_id)}, {"error", ok.error().display()});
      // Stops at the maximum, since wrapping to zero would read as no unverified members.
      if (info.unverified_member_count != UINT32_MAX) ++info.unverified_member_count;
      continue;
    }
    info.members.emplace_back(base::as_chars(leaf->credential.identity));
  }
  info.epoch = group.epoch();
  info.last_activity_ms = now_ms();
  // Counts proven members only: five slots with one empty and one unproven give a count of 3 and
  // an unverified count of 1.
  info.member_count = static_cast<std::uint32_t>(info.members.size());
  info.is_session = is_session_id(group_id);
  info.active = group.active();
  return info;
}

MlsResult<std::optional<MlsGroupInfo>> MlsManager::group_info(std::string_view group_id) {
  std::optional<MlsGroupInfo> built;
  {
    auto lock = lock_group(group_id);
    auto group = take_group(group_id);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::optional<MlsGroupInfo>{};
    built = build_group_info((*group)->group, group_id);
    keep_group(group_id, std::move(**group));
  }
  MlsGroupInfo info = std::move(*built);
  auto metadata = load_group_metadata(group_id);
  if (!metadata) return std::unexpected(metadata.error());
  // Without a metadata record the summary keeps what build_group_info set, so its last activity is
  // the time of this call.
  if (*metadata) {
    info.name = (*metadata)->name;
    info.created_at_ms = (*metadata)->created_at_ms;
    info.last_activity_ms = (*metadata)->last_activity_ms;
  }
  return std::optional<MlsGroupInfo>{std::move(info)};
}

}  // namespace kestrane::mls
