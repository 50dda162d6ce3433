// Joining groups and sessions from a Welcome, and the Welcomes parked per
// peer for the caller to send.

#include "base/log.h"
#include "base/utf8.h"
#include "core/identifier.h"
#include "mls/canonical_payload.h"
#include "mls/leaf_checks.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kWelcomeJoinGroupTarget = "kestrane_mls::group";

}  // namespace

MlsResult<void> MlsManager::check_session_tree(const rfc9420::StagedWelcome& staged, std::string_view inviter) const {
  // The GroupInfo's signer is the one who built the session: it must be the
  // inviter the Welcome names, and the tree must hold the two of us only.
  const auto members = verified_members(staged.leaves());
  std::size_t occupied = 0;
  for (const auto& leaf : staged.leaves()) occupied += leaf.has_value();
  bool signer_is_inviter = false, has_inviter = false, has_self = false;
  for (const auto& [leaf, identity] : members) {
    if (identity == inviter) {
      has_inviter = true;
      if (leaf == staged.signer()) signer_is_inviter = true;
    }
    if (identity == user_id_ && leaf == staged.own_leaf_index()) has_self = true;
  }
  if (!signer_is_inviter) {
    return mls_fail(MlsError::Kind::WelcomeProcessing, "a session Welcome must be signed by its inviter");
  }
  if (occupied != 2 || members.size() != 2 || !has_inviter || !has_self || inviter == user_id_) {
    return mls_fail(MlsError::Kind::WelcomeProcessing,
                    "a session Welcome's tree must hold exactly the inviter and the local user");
  }
  return {};
}

MlsResult<void> MlsManager::check_welcome_session_slot(const WelcomeMessage& welcome) const {
  auto slot = session_id_for(welcome.inviter_id);
  if (!slot) return std::unexpected(slot.error());
  if (*slot == welcome.group_id) return {};
  return std::unexpected(MlsError::pair(MlsError::Kind::WelcomeIdentityMismatch, *slot, welcome.group_id));
}

MlsResult<void> MlsManager::check_group_welcome_signer(const rfc9420::StagedWelcome& staged,
                                                       std::string_view inviter) const {
  for (const auto& [leaf, identity] : verified_members(staged.leaves()))
    if (leaf == staged.signer() && identity == inviter && inviter != user_id_) return {};
  return mls_fail(MlsError::Kind::WelcomeProcessing, "a group Welcome must be signed by its inviter");
}

MlsResult<MlsGroupInfo> MlsManager::install_from_welcome(const WelcomeMessage& record, bool adopt,
                                                         bool require_inviter_signer) {
  auto message = rfc9420::decode<rfc9420::MlsMessage>(record.welcome_data);
  if (!message) return mls_fail(MlsError::Kind::Deserialization, message.error().display());
  const auto* welcome = std::get_if<rfc9420::Welcome>(&message->body);
  if (!welcome) return mls_fail(MlsError::Kind::WelcomeProcessing, "Not a Welcome message");
  auto lock = lock_group(record.group_id);
  if (!adopt) {
    // Anyone holding one of our key packages could otherwise replace a
    // group we are in.
    auto existing = take_group(record.group_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      keep_group(record.group_id, std::move(**existing));
      return mls_fail(MlsError::Kind::WelcomeProcessing, "Group already exists: " + record.group_id);
    }
  }
  auto staged = rfc9420::StagedWelcome::stage(
      *welcome, [&](rfc9420::ByteView ref) { return rfc9420::load_key_package_bundle(*adapter_, ref); }, std::nullopt,
      group_config());
  if (!staged) {
    return std::unexpected(from_rfc9420(MlsError::Kind::WelcomeProcessing, staged.error(), "Failed to stage welcome: "));
  }
  // Checked before the key package is consumed, so that a Welcome passed on
  // by someone else does not use up the package its inviter was meant to.
  if (require_inviter_signer && !is_session_id(record.group_id)) {
    if (auto ok = check_group_welcome_signer(*staged, record.inviter_id); !ok) return std::unexpected(ok.error());
  }
  // The key package is consumed once the Welcome stages, whatever follows;
  // when the join succeeds, it is consumed in the same writes as the group
  // joined (and the one replaced), so that a process ended between the two
  // neither holds the group nor has lost the key package it needs to join.
  WholeWrites whole(*this);
  if (auto consumed = rfc9420::delete_key_package_bundle(*adapter_, staged->key_package_ref()); !consumed) {
    return std::unexpected(from_rfc9420(MlsError::Kind::WelcomeProcessing, consumed.error()));
  }
  if (base::as_chars(staged->group_id()) != record.group_id) {
    return std::unexpected(MlsError::pair(MlsError::Kind::WelcomeGroupIdMismatch, record.group_id,
                                          base::to_valid_utf8(base::as_chars(staged->group_id()))));
  }
  if (auto ok = verify_welcome_tree(*staged); !ok) return std::unexpected(ok.error());
  if (is_session_id(record.group_id)) {
    if (auto ok = check_session_tree(*staged, record.inviter_id); !ok) return std::unexpected(ok.error());
  }
  if (adopt) {
    if (auto deleted = delete_group(record.group_id); !deleted) return std::unexpected(deleted.error());
  }
  LoadedGroup joined{std::move(*staged).install(), std::nullopt};
  loaded_.forget(record.group_id);
  if (auto stored = joined.group.store(*adapter_); !stored) {
    return std::unexpected(from_rfc9420(
        MlsError::Kind::WelcomeProcessing, stored.error(),
        adopt ? "Failed to install adopted group (prior group removed, key package consumed): " : "Failed to join group: "));
  }
  if (auto marker = write_group_state_marker(record.group_id, joined); !marker) return std::unexpected(marker.error());
  if (auto ok = whole.finish(); !ok) return std::unexpected(ok.error());
  KLOG_DEBUG(kWelcomeJoinGroupTarget,
             adopt ? "Joined/adopted group via Welcome (non-destructive stage, best-effort swap)" : "Joined group via Welcome",
             {"group_id", record.group_id});
  MlsGroupInfo info = build_group_info(joined.group, record.group_id);
  keep_group(record.group_id, std::move(joined));
  return info;
}

