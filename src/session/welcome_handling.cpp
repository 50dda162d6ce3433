// A Welcome received for a session the peer created from our key package:
// joined, or resolved with the Welcome-wins tie-break when both sides
// created one at once.

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "persistence/persist_gate.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/session_events.h"
#include "session/session_manager.h"
#include "session/session_tie_break.h"

namespace kestrane::session {
namespace {

constexpr const char* kWelcomeHandlingTarget = "protocol::message_dispatch";
constexpr const char* kWelcomeHandlingStorageTarget = "protocol::storage";
constexpr std::string_view kUnprovable =
    "Session invite declined: it carried an identity claim this device could not verify";
constexpr std::string_view kUnprovableWarning =
    "Session invite declined: it carried an identity claim this device could not verify, so messages in this session "
    "could not be reliably attributed";

// These two kinds settle three things at once: the fixed text of the failure event, whether a
// SecurityWarning follows it, and, in the tie-break, that a failed replacement is a refusal and
// not a repeated Welcome.
bool unprovable_identity(const mls::MlsError& e) {
  return e.kind() == mls::MlsError::Kind::LeafAddressMismatch || e.kind() == mls::MlsError::Kind::UnsupportedSender;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// The choice is made inside the MLS callback and left in `branch`, `failure` and `unprovable`; the
// confirmation, sends and session events run after the callback has returned. A new outcome
// therefore needs both a `branch` value set inside and a matching test below.
void SessionManager::handle_session_welcome(std::string_view sender, std::string_view payload) {
  auto welcome = mls::WelcomeMessage::from_json(base::as_bytes(payload));
  // A payload that does not parse is dropped with neither a log line nor an event.
  if (!welcome) return;
  // All that follows is keyed by `sender`, so the inviter named inside the payload has to be the
  // same peer. Without this check, a Welcome naming one user could set up a session filed under
  // another.
  if (welcome->inviter_id != sender) {
    KLOG_ERROR(kWelcomeHandlingTarget, "SECURITY: Welcome inviter_id does not match transport sender, dropping",
               {"sender", std::string(sender)}, {"inviter_id", welcome->inviter_id});
    return;
  }
  KLOG_DEBUG(kWelcomeHandlingTarget, "Received welcome message", {"sender", std::string(sender)}, {"group_id", welcome->group_id});
  start_probe_round(sender);
  // Joining is tried for any group id; this flag only decides whether a confirm is sent, and is
  // reported in the events.
  const bool is_session = mls::is_session_id(welcome->group_id);
  emit(protocol::event::ConvergenceDiag{"welcome_received", std::string(sender),
                                        std::string("is_session=") + flag(is_session)});
  bool had_existing = false, unprovable = false;
  std::optional<std::string> failure;
  // This value stays if the callback never runs. No later test matches it, so such a Welcome ends
  // with the diagnostic event and no session event.
  std::string_view branch = "no_mls";
  const std::string& local = around_.local_user_id();
  // Sets the three results of a failure together, so that "join_failed" always comes with a text
  // for SecureSessionFailed.
  auto fail_with = [&](const mls::MlsError& e) {
    unprovable = unprovable_identity(e);
    // A fixed sentence: the MLS layer's own text carries the peer's detail.
    failure = std::string(unprovable ? kUnprovable : protocol::describe_mls_error(e));
    branch = "join_failed";
  };
  (void)around_.with_mls([&](mls::MlsManager& m) {
    auto has = m.has_session(sender);
    // A lookup that fails counts as no session, which leads to the plain join rather than the
    // tie-break.
    had_existing = has && *has;
    if (!had_existing) {
      if (auto joined = m.join_session(*welcome); joined) {
        KLOG_INFO(kWelcomeHandlingTarget, "Joined MLS session via Welcome", {"sender", std::string(sender)});
        branch = "adopted";
      } else {
        KLOG_WARN(kWelcomeHandlingTarget, "Failed to join MLS session", {"error", joined.error().display()},
                  {"sender", std::string(sender)});
        fail_with(joined.error());
      }
    } else if (local_gives_way(local, sender)) {
      KLOG_INFO(kWelcomeHandlingTarget, "Welcome-wins tiebreaker: adopting remote Welcome (local > remote)",
                {"sender", std::string(sender)}, {"local_id", local});
      if (auto replaced = m.accept_session_welcome(*welcome); replaced) {
        KLOG_INFO(kWelcomeHandlingTarget, "Replaced session with remote Welcome", {"sender", std::string(sender)});
        // The identity test below has to come before the duplicate test. The old session may still
        // be there after a refusal, and the refused Welcome would then be answered with a confirm
        // instead of a failure and a warning.
        branch = "adopted";
      } else if (unprovable_identity(replaced.error())) {
        KLOG_WARN(kWelcomeHandlingTarget, "Refused a Welcome carrying an unprovable identity", {"error", replaced.error().display()},
                  {"sender", std::string(sender)});
        fail_with(replaced.error());
      } else if (auto still = m.has_session(sender); still && *still) {
        // The replacement failed but a session with the peer is still held, so the Welcome is
        // taken as a repeat: the peer gets another confirm and the host sees no failure.
        KLOG_DEBUG(kWelcomeHandlingTarget, "Duplicate Welcome after adopt; already converged, ignoring",
                   {"error", replaced.error().display()}, {"sender", std::string(sender)});
        branch = "resend_confirm";
      } else {
        KLOG_WARN(kWelcomeHandlingTarget, "Failed to replace session", {"error", replaced.error().display()},
                  {"sender", std::string(sender)});
        fail_with(replaced.error());
      }
    } else if (!welcomes_.find(sender) || establishment_.is_confirmed(sender)) {
      // Our side keeps its session here. With no Welcome of our own on record, or with the session
      // already confirmed, nothing is left to contest, and the peer only needs the confirm again.
      KLOG_DEBUG(kWelcomeHandlingTarget, "Welcome retransmit for an already-adopted/converged session; re-sending encrypted confirm",
                 {"sender", std::string(sender)}, {"local_id", local});
      branch = "resend_confirm";
    } else {
      KLOG_INFO(kWelcomeHandlingTarget,
                "Welcome-wins tiebreaker: keeping local session (local < remote); awaiting group-aware decrypt "
                "before confirming our Welcome",
                {"sender", std::string(sender)}, {"local_id", local});
      // Our own Welcome is on record and the session is unconfirmed: nothing is confirmed yet, and
      // the steps after the callback set the both-create gate and send a key package.
      branch = "owner_keep";
    }
  });
  // Reached on every branch, a failed join included.
  around_.mark_encryption_capable(sender);
  // The membership test makes a repeated Welcome harmless: the record is written only when the
  // gate is first set. Memory is set before storage, so a failed write is logged while the gate
  // still holds for this run.
  if (branch == "owner_keep" && !establishment_.in_both_create_gate(sender)) {
    establishment_.add_to_both_create_gate(sender);
    if (ctx_.state_store) {
      if (auto stored = persistence::persist_protocol_state_record(ctx_, *ctx_.state_store,
                                                                   persistence::kBothCreateKeyType, sender, {});
          !stored) {
        KLOG_WARN(kWelcomeHandlingStorageTarget, "Failed to persist both-create owner gate", {"peer_id", std::string(sender)},
                  {"error", stored.error().display()});
      }
    }
  }
  emit(protocol::event::ConvergenceDiag{
      "welcome_branch", std::string(sender),
      std::string("had_existing=") + flag(had_existing) + " branch=" + std::string(branch) +
          " err_present=" + flag(failure.has_value())});
  if (branch == "adopted") {
    // A session joined in place of ours: its messages are judged afresh.
    unreadable_.session_changed(sender);
    // Confirmation comes before the flush and the success event. If it cannot be stored, the host
    // gets SecureSessionFailed, and the queued messages, key package and confirm are all left
    // alone.
    if (auto confirmed = establishment_.apply_session_confirmation(sender, reason::kWelcomeReceived); !confirmed) {
      KLOG_WARN(kWelcomeHandlingTarget, "Failed to persist session confirmation after Welcome", {"error", confirmed.error().display()},
                {"sender", std::string(sender)});
      emit(protocol::event::SecureSessionFailed{std::string(sender), "Failed to persist session confirmation"});
      return;
    }
    (void)around_.flush_pending_messages(sender);
    around_.drain_pending_decrypt(sender);
    // The cache call comes before the lookup, so the last argument of send_key_package reflects
    // what the cache holds after it. On a first join `had_existing` is false and so is that
    // argument; it is true only when a session was replaced and no package of the peer is cached.
    if (settings_.encryption_enabled) {
      // The session given up was made from the peer's key package: without
      // another the peer cannot be invited to a group, so ask for one.
      persistence::ensure_peer_key_package_cached(ctx_, received_key_packages_, sender);
      (void)send_key_package(sender, false, had_existing && !received_key_packages_.contains(sender));
      if (is_session) send_proactive_session_confirm(sender);
    }
    emit(protocol::event::SecureSessionEstablished{std::string(sender), welcome->group_id, is_session, false});
  } else if (failure) {
    emit(protocol::event::SecureSessionFailed{std::string(sender), *failure});
  }
  // Sent in addition to SecureSessionFailed, and after it, because this test stands outside the
  // chain above.
  if (unprovable) {
    emit(protocol::event::SecurityWarning{std::string(sender), protocol::SecurityWarningKind::GroupLeafIdentityUnproven,
                                          std::string(kUnprovableWarning)});
  }
  if (branch == "resend_confirm" && is_session && settings_.encryption_enabled) send_proactive_session_confirm(sender);
  // The sender made its session from our key package and gives it up for
  // ours: without a fresh one it holds none of ours for a group invite.
  if (branch == "owner_keep" && settings_.encryption_enabled) (void)send_key_package(sender, false);
}

// Called with the group a message was decrypted in. The first confirmation releases the waiting
// messages in both directions and announces the session; later calls stop at the `*changed` test.
void SessionManager::confirm_session_by_decrypt(std::string_view peer, std::string_view group_id) {
  // Only a message of the peer's own session with us proves that session.
  if (!is_own_session(group_id, peer)) return;
  auto changed = establishment_.apply_session_confirmation(peer, reason::kDecryptSuccess);
  if (!changed) {
    KLOG_WARN(kWelcomeHandlingTarget, "Failed to persist session confirmation after decrypt", {"sender", std::string(peer)},
              {"error", changed.error().display()});
    return;
  }
  // False means the confirmation altered nothing, so a second decrypted message neither flushes
  // again nor repeats the event.
  if (!*changed) return;
  KLOG_INFO(kWelcomeHandlingTarget, "Session confirmed via successful decryption", {"sender", std::string(peer)});
  (void)around_.flush_pending_messages(peer);
  around_.drain_pending_decrypt(peer);
  // The last argument is true here and false when the session comes from a Welcome.
  emit(protocol::event::SecureSessionEstablished{std::string(peer), std::string(group_id), true, true});
}

}  // namespace kestrane::session
