#pragma once

// What outbound media transfers need of the rest of the system: the session
// sealing, the send road (message building, sending with its deferral and
// outbox), the descriptor store and the event sink. The file-transfer
// module's views provide it (core_media_port.h); tests script it.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/media_metadata.h"
#include "core/media_transfer_descriptor.h"
#include "core/message.h"
#include "core/message_id.h"
#include "core/transport_type.h"
#include "mls/encrypted_message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::file_transfer {

// The media part of a chunk message; everything else (sender, id, Lamport
// clock, TTL, timestamp, priority Medium, content type file_chunk, empty
// content, requires_ack) is what the road gives every outgoing message.
struct MediaChunkMessage {
  std::string recipient;
  std::optional<std::string> app_id;  // absent: the protocol's own
  base::Bytes binary_content;
  std::optional<core::MediaMetadata> media_metadata;  // plain chunk 0 only
  std::map<std::string, std::string> metadata;
};

class MediaSendPort {
 public:
  virtual ~MediaSendPort() = default;

  // Encryption is enabled and MLS initialised: chunks travel sealed.
  virtual bool sealing_available() const = 0;
  // Encrypts for the recipient's one-to-one session under its current epoch.
  virtual std::expected<mls::EncryptedMessage, protocol::ProtocolError> seal_for(const std::string& recipient,
                                                                                 base::ByteView plaintext) = 0;
  // Builds the message (its checks may refuse: local id, recipient, app id, TTL).
  virtual std::expected<core::Message, protocol::ProtocolError> build_chunk_message(MediaChunkMessage message) = 0;
  // Sends on `transport` alone. A refused send is deferred for retry by the
  // road and is not an error; an error means the message could not be
  // recorded for reliable delivery. May call back into the transfers (an
  // outbox eviction aborts a transfer).
  virtual std::expected<void, protocol::ProtocolError> send_chunk_message(core::Message message,
                                                                          core::TransportType transport) = 0;
  // How many more chunk messages the chunk outbox takes without evicting one.
  virtual std::size_t chunk_outbox_room() const = 0;
  // A chunk message of a transfer that ended leaves the outbox, the
  // acknowledgements awaited and the retry queue: nothing of it goes out again.
  virtual void retire_chunk_message(const core::MessageId& message_id) = 0;

  virtual void persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) = 0;
  virtual void clear_media_descriptor(const std::string& file_id) = 0;
  // Queued for delivery once the caller lets go of the handle's lock.
  virtual void deliver_event(protocol::ProtocolEvent event) = 0;
};

}  // namespace kestrane::file_transfer
