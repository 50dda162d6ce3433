#pragma once

// The MediaSendPort of a running core: sealing under the recipient's
// one-to-one session, the send road and media descriptors, and the event
// road, over the views the file-transfer module took.

#include "file_transfer/file_transfer_views.h"
#include "file_transfer/media_send_port.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::file_transfer {

class CoreMediaPort final : public MediaSendPort {
 public:
  CoreMediaPort(const protocol::ProtocolConfig& config, FileTransferViews views) : config_(config), views_(views) {}
  CoreMediaPort(const CoreMediaPort&) = delete;
  CoreMediaPort& operator=(const CoreMediaPort&) = delete;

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
  const protocol::ProtocolConfig& config_;
  FileTransferViews views_;
};

}  // namespace kestrane::file_transfer
