/*
 * Routes received signals to their handlers by marker and follows the connection requests this
 * device sent until they are settled. The accept and reject handlers share the request table with
 * the send road's reports, which find an entry by message id. Taking an entry removes it, so the
 * first report to take a request settles it.
 */
#include "signals/signals_module.h"

#include <array>

#include "base/log.h"
#include "protocol/module_context.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "signals/connection_handlers.h"
#include "signals/peer_signals.h"

namespace kestrane::signals {
namespace {

using protocol::Carriage;
using protocol::DispatchOutcome;
using protocol::MarkerClaim;

// Keep this in step with the chain in receive(): a marker claimed here without a branch there
// comes back as not_control. The array size has to grow with the list.
constexpr std::array<MarkerClaim, 7> kSignalClaims = {{
    {protocol::kConnRequestMarker, Carriage::Plain},
    {protocol::kConnAcceptedMarker, Carriage::Plain},
    {protocol::kConnRejectedMarker, Carriage::Plain},
    {protocol::kConnCancelledMarker, Carriage::Plain},
    {protocol::kPresenceMarker, Carriage::Plain},
    {protocol::kTypingMarker, Carriage::Plain},
    {protocol::kReadReceiptMarker, Carriage::Plain},
}};

// The warning of each way the send road gives a request up, under the
// target the road logged it under.
struct UndeliverableLine {
  // Compared whole with the reason the send road passes in, so the spelling must match exactly.
  std::string_view reason;
  const char* target;
  const char* line;
};
// A reason without a row here gets no warning, but its event is still emitted.
constexpr std::array<UndeliverableLine, 4> kUndeliverableLines = {{
    {"outbox_capacity_exceeded", "kestrane::protocol::send",
     "Connection request undeliverable: outbox capacity exceeded"},
    {"outbox_lifetime_exceeded", "kestrane::protocol::send",
     "Connection request undeliverable: outbox lifetime exceeded"},
    {"max_retries_exceeded", "kestrane::protocol", "Connection request undeliverable: max retries exceeded"},
    {"recipient_unreachable", "kestrane::protocol::send", "Connection request undeliverable: recipient unreachable"},
}};

}  // namespace

SignalsViews SignalsViews::from(protocol::ModuleContext& context) {
  return {context.sending(), context.peer_facts(), context.events(), context.sessions()};
}

// The span points at a constant of static lifetime, so it stays valid after the call.
std::span<const MarkerClaim> SignalsModule::markers() const { return kSignalClaims; }

DispatchOutcome SignalsModule::receive(const protocol::Inbound& in) {
  const std::string_view marker = in.marker;
  if (marker == protocol::kConnRequestMarker)
    handle_connection_request(views_.events, in.sender(), in.body);
  else if (marker == protocol::kConnAcceptedMarker)
    handle_connection_accepted(views_.events, requests_, in.sender(), in.body);
  else if (marker == protocol::kConnRejectedMarker)
    handle_connection_rejected(views_.events, requests_, in.sender());
  else if (marker == protocol::kConnCancelledMarker)
    handle_connection_cancelled(views_.events, in.sender());
  else if (marker == protocol::kPresenceMarker)
    handle_presence(views_.events, in.sender(), in.body);
  else if (marker == protocol::kTypingMarker)
    handle_typing_indicator(views_.events, in.sender(), in.body);
  else if (marker == protocol::kReadReceiptMarker)
    handle_read_receipt(views_.events, in.sender(), in.body);
  else
    return DispatchOutcome::not_control();
  // The handlers return nothing, so a signal counts as consumed whatever its handler made of the
  // body.
  return DispatchOutcome::consumed();
}

// No time is passed, so age plays no part: an old request counts as awaited until something drops
// it.
bool SignalsModule::awaits_answer(const core::MessageId& id) const { return requests_.contains(id); }

// Taken only for the removal; a later undeliverable report for the same id then finds nothing and
// returns false.
void SignalsModule::request_acknowledged(const core::MessageId& id) {
  (void)requests_.take_connection_request(id, env_.monotonic_ns());
}

// Returns true only when the id was a request still young enough to report. One sent 1,801 s ago
// yields no recipient, so there is no warning or event.
bool SignalsModule::request_undeliverable(const core::MessageId& id, const std::string& id_text,
                                          std::string_view reason) {
  std::optional<std::string> recipient = requests_.take_connection_request(id, env_.monotonic_ns());
  if (!recipient) return false;
  for (const UndeliverableLine& l : kUndeliverableLines)
    if (l.reason == reason) KLOG_WARN(l.target, l.line, {"recipient", *recipient}, {"message_id", id_text});
  // The recipient is moved into the event, so the warning above has to be logged first.
  views_.events.emit(protocol::event::ConnectionRequestUndeliverable{std::move(*recipient), id_text, std::string(reason)});
  return true;
}

// One failed attempt does not end a request: a younger entry stays, because a later give-up still
// needs its recipient.
void SignalsModule::request_send_failed(const core::MessageId& id) {
  requests_.forget_if_stale(id, env_.monotonic_ns());
}

}  // namespace kestrane::signals
