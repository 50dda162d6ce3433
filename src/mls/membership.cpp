// Adding and removing members, self-update, and group application messages.
// Every own commit is staged, serialised, merged and only then stored, so no
// pending state ever reaches storage and the bytes to send exist before the
// local group moves on.

#include "base/log.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kMembershipTarget = "kestrane_mls::manager";

// The caller chooses the epoch: the commit paths pass the one reached by the merge, the
// application path the group's current one.
EncryptedMessage envelope(std::string_view group_id, MlsMessageType type, std::uint64_t epoch, base::Bytes ciphertext,
                          const std::string& sender, std::uint64_t now) {
  return EncryptedMessage{std::string(group_id), type, epoch, std::move(ciphertext), sender, now};
}

}  // namespace

// Runs in a fixed order: stage the commit, encode it, merge it in memory, store the group, then
// give it back to the kept groups. An error up to and including the store returns without giving
// the group back, so the next operation reads storage again. remove_member and self_update follow
// the same order.
MlsResult<AddMemberResult> MlsManager::add_member(std::string_view group_id, std::string_view user_id,
                                                  base::ByteView key_package) {
  // Checked before the lock and before the group is taken, so a refused key package leaves a kept
  // group where it is.
  auto kp = admit_key_package(user_id, key_package);
  if (!kp) return std::unexpected(kp.error());
  // Declared first, so released last: the guard below may write chunk keys in its destructor, and
  // that still happens under this group's lock.
  auto lock = lock_group(group_id);
  auto loaded = require_group(group_id);
  if (!loaded) return std::unexpected(loaded.error());
  const ChunkKeysOnFailure unwritten(*adapter_, group_id, *loaded);
  rfc9420::Group* group = &loaded->group;
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  rfc9420::CommitRequest options;
  options.adds = {std::move(*kp)};
  auto result = group->commit(options, *s, random());
  if (!result) return std::unexpected(from_rfc9420(MlsError::Kind::AddMember, result.error()));
  // The staged commit exists only in memory at this point, so returning here drops it along with
  // the group.
  if (!result->welcome) return mls_fail(MlsError::Kind::AddMember, "commit carries no Welcome");
  base::Bytes welcome_bytes = rfc9420::encode(*result->welcome);
  base::Bytes commit_bytes = rfc9420::encode(result->commit);
  // Must come before the merge, while the group still holds the secrets of the epoch it is
  // leaving.
  keep_leaving_frame_key(group_id, *group);
  if (auto merged = group->merge_pending_commit(); !merged) {
    return std::unexpected(from_rfc9420(MlsError::Kind::AddMember, merged.error(), "Failed to merge commit: "));
  }
  // If this fails, the merged state is dropped and neither the commit nor the Welcome reaches the
  // caller, so nobody is sent an epoch this member did not store.
  if (auto stored = store_group(*loaded); !stored) return std::unexpected(stored.error());
  // The group has moved on: from here failures are logged, never returned,
  // or the commit would be lost while this member sits in the new epoch.
  write_marker_or_log(group_id, *loaded);
  // Read before keep_group moves the group away, since the pointer refers into it. This is the
  // epoch after the merge: a commit made in epoch 4 is labelled 5.
  const std::uint64_t epoch = group->epoch();
  keep_group(group_id, std::move(*loaded));
  std::optional<std::string> name;
  if (auto metadata = load_group_metadata(group_id); !metadata) {
    KLOG_WARN(kMembershipTarget, "Failed to read group metadata for a Welcome", {"group_id", std::string(group_id)},
              {"error", metadata.error().display()});
  } else if (*metadata) {
    // The name is optional in the Welcome: with no metadata, unreadable metadata or an unnamed
    // group, it goes out without one.
    name = (*metadata)->name;
  }
  // One reading of the clock, so the Welcome and its commit carry the same timestamp.
  const std::uint64_t now = now_ms();
  AddMemberResult out;
  out.welcome = WelcomeMessage{std::string(group_id), std::move(welcome_bytes), user_id_, std::move(name), now};
  out.commit = envelope(group_id, MlsMessageType::Commit, epoch, std::move(commit_bytes), user_id_, now);
  return out;
}

