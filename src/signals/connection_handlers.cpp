/*
 * Turns the four connection signals a peer can send into events. A request or an acceptance has a
 * body that must parse before its event goes out, while a rejection or a cancellation is told by
 * its marker alone. An acceptance or a rejection also clears the requests held for that sender, in
 * the table SignalsModule fills when it sends one.
 */
#include "signals/connection_handlers.h"

#include <optional>

#include "base/log.h"
#include "protocol_api/event/session_events.h"
#include "signals/signal_payloads.h"

namespace kestrane::signals {
namespace {

constexpr const char* kConnectionHandlersDispatchTarget = "kestrane::protocol::message_dispatch";

// Times up to 2^63 - 1 keep their value; a larger one wraps to a negative, as 2^64 - 1 becomes -1.
std::int64_t as_event_time(std::uint64_t t) { return static_cast<std::int64_t>(t); }

}  // namespace

void handle_connection_request(protocol::EventsView& events, const std::string& sender, std::string_view body) {
  auto p = read_request_payload(body);
  if (!p) {
    KLOG_WARN(kConnectionHandlersDispatchTarget, "Failed to parse connection request payload", {"sender", sender});
    return;
  }
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Received connection request", {"sender", sender},
            {"sender_name", p->sender_name});
  // The name is moved out of the payload here, so the log line has to come first.
  events.emit(protocol::event::ConnectionRequestReceived{sender, std::move(p->sender_name),
                                                          as_event_time(p->timestamp_ms), std::move(p->key_package),
                                                          std::move(p->initial_message)});
}

void handle_connection_accepted(protocol::EventsView& events, ConnectionRequests& requests,
                                const std::string& sender, std::string_view body) {
  // Done before the body is read, so even an acceptance that fails to parse ends the wait for this
  // sender.
  requests.forget_recipient(sender);
  auto p = read_accepted_payload(body);
  if (!p) {
    KLOG_WARN(kConnectionHandlersDispatchTarget, "Failed to parse connection accepted payload", {"sender", sender});
    return;
  }
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request accepted", {"sender", sender},
            {"accepted_by_name", p->accepted_by_name});
  events.emit(protocol::event::ConnectionAccepted{sender, std::move(p->accepted_by_name),
                                                   as_event_time(p->timestamp_ms), std::move(p->key_package)});
}

void handle_connection_rejected(protocol::EventsView& events, ConnectionRequests& requests, const std::string& sender) {
  // The signal names no message id, so every request held for the sender goes at once.
  requests.forget_recipient(sender);
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request rejected", {"sender", sender});
  events.emit(protocol::event::ConnectionRejected{sender});
}

void handle_connection_cancelled(protocol::EventsView& events, const std::string& sender) {
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request cancelled", {"sender", sender});
  // No request table is needed: the peer withdraws its own request, and the table holds those sent
  // from here.
  events.emit(protocol::event::ConnectionRequestCancelled{sender});
}

}  // namespace kestrane::signals
