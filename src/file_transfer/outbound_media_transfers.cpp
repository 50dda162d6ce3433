/*
 * Moves a split file through a sliding window of chunk messages until each chunk is acknowledged
 * or the transfer is aborted. start_transfer checks the bounds, registers the transfer and sends
 * the first window; an acknowledgement frees a slot, which a later pump_media_chunks fills. First
 * sends and retries both get their message from build_chunk, sealed or plain. Success and abort
 * both finish in end_transfer, which clears the tables before it retires the messages still out.
 * Because a send can abort a transfer from inside the call, ids are copied and entries looked up
 * again rather than held across it.
 */
#include "file_transfer/outbound_media_transfers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/rfc3339.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/media_chunk_plaintext.h"
#include "file_transfer/media_transport.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/message/session_acknowledgements.h"

namespace kestrane::file_transfer {
namespace {

using protocol::ProtocolError;

constexpr const char* kOutboundMediaTarget = "kestrane::protocol::send";
// Goes into every chunk message with the same value, whatever transport the transfer has; the
// transport actually used is the argument given to send_chunk_message.
constexpr const char* kTransportPreferenceKey = "transport_preference";
constexpr const char* kTransportPreferenceValue = "internet";
constexpr const char* kOriginalContentTypeKey = "original_content_type";

// One error for three refusals: too many live transfers, too many buffered bytes, or no outbox
// room for the first window. The caller cannot tell them apart by kind.
ProtocolError transfer_limit(const std::string& recipient) {
  return ProtocolError::with_text(ProtocolError::Kind::TooManyMediaTransfers, recipient);
}

// Returned when the transfer is found gone while its batch is being sent, so that the caller does
// not take the batch as accepted.
ProtocolError not_schedulable(const std::string& file_id) {
  return ProtocolError::internal(fmt::format("Media transfer {} could not be scheduled for reliable delivery", file_id));
}

}  // namespace

// env and port are kept by reference and must outlive this object; the limits are copied.
OutboundMediaTransfers::OutboundMediaTransfers(base::Env& env, MediaSendPort& port, OutboundMediaLimits limits)
    : env_(env), port_(port), limits_(limits) {}

std::expected<void, ProtocolError> OutboundMediaTransfers::start_transfer(NewOutboundTransfer n) {
  if (n.chunks.empty()) return std::unexpected(ProtocolError::invalid_argument("File is empty"));
  const FileChunk& first = n.chunks.front();
  // A copy, since the chunks are moved into the pump below while the id is needed up to the last
  // line.
  const std::string file_id = first.file_id;
  if (outbound_media_.contains(file_id))
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("file_id {} already has an active outbound transfer", file_id)));
  if (outbound_media_.size() >= limits_.max_concurrent_transfers) return std::unexpected(transfer_limit(n.recipient));
  std::uint64_t bytes = 0;
  for (const auto& c : n.chunks) bytes += c.chunk_data.size();
  // The new pump is not in the table yet, so its bytes are added by hand. Reaching the limit
  // exactly is allowed: with 268,435,456 as the limit and 200,000,000 held, a file of 68,435,456
  // bytes starts and one byte more is refused.
  if (buffered_bytes() + bytes > limits_.max_buffered_bytes) return std::unexpected(transfer_limit(n.recipient));
  const std::size_t window = media_window(n.transport);
  // A file shorter than the window needs room only for its own chunks: 3 chunks on a window of 8
  // pass with room for 3 and are refused with room for 2.
  if (std::min(window, n.chunks.size()) > port_.chunk_outbox_room()) return std::unexpected(transfer_limit(n.recipient));

  // Filled by copy before the moves below empty n; first also points into n.chunks, so this must
  // stay ahead of them.
  core::MediaTransferDescriptor descriptor{file_id,
                                           n.recipient,
                                           first.file_name,
                                           first.file_size,
                                           first.file_checksum,
                                           n.content_type,
                                           base::UtcDateTime::from_unix_ms(env_.wall_clock_ms()),
                                           n.data_purpose,
                                           n.app_id,
                                           n.chunk_size};

  OutboundMediaTransfer t;
  t.media_metadata = std::move(n.media_metadata);
  t.data_purpose = std::move(n.data_purpose);
  t.rich = std::move(n.rich);
  t.recipient = std::move(n.recipient);
  t.app_id = std::move(n.app_id);
  t.last_progress_at = env_.monotonic_ns();
  t.total_chunks = static_cast<std::uint32_t>(n.chunks.size());
  t.transport = n.transport;
  t.content_type = n.content_type;
  // Read now because t is moved into the table before the progress event is raised.
  const bool user_media = t.user_media();
  const std::uint32_t total = t.total_chunks;
  outbound_media_.emplace(file_id, std::move(t));
  auto& pump = media_pumps_.insert_or_assign(file_id, MediaPumpState(std::move(n.chunks), window)).first->second;
  port_.persist_media_descriptor(descriptor);
  if (user_media) port_.deliver_event(protocol::event::FileProgress{file_id, 0, total, 0});
  // No limit is passed since the room for a full first window was checked above. The batch holds
  // copies, and pump is not touched after this call starts: an abort during the send erases it.
  return send_file_chunk(file_id, pump.take_batch());
}

