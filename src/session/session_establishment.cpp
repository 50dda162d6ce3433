/*
 * Tracks how far each peer's one-to-one session has come and keeps the stored state, the in-memory
 * confirmed set and the probe and retry tables in step. An event that may confirm a session passes
 * a permission check. Then apply_session_confirmation stores the new state first and touches
 * memory, the both-create gate and the outstanding Welcome only once that write has succeeded.
 * Teardown goes the other way, memory before storage, so a failed delete can't leave a peer
 * confirmed in memory.
 */
#include "protocol_api/event/session_events.h"
#include "session/doubling_backoff.h"
#include "session/session_establishment.h"

#include <algorithm>

#include "base/log.h"
#include "mls/canonical_payload.h"

namespace kestrane::session {
namespace {

constexpr const char* kSessionEstablishmentTarget = "kestrane::protocol";
constexpr const char* kSessionEstablishmentStorageTarget = "protocol::storage";

using S = WelcomeLifecycleState;
using protocol::EstablishmentState;

void trace_state(std::string_view peer, std::string_view from, std::string_view to, std::string_view reason) {
  KLOG_INFO(kSessionEstablishmentTarget, "session_state_transition", {"event", "session_state_transition"},
            {"session_or_group_id", std::string(peer)}, {"previous_state", std::string(from)},
            {"new_state", std::string(to)}, {"source_event", std::string(reason)});
}

}  // namespace

// An existing MLS session outranks any key package. If it has no stored state yet, the comparison
// with Confirmed is false and the session reads as pending.
std::expected<EstablishmentState, protocol::ProtocolError> SessionEstablishment::session_status(
    std::string_view peer) {
  auto has = around_.has_mls_session(peer);
  if (!has) return std::unexpected(has.error());
  if (*has) {
    auto state = persistence::load_session_state(ctx_, peer);
    if (!state) return std::unexpected(state.error());
    return *state == SessionState::Confirmed ? EstablishmentState::SessionConfirmed
                                             : EstablishmentState::SessionPending;
  }
  const std::int64_t now = env_.wall_clock_ms();
  if (auto it = received_key_packages_.find(peer); it != received_key_packages_.end()) {
    // The expiry is exclusive: at exactly local_expires_at_ms the package no longer counts. A
    // negative clock reading is ruled out before the cast, which would wrap it to a huge value.
    if (now >= 0 && static_cast<std::uint64_t>(now) < it->second.local_expires_at_ms) {
      return EstablishmentState::HaveKeyPackage;
    }
  }
  // An expired cache entry does not settle the matter: the stored packages are still asked before
  // the answer becomes NoKeyPackage.
  if (persistence::load_peer_key_packages(ctx_, peer, nullptr)) return EstablishmentState::HaveKeyPackage;
  return EstablishmentState::NoKeyPackage;
}

// True means a confirmed session that may be used. False covers both a session not confirmed and
// one just cleared as stale. A failed lookup returns its error and clears nothing.
std::expected<bool, protocol::ProtocolError> SessionEstablishment::clear_stale_session_state(std::string_view peer) {
  if (confirmed_.contains(peer)) return true;
  auto state = persistence::load_session_state(ctx_, peer);
  if (!state) return std::unexpected(state.error());
  if (*state != SessionState::Confirmed) return false;
  auto has = around_.has_mls_session(peer);
  if (!has) return std::unexpected(has.error());
  if (*has) {
    // The stored state and the MLS session agree, so the in-memory mark is rebuilt and later calls
    // return at the first line.
    confirmed_.emplace(peer);
    return true;
  }
  KLOG_WARN(kSessionEstablishmentTarget, "Persisted confirmed state has no matching MLS session; clearing stale state",
            {"peer_id", std::string(peer)});
  // Memory goes first and the storage failures below are only logged. If the stored Confirmed
  // survives, the next call finds it without an MLS session again and repeats the clearing.
  drop_confirmed(peer);
  forget_confirmation_tracking(peer);
  welcomes_.forget(peer);
  delete_both_create_gate(peer);
  if (auto cleared = persistence::clear_session_state(ctx_.state_store, peer); !cleared) {
    KLOG_WARN(kSessionEstablishmentTarget, "Failed to clear stale persisted session state", {"peer_id", std::string(peer)},
              {"error", cleared.error().display()});
  }
  if (auto cleared = welcomes_.clear_record(peer); !cleared) {
    KLOG_WARN(kSessionEstablishmentTarget, "Failed to clear stale persisted welcome lifecycle", {"peer_id", std::string(peer)},
              {"error", cleared.error().display()});
  }
  return false;
}

std::expected<SessionState, protocol::ProtocolError> SessionEstablishment::begin_pending_session(
    std::string_view peer, std::string_view reason) {
  auto state = persistence::load_session_state(ctx_, peer);
  if (!state) return std::unexpected(state.error());
  // An existing state is returned untouched, so a Confirmed session is never set back to Pending
  // here.
  if (*state) return **state;
  if (auto stored = persistence::persist_session_state(ctx_, peer, SessionState::Pending, reason); !stored) {
    return std::unexpected(stored.error());
  }
  trace_state(peer, "Absent", "Pending", reason);
  return SessionState::Pending;
}

// While the peer is in the both-create gate, only a successful decrypt may confirm. Outside it, a
// retry, ack or probe also needs our Welcome, if there is one, to have been at least attempted: an
// ack is refused while the Welcome is Created or Failed, but accepted when no Welcome is on
// record.
bool SessionEstablishment::session_confirmation_permitted(std::string_view peer, std::string_view why) const {
  if (gate_.contains(peer)) return why == reason::kDecryptSuccess;
  if (why != reason::kConfirmationRetry && why != reason::kConfirmationAck && why != reason::kConfirmationProbe) {
    return true;
  }
  const auto* welcome = welcomes_.find(peer);
  return !welcome || welcome->state == S::SendAttempted || welcome->state == S::Sent;
}

std::expected<bool, protocol::ProtocolError> SessionEstablishment::apply_session_confirmation(std::string_view peer,
                                                                                             std::string_view why) {
  if (!session_confirmation_permitted(peer, why)) {
    KLOG_WARN(kSessionEstablishmentTarget, "session_confirmation_blocked", {"event", "session_confirmation_blocked"},
              {"session_or_group_id", std::string(peer)}, {"source_event", std::string(why)});
    return false;
  }
  // A Welcome may have replaced a session that was confirmed already: what
  // was sealed under the old one must be sealed again.
  if (why == reason::kWelcomeReceived) {
    // This has to come before the already-confirmed return below, which would skip it. The next
    // sealing_session call then hands out a new number.
    if (auto it = sealing_sessions_.find(peer); it != sealing_sessions_.end()) sealing_sessions_.erase(it);
  }
  auto begun = begin_pending_session(peer, why);
  if (!begun) return std::unexpected(begun.error());
  // Storage was ahead of memory or the event is a repeat. Memory is brought in line, but the false
  // result keeps callers from flushing again.
  if (*begun == SessionState::Confirmed) {
    confirmed_.emplace(peer);
    forget_confirmation_tracking(peer);
    delete_both_create_gate(peer);
    trace_state(peer, "Confirmed", "Confirmed", why);
    return false;
  }
  if (auto stored = persistence::persist_session_state(ctx_, peer, SessionState::Confirmed, why); !stored) {
    // The retry is due at once. The peer stays unconfirmed in memory and its gate stays in place,
    // because the lines below are not reached.
    retry_due_.insert_or_assign(std::string(peer), clock_.now_ms());
    KLOG_WARN(kSessionEstablishmentTarget, "session_confirmation_retry_scheduled", {"event", "session_confirmation_retry_scheduled"},
              {"session_or_group_id", std::string(peer)}, {"source_event", std::string(why)});
    return std::unexpected(stored.error());
  }
  confirmed_.emplace(peer);
  forget_confirmation_tracking(peer);
  delete_both_create_gate(peer);
  // Must run before the lookup below: it can move a Welcome from SendAttempted or Failed to Sent,
  // the state the event requires.
  settle_welcome_on_confirmation(peer, why);
  if (why != reason::kDecryptSuccess && why != reason::kWelcomeReceived) {
    if (const auto* welcome = welcomes_.find(peer); welcome && welcome->state == S::Sent) {
      around_.deliver_event(protocol::event::SecureSessionEstablished{
          std::string(peer), welcome->group_id, mls::is_session_id(welcome->group_id), true});
    }
  }
  trace_state(peer, "Pending", "Confirmed", why);
  return true;
}

// A confirmation overrides what the send reported: an attempted or failed Welcome becomes Sent,
// with its retry time and errors cleared beforehand. One that is still Created is dropped from
// memory and storage.
void SessionEstablishment::settle_welcome_on_confirmation(std::string_view peer, std::string_view why) {
  auto* welcome = welcomes_.find(peer);
  if (!welcome) return;
  if (welcome->state == S::SendAttempted || welcome->state == S::Failed) {
    welcome->next_retry_at.reset();
    welcome->last_reason_code.reset();
    welcome->last_transport_error.reset();
    if (welcomes_.transition(peer, S::Sent, why)) {
      const auto* settled = welcomes_.find(peer);
      around_.deliver_event(protocol::event::WelcomeSendSucceeded{
          std::string(peer), settled->welcome_message.id.to_string(), settled->group_id, settled->attempt});
    }
  } else if (welcome->state == S::Created) {
    welcomes_.forget(peer);
    if (auto cleared = welcomes_.clear_record(peer); !cleared) {
      KLOG_WARN(kSessionEstablishmentTarget, "Failed to clear parked welcome lifecycle on confirmation", {"peer_id", std::string(peer)},
                {"error", cleared.error().display()});
    }
  }
}

// Storage is touched only for a peer found in the in-memory gate, so ordinary confirmations cost
// no delete.
void SessionEstablishment::delete_both_create_gate(std::string_view peer) {
  auto it = gate_.find(peer);
  if (it == gate_.end()) return;
  gate_.erase(it);
  if (!ctx_.state_store) return;
  if (auto removed = ctx_.state_store->remove(persistence::kBothCreateKeyType, peer); !removed) {
    KLOG_WARN(kSessionEstablishmentStorageTarget, "Failed to delete both-create owner gate", {"peer_id", std::string(peer)},
              {"error", removed.error().display()});
  }
}

void SessionEstablishment::forget_confirmation_tracking(std::string_view peer) {
  auto drop = [&](auto& table) {
    if (auto it = table.find(peer); it != table.end()) table.erase(it);
  };
  drop(retry_due_);
  drop(probe_not_before_);
  drop(probe_attempts_);
  drop(probe_rounds_);
  drop(superseded_probe_ids_);
  if (auto it = current_probe_ids_.find(peer); it != current_probe_ids_.end()) {
    // Copied because erasing the entry destroys the id that the iterator refers to.
    const core::MessageId probe = it->second;
    current_probe_ids_.erase(it);
    around_.retire_message(probe);
  }
}

std::expected<void, protocol::ProtocolError> SessionEstablishment::forget_session(std::string_view peer) {
  drop_confirmed(peer);
  forget_confirmation_tracking(peer);
  welcomes_.forget(peer);
  delete_both_create_gate(peer);
  if (auto cleared = persistence::clear_session_state(ctx_.state_store, peer); !cleared) return cleared;
  return welcomes_.clear_record(peer);
}

void SessionEstablishment::drop_confirmed(std::string_view peer) {
  if (auto it = confirmed_.find(peer); it != confirmed_.end()) confirmed_.erase(it);
  if (auto it = sealing_sessions_.find(peer); it != sealing_sessions_.end()) sealing_sessions_.erase(it);
}

// Numbers start at 1, leaving 0 for "not confirmed". Two peers asking in turn get 1 and 2 and keep
// them; if the first is forgotten and confirmed again, it gets 3.
std::uint64_t SessionEstablishment::sealing_session(std::string_view peer) {
  if (!confirmed_.contains(peer)) return 0;
  auto it = sealing_sessions_.find(peer);
  if (it == sealing_sessions_.end()) it = sealing_sessions_.emplace(std::string(peer), next_sealing_session_++).first;
  return it->second;
}

// An allowed attempt opens the window before anything is sent, so a caller whose send fails must
// release it. Allowed at 10,000 ms, the next is refused at 39,999 and allowed at 40,000.
bool SessionEstablishment::allow_rekey_attempt(std::string_view peer) {
  const std::int64_t now = clock_.now_ms();
  if (const auto* until = rekey_windows_.find(peer); until && now < *until) return false;
  // A full table drops its oldest window, never the whole table: otherwise
  // a burst of throwaway peers would reopen every peer's window at once.
  rekey_windows_.put(peer, now + kRekeyWindowMs);
  return true;
}

bool SessionEstablishment::settle_superseded_probe(const core::MessageId& id) {
  auto it = std::find_if(superseded_probe_ids_.begin(), superseded_probe_ids_.end(),
                         [&](const auto& entry) { return entry.second == id; });
  if (it == superseded_probe_ids_.end()) return false;
  // The key lives in the entry erased next, so the peer's name is copied for the back-off.
  const std::string peer = it->first;
  superseded_probe_ids_.erase(it);
  back_off_confirmation_probe(peer);
  return true;
}

void SessionEstablishment::back_off_confirmation_probe(std::string_view peer) {
  auto it = probe_not_before_.find(peer);
  if (it == probe_not_before_.end()) return;
  auto& attempts = probe_attempts_[std::string(peer)];
  // The delay uses the count before this call, so the first back-off passes 0 and the second 1.
  // The count stops at its maximum, since wrapping to 0 would start the back-off over.
  const std::uint32_t n = attempts;
  if (attempts != UINT32_MAX) ++attempts;
  const std::int64_t delay_secs = doubling_backoff_secs(15, n, 600);
  it->second = clock_.now_ms() + delay_secs * 1000;
}

}  // namespace kestrane::session
