// What a peer's reachability means for its session: a neighbour that shows
// itself or a host-reported presence re-arms an unconfirmed Welcome and
// moves the key-package exchange on.

#include <algorithm>

#include "base/log.h"
#include "session/doubling_backoff.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

// Turns signs of a peer's presence into work on its Welcome record and on the key-package
// exchange. A neighbour sighting retries a Created, Failed or Expired record at once, while a
// presence report resends one in state Sent and lengthens a per-peer backoff. An offline report
// does the opposite: it takes the retry time away from a waiting record, unless a mesh link can
// still carry it. The sends all go through attempt_welcome_send(), which has its own checks for a
// missing session, a missing carrier and expiry.
constexpr const char* kReachabilityTarget = "protocol::session";
constexpr std::string_view kRediscovered = "peer_rediscovered";
constexpr std::string_view kPresenceOnline = "peer_presence_online";
constexpr std::int64_t kPresenceBackoffBaseSecs = 40;
constexpr std::int64_t kPresenceBackoffMaxSecs = 600;
constexpr std::int64_t kOfflineParkSecs = 300;

using S = WelcomeLifecycleState;

void warn(const char* message, std::string_view peer, const protocol::ProtocolError& error) {
  KLOG_WARN(kReachabilityTarget, message, {"peer_id", std::string(peer)}, {"error", error.display()});
}

}  // namespace

void SessionManager::handle_neighbor_discovered(std::string_view peer) {
  if (around_.is_blocked(peer) || peer == around_.local_user_id()) return;
  start_probe_round(peer);
  if (!establishment_.is_confirmed(peer)) {
    if (auto* record = welcomes_.find(peer)) {
      // An Expired record cannot simply be sent, because attempt_welcome_send() returns early for
      // that state; it has to be created anew. Records in SendAttempted or Sent are left alone
      // here.
      if (record->state == S::Expired) {
        rearm_expired_welcome(peer, kRediscovered, false);
      } else if (record->state == S::Created || record->state == S::Failed) {
        const base::UtcDateTime now = welcomes_.now();
        // The sighting starts the retry budget afresh: with attempt at 0 the next send counts as
        // number 1. Moving expires_at forward matters as well, since attempt_welcome_send() would
        // otherwise expire a record whose old deadline has passed.
        record->attempt = 0;
        record->unreachable_parks = 0;
        record->next_retry_at = now;
        record->last_reason_code.reset();
        record->last_transport_error.reset();
        record->expires_at = base::UtcDateTime::from_unix(now.unix_seconds() + kWelcomeLifetimeSecs, now.nanos());
        if (auto sent = attempt_welcome_send(peer, kRediscovered); !sent) {
          warn("Failed to re-arm welcome on peer reachability", peer, sent.error());
        }
      }
    }
  }
  if (!settings_.encryption_enabled || !settings_.auto_key_exchange) return;
  // An entry in key_package_sent_at_ means the repush path decides what happens; only a peer
  // without one gets a first send. A failure because MLS is not initialised is passed over without
  // a warning.
  if (key_package_sent_at_.contains(peer)) return repush_key_package(peer);
  if (auto sent = send_key_package(peer, false);
      !sent && sent.error().kind() != protocol::ProtocolError::Kind::MlsNotInitialized) {
    KLOG_WARN(kReachabilityTarget, "Failed to send key package on discovery", {"error", sent.error().display()},
              {"peer_id", std::string(peer)});
  }
}

void SessionManager::rearm_expired_welcome(std::string_view peer, std::string_view why, bool new_message) {
  const WelcomeLifecycleRecord* record = welcomes_.find(peer);
  if (!record || record->state != S::Expired) return;
  // Group id and message are copied out before create() is called for the same peer, as the record
  // they live in is only borrowed from welcomes_.
  std::string group_id = record->group_id;
  core::Message welcome = record->welcome_message;
  // With new_message set, the same Welcome content is signed into a new control message; otherwise
  // the stored message goes out as it was. If signing fails, the Expired record stays untouched.
  if (new_message) {
    auto fresh = around_.signed_control_message(peer, welcome.content, core::MessagePriority::High);
    if (!fresh) return warn("Failed to rebuild expired welcome on peer reachability", peer, fresh.error());
    welcome = std::move(*fresh);
  }
  if (auto rebuilt = welcomes_.create(peer, std::move(group_id), std::move(welcome), why); !rebuilt) {
    warn("Failed to rebuild expired welcome on peer reachability", peer, rebuilt.error());
  } else if (auto sent = attempt_welcome_send(peer, why); !sent) {
    warn("Failed to re-arm expired welcome on peer reachability", peer, sent.error());
  }
}

// Tells whether the peer's backoff is still running. It also tidies up: once the Welcome is gone
// or the session is confirmed, the entry is erased, so a later Welcome starts from a count of
// zero.
bool SessionManager::welcome_presence_held_back(std::string_view peer) {
  auto it = welcome_presence_backoff_.find(peer);
  if (!welcomes_.find(peer) || establishment_.is_confirmed(peer)) {
    if (it != welcome_presence_backoff_.end()) welcome_presence_backoff_.erase(it);
    return false;
  }
  return it != welcome_presence_backoff_.end() && it->second.next_allowed_ms > run_clock_.now_ms();
}

