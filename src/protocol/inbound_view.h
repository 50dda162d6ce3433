#pragma once

// The inbound road as a module uses it: the plaintext policy and its
// warnings, messages held until their session opens them, control content
// found away from a link, the spent session-reset marks, and the seen set
// of received and sent ids with the marks that keep a received id known
// across a restart. Over the inbound road, the seen set and the event road's
// hand-over ledger, which outlive the view. Runs under the handle's inner lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol/clock_disagreement.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/module.h"

namespace kestrane::protocol {

class EventRoad;
class InboundRoad;
class SeenSet;

class InboundView {
 public:
  InboundView(InboundRoad& inbound, SeenSet& seen, EventRoad& events)
      : inbound_(inbound), seen_(seen), events_(events) {}
  InboundView(const InboundView&) = delete;
  InboundView& operator=(const InboundView&) = delete;

  bool plaintext_receive_allowed(const std::string& peer);
  // Which way this device's own clock looks off by what `peers` alone sign
  // of its vouched peers (protocol/clock_disagreement.h): a group change is
  // refused only on its own members' word. None while it does not.
  std::optional<ClockDisagreement::Direction> own_clock_off_among(std::span<const std::string> peers) const;
  // A peer's signed time outside a control it sent (the stamp of its
  // signed acknowledgement of a message of ours), heard as a control's is.
  void hear_signed_time(const std::string& peer, std::int64_t signed_at);
  void warn_plaintext_rejected_once(const std::string& peer, const std::string& reason);
  void emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail);
  // Holds the message until the peer's session exists, then hands it back.
  void hold_until_session(const std::string& peer, const core::Message& message,
                          std::optional<core::TransportType> received_via);
  // What arrived before the peer's session is opened now, or, when the
  // peer reset that session, let go unopened.
  void drain_pending_decrypt(const std::string& peer);
  void purge_pending_decrypt(const std::string& peer);
  // The payload time of the last session reset acted on for the peer, kept
  // in the peer's capability record.
  void spend_reset_mark(const std::string& peer, std::uint64_t mark);
  // A control message found on a relay rather than received from a link
  // peer (a published key package): no link peer can vouch for its sender,
  // so only that check is waived; its signature and the binding of its
  // signing key to the sender's address are still required. It is then
  // handed to its owner as if it had arrived on `kind`.
  DispatchOutcome dispatch_found_control(core::Message message, core::TransportType kind);
  // Whether the message id is in the seen set: a received frame stays there
  // once it was admitted, and is forgotten when it was refused or could not
  // be opened.
  bool seen(std::string_view message_id) const;
  // Takes a message id back from the receive deduplicator, so that the next
  // copy is looked at again; true when it was there.
  bool forget_seen(const std::string& message_id);
  // An id this device sends, recorded in the seen set so its echo from the
  // mesh is not taken as new.
  void record_outbound_id(const std::string& id_text);
  // A received frame the library takes in itself whose copy will not open
  // again: its id is kept known as seen across a restart, written now
  // (handover_ledger.h). False when that write failed.
  bool keep_as_seen(std::string_view message_id);

 private:
  InboundRoad& inbound_;
  SeenSet& seen_;
  EventRoad& events_;
};

}  // namespace kestrane::protocol
