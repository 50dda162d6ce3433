#pragma once

// The frame every transport carries: the binary wire frame for a message with
// the wire mark, compact message JSON otherwise; and the handling of received
// whole frames shared by the frame transports.

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/sync.h"
#include "core/message.h"
#include "transport/slot_queue.h"
#include "transport/transport.h"

namespace kestrane::transport {

inline constexpr const char* kCommonLogTarget = "kestrane_transport::common";
// The largest whole frame accepted from the host.
inline constexpr std::size_t kMaxInboundFrameBytes = 1'048'576;

// A transport's queue of decoded inbound messages.
using InboundQueue = base::Mutex<MessageQueue>;

// The bytes to transmit. Media keys (encryption_key, iv) never travel in a frame.
Result<base::Bytes> encode_transport_frame(const core::Message& message);
// Message JSON whatever the wire mark says, media keys removed.
Result<base::Bytes> encode_message_json(const core::Message& message);
// First byte 0xF5: the wire frame; anything else: message JSON.
Result<core::Message> deserialize_message(base::ByteView data);
// The same for a received frame: a sealed content is decoded once, straight
// from the frame, into `sealed_bytes`.
Result<core::Message> deserialize_received_message(base::ByteView data);

// Decodes one received frame into the queue. An oversized frame is refused;
// a malformed one is dropped with a warning and reported as success.
Result<void> push_received_frame(InboundQueue& queue, base::ByteView data);
// The same, recording the link peer the frame came from on the message.
Result<void> push_received_frame_from(InboundQueue& queue, base::ByteView data, std::string peer);

// Who sent a queued frame and its id, for a caller that checks them after.
struct FrameOrigin {
  core::MessageId id;
  core::UserId sender;
};
// push_received_frame, also giving the origin of what it queued (none when
// the frame was dropped).
Result<std::optional<FrameOrigin>> push_received_frame_noting_origin(InboundQueue& queue, base::ByteView data);

// The oldest message of the queue, taken out.
std::optional<core::Message> pop_inbound(InboundQueue& queue);

}  // namespace kestrane::transport
