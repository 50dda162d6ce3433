// One-to-one sessions: MLS groups of two in the "session:" namespace, their
// creation from a contact key package, encryption and decryption.

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kSessionTarget = "kestrane_mls::session";
constexpr const char* kSessionsManagerTarget = "kestrane_mls::manager";
// The session's confirmation code: its own exporter label, so that it says
// nothing of any other secret of the epoch; 128 bits.
constexpr std::string_view kConfirmationExporterLabel = "kestrane session confirmation";
constexpr std::size_t kConfirmationCodeSize = 16;

}  // namespace

// Looks the peer up in the shared `session_ids_` cache and derives the id with session_group_id on
// a miss. Failures are not cached, so a peer id that is refused is derived again at the next call.
MlsResult<std::string> MlsManager::session_id_for(std::string_view peer_id) const {
  {
    auto ids = base::lock_or_recover(session_ids_);
    if (auto it = ids->find(peer_id); it != ids->end()) return it->second;
  }
  auto id = session_group_id(user_id_, peer_id);
  if (!id) return std::unexpected(MlsError::from_sealed(id.error()));
  // The cache lock was not held during the derivation, so another thread may have added the same
  // peer by now; emplace then leaves that entry as it is.
  auto ids = base::lock_or_recover(session_ids_);
  // A full cache is emptied as a whole. This costs only new derivations, since the ids follow from
  // the two user ids and nothing else is kept here.
  if (ids->size() >= kSessionIdsKept) ids->clear();
  ids->emplace(std::string(peer_id), *id);
  return std::move(*id);
}