// Neither t nor chunk may be used after an abort in here: t lives in outbound_media_, and on a
// retry chunk lives in the pump, and both are erased. That is why each abort is followed at once
// by a return. A refusal by build_chunk_message, unlike a sealing failure, leaves the transfer
// live.
std::expected<core::Message, ProtocolError> OutboundMediaTransfers::build_chunk(const std::string& file_id,
                                                                               const OutboundMediaTransfer& t,
                                                                               const FileChunk& chunk) {
  const bool first = chunk.chunk_index == 0;
  MediaChunkMessage m;
  m.recipient = t.recipient;
  m.app_id = t.app_id;
  m.metadata.emplace(kTransportPreferenceKey, kTransportPreferenceValue);
  if (port_.sealing_available()) {
    MediaChunkSections sections;
    // Later chunks keep empty sections. The same sections also select the envelope version below,
    // so the two calls must be given the same value.
    if (first) sections = MediaChunkSections{t.media_metadata, t.content_type, t.rich, t.data_purpose};
    auto plaintext = MediaChunkPlaintext::build(sections, chunk.encode_binary());
    if (!plaintext) {
      abort_media_transfer(file_id, kChunkEncryptionFailed);
      return std::unexpected(plaintext.error());
    }
    auto sealed = port_.seal_for(t.recipient, *plaintext);
    // Comes before the check of sealed so that both outcomes pass through it; the plaintext must
    // not be read after this.
    std::fill(plaintext->begin(), plaintext->end(), std::uint8_t{0});
    if (!sealed) {
      abort_media_transfer(file_id, kChunkEncryptionFailed);
      return std::unexpected(sealed.error());
    }
    m.binary_content = MediaChunkEnvelope::encode(MediaChunkPlaintext::envelope_version(sections), *sealed);
    // Set on sealed messages only; the plain branch leaves the key out.
    m.metadata.insert_or_assign(protocol::kAckBySessionKey, protocol::kAckBySessionValue);
  } else {
    // A data-layer transfer's marking travels only inside the seal: never send it plain.
    if (t.data_purpose) {
      abort_media_transfer(file_id, kChunkEncryptionFailed);
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed,
                                                      "a data-layer transfer cannot be sent unsealed"));
    }
    m.binary_content = chunk.encode_binary();
    // Without a seal there are no sections, so chunk 0 carries the content type and the media
    // metadata in the message itself, the latter stripped of its keys.
    if (first) {
      m.metadata.emplace(kOriginalContentTypeKey, std::string(core::content_type_name(t.content_type)));
      if (t.media_metadata) {
        if (t.media_metadata->has_key_material())
          KLOG_INFO(kOutboundMediaTarget, "Leaving media key material out of a plaintext chunk", {"file_id", file_id});
        m.media_metadata = t.media_metadata->without_key_material();
      }
    }
  }
  return port_.build_chunk_message(std::move(m));
}

std::expected<void, ProtocolError> OutboundMediaTransfers::send_file_chunk(const std::string& file_id,
                                                                          std::vector<FileChunk> batch) {
  for (auto& chunk : batch) {
    // Looked up anew for each chunk, as the send of the previous one may have changed the table.
    auto live = outbound_media_.find(file_id);
    if (live == outbound_media_.end()) return std::unexpected(not_schedulable(file_id));
    // Copied: the send below may change the tables.
    const core::TransportType transport = live->second.transport;
    auto message = build_chunk(file_id, live->second, chunk);
    if (!message) return std::unexpected(message.error());
    // Linked before the send, so that an abort raised from inside it finds this message among
    // those to retire. It also has to precede the move of the message, whose id it reads.
    media_chunk_links_.insert_or_assign(message->id, MediaChunkLink{file_id, chunk.chunk_index});
    auto sent = port_.send_chunk_message(std::move(*message), transport);
    if (!sent) return std::unexpected(sent.error());
    // Checked after the last chunk too: a transfer evicted by its own final send is reported as a
    // failure, not as sent.
    if (!outbound_media_.contains(file_id)) return std::unexpected(not_schedulable(file_id));
    // Swapping with an empty buffer gives the memory back, which clear need not do. The pump keeps
    // its own copy for retries, and a batch of 8 chunks of 262,144 bytes would otherwise hold
    // 2,097,152 more bytes until it ends.
    base::Bytes().swap(chunk.chunk_data);
  }
  return {};
}

