#pragma once

// File and media transfer as a module of the core. It owns the file_chunk
// content type and, behind it, the inbound assemblies (FileTransferManager)
// with each transfer's context, and the outbound transfers with their pumps
// (OutboundMediaTransfers). The send road hears from it through the
// ChunkMessageOwner port: a chunk's acknowledgement advances its transfer,
// a retired chunk ends it, a retry is sealed afresh.
//
// Inbound contexts are keyed by sender and file id, like the assemblies, and
// expire with them (measured from the last admitted chunk). A chunk that is
// refused is not acknowledged, so the sender never counts it as delivered:
// `media_sent` follows only from every chunk's acknowledgement.
//
// The composer makes it over the views it takes (`FileTransferViews`); the
// context a call is handed is only passed on to the data layer's receiver,
// whose port still takes one. Called only with the node's inner lock held.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/env.h"
#include "core/content_type.h"
#include "core/data_purpose.h"
#include "core/media_metadata.h"
#include "core/rich_send_extras.h"
#include "file_transfer/core_media_port.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/file_transfer_views.h"
#include "file_transfer/outbound_media_transfers.h"
#include "file_transfer/stored_inbound_transfers.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/ports/document_carriage.h"

namespace kestrane::file_transfer {

// The sender label of chunks the host feeds by hand.
inline constexpr std::string_view kManualSender = "manual:ffi";
// Inbound assemblies and outbound transfers without progress for this long end.
inline constexpr std::uint64_t kTransferStaleNs = 300'000'000'000ull;
// Why an inbound transfer a restart interrupted ended, when it did not start
// over within the stale limit.
inline constexpr std::string_view kReceiverRestartedReason = "receiver_restarted";
// Sealed transfers in flight to one recipient.
inline constexpr std::size_t kMaxSealedTransfersPerRecipient = 2;

// What a send carries besides the bytes.
struct FileSendOptions {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<std::string> file_id;
  std::optional<std::string> app_id;
  // Marks a data-layer transfer: sealed always, and handed to the data
  // layer on arrival instead of to the application.
  std::optional<core::DataPurpose> data_purpose;
};

// What chunk 0 told of an inbound transfer.
struct InboundTransferContext {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ContentType> content_type;
  std::optional<core::MediaRichExtras> rich;
  std::optional<core::DataPurpose> data_purpose;
  std::optional<std::string> app_id;
  std::uint64_t last_activity_ns = 0;  // monotonic
};

// One decoded chunk with what its message or sealed sections said of it.
struct InboundChunk {
  FileChunk chunk;
  InboundTransferContext context;
};

class FileTransferModule final : public protocol::Module,
                                 public protocol::ChunkMessageOwner,
                                 public protocol::DocumentCarrier {
 public:
  FileTransferModule(base::Env& env, const protocol::ProtocolConfig& config, FileTransferViews views,
                     OutboundMediaLimits limits = {});

  // --- Module.
  std::string_view name() const override { return "file_transfer"; }
  std::span<const core::ContentType> content_types() const override;
  // A file_chunk message: Consumed when taken (or dropped for good), Rejected
  // when refused, Undecryptable when held for its session or a resend.
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // The pump, then expiry of idle inbound and outbound transfers, and the
  // end of inbound transfers a restart interrupted that did not start over.
  std::expected<void, protocol::ProtocolError> tick() override;
  // Inbound transfers whose record outlived the process are interrupted:
  // taken again only from their start.
  protocol::ModuleRestore restore(persistence::DeleteBudget& share) override;
  // An unblocked peer's inbound transfers end: it starts over.
  void peer_edge(protocol::PeerEdge edge, const std::string& peer) override;
  protocol::ChunkMessageOwner* chunk_message_owner() override { return this; }
  protocol::DocumentCarrier* document_carrier() override { return this; }

  // --- DocumentCarrier: send_file_transfer with a purpose, as a file.
  std::expected<std::string, protocol::ProtocolError> send_sealed_document(const std::string& recipient,
                                                                          base::Bytes bytes, std::string name,
                                                                          const core::DataPurpose& purpose) override;
  bool data_transfer_in_flight(const std::string& peer, const core::DataPurpose& purpose) const override;

