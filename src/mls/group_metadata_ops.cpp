// A group's metadata record: name, creator and roles.

#include "base/log.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {

// An absent record is an empty optional, while one that does not parse is an error, so callers can
// tell a group without metadata from a damaged record.
MlsResult<std::optional<GroupMetadata>> MlsManager::load_group_metadata(std::string_view group_id) {
  auto loaded = storage_->load(label::kGroupMetadata, group_id);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  if (!*loaded) return std::optional<GroupMetadata>{};
  auto parsed = GroupMetadata::from_json(**loaded);
  if (!parsed) return mls_fail(MlsError::Kind::Deserialization, parsed.error().display());
  if (parsed->roles.empty() && parsed->has_legacy_roles()) {
    parsed->migrate_legacy_roles();
    // A failed write is only logged: the caller still gets the migrated roles, and the next load
    // finds the old form and migrates it again.
    if (auto stored = store_group_metadata(group_id, *parsed); !stored) {
      KLOG_WARN("kestrane_mls::manager", "Failed to persist legacy role migration", {"group_id", std::string(group_id)},
                {"error", stored.error().display()});
    }
  }
  return std::optional<GroupMetadata>{std::move(*parsed)};
}

MlsResult<void> MlsManager::store_group_metadata(std::string_view group_id, const GroupMetadata& metadata) {
  const std::string json = metadata.to_json();
  auto stored = storage_->store(label::kGroupMetadata, group_id, base::as_bytes(json));
  if (!stored) return std::unexpected(MlsError::storage(stored.error()));
  return {};
}

namespace {

// Loads, changes and stores the record. The caller must hold the group's lock, or two changes
// could start from the same record and the later store would drop the earlier one. A missing
// record starts as a new one, but a failed load returns before anything is written, so an
// unreadable record is not replaced.
template <class F>
MlsResult<void> change_metadata(MlsManager& m, std::string_view group_id, std::uint64_t now, F&& change) {
  auto loaded = m.load_group_metadata(group_id);
  if (!loaded) return std::unexpected(loaded.error());
  GroupMetadata metadata = *loaded ? std::move(**loaded) : GroupMetadata::create(std::nullopt, now);
  if (!change(metadata)) return {};
  metadata.touch(now);
  return m.store_group_metadata(group_id, metadata);
}

}  // namespace

MlsResult<void> MlsManager::set_group_name(std::string_view group_id, std::string name) {
  auto lock = lock_group(group_id);
  return change_metadata(*this, group_id, now_ms(), [&](GroupMetadata& m) {
    m.name = std::move(name);
    return true;
  });
}

MlsResult<void> MlsManager::set_member_role(std::string_view group_id, std::string_view user_id, GroupRole role) {
  auto lock = lock_group(group_id);
  return change_metadata(*this, group_id, now_ms(), [&](GroupMetadata& m) {
    m.roles[std::string(user_id)] = role;
    return true;
  });
}

MlsResult<void> MlsManager::remove_member_role(std::string_view group_id, std::string_view user_id) {
  auto lock = lock_group(group_id);
  return change_metadata(*this, group_id, now_ms(), [&](GroupMetadata& m) {
    m.roles.erase(std::string(user_id));
    return true;
  });
}

MlsResult<void> MlsManager::set_group_creator(std::string_view group_id, std::string_view creator) {
  auto lock = lock_group(group_id);
  return change_metadata(*this, group_id, now_ms(), [&](GroupMetadata& m) {
    // The first creator stays: a later call succeeds without writing.
    if (m.created_by) return false;
    m.created_by = std::string(creator);
    return true;
  });
}

// The callback edits a local copy of the map, and its answer decides whether that copy is stored.
// Edits made before it returns false are lost.
MlsResult<void> MlsManager::update_group_custom(
    std::string_view group_id, const std::function<bool(std::map<std::string, std::string>&)>& change) {
  auto lock = lock_group(group_id);
  return change_metadata(*this, group_id, now_ms(), [&](GroupMetadata& m) { return change(m.custom); });
}

}  // namespace kestrane::mls