// Removes a user by identity, not by leaf, and returns the commit to send once the new epoch is
// stored.
MlsResult<EncryptedMessage> MlsManager::remove_member(std::string_view group_id, std::string_view user_id) {
  auto lock = lock_group(group_id);
  auto loaded = require_group(group_id);
  if (!loaded) return std::unexpected(loaded.error());
  const ChunkKeysOnFailure unwritten(*adapter_, group_id, *loaded);
  rfc9420::Group* group = &loaded->group;
  rfc9420::CommitRequest options;
  // A path brings fresh key material that is not encrypted to the removed leaves, so their holders
  // cannot derive the secrets of the new epoch.
  options.include_path = true;
  for (const auto& leaf : group->leaves()) {
    // Blank leaves are skipped and the identity must match byte for byte. A user present at leaves
    // 1 and 4 yields two removals in the same commit, so no leaf of theirs stays behind.
    if (leaf && base::as_chars(leaf->credential.identity) == user_id) options.removes.push_back(leaf->index);
  }
  if (options.removes.empty()) {
    // Nothing was staged, so the group can go back as it is, which spares the next operation a
    // reload.
    keep_group(group_id, std::move(*loaded));  // untouched
    return mls_fail(MlsError::Kind::UserNotInGroup, std::string(user_id));
  }
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  auto result = group->commit(options, *s, random());
  if (!result) return std::unexpected(from_rfc9420(MlsError::Kind::RemoveMember, result.error()));
  base::Bytes commit_bytes = rfc9420::encode(result->commit);
  keep_leaving_frame_key(group_id, *group);
  if (auto merged = group->merge_pending_commit(); !merged) {
    return std::unexpected(from_rfc9420(MlsError::Kind::RemoveMember, merged.error(), "Failed to merge commit: "));
  }
  if (auto stored = store_group(*loaded); !stored) return std::unexpected(stored.error());
  // From here the new epoch is in storage, so a marker failure is logged and the commit is still
  // returned.
  write_marker_or_log(group_id, *loaded);
  const std::uint64_t epoch = group->epoch();
  keep_group(group_id, std::move(*loaded));
  return envelope(group_id, MlsMessageType::Commit, epoch, std::move(commit_bytes), user_id_, now_ms());
}

// Commits without adding or removing anyone, to replace this member's own keys, then records the
// activity in the group's metadata.
MlsResult<EncryptedMessage> MlsManager::self_update(std::string_view group_id) {
  auto lock = lock_group(group_id);
  auto loaded = require_group(group_id);
  if (!loaded) return std::unexpected(loaded.error());
  const ChunkKeysOnFailure unwritten(*adapter_, group_id, *loaded);
  rfc9420::Group* group = &loaded->group;
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  // The request holds no proposals. MLS requires a commit without proposals to carry a path, and
  // that path is what renews this member's leaf key.
  auto result = group->commit({}, *s, random());
  if (!result) return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, result.error(), "Self-update failed: "));
  base::Bytes commit_bytes = rfc9420::encode(result->commit);
  keep_leaving_frame_key(group_id, *group);
  if (auto merged = group->merge_pending_commit(); !merged) {
    return std::unexpected(
        from_rfc9420(MlsError::Kind::MlsCore, merged.error(), "Failed to merge self-update commit: "));
  }
  if (auto stored = store_group(*loaded); !stored) return std::unexpected(stored.error());
  write_marker_or_log(group_id, *loaded);
  const std::uint64_t epoch = group->epoch();
  keep_group(group_id, std::move(*loaded));
  // Metadata comes after the group is stored and kept, because its failure must not cost the
  // caller the commit. A group without metadata gets none created here.
  auto metadata = load_group_metadata(group_id);
  if (!metadata) {
    KLOG_WARN(kMembershipTarget, "Failed to refresh group metadata after a self-update", {"group_id", std::string(group_id)},
              {"error", metadata.error().display()});
  } else if (*metadata) {
    (*metadata)->touch(now_ms());
    if (auto stored = store_group_metadata(group_id, **metadata); !stored) {
      KLOG_WARN(kMembershipTarget, "Failed to refresh group metadata after a self-update", {"group_id", std::string(group_id)},
                {"error", stored.error().display()});
    }
  }
  KLOG_DEBUG(kMembershipTarget, "Updated group keys", {"group_id", std::string(group_id)},
             {"epoch", std::to_string(epoch)});
  return envelope(group_id, MlsMessageType::Commit, epoch, std::move(commit_bytes), user_id_, now_ms());
}

// If sealing fails, the group is not given back. Storage may already hold the sending ratchet past
// the reserved keys, so a reload skips the unused ones and does not use a key twice.
MlsResult<EncryptedMessage> MlsManager::encrypt_group_message(std::string_view group_id, base::ByteView plaintext) {
  auto lock = lock_group(group_id);
  auto loaded = require_group(group_id);
  if (!loaded) return std::unexpected(loaded.error());
  const ChunkKeysOnFailure unwritten(*adapter_, group_id, *loaded);
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  auto sealed = seal_application(*loaded, plaintext, *s);
  if (!sealed) return std::unexpected(sealed.error());
  write_marker_or_log(group_id, *loaded);
  // Built before keep_group, because the epoch is read from the group that call moves away.
  EncryptedMessage out = envelope(group_id, MlsMessageType::Application, loaded->group.epoch(), std::move(*sealed),
                                  user_id_, now_ms());
  keep_group(group_id, std::move(*loaded));
  return out;
}

