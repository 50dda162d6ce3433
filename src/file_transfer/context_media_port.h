#pragma once

// The MediaSendPort of a running core: sealing under the recipient's
// one-to-one session, the send road and descriptor table of the module
// context, and its event sink. The context is lent for one module call at a
// time (`Lend`); the port is used only within such a call.

#include <optional>

#include "file_transfer/media_send_port.h"
#include "protocol/module_context.h"

namespace kestrane::file_transfer {

class ContextMediaPort final : public MediaSendPort {
 public:
  // Lends the context to the port for the scope; nested lends keep the outer one.
  class Lend {
   public:
    Lend(ContextMediaPort& port, protocol::ModuleContext& ctx) : port_(port), previous_(port.ctx_) {
      port.ctx_ = &ctx;
    }
    ~Lend() { port_.ctx_ = previous_; }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    ContextMediaPort& port_;
    protocol::ModuleContext* previous_;
  };

  bool sealing_available() const override;
  std::expected<mls::EncryptedMessage, protocol::ProtocolError> seal_for(const std::string& recipient,
                                                                         base::ByteView plaintext) override;
  std::expected<core::Message, protocol::ProtocolError> build_chunk_message(MediaChunkMessage message) override;
  std::expected<void, protocol::ProtocolError> send_chunk_message(core::Message message,
                                                                  core::TransportType transport) override;
  std::size_t chunk_outbox_room() const override;
  void retire_chunk_message(const core::MessageId& message_id) override;
  void persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) override;
  void clear_media_descriptor(const std::string& file_id) override;
  void deliver_event(protocol::ProtocolEvent event) override;

 private:
  // The lent context; a call outside a lend is a broken invariant.
  protocol::ModuleContext& ctx() const;

  protocol::ModuleContext* ctx_ = nullptr;
};

}  // namespace kestrane::file_transfer