// Counts distinct indexes, so a repeated one cannot advance it. Four chunks raise 25, 50, 75 and
// 100; in a long transfer, acknowledgements that do not reach a new whole percent raise nothing.
// Zero is raised by start_transfer alone.
void OutboundMediaTransfers::raise_progress(const std::string& file_id, OutboundMediaTransfer& t) {
  const auto done = static_cast<std::uint32_t>(t.acked_chunks.size());
  const std::uint8_t percent = whole_percentage(done, t.total_chunks);
  if (percent <= t.reported_percentage) return;
  t.reported_percentage = percent;
  port_.deliver_event(protocol::event::FileProgress{file_id, done, t.total_chunks, percent});
}

bool OutboundMediaTransfers::on_chunk_acked(const core::MessageId& message_id) {
  auto link = media_chunk_links_.find(message_id);
  if (link == media_chunk_links_.end()) return false;
  // Copied because the link is erased next. With the link gone, a second acknowledgement of the
  // same message returns false, and end_transfer does not retire a message that is already
  // settled.
  const MediaChunkLink l = link->second;
  media_chunk_links_.erase(link);
  if (auto pump = media_pumps_.find(l.file_id); pump != media_pumps_.end()) pump->second.acknowledge(l.chunk_index);
  auto it = outbound_media_.find(l.file_id);
  if (it == outbound_media_.end()) return true;
  OutboundMediaTransfer& t = it->second;
  t.acked_chunks.insert(l.chunk_index);
  t.last_progress_at = env_.monotonic_ns();
  // Runs before the completion check, so the host gets 100 percent ahead of the sent event.
  if (t.user_media()) raise_progress(l.file_id, t);
  if (t.acked_chunks.size() < t.total_chunks) return true;
  // The outcome is kept for the host before the transfer's record goes, so
  // that no moment leaves the id without either.
  if (t.user_media())
    port_.deliver_event(
        protocol::event::MediaSent{l.file_id, std::string(core::content_type_name(t.content_type)), t.recipient});
  end_transfer(l.file_id);
  return true;
}

void OutboundMediaTransfers::pump_media_chunks() {
  // The ids are taken first because both the erase below and an abort during a send remove pumps,
  // which would break a loop over the map itself.
  std::vector<std::string> ids;
  ids.reserve(media_pumps_.size());
  for (const auto& [id, pump] : media_pumps_) ids.push_back(id);
  for (const auto& id : ids) {
    if (!outbound_media_.contains(id)) {
      media_pumps_.erase(id);
      continue;
    }
    // Looked up only now, since the sends of an earlier transfer in this loop may have removed it.
    auto pump = media_pumps_.find(id);
    if (pump == media_pumps_.end() || pump->second.window_full() || pump->second.all_taken()) continue;
    // Wait for room rather than push a live transfer's chunk out of the outbox.
    const std::size_t room = port_.chunk_outbox_room();
    if (room == 0) continue;
    // Takes the smaller of the free window slots and the room: a window of 8 with 5 in flight and
    // room for 2 yields 2 chunks. Room is read again for each transfer, so those with lower file
    // ids are served first.
    auto batch = pump->second.take_batch(room);
    if (batch.empty()) continue;
    // A failure is logged and the loop goes on, so one transfer does not hold up the others.
    if (auto sent = send_file_chunk(id, std::move(batch)); !sent)
      KLOG_WARN(kOutboundMediaTarget, "Failed to pump media transfer chunks", {"file_id", id},
                {"error", sent.error().display()});
  }
}

std::expected<std::optional<core::Message>, ProtocolError> OutboundMediaTransfers::reseal_for_retry(
    const core::MessageId& stale_message_id) {
  auto link = media_chunk_links_.find(stale_message_id);
  if (link == media_chunk_links_.end()) return std::optional<core::Message>();
  // Copied because a failed sealing aborts the transfer and erases its links while the id is still
  // in use.
  const MediaChunkLink l = link->second;
  auto t = outbound_media_.find(l.file_id);
  auto pump = media_pumps_.find(l.file_id);
  const FileChunk* chunk = pump == media_pumps_.end() ? nullptr : pump->second.unacknowledged(l.chunk_index);
  if (t == outbound_media_.end() || chunk == nullptr) return std::optional<core::Message>();
  auto message = build_chunk(l.file_id, t->second, *chunk);
  // If sealing failed, the stale link is gone with the transfer. If the port refused to build the
  // message, the link stays and a later retry can find it.
  if (!message) return std::unexpected(message.error());
  // Replaced only once the new message exists. The pump is left alone, as the chunk still fills
  // the same slot; an acknowledgement arriving later for the stale id is not recognised. Sending
  // the new message is up to the caller.
  media_chunk_links_.erase(stale_message_id);
  media_chunk_links_.insert_or_assign(message->id, l);
  return std::optional<core::Message>(std::move(*message));
}