// Hands out the id, the group lock and the group as one value, so the lock lasts as long as the
// caller holds the result. The caller must pass the group to keep_group before letting go of it.
// encrypt_for_user already holds this lock when it gets here, so lock_group must allow the same
// thread to lock again.
MlsResult<MlsManager::TakenSession> MlsManager::take_session(std::string_view peer_id) {
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  auto lock = lock_group(*session_id);
  auto group = take_group(*session_id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return mls_fail(MlsError::Kind::SessionNotFound, std::string(peer_id));
  return TakenSession{std::move(*session_id), std::move(lock), std::move(**group)};
}

// The caller must hold the group lock of this session, as create_session and encrypt_for_user do;
// otherwise two threads could both find no session and both create one. The contact key package
// stays in the store: each caller removes it only once the Welcome is secured, so a failure before
// that leaves it for a retry.
MlsResult<WelcomeMessage> MlsManager::create_session_group(std::string_view peer_id) {
  auto stored_kp = storage_->load(label::kContactKeyPackage, peer_id);
  if (!stored_kp) return std::unexpected(MlsError::storage(stored_kp.error()));
  if (!*stored_kp) return mls_fail(MlsError::Kind::NoKeyPackage, std::string(peer_id));
  auto kp = admit_key_package(peer_id, **stored_kp);
  if (!kp) return std::unexpected(kp.error());
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  // An existing session is taken only to learn that it is there and goes straight back through
  // keep_group. Creating over it would replace the keys the peer already shares.
  auto existing = take_group(*session_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    keep_group(*session_id, std::move(**existing));
    return mls_fail(MlsError::Kind::GroupCreation, "Session already exists with user: " + std::string(peer_id));
  }

  auto created = create_mls_group(*session_id);
  if (!created) return std::unexpected(created.error());
  // Points into `created`, so it must not be used after `created` is moved into keep_group below.
  rfc9420::Group* group = &created->group;
  rfc9420::CommitRequest options;
  options.adds = {std::move(*kp)};
  auto result = group->commit(options, *s, random());
  // A commit that succeeds without a Welcome counts as a failure too, because the peer would have
  // no way into the group.
  if (!result || !result->welcome) {
    // Nothing left the install: drop the half-made session so a retry works.
    (void)delete_group(*session_id);
    if (!result) return std::unexpected(from_rfc9420(MlsError::Kind::AddMember, result.error()));
    return mls_fail(MlsError::Kind::AddMember, "commit carries no Welcome");
  }
  base::Bytes welcome = rfc9420::encode(*result->welcome);
  // The Welcome admits the peer to the epoch this commit begins. The merge moves our own side to
  // that epoch, so it has to come before store_group; a group stored earlier would still be in the
  // epoch without the peer.
  if (auto merged = group->merge_pending_commit(); !merged) {
    (void)delete_group(*session_id);
    return std::unexpected(from_rfc9420(MlsError::Kind::AddMember, merged.error(), "Failed to merge commit: "));
  }
  if (auto stored = store_group(*created); !stored) {
    (void)delete_group(*session_id);
    return std::unexpected(stored.error());
  }
  write_marker_or_log(*session_id, *created);
  keep_group(*session_id, std::move(*created));
  KLOG_INFO(kSessionTarget, "Created new 1:1 session", {"session_id", *session_id},
            {"other_user", std::string(peer_id)});
  return WelcomeMessage{*session_id, std::move(welcome), user_id_, std::nullopt, now_ms()};
}

MlsResult<WelcomeMessage> MlsManager::create_session(std::string_view peer_id) {
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  // Held through the removal of the key package, so a second caller for the same peer waits and
  // then finds the session made here.
  auto lock = lock_group(*session_id);
  auto welcome = create_session_group(peer_id);
  if (!welcome) return welcome;
  // The Welcome is the only way the peer can join: a failed delete of the
  // consumed key package is logged and the Welcome still returned.
  if (auto removed = storage_->remove(label::kContactKeyPackage, peer_id); !removed) {
    KLOG_WARN(kSessionTarget, "Failed to delete a consumed contact key package", {"session_id", *session_id},
              {"error", MlsError::storage(removed.error()).display()});
  }
  return welcome;
}

// Creates the session on first use. The return value has room only for the encrypted message, so
// the Welcome is parked in the store under the peer's id for the sending side to pick up. For a
// first message to "bob": create the group, park the Welcome, remove bob's contact key package,
// encrypt. The second message goes straight to encryption.
MlsResult<EncryptedMessage> MlsManager::encrypt_for_user(std::string_view peer_id, base::ByteView plaintext) {
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  auto lock = lock_group(*session_id);
  auto present = has_session(peer_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    auto welcome = create_session_group(peer_id);
    if (!welcome) return std::unexpected(welcome.error());
    KLOG_WARN(kSessionsManagerTarget, "Created new session - Welcome message needs to be sent",
              {"other_user_id", std::string(peer_id)});
    const std::string json = welcome->to_json();
    auto parked = storage_->store(label::kPendingWelcome, peer_id, base::as_bytes(json));
    if (!parked) {
      // Without its Welcome the session could never be joined: remove it,
      // keeping the contact key package, so that a retry starts afresh.
      (void)delete_group(*session_id);
      return std::unexpected(MlsError::storage(parked.error()));
    }
    // Comes after the parking: had the package gone first, a failed store would leave neither a
    // session nor the means to make one. A failed removal is only logged, since the session is
    // already usable.
    if (auto removed = storage_->remove(label::kContactKeyPackage, peer_id); !removed) {
      KLOG_WARN(kSessionTarget, "Failed to delete a consumed contact key package", {"session_id", *session_id},
                {"error", MlsError::storage(removed.error()).display()});
    }
  }
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  return encrypt_in_session(peer_id, plaintext, *s);
}

// Unlike encrypt_for_user, never creates a session: with none for this peer, take_session answers
// SessionNotFound.
MlsResult<EncryptedMessage> MlsManager::encrypt_for_session(std::string_view peer_id, base::ByteView plaintext) {
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  return encrypt_in_session(peer_id, plaintext, *s);
}

MlsResult<EncryptedMessage> MlsManager::encrypt_in_session(std::string_view peer_id, base::ByteView plaintext,
                                                           const rfc9420::SignatureKeyPair& signer) {
  auto session = take_session(peer_id);
  if (!session) return std::unexpected(session.error());
  // Declared after `session`, so it is destroyed before it, while the group lock is still held.
  const ChunkKeysOnFailure unwritten(*adapter_, session->id, session->group);
  auto message = seal_application(session->group, plaintext, signer);
  if (!message) return std::unexpected(message.error());
  write_marker_or_log(session->id, session->group);
  // Id and epoch are read here because the next step moves the group away.
  EncryptedMessage sealed{session->id, MlsMessageType::Application, session->group.group.epoch(),
                          std::move(*message), user_id_, now_ms()};
  keep_group(session->id, std::move(session->group));
  return sealed;
}

// Derives the id that our session with this sender must have and compares it with the one the
// message names. If "bob" sends a message naming our session with "carol", the two ids differ and
// the error carries both. Ordinary group ids fail in the same way.
MlsResult<void> MlsManager::check_session_sender(std::string_view group_id, std::string_view sender_id) const {
  auto slot = session_id_for(sender_id);
  if (!slot) return std::unexpected(slot.error());
  if (*slot != group_id) {
    return std::unexpected(MlsError::pair(MlsError::Kind::SessionIdentityMismatch, *slot, std::string(group_id)));
  }
  return {};
}

MlsResult<std::optional<base::Bytes>> MlsManager::decrypt_from_user(const EncryptedMessage& message,
                                                                    std::string_view sender_id) {
  if (auto ok = check_session_sender(message.group_id, sender_id); !ok) return std::unexpected(ok.error());
  return process_group_message(message, sender_id);
}

MlsResult<std::optional<base::Bytes>> MlsManager::decrypt_chunk_from_user(const EncryptedMessage& message,
                                                                          std::string_view sender_id) {
  if (auto ok = check_session_sender(message.group_id, sender_id); !ok) return std::unexpected(ok.error());
  return open_envelope(message, sender_id, GroupContent::Any, KeyWrite::ChunkBatch);
}

// Session ids take the road with the sender check; other ids go to process_group_message directly,
// where that check would refuse them all.
MlsResult<std::optional<base::Bytes>> MlsManager::process_incoming(const EncryptedMessage& message,
                                                                   std::string_view sender_id) {
  if (is_session_id(message.group_id)) return decrypt_from_user(message, sender_id);
  return process_group_message(message, sender_id);
}

MlsResult<std::optional<std::string>> MlsManager::process_incoming_text(const EncryptedMessage& envelope,
                                                                        base::ByteView mls_message,
                                                                        std::string_view sender_id) {
  // Only the claimed sender's session opens on this road, and before anything
  // is loaded: a group's ciphertext re-wrapped here would otherwise spend its
  // key outside the group's own checks.
  if (auto ok = check_session_sender(envelope.group_id, sender_id); !ok) return std::unexpected(ok.error());
  // Only the group id is read from the envelope. The ciphertext comes separately in `mls_message`,
  // which suits decode_in_place, whose returned message has an empty ciphertext.
  auto outcome = process_group_bytes(envelope.group_id, mls_message, sender_id, GroupContent::Any);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A message that is processed without yielding plaintext is a success with no text, distinct
  // from an error.
  if (!*outcome) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(base::as_chars((*outcome)->data()))};
}

