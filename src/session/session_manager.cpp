/*
 * Runs the host's MLS session calls and keeps the confirmation state, the waiting messages and the
 * peer records in step with their results. Each call goes through call_mls first, and its
 * bookkeeping follows only when MLS succeeded. A joined Welcome or an opened message then passes a
 * check that the group is the pair's own session, may confirm that session, and on the change from
 * pending to confirmed releases the messages that waited for it. Re-keys and resets share one
 * path: take the peer's rate-limit window, send our key package, delete the local session,
 * remember the peer. That memory lets later frames of the old session trigger another request.
 */
#include "session/session_manager.h"

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::session {
namespace {

constexpr const char* kSessionManagerTarget = "kestrane::protocol";
constexpr const char* kSessionTarget = "protocol::session";
constexpr std::string_view kOutrunWarning =
    "1:1 session torn down and re-advertised: the peer had sealed more messages than this device could catch up "
    "on";

protocol::ProtocolError mls_failure(const mls::MlsError& e) { return protocol::ProtocolError(e); }

// One MLS manager call under the read lock; its error becomes the MLS
// variant of the protocol error.
template <class T, class F>
std::expected<T, protocol::ProtocolError> call_mls(SessionSurroundings& around, F&& f) {
  // Stays empty until the callback has run, so the failure of with_mls itself must be returned
  // before anything is dereferenced. Two errors can come out of here: the one from with_mls,
  // passed on unchanged, and the one from MLS, wrapped by mls_failure.
  std::optional<mls::MlsResult<T>> out;
  if (auto ran = around.with_mls([&](mls::MlsManager& m) { out.emplace(f(m)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!*out) return std::unexpected(mls_failure(out->error()));
  // A void result has no value to move out. Otherwise the first dereference reaches the MLS result
  // and the second the value inside it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**out);
  }
}

}  // namespace

// The id is derived from both user ids and compared, so a group that merely involves the peer does
// not match. When no id can be derived the answer is false, and callers then do nothing.
bool SessionManager::is_own_session(std::string_view group_id, std::string_view peer) const {
  auto id = mls::session_group_id(around_.local_user_id(), peer);
  return id && *id == group_id;
}

std::expected<mls::WelcomeMessage, protocol::ProtocolError> SessionManager::mls_create_session(std::string_view peer) {
  auto welcome = call_mls<mls::WelcomeMessage>(around_, [&](mls::MlsManager& m) { return m.create_session(peer); });
  if (!welcome) return welcome;
  around_.mark_encryption_capable(peer);
  // The MLS session exists by now and the caller needs its Welcome, so a failure to record the
  // pending state is logged and does not fail the call.
  if (auto begun = establishment_.begin_pending_session(peer, reason::kManualSessionCreated); !begun) {
    KLOG_WARN(kSessionManagerTarget, "Failed to persist pending session state after manual session create",
              {"peer_id", std::string(peer)}, {"error", begun.error().display()});
  }
  return welcome;
}

std::expected<mls::MlsGroupInfo, protocol::ProtocolError> SessionManager::mls_join_session(
    const mls::WelcomeMessage& welcome) {
  auto joined = call_mls<mls::MlsGroupInfo>(around_, [&](mls::MlsManager& m) { return m.join_session(welcome); });
  if (joined) confirm_session_after_welcome(joined->group_id, welcome.inviter_id);
  return joined;
}

std::expected<mls::MlsGroupInfo, protocol::ProtocolError> SessionManager::mls_process_welcome(
    const mls::WelcomeMessage& welcome) {
  // A group Welcome must be the inviter's own (its GroupInfo signed by the
  // inviter's verified leaf), as on the group road.
  const bool session = mls::is_session_id(welcome.group_id);
  auto joined = call_mls<mls::MlsGroupInfo>(around_, [&](mls::MlsManager& m) {
    return session ? m.process_welcome(welcome) : m.join_group_from_inviter(welcome);
  });
  // Reached for group Welcomes as well; confirm_session_after_welcome drops those by their group
  // id.
  if (joined) confirm_session_after_welcome(joined->group_id, welcome.inviter_id);
  return joined;
}

std::expected<std::optional<base::Bytes>, protocol::ProtocolError> SessionManager::mls_decrypt(
    const mls::EncryptedMessage& message) {
  // A group takes only application content here: its membership changes
  // go through the commit road and its checks.
  const bool session = mls::is_session_id(message.group_id);
  auto plain = call_mls<std::optional<base::Bytes>>(around_, [&](mls::MlsManager& m) {
    return session ? m.process_incoming(message, message.sender_id)
                   : m.process_group_message(message, message.sender_id, mls::GroupContent::ApplicationOnly);
  });
  // Two layers are tested: the call succeeded, and it yielded plaintext. A message that was
  // processed without yielding any confirms nothing.
  if (plain && *plain) confirm_session_after_decrypt(message.group_id, message.sender_id);
  return plain;
}

std::expected<std::optional<base::Bytes>, protocol::ProtocolError> SessionManager::mls_decrypt_from_user(
    const mls::EncryptedMessage& message) {
  auto plain = call_mls<std::optional<base::Bytes>>(
      around_, [&](mls::MlsManager& m) { return m.decrypt_from_user(message, message.sender_id); });
  if (plain && *plain) confirm_session_after_decrypt(message.group_id, message.sender_id);
  return plain;
}

std::expected<void, protocol::ProtocolError> SessionManager::mls_import_key_package(std::string_view peer,
                                                                                    base::ByteView bytes) {
  auto imported =
      call_mls<void>(around_, [&](mls::MlsManager& m) { return m.import_contact_key_package(peer, bytes); });
  if (imported) around_.mark_encryption_capable(peer);
  return imported;
}

std::expected<void, protocol::ProtocolError> SessionManager::mls_delete_session(std::string_view peer) {
  auto deleted = call_mls<void>(around_, [&](mls::MlsManager& m) { return m.delete_session(peer); });
  // Nothing is forgotten while MLS still holds the session, so a failed delete leaves the
  // bookkeeping matching it.
  if (!deleted) return deleted;
  // A storage failure here is kept and returned only at the end: the MLS session is already gone,
  // so the steps below must run regardless.
  auto forgotten = establishment_.forget_session(peer);
  // What the peer announced no longer rests on a session.
  capabilities_.session_ended(peer, session_check());
  // The next session's messages are judged afresh.
  unreadable_.session_changed(peer);
  // What was sealed under it is unreadable now: it waits for the next session.
  (void)around_.hold_for_session(peer);
  return forgotten;
}

void SessionManager::confirm_session_after_welcome(std::string_view group_id, std::string_view inviter) {
  // A group Welcome names an inviter too: it says nothing about the
  // inviter's one-to-one session.
  if (!is_own_session(group_id, inviter)) return;
  around_.mark_encryption_capable(inviter);
  auto changed = establishment_.apply_session_confirmation(inviter, reason::kWelcomeReceived);
  if (!changed) {
    KLOG_WARN(kSessionManagerTarget, "Failed to persist session confirmation after manual welcome processing",
              {"peer_id", std::string(inviter)}, {"error", changed.error().display()});
    return;
  }
  // False means the session was not pending, so this call released nothing new. A repeated Welcome
  // therefore does not flush the queue again.
  if (!*changed) return;
  (void)around_.flush_pending_messages(inviter);
  around_.drain_pending_decrypt(inviter);
}

void SessionManager::confirm_session_after_decrypt(std::string_view group_id, std::string_view sender) {
  // Only a message of the sender's own session with us proves that session.
  if (!is_own_session(group_id, sender)) return;
  // Unlike a Welcome, a decryption has to be permitted as evidence for this peer before it may
  // confirm.
  if (!establishment_.session_confirmation_permitted(sender, reason::kDecryptSuccess)) return;
  auto changed = establishment_.apply_session_confirmation(sender, reason::kDecryptSuccess);
  if (!changed) {
    KLOG_WARN(kSessionManagerTarget, "Failed to persist session confirmation after manual decrypt", {"peer_id", std::string(sender)},
              {"error", changed.error().display()});
    return;
  }
  if (*changed) (void)around_.flush_pending_messages(sender);
}

std::expected<bool, protocol::ProtocolError> SessionManager::rekey_session(std::string_view peer) {
  if (around_.is_blocked(peer)) {
    return std::unexpected(
        protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::UserBlocked, std::string(peer)));
  }
  auto has = around_.has_mls_session(peer);
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(protocol::ProtocolError(protocol::MlsError::text(protocol::MlsError::Kind::SessionNotFound, std::string(peer))));
  // Asked last, because a true answer opens the window. A blocked peer or a missing session is
  // refused above without using it up.
  if (!establishment_.allow_rekey_attempt(peer)) {
    KLOG_DEBUG(kSessionManagerTarget, "rekey_session: the rate-limit window has not lapsed", {"peer_id", std::string(peer)});
    return false;
  }
  if (auto sent = triggered_rekey(peer, kRekeyByApplication); !sent) {
    // Without this, a send that failed at 0 s would make a retry at 10 s return false, although no
    // re-key had taken place.
    establishment_.release_rekey_window(peer);
    return std::unexpected(sent.error());
  }
  return true;
}

std::expected<void, protocol::ProtocolError> SessionManager::triggered_rekey(std::string_view peer,
                                                                            std::string_view why) {
  // Sending comes before deleting: on failure the local session is still intact, and each caller
  // decides what becomes of it.
  if (auto sent = send_key_package(peer, true); !sent) {
    KLOG_WARN(kSessionTarget, "session_rekey_send_failed", {"event", "session_rekey_send_failed"},
              {"peer_id", std::string(peer)}, {"reason", std::string(why)}, {"error", sent.error().display()});
    return sent;
  }
  delete_stale_local_session(peer);
  resets_sent_.put(peer, true);
  KLOG_INFO(kSessionTarget, "Triggered 1:1 session re-key", {"event", "session_rekey_triggered"},
            {"peer_id", std::string(peer)}, {"reason", std::string(why)});
  return {};
}

// Does nothing when there is no session or the lookup fails. Deletion goes through
// mls_delete_session so that the peer's records and held messages follow. A failure is only
// logged, since the key package has already left.
void SessionManager::delete_stale_local_session(std::string_view peer) {
  auto has = around_.has_mls_session(peer);
  if (!has || !*has) return;
  if (auto deleted = mls_delete_session(peer); !deleted) {
    KLOG_DEBUG(kSessionTarget, "rekey: failed to delete local stale session", {"peer_id", std::string(peer)},
               {"error", deleted.error().display()});
  }
}

bool SessionManager::reset_session(std::string_view peer, std::string_view why, std::string_view warning,
                                   bool drop_unheard) {
  if (!establishment_.allow_rekey_attempt(peer)) return false;
  if (auto reset = triggered_rekey(peer, why); !reset) {
    if (!drop_unheard) {
      // The peer would not hear of it: keep the session, which still
      // carries what we send, and let the next such frame try again.
      establishment_.release_rekey_window(peer);
      return false;
    }
    // The window is not given back on this branch, so the next request to the peer waits until it
    // lapses.
    delete_stale_local_session(peer);
    // Its frames of the old session tell us when to ask again.
    resets_sent_.put(peer, true);
  }
  // Reached whether the key package left or the session was dropped unheard. rekey_session
  // bypasses this function, so a re-key the application asked for does not raise this warning.
  emit(protocol::event::SecurityWarning{std::string(peer), protocol::SecurityWarningKind::SessionRekeyTriggered,
                                        std::string(warning)});
  return true;
}

void SessionManager::handle_receive_window_outrun(std::string_view peer) {
  (void)reset_session(peer, kRekeyAfterOutrun, kOutrunWarning, false);
}

void SessionManager::repeat_unheard_reset(std::string_view peer, std::string_view group_id) {
  if (!resets_sent_.contains(peer) || !is_own_session(group_id, peer)) return;
  // Three outcomes: a failed lookup keeps the mark and leaves the matter to a later frame; a
  // session that is back clears the mark; only a known absence goes on to ask again.
  if (auto has = around_.has_mls_session(peer); !has || *has) {
    if (has) resets_sent_.erase(peer);
    return;
  }
  // After a reset at 0 s, a frame at 12 s stops here, while one at 31 s sends the key package
  // again. The mark stays set, so this repeats until a session is found above.
  if (!establishment_.allow_rekey_attempt(peer)) return;
  if (auto sent = send_key_package(peer, true); !sent) {
    establishment_.release_rekey_window(peer);
    return;
  }
  KLOG_INFO(kSessionTarget, "The peer still seals under a session this side reset; asked again",
            {"peer_id", std::string(peer)});
}

}  // namespace kestrane::session
