#pragma once

// What the send road asks of the owner of chunk messages (content type
// file_chunk): their acknowledgements, their retirement, the transport
// their retries keep, a fresh seal for a retry, and which transfers are
// live. The module that claims the content type implements it; the core
// finds it as that content type's owner.

#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "core/message_id.h"
#include "core/transport_type.h"

namespace kestrane::protocol {

class ChunkMessageOwner {
 public:
  virtual ~ChunkMessageOwner() = default;

  // True when the message was one of the owner's chunk messages.
  virtual bool chunk_acknowledged(const core::MessageId& id) = 0;
  // The road gave up on the message (eviction, lifetime, retries): its transfer ends.
  virtual void chunk_retired(const core::MessageId& id, std::string_view reason) = 0;
  virtual std::optional<core::TransportType> chunk_transport(const core::MessageId& id) const = 0;
  // The file a chunk message carries a piece of, for the host's events about it.
  virtual std::optional<std::string> chunk_file_id(const core::MessageId& id) const = 0;
  // The message to send in place of a chunk message due for retry, sealed
  // under the session's current epoch; nothing when it is no longer wanted.
  virtual std::optional<core::Message> chunk_for_retry(const core::MessageId& id) = 0;
  // An outbound transfer under this file id is running now.
  virtual bool transfer_live(std::string_view file_id) const = 0;
};

}  // namespace kestrane::protocol