// Expects the caller to hold the group's lock and to keep the group only on success. It changes
// the loaded group in place: the reservation, the ratchet and possibly the chunk-key count.
MlsResult<base::Bytes> MlsManager::seal_application(LoadedGroup& loaded, base::ByteView plaintext,
                                                    const rfc9420::SignatureKeyPair& signer) {
  // The key this message takes is durably spent before the ciphertext
  // exists: written now for this and the next messages of the batch, or
  // already written with an earlier one. A crash never seals two messages
  // under one key.
  const bool reserved_before = loaded.group.sending_reserved() > 0;
  // Going from no reservation to some shows that this call wrote the message secrets, so the chunk
  // keys are covered too. If some were left from an earlier call, that proves no new write, and
  // the count has to stand.
  if (auto reserved = loaded.group.reserve_sending(*adapter_, kSealingReservation); !reserved) {
    return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, reserved.error()));
  }
  // A new reservation was written with the message secrets as they stand.
  if (!reserved_before && loaded.group.sending_reserved() > 0) loaded.unwritten_chunk_keys = 0;
  auto message = loaded.group.encrypt(plaintext, signer, {}, random());
  if (!message) return std::unexpected(from_rfc9420(MlsError::Kind::Encryption, message.error()));
  return rfc9420::encode(*message);
}

// Shared road for incoming group messages: take the group, process the bytes, let take_processed
// judge the result, then give the group back. An empty optional is a success without application
// data, not an error.
MlsResult<std::optional<rfc9420::ApplicationMessage>> MlsManager::process_group_bytes(
    std::string_view group_id, base::ByteView mls_message, std::string_view sender_id, GroupContent accepted,
    KeyWrite keys) {
  auto lock = lock_group(group_id);
  auto group = take_group(group_id);
  if (!group) return std::unexpected(group.error());
  // take_group tells a failed read, returned above, from a group that does not exist, reported
  // here under its own error kind.
  if (!*group) return mls_fail(MlsError::Kind::GroupNotFound, std::string(group_id));
  const ChunkKeysOnFailure unwritten(*adapter_, group_id, **group);
  std::optional<rfc9420::Result<rfc9420::ProcessedMessage>> processed;
  // A PrivateMessage is read where it lies; anything else is decoded whole.
  if (auto in_place = rfc9420::private_message_in(mls_message)) {
    // The parsed message refers to the caller's buffer, so mls_message must stay alive and
    // unchanged through this call.
    processed.emplace((*group)->group.process(*in_place));
  } else {
    auto decoded = rfc9420::decode<rfc9420::MlsMessage>(mls_message);
    if (!decoded) {
      // Decoding failed before the group saw the message, so its state still matches what was
      // taken and it can be kept.
      keep_group(group_id, std::move(**group));  // untouched
      return mls_fail(MlsError::Kind::Deserialization, decoded.error().display());
    }
    const auto wire = decoded->wire_format();
    // Other MLS messages, such as a Welcome or a key package, decode without error too, but they
    // are not protocol messages for an existing group.
    if (wire != rfc9420::WireFormat::PublicMessage && wire != rfc9420::WireFormat::PrivateMessage) {
      return mls_fail(MlsError::Kind::Decryption, "Invalid protocol message: WrongWireFormat");
    }
    processed.emplace((*group)->group.process(*decoded));
  }
  // A refused message may have moved the group in memory only: it is not
  // kept, its chunk keys not yet written going to storage first.
  auto outcome = take_processed(**group, group_id, std::move(*processed), sender_id, accepted, keys);
  // Returning without keep_group drops the group, and the guard then writes the chunk keys from
  // its copy made before processing.
  if (!outcome) return outcome;
  // The secrets have advanced already: the outcome is returned even when
  // the marker cannot be written.
  write_marker_or_log(group_id, **group);
  keep_group(group_id, std::move(**group));
  return outcome;
}

// Reduces the processed message to its plaintext. Only the group id and ciphertext of the envelope
// are used; its type and epoch fields are not consulted, as the MLS bytes carry their own.
MlsResult<std::optional<base::Bytes>> MlsManager::open_envelope(const EncryptedMessage& message,
                                                                std::string_view sender_id, GroupContent accepted,
                                                                KeyWrite keys) {
  auto outcome = process_group_bytes(message.group_id, message.ciphertext, sender_id, accepted, keys);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Passed on as an empty optional, so the caller can tell a message without application data from
  // one whose plaintext is zero bytes long.
  if (!*outcome) return std::optional<base::Bytes>{};
  return std::optional<base::Bytes>{std::move(**outcome).take_data()};
}

MlsResult<std::optional<base::Bytes>> MlsManager::process_group_message(const EncryptedMessage& message,
                                                                        std::string_view sender_id,
                                                                        GroupContent accepted) {
  // Asks for the consumed key to be written at once, not left to a batch as chunk keys may be.
  return open_envelope(message, sender_id, accepted, KeyWrite::Now);
}

}  // namespace kestrane::mls
