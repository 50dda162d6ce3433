/*
 * Passes a module's calls on to three longer-lived owners: the inbound road for policy, warnings,
 * held messages and dispatch, the seen set for message ids, and the event road's ledger for ids
 * that must survive a restart. The view keeps no state of its own, so whatever one call changes is
 * visible to the core's receive loop too. Two calls do more than forward: holding a sealed message
 * and dispatching a found control both adjust a copy first.
 */
#include "protocol/inbound_view.h"

#include <utility>

#include "protocol/event_road.h"
#include "protocol/inbound_road.h"
#include "protocol/seen_set.h"

namespace kestrane::protocol {

bool InboundView::plaintext_receive_allowed(const std::string& peer) { return inbound_.plaintext_receive_allowed(peer); }

std::optional<ClockDisagreement::Direction> InboundView::own_clock_off_among(std::span<const std::string> peers) const {
  return inbound_.own_clock_off_among(peers);
}

void InboundView::hear_signed_time(const std::string& peer, std::int64_t signed_at) {
  inbound_.hear_signed_time(peer, signed_at);
}

void InboundView::warn_plaintext_rejected_once(const std::string& peer, const std::string& reason) {
  inbound_.warn_plaintext_rejected_once(peer, reason);
}

void InboundView::emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail) {
  inbound_.emit_security_warning_once(peer, kind, std::move(detail));
}

void InboundView::hold_until_session(const std::string& peer, const core::Message& message,
                                     std::optional<core::TransportType> received_via) {
  if (message.sealed_bytes) {
    // Kept, and perhaps stored, as the text it arrived as.
    core::Message held = message;
    // Must come before the hand-over below, which queues the message as it then stands; the
    // caller's const message keeps its sealed bytes.
    held.spell_out_content();
    inbound_.persist_pending_decrypt_entry(peer, held, received_via);
    return;
  }
  inbound_.persist_pending_decrypt_entry(peer, message, received_via);
}

void InboundView::drain_pending_decrypt(const std::string& peer) { inbound_.drain_pending_decrypt(peer); }

void InboundView::purge_pending_decrypt(const std::string& peer) {
  (void)inbound_.purge_pending_decrypt_for_peer(peer);
}

void InboundView::spend_reset_mark(const std::string& peer, std::uint64_t mark) {
  inbound_.record_spent_reset_mark(peer, mark);
}

// The message is taken by value because its link peer is overwritten, so an lvalue the caller
// passes keeps its own.
DispatchOutcome InboundView::dispatch_found_control(core::Message message, core::TransportType kind) {
  // Named as its own link peer: admission then checks only the signature and
  // the sender's address binding.
  message.transport_peer_id = message.sender.as_str();
  return inbound_.dispatch_control_message(message, static_cast<std::uint8_t>(kind));
}

bool InboundView::seen(std::string_view message_id) const { return seen_.filter().contains(message_id); }

bool InboundView::forget_seen(const std::string& message_id) { return seen_.forget(message_id); }

// The check's result is dropped: recording an id that is already there is not reported to the
// caller.
void InboundView::record_outbound_id(const std::string& id_text) {
  (void)seen_.filter().check_and_record_outbound(id_text);
}

// Goes to the ledger and not to the filter that `seen` reads, so the two answers are separate.
bool InboundView::keep_as_seen(std::string_view message_id) { return events_.handover().kept_as_seen(message_id); }

}  // namespace kestrane::protocol