  // --- ChunkMessageOwner.
  bool chunk_acknowledged(const core::MessageId& id) override;
  void chunk_retired(const core::MessageId& id, std::string_view reason) override;
  std::optional<core::TransportType> chunk_transport(const core::MessageId& id) const override;
  std::optional<std::string> chunk_file_id(const core::MessageId& id) const override;
  std::optional<core::Message> chunk_for_retry(const core::MessageId& id) override;
  bool transfer_live(std::string_view file_id) const override;

  // --- The host's operations.
  // Splits, registers, stores the descriptor and sends the first window;
  // the file id. A file id of an interrupted transfer resumes it with the
  // same bytes, to the same recipient, in chunks of the first run's length.
  // `data` is read only during the call.
  std::expected<std::string, protocol::ProtocolError> send_file_transfer(const std::string& recipient,
                                                                        base::ByteView data, std::string file_name,
                                                                        core::ContentType content_type,
                                                                        FileSendOptions options);
  // Ends every inbound transfer from the peer, remembered like failures; the
  // data layer hears of its own as "cancelled". How many were ended.
  std::size_t end_inbound_transfers_from(const std::string& peer);

  // Hand-fed chunks, under the sender label "manual:ffi".
  FileChunkOutcome process_file_chunk(FileChunk chunk);
  // Progress of an inbound assembly of that id, whoever sends it.
  std::optional<FileTransferProgress> get_file_progress(std::string_view file_id) const;
  // Checks a complete assembly and hands its bytes to the host (`file_received`);
  // false when absent, incomplete or failing its checks.
  bool finalize_file(std::string_view file_id);
  // Drops the inbound assemblies of that id, remembered like failures (a
  // data-layer one reported "cancelled"); false when none.
  bool cancel_file_transfer(std::string_view file_id);

  const FileTransferManager& manager() const { return manager_; }
  const OutboundMediaTransfers& outbound() const { return outbound_; }
  const std::map<TransferKey, InboundTransferContext>& inbound_contexts() const { return contexts_; }

 private:
  // The forms a chunk arrives in; the decoded chunk goes on to route_inbound_chunk.
  protocol::DispatchOutcome receive_sealed_chunk(const protocol::Inbound& inbound);
  protocol::DispatchOutcome receive_plain_chunk(const protocol::Inbound& inbound);
  protocol::DispatchOutcome route_inbound_chunk(const std::string& sender, InboundChunk in);
  // Ends an inbound transfer refused at its first chunk: nothing of it is kept.
  void refuse_transfer(const TransferKey& key);
  // A verified file whose chunks were taken out of its assembly
  // (FileTransferManager::take_complete): `file_received`, kept for the host
  // first and carrying the chunks themselves, or to the data layer when its
  // transfer carries a purpose; then the assembly goes. False when it could
  // not be kept: the chunks go back, the assembly stays whole, and the last
  // chunk is not acknowledged.
  bool hand_over(const TransferKey& key, const std::string& file_name, const std::string& checksum,
                 std::vector<base::Bytes> chunks, const std::optional<InboundTransferContext>& context);
  // A complete assembly and its context let go.
  void forget_complete(const TransferKey& key);
  void expire_inbound();
  // Drops one inbound transfer, remembered like a failure; a data-layer one
  // is reported to the data layer as "cancelled". False when there was none.
  bool cancel_inbound(const TransferKey& key);
  // Ends the transfers a restart interrupted that did not start over within
  // the stale limit: their later chunks are refused and the host hears
  // `file_receive_failed` (the data layer nothing).
  void end_interrupted_inbound();
  // Drops the records of inbound transfers no assembly holds any more.
  void settle_inbound_records();

  base::Env& env_;
  const protocol::ProtocolConfig& config_;
  FileTransferViews views_;
  FileTransferManager manager_;
  CoreMediaPort port_;
  OutboundMediaTransfers outbound_;
  std::map<TransferKey, InboundTransferContext> contexts_;
  StoredInboundTransfers stored_inbound_;
};

}  // namespace kestrane::file_transfer
