/*
 * Carries the module's sealing, message building, sending, descriptor and event calls into the
 * module context lent for the current call. Each of them reaches the core through ctx(), so a Lend
 * has to be in scope. seal_for and build_chunk_message hand failures back as ProtocolError values,
 * while the outbox, descriptor and event methods forward their arguments and keep nothing here.
 */
#include "file_transfer/context_media_port.h"

#include "base/panic.h"
#include "mls/mls_manager.h"

namespace kestrane::file_transfer {

// Panics instead of returning an error, since a null context means the caller broke the lending
// rule and no result could be meaningful.
protocol::ModuleContext& ContextMediaPort::ctx() const {
  if (ctx_ == nullptr) panic("media port used outside a module call");
  return *ctx_;
}

bool ContextMediaPort::sealing_available() const {
  protocol::ModuleContext& c = ctx();
  if (!c.config().encryption.enabled) return false;
  // The empty callback is a probe: with_mls yields a value if the manager could be reached, and
  // nothing is encrypted to find out.
  return c.with_mls([](mls::MlsManager&) {}).has_value();
}

std::expected<mls::EncryptedMessage, protocol::ProtocolError> ContextMediaPort::seal_for(const std::string& recipient,
                                                                                        base::ByteView plaintext) {
  // Two failures are kept apart: `ran` tells whether the manager was reached, `out` holds what the
  // encryption itself gave.
  std::optional<std::expected<mls::EncryptedMessage, protocol::ProtocolError>> out;
  auto ran = ctx().with_mls([&](mls::MlsManager& mls) {
    auto sealed = mls.encrypt_for_session(recipient, plaintext);
    if (sealed)
      out.emplace(std::move(*sealed));
    else
      out.emplace(std::unexpected(protocol::ProtocolError(sealed.error())));
  });
  // Has to come before `out` is read, because `out` stays empty when the callback did not run.
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*out);
}

std::expected<core::Message, protocol::ProtocolError> ContextMediaPort::build_chunk_message(MediaChunkMessage m) {
  std::optional<core::AppId> app_id;
  if (m.app_id) {
    auto parsed = core::AppId::parse(*m.app_id);
    // A malformed app id ends the call before a message is created.
    if (!parsed) return std::unexpected(protocol::ProtocolError(std::move(parsed.error())));
    app_id = std::move(*parsed);
  }
  auto message = ctx().new_outgoing_message(m.recipient, std::move(app_id));
  if (!message) return std::unexpected(std::move(message.error()));
  message->content_type = core::ContentType::FileChunk;
  message->binary_content = std::move(m.binary_content);
  message->media_metadata = std::move(m.media_metadata);
  // On an equal key the caller's value replaces the one new_outgoing_message set; its other
  // entries stay.
  for (auto& [k, v] : m.metadata) message->metadata.insert_or_assign(k, std::move(v));
  message->requires_ack = true;
  return std::move(*message);
}

std::expected<void, protocol::ProtocolError> ContextMediaPort::send_chunk_message(core::Message message,
                                                                                 core::TransportType transport) {
  return ctx().send_chunk_message(message, transport);
}

std::size_t ContextMediaPort::chunk_outbox_room() const { return ctx().chunk_outbox_room(); }

void ContextMediaPort::retire_chunk_message(const core::MessageId& message_id) { ctx().retire_message(message_id); }

void ContextMediaPort::persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) {
  ctx().persist_media_descriptor(descriptor);
}

void ContextMediaPort::clear_media_descriptor(const std::string& file_id) { ctx().clear_media_descriptor(file_id); }

void ContextMediaPort::deliver_event(protocol::ProtocolEvent event) { ctx().emit(std::move(event)); }

}  // namespace kestrane::file_transfer