MlsResult<MlsGroupInfo> MlsManager::process_welcome(const WelcomeMessage& welcome) {
  return is_session_id(welcome.group_id) ? join_session(welcome) : join_group(welcome);
}

MlsResult<MlsGroupInfo> MlsManager::join_group(const WelcomeMessage& welcome) {
  if (is_session_id(welcome.group_id)) return std::unexpected(MlsError::reserved_session_namespace(welcome.group_id));
  auto installed = install_from_welcome(welcome, false);
  if (!installed) return installed;
  MlsGroupInfo info = std::move(*installed);
  info.name = welcome.group_name;
  KLOG_INFO("kestrane_mls::manager", "Joined group", {"group_id", welcome.group_id});
  return info;
}

MlsResult<MlsGroupInfo> MlsManager::join_group_from_inviter(const WelcomeMessage& welcome) {
  if (is_session_id(welcome.group_id)) return std::unexpected(MlsError::reserved_session_namespace(welcome.group_id));
  auto installed = install_from_welcome(welcome, false, true);
  if (!installed) return installed;
  MlsGroupInfo info = std::move(*installed);
  info.name = welcome.group_name;
  KLOG_INFO("kestrane_mls::manager", "Joined group", {"group_id", welcome.group_id});
  return info;
}

MlsResult<MlsGroupInfo> MlsManager::join_session(const WelcomeMessage& welcome) {
  if (auto ok = check_welcome_session_slot(welcome); !ok) return std::unexpected(ok.error());
  auto installed = install_from_welcome(welcome, true);
  if (!installed) return installed;
  MlsGroupInfo info = std::move(*installed);
  KLOG_INFO("kestrane_mls::session", "Joined/adopted 1:1 session (non-destructive)", {"session_id", welcome.group_id},
            {"inviter", welcome.inviter_id});
  return info;
}

MlsResult<MlsGroupInfo> MlsManager::accept_session_welcome(const WelcomeMessage& welcome) {
  if (auto ok = core::check_identifier_segment(welcome.inviter_id, "User ID"); !ok) {
    return mls_fail(MlsError::Kind::InvalidUserId, ok.error().display());
  }
  if (auto ok = check_welcome_session_slot(welcome); !ok) return std::unexpected(ok.error());
  auto joined = join_session(welcome);
  if (!joined) return joined;
  // Only once the peer's session is ours: our own parked Welcome and the
  // peer's key package are of no more use. Failures here change nothing.
  (void)storage_->remove(label::kPendingWelcome, welcome.inviter_id);
  (void)storage_->remove(label::kContactKeyPackage, welcome.inviter_id);
  return joined;
}

MlsResult<std::optional<WelcomeMessage>> MlsManager::get_pending_welcome(std::string_view peer_id) {
  auto loaded = storage_->load(label::kPendingWelcome, peer_id);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  if (!*loaded) return std::optional<WelcomeMessage>{};
  auto parsed = WelcomeMessage::from_json(**loaded);
  if (!parsed) return mls_fail(MlsError::Kind::Deserialization, parsed.error().display());
  return std::optional<WelcomeMessage>{std::move(*parsed)};
}

MlsResult<void> MlsManager::clear_pending_welcome(std::string_view peer_id) {
  auto removed = storage_->remove(label::kPendingWelcome, peer_id);
  if (!removed) return std::unexpected(MlsError::storage(removed.error()));
  return {};
}

}  // namespace kestrane::mls
