/*
 * Serves the same port as a set of direct forwards to the storage, sending, outbox, media and
 * event views, so no context has to be lent before a call. The configuration is held by reference
 * and must outlive the port, whereas the views are held by value. Sealing and message building can
 * fail with a ProtocolError, which goes back to the caller unchanged or wrapped.
 */
#include "file_transfer/core_media_port.h"

#include <optional>

#include "mls/mls_manager.h"
#include "protocol/events_view.h"
#include "protocol/media_descriptors.h"
#include "protocol/outbox_view.h"
#include "protocol/sending_view.h"
#include "protocol/storage_view.h"

namespace kestrane::file_transfer {

bool CoreMediaPort::sealing_available() const {
  // Tested first, so that with encryption switched off the MLS store is not touched at all.
  if (!config_.encryption.enabled) return false;
  return views_.storage.with_mls([](mls::MlsManager&) {}).has_value();
}

std::expected<mls::EncryptedMessage, protocol::ProtocolError> CoreMediaPort::seal_for(const std::string& recipient,
                                                                                        base::ByteView plaintext) {
  // Filled inside the callback, because the sealing result has to leave with_mls by a captured
  // variable.
  std::optional<std::expected<mls::EncryptedMessage, protocol::ProtocolError>> out;
  auto ran = views_.storage.with_mls([&](mls::MlsManager& mls) {
    auto sealed = mls.encrypt_for_session(recipient, plaintext);
    if (sealed)
      out.emplace(std::move(*sealed));
    else
      out.emplace(std::unexpected(protocol::ProtocolError(sealed.error())));
  });
  // Reports that the manager was not reached; past this line the callback has run and `out` holds
  // either the sealed message or the encryption error.
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*out);
}

std::expected<core::Message, protocol::ProtocolError> CoreMediaPort::build_chunk_message(MediaChunkMessage m) {
  std::optional<core::AppId> app_id;
  if (m.app_id) {
    auto parsed = core::AppId::parse(*m.app_id);
    if (!parsed) return std::unexpected(protocol::ProtocolError(std::move(parsed.error())));
    app_id = std::move(*parsed);
  }
  // Creates the message with its general fields; the lines below set what makes it a chunk and
  // override any defaults for those fields.
  auto message = views_.sending.new_outgoing_message(m.recipient, std::move(app_id));
  if (!message) return std::unexpected(std::move(message.error()));
  message->content_type = core::ContentType::FileChunk;
  message->binary_content = std::move(m.binary_content);
  message->media_metadata = std::move(m.media_metadata);
  for (auto& [k, v] : m.metadata) message->metadata.insert_or_assign(k, std::move(v));
  message->requires_ack = true;
  // Moves the message out of the expected; returning `*message` plainly would copy the whole chunk
  // payload.
  return std::move(*message);
}

std::expected<void, protocol::ProtocolError> CoreMediaPort::send_chunk_message(core::Message message,
                                                                                 core::TransportType transport) {
  return views_.outbox.send_chunk_message(message, transport);
}

std::size_t CoreMediaPort::chunk_outbox_room() const { return views_.outbox.chunk_outbox_room(); }

void CoreMediaPort::retire_chunk_message(const core::MessageId& message_id) { views_.outbox.retire_message(message_id); }

void CoreMediaPort::persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) {
  views_.media.persist(descriptor);
}

void CoreMediaPort::clear_media_descriptor(const std::string& file_id) { views_.media.clear(file_id); }

void CoreMediaPort::deliver_event(protocol::ProtocolEvent event) { views_.events.emit(std::move(event)); }

}  // namespace kestrane::file_transfer
