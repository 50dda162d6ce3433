/*
 * Turns messages into frame bytes for the transports and turns received bytes back into messages.
 * Both encoders drop the media keys first, then write JSON or, where allowed, the wire form. The
 * three push functions share one path: check the size, decode, record the link peer if given, then
 * append under the queue's lock. pop_inbound takes from the front under that same lock, so
 * messages leave in the order they were queued.
 */
#include "transport/frame_codec.h"

#include <optional>

#include "base/log.h"
#include "core/wire.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::transport {
namespace {

// The message as it may travel: without the media keys.
const core::Message& without_media_keys(const core::Message& m, std::optional<core::Message>& copy) {
  // Without keys to remove, the caller's own message is returned and nothing is copied. Otherwise
  // the result refers into `copy`, so the caller must keep `copy` alive for as long as it uses the
  // reference.
  if (!m.media_metadata || (!m.media_metadata->encryption_key && !m.media_metadata->iv)) return m;
  copy = m;
  copy->media_metadata->encryption_key.reset();
  copy->media_metadata->iv.reset();
  return *copy;
}

base::Bytes json_frame(const core::Message& m) {
  std::string out;
  // A byte of binary content takes up to four characters.
  out.reserve(256 + m.content.size() + (m.binary_content ? m.binary_content->size() * 4 : 0));
  base::json::Writer w(out);
  m.serialize(w);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
  return base::Bytes(bytes, bytes + out.size());
}

Result<void> push(InboundQueue& queue, base::ByteView data, std::optional<std::string> peer,
                  std::optional<FrameOrigin>* origin = nullptr) {
  // Tested before decoding, so an oversized frame costs no parsing. The limit itself is allowed:
  // 1,048,576 bytes pass and 1,048,577 are refused.
  if (data.size() > kMaxInboundFrameBytes)
    return std::unexpected(TransportError::message_too_large(data.size(), kMaxInboundFrameBytes));
  auto message = deserialize_received_message(data);
  // On this path `origin` stays empty, which is how push_received_frame_noting_origin tells a
  // dropped frame from a queued one.
  if (!message) {
    KLOG_WARN(kCommonLogTarget, "Error deserializing message, dropping bad data", {"error", message.error().display()});
    return {};
  }
  if (peer) {
    // Unlike malformed bytes, a peer id the message refuses is returned as an error, and the
    // message is not queued.
    if (auto r = message->with_transport_peer_id(std::move(*peer)); !r) return std::unexpected(TransportError(r.error()));
  }
  // Must come before the push below, which moves the message away and would leave no id or sender
  // to copy.
  if (origin) origin->emplace(FrameOrigin{message->id, message->sender});
  // Locked after decoding, so a large frame being parsed does not hold up a reader of the queue.
  auto q = base::lock_or_recover(queue);
  q->push_back(std::move(*message));
  return {};
}

}  // namespace

Result<base::Bytes> encode_transport_frame(const core::Message& message) {
  std::optional<core::Message> copy;
  const core::Message& m = without_media_keys(message, copy);
  if (m.use_wire_frame) {
    auto frame = core::encode_wire_v1(m);
    if (!frame) return std::unexpected(TransportError(frame.error()));
    return std::move(*frame);
  }
  return json_frame(m);
}

// Has the same signature as encode_transport_frame, so either can be handed to a transport's
// enqueue as its encoder.
Result<base::Bytes> encode_message_json(const core::Message& message) {
  std::optional<core::Message> copy;
  return json_frame(without_media_keys(message, copy));
}

namespace {

Result<core::Message> read_frame(base::ByteView data, std::string_view sealed_marker) {
  // The emptiness test guards front(), and an empty frame goes on to the JSON parser. The marker
  // byte, 0xF5, cannot occur in UTF-8, so JSON text is not mistaken for a wire frame.
  if (!data.empty() && data.front() == core::kWireV1Marker) {
    auto m = core::decode_wire_v1(data, sealed_marker);
    if (!m) return std::unexpected(TransportError(m.error()));
    return std::move(*m);
  }
  auto m = core::Message::from_json(base::as_chars(data), sealed_marker);
  if (!m)
    return std::unexpected(TransportError(TransportError::Kind::Serialization,
                                          "Failed to deserialize message: " + m.error().display()));
  return std::move(*m);
}

}  // namespace

Result<core::Message> deserialize_message(base::ByteView data) { return read_frame(data, {}); }

Result<core::Message> deserialize_received_message(base::ByteView data) {
  return read_frame(data, protocol::kMlsEncMarker);
}

Result<void> push_received_frame(InboundQueue& queue, base::ByteView data) {
  return push(queue, data, std::nullopt);
}

Result<void> push_received_frame_from(InboundQueue& queue, base::ByteView data, std::string peer) {
  return push(queue, data, std::move(peer));
}

Result<std::optional<FrameOrigin>> push_received_frame_noting_origin(InboundQueue& queue, base::ByteView data) {
  std::optional<FrameOrigin> origin;
  if (auto pushed = push(queue, data, std::nullopt, &origin); !pushed) return std::unexpected(pushed.error());
  return origin;
}

std::optional<core::Message> pop_inbound(InboundQueue& queue) {
  auto q = base::lock_or_recover(queue);
  // One move, straight into the value returned.
  std::optional<core::Message> out;
  if (q->empty()) return out;
  // Moving out and popping happen under one lock, so two callers cannot receive the same message.
  out.emplace(std::move(q->front()));
  q->pop_front();
  return out;
}

}  // namespace kestrane::transport
