/*
 * Decides whether an unsealed message from a sender may be taken in, and reports a refusal as an
 * event. The checks run from the configuration to the live session state.
 */
#include "protocol/plaintext_policy.h"

#include "base/log.h"
#include "protocol_api/sealer.h"
#include "protocol/control_admission.h"
#include "protocol/inbound_road.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::protocol {

bool InboundRoad::plaintext_receive_allowed(const std::string& sender) {
  const EncryptionConfig& enc = config_.encryption;
  if (enc.require_encryption) return false;
  if (!enc.enabled || !installation_.has_mls()) return true;
  // A peer that once proved it encrypts cannot fall back to plaintext.
  if (peers_.is_encryption_capable_peer(sender)) return false;
  Sealer* sessions = modules_.sealer();
  if (!sessions) return true;
  // An error from the session check refuses the plaintext just as a confirmed session does; only a
  // definite false admits it.
  auto confirmed = sessions->clear_stale_session_state(sender);
  return confirmed && !*confirmed;
}

void InboundRoad::warn_plaintext_rejected_once(const std::string& sender, const std::string& reason) {
  if (!peers_.note_plaintext_rejected(sender, kPlaintextRejectedCap)) return;
  events_.emit(event::SecurityWarning{sender, SecurityWarningKind::PlaintextReceiveRejected, reason});
}

}  // namespace kestrane::protocol
