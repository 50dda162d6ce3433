/*
 * Builds and sends the four connection signals: request, accept, cancel and reject. Each send
 * checks the recipient first, hands its content to the sending view at high priority, and returns
 * the message id or the first error. Follow-up steps run only after a successful send. Of the
 * four, only a request is entered in the module's table, where the delivery reports later look it
 * up by that id.
 */
#include "signals/connection_request_sends.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "signals/peer_signal_sends.h"
#include "signals/signals_module.h"
#include "protocol/user_message_send.h"

namespace kestrane::signals {
namespace {

constexpr const char* kConnectionRequestSendsSendTarget = "kestrane::protocol::send";

// An absent package leaves the key out, while an empty one is written as an empty array. Bytes go
// out as plain numbers: 0x01 0xFF becomes "key_package":[1,255].
void write_key_package(base::json::Writer& w, const std::optional<base::Bytes>& key_package) {
  if (!key_package) return;
  w.key("key_package");
  w.begin_array();
  for (std::uint8_t b : *key_package) w.unsigned_int(b);
  w.end_array();
}

}  // namespace

std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::send_connection_request(
    const std::string& recipient, const std::string& sender_name,
    const std::optional<base::Bytes>& key_package, const std::optional<std::string>& initial_message) {
  if (auto r = protocol::parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  // The limit counts bytes, not characters: 4,096 bytes pass and 4,097 are refused, so 2,000
  // characters of three bytes each (6,000) are too long.
  if (initial_message && initial_message->size() > kMaxInitialMessageBytes)
    return std::unexpected(protocol::ProtocolError::invalid_argument(
        fmt::format("initial_message exceeds {} bytes (got {})", kMaxInitialMessageBytes, initial_message->size())));
  if (auto r = check_signal_recipient(views_.peer_facts, recipient); !r) return std::unexpected(std::move(r.error()));
  // signal_content puts the time between the two callbacks, giving the marker followed by, for
  // example, {"sender_name":"A","timestamp_ms":1000,"initial_message":"hi"}.
  std::string content = signal_content(
      "__CONN_REQ__", env_.wall_clock_ms(),
      [&](base::json::Writer& w) {
        w.key("sender_name");
        w.string(sender_name);
      },
      [&](base::json::Writer& w) {
        write_key_package(w, key_package);
        // An empty message is still written, as ""; only an absent one is left out.
        if (initial_message) {
          w.key("initial_message");
          w.string(*initial_message);
        }
      });
  auto sent = views_.sending.send_internal(recipient, std::move(content), core::MessagePriority::High);
  // Returning here keeps a request that was not sent out of the table.
  if (!sent) return sent;
  views_.sessions.host_chose_peer(recipient);
  // Ages are measured on the monotonic clock, unlike the wall time in the content, so a clock
  // change does not make an entry stale. Recording may push out older requests to keep the table
  // bounded.
  requests_.record_bounded(*sent, recipient, env_.monotonic_ns());
  KLOG_INFO(kConnectionRequestSendsSendTarget, "Sent connection request", {"recipient", recipient});
  return sent;
}

// Differs from a request in that nothing is recorded: the table holds requests this device sent,
// and this one came from the peer.
std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::accept_connection_request(
    const std::string& requester, const std::string& accepted_by_name,
    const std::optional<base::Bytes>& key_package) {
  if (auto r = check_signal_recipient(views_.peer_facts, requester); !r) return std::unexpected(std::move(r.error()));
  std::string content = signal_content(
      "__CONN_ACC__", env_.wall_clock_ms(),
      [&](base::json::Writer& w) {
        w.key("accepted_by_name");
        w.string(accepted_by_name);
      },
      [&](base::json::Writer& w) { write_key_package(w, key_package); });
  auto sent = views_.sending.send_internal(requester, std::move(content), core::MessagePriority::High);
  if (!sent) return sent;
  views_.sessions.host_chose_peer(requester);
  KLOG_INFO(kConnectionRequestSendsSendTarget, "Accepted connection request", {"user_id", requester});
  return sent;
}

std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::cancel_connection_request(
    const std::string& recipient) {
  if (auto r = check_signal_recipient(views_.peer_facts, recipient); !r) return std::unexpected(std::move(r.error()));
  // The marker is the whole content, without a JSON object; the receiving side likewise passes no
  // body to its cancel and reject handlers.
  auto sent = views_.sending.send_internal(recipient, "__CONN_CAN__", core::MessagePriority::High);
  if (!sent) return sent;
  KLOG_INFO(kConnectionRequestSendsSendTarget, "Cancelled connection request", {"user_id", recipient});
  return sent;
}

// Like a cancellation, this does not call host_chose_peer; only requesting and accepting count as
// choosing the peer.
std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::reject_connection_request(
    const std::string& requester) {
  if (auto r = check_signal_recipient(views_.peer_facts, requester); !r) return std::unexpected(std::move(r.error()));
  auto sent = views_.sending.send_internal(requester, "__CONN_REJ__", core::MessagePriority::High);
  if (!sent) return sent;
  KLOG_INFO(kConnectionRequestSendsSendTarget, "Rejected connection request", {"user_id", requester});
  return sent;
}

}  // namespace kestrane::signals