void SessionManager::resend_unconfirmed_welcome_on_presence(std::string_view peer) {
  resend_unconfirmed_welcome(peer, kPresenceOnline, false);
}

// Resends only a record in state Sent, but moves the backoff on for any unconfirmed Welcome. It
// does not check the backoff itself; a caller that wants the spacing asks
// welcome_presence_held_back() first, as resend_welcome_the_peer_lacks() does.
void SessionManager::resend_unconfirmed_welcome(std::string_view peer, std::string_view why, bool new_message) {
  const bool confirmed = establishment_.is_confirmed(peer);
  if (const auto* record = welcomes_.find(peer); record && !confirmed && record->state == S::Sent) {
    std::string group_id = record->group_id;
    core::Message welcome = record->welcome_message;
    if (new_message) {
      auto fresh = around_.signed_control_message(peer, welcome.content, core::MessagePriority::High);
      if (!fresh) return warn("Failed to rebuild unconfirmed sent welcome on presence", peer, fresh.error());
      welcome = std::move(*fresh);
    }
    if (auto rebuilt = welcomes_.create(peer, std::move(group_id), std::move(welcome), why); !rebuilt) {
      warn("Failed to rebuild unconfirmed sent welcome on presence", peer, rebuilt.error());
    } else if (auto sent = attempt_welcome_send(peer, why); !sent) {
      warn("Failed to re-send unconfirmed welcome on presence", peer, sent.error());
    }
  }
  // The record is looked up again because attempt_welcome_send() may have dropped it when its
  // session was gone.
  if (!welcomes_.find(peer) || confirmed) {
    if (auto it = welcome_presence_backoff_.find(peer); it != welcome_presence_backoff_.end())
      welcome_presence_backoff_.erase(it);
    return;
  }
  PresenceBackoff& entry = welcome_presence_backoff_[std::string(peer)];
  // The count is used before it is raised, so the first round works with 0. Seconds become
  // milliseconds below: a wait at the cap of 600 blocks for 600000 ms. The count stops at
  // UINT32_MAX instead of wrapping to the shortest wait.
  const std::int64_t wait =
      doubling_backoff_secs(kPresenceBackoffBaseSecs, entry.count, kPresenceBackoffMaxSecs);
  entry.next_allowed_ms = run_clock_.now_ms() + wait * 1000;
  if (entry.count != UINT32_MAX) ++entry.count;
}

void SessionManager::resend_welcome_the_peer_lacks(std::string_view peer, std::string_view why,
                                                   std::int64_t quiet_secs) {
  if (welcomes_.expired(peer)) return rearm_expired_welcome(peer, why, true);
  const auto* welcome = welcomes_.find(peer);
  if (!welcome || welcome->state != S::Sent || establishment_.is_confirmed(peer)) return;
  // A Welcome younger than quiet_secs may still be on its way. With 30, one created 29 seconds ago
  // is left alone and one created 30 seconds ago goes on to the backoff check.
  if (welcomes_.now().unix_seconds() - welcome->created_at.unix_seconds() < quiet_secs) return;
  if (welcome_presence_held_back(peer)) return;
  resend_unconfirmed_welcome(peer, why, true);
}

void SessionManager::reset_probe_backoff(std::string_view peer) {
  start_probe_round(peer);
  auto& not_before = establishment_.probe_not_before();
  auto it = not_before.find(peer);
  if (it == not_before.end()) return;
  // Setting the time to now makes the next probe due immediately, and erasing the attempts
  // restarts their count. A peer with no entry has no schedule to shorten.
  it->second = run_clock_.now_ms();
  auto& attempts = establishment_.probe_attempts();
  if (auto a = attempts.find(peer); a != attempts.end()) attempts.erase(a);
}

void SessionManager::park_welcome_on_offline(std::string_view peer, bool mesh_link_available) {
  if (establishment_.is_confirmed(peer)) return;
  auto* record = welcomes_.find(peer);
  if (!record || (record->state != S::Created && record->state != S::Failed)) return;
  // A Welcome an unreachable verdict parked keeps its own schedule.
  if (record->last_reason_code == core::TransportErrorCode::PeerUnreachable && record->unreachable_parks > 0 &&
      record->next_retry_at) {
    return;
  }
  if (mesh_link_available) return;
  const base::UtcDateTime now = welcomes_.now();
  // Without next_retry_at, process_welcome_retries() skips the record, so it waits for an event
  // such as handle_neighbor_discovered(), which sets both times again.
  record->next_retry_at.reset();
  record->expires_at = base::UtcDateTime::from_unix(now.unix_seconds() + kOfflineParkSecs, now.nanos());
  record->last_reason_code = core::TransportErrorCode::PeerUnreachable;
  const std::string state(welcome_state_name(record->state));
  if (welcomes_.persist(peer)) {
    KLOG_DEBUG(kReachabilityTarget, "Welcome parked: peer unreachable on carrier, awaiting reachability edge",
               {"peer_id", std::string(peer)}, {"state", state});
  }
}

}  // namespace kestrane::session