// file_id is read after the entries are erased, so it must not refer to a string held in the
// tables; the callers here pass copies.
void OutboundMediaTransfers::end_transfer(const std::string& file_id) {
  auto it = outbound_media_.find(file_id);
  if (it == outbound_media_.end()) return;
  // Erased first, so a nested or repeated call stops at the lookup above and the descriptor is
  // cleared once.
  outbound_media_.erase(it);
  std::vector<core::MessageId> out;
  // Links are keyed by message id, so finding those of one file means walking them all. The ids
  // are collected and retired only after the tables are clean.
  for (auto link = media_chunk_links_.begin(); link != media_chunk_links_.end();) {
    if (link->second.file_id != file_id) {
      ++link;
      continue;
    }
    out.push_back(link->first);
    link = media_chunk_links_.erase(link);
  }
  media_pumps_.erase(file_id);
  port_.clear_media_descriptor(file_id);
  // Left in flight they would be retried to a receiver that no longer wants
  // them and hold the queues until their own retries ran out.
  for (const core::MessageId& id : out) port_.retire_chunk_message(id);
}

void OutboundMediaTransfers::abort_media_transfer(const std::string& file_id, std::string_view reason) {
  auto it = outbound_media_.find(file_id);
  if (it == outbound_media_.end()) return;
  KLOG_WARN(kOutboundMediaTarget, "Aborting outbound media transfer", {"file_id", file_id},
            {"reason", std::string(reason)});
  // As for media_sent: the outcome is kept before the record goes.
  if (it->second.user_media()) {
    port_.deliver_event(protocol::event::MediaSendFailed{file_id, it->second.recipient, std::string(reason)});
  } else {
    KLOG_DEBUG(kOutboundMediaTarget, "A data-layer transfer was aborted; the asking side will retry",
               {"file_id", file_id}, {"reason", std::string(reason)});
  }
  end_transfer(file_id);
}

bool OutboundMediaTransfers::abort_media_transfer_for_message(const core::MessageId& message_id,
                                                              std::string_view reason) {
  auto link = media_chunk_links_.find(message_id);
  if (link == media_chunk_links_.end()) return false;
  // Copied before the erase that would destroy it. The link goes first so that end_transfer leaves
  // this message out of those it retires.
  const std::string file_id = link->second.file_id;
  media_chunk_links_.erase(link);
  abort_media_transfer(file_id, reason);
  return true;
}

std::vector<std::string> OutboundMediaTransfers::expire_stale(std::uint64_t limit_ns) {
  const std::uint64_t now = env_.monotonic_ns();
  std::vector<std::string> stale;
  // Ids are gathered first because aborting erases from this map. The first comparison keeps the
  // unsigned subtraction from wrapping. Being idle for exactly the limit is not stale: with
  // progress at 5 s and a limit of 60 s, the transfer survives at 65 s and goes one nanosecond
  // later. Sends and retries do not count as progress.
  for (const auto& [id, t] : outbound_media_)
    if (now > t.last_progress_at && now - t.last_progress_at > limit_ns) stale.push_back(id);
  for (const auto& id : stale) abort_media_transfer(id, kTransferStalled);
  return stale;
}

std::optional<core::TransportType> OutboundMediaTransfers::media_transport_preference_for(
    const core::MessageId& message_id) const {
  auto link = media_chunk_links_.find(message_id);
  if (link == media_chunk_links_.end()) return std::nullopt;
  auto t = outbound_media_.find(link->second.file_id);
  if (t == outbound_media_.end()) return std::nullopt;
  return t->second.transport;
}

std::size_t OutboundMediaTransfers::count_outbound_transfers_to(std::string_view recipient) const {
  return static_cast<std::size_t>(std::count_if(outbound_media_.begin(), outbound_media_.end(),
                                                [&](const auto& e) { return e.second.recipient == recipient; }));
}

std::size_t OutboundMediaTransfers::count_data_transfers_to(std::string_view recipient) const {
  return static_cast<std::size_t>(std::count_if(outbound_media_.begin(), outbound_media_.end(), [&](const auto& e) {
    return e.second.recipient == recipient && e.second.data_purpose.has_value();
  }));
}

// Summed from the pumps on each call, so it falls as chunks are acknowledged. The copies in a
// batch being sent are not included.
std::uint64_t OutboundMediaTransfers::buffered_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, pump] : media_pumps_) total += pump.buffered_bytes;
  return total;
}

}  // namespace kestrane::file_transfer
