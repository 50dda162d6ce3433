#pragma once

// The owner of outbound media transfers: the tables `outbound_media` (one
// live transfer per file id), `media_chunk_links` (chunk message id to file
// id and index) and `media_pumps` (each transfer's window), with the rules
// over them: start, sending a batch, acknowledgement, the pump, retries
// sealed afresh, abort and expiry.
//
// Bounds: at most `max_concurrent_transfers` live transfers and
// `max_buffered_bytes` of unacknowledged chunk bytes held for them, sealed or
// not. The pump takes new chunks only while the chunk outbox has room, so a
// transfer never pushes another's chunk out of it; a transfer whose first
// window does not fit is refused at start.
//
// No lock of its own: reached only under the protocol handle's inner lock.
// The port may call back in while a batch is being sent (an outbox eviction
// aborts a transfer); every send re-checks that its transfer is still live.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/message_id.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/media_pump_state.h"
#include "file_transfer/media_send_port.h"
#include "file_transfer/outbound_media_transfer.h"

namespace kestrane::file_transfer {

// Abort reasons; they reach the host as the reason of `media_send_failed`.
inline constexpr const char* kChunkEncryptionFailed = "chunk encryption failed";
inline constexpr const char* kOutboxEviction = "outbox eviction";
inline constexpr const char* kOutboxLifetimeExceeded = "outbox lifetime exceeded";
inline constexpr const char* kMaxRetriesExceeded = "max retries exceeded";
inline constexpr const char* kMissingOutboxEntry = "missing outbox entry";
inline constexpr const char* kTransferStalled = "stalled";

struct OutboundMediaLimits {
  std::size_t max_concurrent_transfers = 16;
  std::uint64_t max_buffered_bytes = 268'435'456;
};

// A transfer to start, its file already split.
struct NewOutboundTransfer {
  std::string recipient;
  std::vector<FileChunk> chunks;  // in index order, all of one file
  std::uint64_t chunk_size = 0;   // the length they were split with, kept for a resume
  core::TransportType transport = core::TransportType::Internet;
  core::ContentType content_type = core::ContentType::File;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::MediaRichExtras> rich;
  std::optional<core::DataPurpose> data_purpose;
  std::optional<std::string> app_id;
};

struct MediaChunkLink {
  std::string file_id;
  std::uint32_t chunk_index = 0;
  bool operator==(const MediaChunkLink&) const = default;
};

class OutboundMediaTransfers {
 public:
  OutboundMediaTransfers(base::Env& env, MediaSendPort& port, OutboundMediaLimits limits = {});

  // Registers the transfer, stores its descriptor, raises `file_progress` 0
  // for user media and sends the first window. Refused with nothing
  // registered when the id is live or a bound or the chunk outbox's room
  // does not allow it; a failure of the first batch leaves the transfer
  // registered (an abort there has removed it).
  std::expected<void, protocol::ProtocolError> start_transfer(NewOutboundTransfer transfer);

  // An acknowledged chunk message: advances its transfer, raises progress at
  // most once per whole percent, and at the last chunk `media_sent` and the
  // end of the transfer. False when the message is no chunk message we track.
  bool on_chunk_acked(const core::MessageId& message_id);

  // Once per tick: each transfer's window refilled, within the chunk outbox's room.
  void pump_media_chunks();

  // A fresh message for a chunk message due for retry, sealed under the
  // session's current epoch from the pump's copy and linked in place of the
  // stale one, which the caller retires instead of re-sending. Nothing when
  // the message is no longer a live transfer's unacknowledged chunk. A chunk
  // that cannot be sealed aborts its transfer.
  std::expected<std::optional<core::Message>, protocol::ProtocolError> reseal_for_retry(
      const core::MessageId& stale_message_id);

  // Ends a transfer: its links, pump and descriptor go, and its chunk
  // messages still out leave the send road; one `media_send_failed` for user
  // media. A second call, or an unknown id, does nothing.
  void abort_media_transfer(const std::string& file_id, std::string_view reason);
  // The same for the transfer a chunk message belongs to; false when the
  // message had no link. The caller settles the message itself.
  bool abort_media_transfer_for_message(const core::MessageId& message_id, std::string_view reason);

  // Transfers with no acknowledged chunk for more than `limit_ns` are
  // aborted as stalled; returns their file ids.
  std::vector<std::string> expire_stale(std::uint64_t limit_ns);

  // The transport a chunk message's retry must use.
  std::optional<core::TransportType> media_transport_preference_for(const core::MessageId& message_id) const;
  std::size_t count_outbound_transfers_to(std::string_view recipient) const;
  std::size_t count_data_transfers_to(std::string_view recipient) const;
  std::uint64_t buffered_bytes() const;

  const std::map<std::string, OutboundMediaTransfer>& outbound_media() const { return outbound_media_; }
  const std::map<core::MessageId, MediaChunkLink>& media_chunk_links() const { return media_chunk_links_; }
  const std::map<std::string, MediaPumpState>& media_pumps() const { return media_pumps_; }

 private:
  // Sends a batch of one transfer; see start_transfer for what a failure leaves.
  std::expected<void, protocol::ProtocolError> send_file_chunk(const std::string& file_id,
                                                               std::vector<FileChunk> batch);
  // The chunk message of one chunk, sealed or plain as the port allows.
  std::expected<core::Message, protocol::ProtocolError> build_chunk(const std::string& file_id,
                                                                    const OutboundMediaTransfer& t,
                                                                    const FileChunk& chunk);
  void raise_progress(const std::string& file_id, OutboundMediaTransfer& t);
  // Takes the transfer out of the tables with everything of it (its
  // descriptor too), its chunk messages still out retired; an unknown id is
  // ignored. Its outcome is raised before, so that it is kept first.
  void end_transfer(const std::string& file_id);

  base::Env& env_;
  MediaSendPort& port_;
  OutboundMediaLimits limits_;
  std::map<std::string, OutboundMediaTransfer> outbound_media_;
  std::map<core::MessageId, MediaChunkLink> media_chunk_links_;
  std::map<std::string, MediaPumpState> media_pumps_;
};

}  // namespace kestrane::file_transfer
