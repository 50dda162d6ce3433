// Inbound session confirmation, the core's own: a peer's probe asks us to
// confirm the one-to-one session, its ack confirms ours.

#include "base/log.h"
#include "protocol/control_dispatch.h"
#include "protocol/pending_decrypt.h"
#include "protocol/protocol_core.h"
#include "protocol/transport_handoff.h"

namespace kestrane::protocol {
namespace {

// Each reason goes both to the permission check and to the confirmation itself, so the two must be
// given the same constant for one trigger.
constexpr const char* kProbeReason = "confirmation_probe_received";
constexpr const char* kAckReason = "confirmation_ack_received";

// Confirms and releases what waited; false when the confirmation could not be persisted.
bool confirm(ProtocolCore& core, SessionServices& s, const std::string& sender, const char* reason,
             const char* failure) {
  // The confirmation comes first because the rest depends on it: when it fails, neither queue is
  // touched and the waiting messages stay where they are. On success the messages queued for the
  // peer are flushed, then the ones from the peer that could not be decrypted yet are drained. The
  // flush result is dropped, so true says only that the confirmation was applied.
  if (auto applied = s.apply_session_confirmation(sender, reason); !applied) {
    KLOG_WARN(kDispatchTarget, failure, {"sender", sender}, {"error", applied.error().display()});
    return false;
  }
  (void)core.flush_session_queue(sender);
  core.drain_pending_decrypt(sender);
  return true;
}

}  // namespace

void ProtocolCore::handle_confirmation_probe(const std::string& sender) {
  SessionServices& s = *services_.session;
  // The result has three cases: an error (the lookup failed), false (no session) and true. The
  // first two return before the ack, so a peer is not told to confirm a session we do not hold.
  auto has = s.has_mls_session(sender);
  if (!has) {
    KLOG_WARN(kDispatchTarget, "Failed to validate local MLS session for confirmation probe", {"sender", sender},
              {"error", has.error().display()});
    return;
  }
  if (!*has) {
    KLOG_DEBUG(kDispatchTarget, "Ignoring confirmation probe without local MLS session", {"sender", sender});
    return;
  }
  // A refusal here skips only our own confirmation and control still reaches the ack below. The
  // result of confirm is not used either, as a failure is logged inside it.
  if (!s.session_confirmation_permitted(sender, kProbeReason))
    KLOG_DEBUG(kDispatchTarget, "Skipping probe confirmation until welcome send is at least attempted",
               {"sender", sender});
  else
    confirm(*this, s, sender, kProbeReason, "Failed to persist session confirmation after probe");
  // The ack goes out whatever became of our side, so the peer can confirm its own.
  if (auto sent = send_internal_message(sender, "__MLS_CONFIRM_ACK__", core::MessagePriority::High); !sent)
    KLOG_WARN(kDispatchTarget, "Failed to send session confirmation ack", {"sender", sender},
              {"error", sent.error().display()});
}

void ProtocolCore::handle_confirmation_ack(const std::string& sender) {
  SessionServices& s = *services_.session;
  auto has = s.has_mls_session(sender);
  if (!has) {
    KLOG_WARN(kDispatchTarget, "Failed to validate local MLS session for confirmation ack", {"sender", sender},
              {"error", has.error().display()});
    return;
  }
  if (!*has) {
    KLOG_DEBUG(kDispatchTarget, "Ignoring confirmation ack without local MLS session", {"sender", sender});
    return;
  }
  // Unlike in the probe handler, a refusal ends the work here. An ack is never answered with a
  // message of its own, so the exchange stops after one probe and one ack.
  if (!s.session_confirmation_permitted(sender, kAckReason)) {
    KLOG_DEBUG(kDispatchTarget, "Skipping ack confirmation until welcome send is at least attempted",
               {"sender", sender});
    return;
  }
  confirm(*this, s, sender, kAckReason, "Failed to persist session confirmation after ack");
}

}  // namespace kestrane::protocol