// The answer can be outdated as soon as it is returned; a caller that acts on it must hold the
// group lock, as encrypt_for_user does.
MlsResult<bool> MlsManager::has_session(std::string_view peer_id) {
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  return has_group(*session_id);
}

// Both members get the same code only when they are in the same epoch and pass the same `context`.
MlsResult<base::Bytes> MlsManager::session_confirmation_code(std::string_view peer_id, base::ByteView context) {
  auto session = take_session(peer_id);
  if (!session) return std::unexpected(session.error());
  auto code = session->group.group.export_secret(kConfirmationExporterLabel, context, kConfirmationCodeSize);
  // The group goes back before the export is checked, so a failed export does not cost the
  // session.
  keep_group(session->id, std::move(session->group));
  if (!code) return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, code.error()));
  const base::ByteView bytes = code->view();
  return base::Bytes(bytes.begin(), bytes.end());
}

// Recovers the peers from the stored group ids alone, without loading a group. For user "alice",
// both "session:alice:bob" and "session:bob:alice" give "bob".
MlsResult<std::vector<std::string>> MlsManager::list_session_peers() {
  auto ids = list_stored_groups();
  if (!ids) return ids;
  std::vector<std::string> peers;
  for (const auto& id : *ids) {
    std::vector<std::string_view> pieces;
    std::string_view rest = id;
    while (true) {
      const auto colon = rest.find(':');
      // At the last piece `colon` is npos, and substr then takes all that remains.
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // Exactly three pieces are required, so an id with a further colon, such as "session:a:b:c",
    // is skipped: it could not be told where one user id ends.
    if (pieces.size() != 3 || pieces[0] != "session") continue;
    if (pieces[1] == user_id_) {
      peers.emplace_back(pieces[2]);
    } else if (pieces[2] == user_id_) {
      peers.emplace_back(pieces[1]);
    }
  }
  return peers;
}

// Creating a session uses up the peer's contact key package, so after a deletion encrypt_for_user
// needs another one in the store and otherwise fails with NoKeyPackage.
MlsResult<void> MlsManager::delete_session(std::string_view peer_id) {
  auto session_id = session_id_for(peer_id);
  if (!session_id) return std::unexpected(session_id.error());
  if (auto deleted = delete_group(*session_id); !deleted) return deleted;
  KLOG_DEBUG(kSessionTarget, "Deleted session", {"session_id", *session_id});
  return {};
}

}  // namespace kestrane::mls
