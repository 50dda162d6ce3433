/*
 * Carries files between peers: cuts and queues outbound ones, reports chunk progress to the send
 * road, and passes reassembled inbound ones to the host or the data layer. A send is checked here,
 * split by the manager and started in the outbound part, which the tick then pumps. Inbound state
 * is spread over the manager's assemblies, the contexts and the stored records, tied together by
 * sender and file id, so whatever ends a transfer has to clear its context and let the records
 * settle. A completed file is taken out of its assembly, handed over, and forgotten once kept.
 */
#include "file_transfer/file_transfer_module.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/uuid.h"
#include "core/identifier.h"
#include "core/message_id.h"
#include "crypto/sha256.h"
#include "file_transfer/media_transport.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/links_view.h"
#include "protocol/media_descriptors.h"
#include "protocol/module_context.h"
#include "protocol/peer_facts_view.h"
#include "protocol/ports_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/event/file_events.h"

namespace kestrane::file_transfer {
namespace {

using protocol::ProtocolError;

constexpr const char* kFileTransferModuleTarget = "kestrane::protocol::send";
constexpr std::array<core::ContentType, 1> kFileTransferContentTypes = {core::ContentType::FileChunk};
constexpr std::size_t kMaxFileIdBytes = 4096;
// Compared with the serialized JSON, not with the caption alone: 32,768 bytes pass and 32,769 are
// refused.
constexpr std::size_t kMaxRichExtrasJsonBytes = 32'768;
constexpr const char* kUnsealedDocumentText =
    "a document-layer transfer cannot be sent unsealed: its marking travels inside the encrypted chunk, and a "
    "receiver would surface the bytes to its user as an ordinary file";
constexpr const char* kRequireEncryptionText =
    "MLS encryption is required (the default) but MLS is not initialized \u2014 call initialize_mls() with secure and "
    "protocol-state storage, or explicitly opt out with require_encryption=false to send plaintext media";

ProtocolError invalid(std::string text) { return ProtocolError::invalid_argument(std::move(text)); }

std::string generate_file_id(base::Env& env) { return "file_" + base::Uuid::new_v4(env).to_string(); }

// Gathers what carrier selection looks at for one recipient. It is a snapshot taken at the time of
// the send, so it is built anew for each one.
MediaTransportView transport_view(const protocol::LinksView& links, const std::string& recipient) {
  MediaTransportView view;
  for (core::TransportType t : links.available_carriers()) view.available.insert(t);
  view.last_used = links.last_used_transport();
  view.recipient_on_wifi_direct = links.linked_over_wifi_direct(recipient);
  return view;
}

}  // namespace

FileTransferViews FileTransferViews::from(protocol::ModuleContext& context) {
  return {context.sending(),  context.outbox(),  context.peer_facts(), context.capabilities(),
          context.sessions(), context.inbound(), context.events(),     context.storage(),
          context.links(),    context.media(),   context.ports()};
}

// The limits given here bound outbound transfers. The inbound manager is built with its own
// defaults.
FileTransferModule::FileTransferModule(base::Env& env, const protocol::ProtocolConfig& config, FileTransferViews views,
                                       OutboundMediaLimits limits)
    : env_(env), config_(config), views_(views), manager_(env), port_(config, views), outbound_(env, port_, limits) {}

std::span<const core::ContentType> FileTransferModule::content_types() const { return kFileTransferContentTypes; }

// --- Sending.

std::expected<std::string, ProtocolError> FileTransferModule::send_file_transfer(
    const std::string& recipient, base::ByteView data, std::string file_name,
    core::ContentType content_type, FileSendOptions options) {
  // This and the two checks below parse just to validate: the parsed values are dropped and the
  // original strings travel on. They come before any step that touches a session or starts a
  // transfer, so a malformed request leaves nothing behind.
  auto recipient_id = core::UserId::parse(recipient);
  if (!recipient_id) return std::unexpected(invalid(fmt::format("Invalid recipient user ID: {}", recipient_id.error().display())));
  if (options.app_id) {
    if (auto app = core::AppId::parse(*options.app_id); !app)
      return std::unexpected(invalid(fmt::format("Invalid app_id: {}", app.error().display())));
  }
  if (options.reply_to_msg) {
    if (auto reply = core::parse_message_id(*options.reply_to_msg); !reply)
      return std::unexpected(invalid(fmt::format("Invalid reply_to_msg: {}", reply.error().display())));
  }
  std::optional<core::MediaRichExtras> rich;
  // Extras exist when at least one of the four fields is set. Their size is checked before it is
  // known whether the peer takes them, so oversized extras fail the send even where they would
  // have been dropped further down.
  if (options.caption || options.reply_to_msg || options.reply_context || options.forward_info) {
    rich = core::MediaRichExtras{options.caption, options.reply_to_msg, options.reply_context, options.forward_info};
    const std::size_t size = rich->to_json().size();
    if (size > kMaxRichExtrasJsonBytes)
      return std::unexpected(
          invalid(fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasJsonBytes)));
  }
  std::optional<std::uint64_t> resumed_chunk_size;
  // A caller's own id either names a new transfer or resumes an interrupted one. It must be 1 to
  // 4,096 bytes long and must not belong to a transfer still running, because outbound transfers
  // are looked up by this id.
  if (options.file_id) {
    const std::string& id = *options.file_id;
    if (id.empty() || id.size() > kMaxFileIdBytes)
      return std::unexpected(invalid(fmt::format("file_id length must be 1..={} bytes", kMaxFileIdBytes)));
    if (outbound_.outbound_media().contains(id))
      return std::unexpected(invalid(fmt::format("file_id {} already has an active outbound transfer", id)));
    // Resuming demands the same recipient and the same bytes, compared by SHA-256. Without that,
    // chunks of two different files could meet under one id at the receiver.
    if (const auto interrupted = views_.media.find(id)) {
      if (interrupted->recipient != recipient)
        return std::unexpected(
            invalid(fmt::format("file_id {} belongs to an interrupted transfer to a different recipient", id)));
      if (base::to_hex(crypto::sha256(data)) != interrupted->file_checksum)
        return std::unexpected(
            invalid(fmt::format("file_id {} resend bytes do not match the interrupted transfer's checksum", id)));
      // Chunk boundaries follow from the chunk size: a 2,500-byte file gives three chunks at 1,000
      // bytes but two at 2,000. The interrupted transfer's size is therefore handed on to the
      // chunk size choice below.
      resumed_chunk_size = interrupted->chunk_size;
    }
  }
  // The block check precedes the note that the host chose this peer, so a refused send to a
  // blocked user does not count as a choice.
  if (views_.peer_facts.is_blocked(recipient)) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::UserBlocked, recipient));
  // A file of the host's own, not the data layer's: its recipient is a peer it chose.
  if (!options.data_purpose) views_.sessions.host_chose_peer(recipient);

  const bool sealed = port_.sealing_available();
  // Data-layer transfers are refused unsealed even when the configuration permits plaintext, which
  // is why this test stands ahead of the one on require_encryption.
  if (!sealed && options.data_purpose)
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed, kUnsealedDocumentText));
  if (!sealed) {
    if (config_.encryption.require_encryption)
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed, kRequireEncryptionText));
    views_.sending.warn_plaintext_send_once(recipient);
  } else {
    // Three results: an error ends the send, a session not yet ready starts its establishment and
    // still ends the send with the error that returns, and a ready one goes on. Nothing is queued
    // in the middle case, so the caller has to send again later.
    auto ready = views_.sessions.session_ready(recipient);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(views_.sessions.kick_session_establishment(recipient));
    // At most two sealed transfers to a recipient, at most one of them the data layer's.
    if (outbound_.count_outbound_transfers_to(recipient) >= kMaxSealedTransfersPerRecipient ||
        (options.data_purpose && outbound_.count_data_transfers_to(recipient) >= 1))
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::TooManyMediaTransfers, recipient));
  }
  // Extras need sealing, the local setting and the peer's support together. Lacking one of them,
  // the file still goes out, without its extras.
  if (rich && !(sealed && config_.encryption.rich_messages_enabled && views_.capabilities.peer_takes_rich_payloads(recipient))) {
    KLOG_DEBUG(kFileTransferModuleTarget,
               "Dropping rich media extras: recipient did not advertise sealed rich payload support",
               {"recipient", recipient});
    rich.reset();
  }
  std::string file_id = options.file_id ? *options.file_id : generate_file_id(env_);

  // The carrier is picked before splitting because the chunk size depends on it.
  auto transport = select_media_transport(transport_view(views_.links, recipient));
  if (!transport) return std::unexpected(std::move(transport.error()));
  const std::uint64_t chunk_size = transfer_chunk_size(*transport, resumed_chunk_size);
  auto chunks = manager_.split_file(file_id, std::move(file_name), data, chunk_size);
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  // Optional fields are moved out of the options here, so checks that read them, such as those on
  // data_purpose, must stay above.
  NewOutboundTransfer n;
  n.recipient = recipient;
  n.chunks = std::move(*chunks);
  n.chunk_size = chunk_size;
  n.transport = *transport;
  n.content_type = content_type;
  n.media_metadata = std::move(options.media_metadata);
  n.rich = std::move(rich);
  n.app_id = std::move(options.app_id);
  n.data_purpose = std::move(options.data_purpose);
  if (auto started = outbound_.start_transfer(std::move(n)); !started) return std::unexpected(std::move(started.error()));
  // The id is returned once the transfer has started, not once it has arrived. It is the handle
  // for resuming, and for asking whether the transfer is still live.
  return file_id;
}

std::expected<std::string, ProtocolError> FileTransferModule::send_sealed_document(
    const std::string& recipient, base::Bytes bytes, std::string name, const core::DataPurpose& purpose) {
  // The running check is made here because send_file_transfer makes none itself.
  if (!views_.sending.running()) return std::unexpected(ProtocolError::not_started());
  FileSendOptions options;
  options.data_purpose = purpose;
  return send_file_transfer(recipient, bytes, std::move(name), core::ContentType::File,
                            std::move(options));
}

// Both recipient and purpose must match. A host's own file has no purpose, and an empty optional
// equals no value, so such a file is not counted.
bool FileTransferModule::data_transfer_in_flight(const std::string& peer, const core::DataPurpose& purpose) const {
  for (const auto& [id, t] : outbound_.outbound_media())
    if (t.recipient == peer && t.data_purpose == purpose) return true;
  return false;
}

// --- The send road's word on chunk messages.

bool FileTransferModule::chunk_acknowledged(const core::MessageId& id) {
  return outbound_.on_chunk_acked(id);
}

void FileTransferModule::chunk_retired(const core::MessageId& id, std::string_view reason) {
  outbound_.abort_media_transfer_for_message(id, reason);
}

std::optional<core::TransportType> FileTransferModule::chunk_transport(const core::MessageId& id) const {
  return outbound_.media_transport_preference_for(id);
}

std::optional<core::Message> FileTransferModule::chunk_for_retry(const core::MessageId& id) {
  // The retry gets a freshly sealed message. When sealing fails the caller receives nothing, and
  // the cause goes to the log alone.
  auto fresh = outbound_.reseal_for_retry(id);
  if (!fresh) {
    KLOG_WARN(kFileTransferModuleTarget, "A chunk could not be sealed again for its retry",
              {"message_id", core::display_message_id(id)}, {"error", fresh.error().display()});
    return std::nullopt;
  }
  return std::move(*fresh);
}

// Answers from the links between chunk messages and transfers; nothing means the message has no
// such link now.
std::optional<std::string> FileTransferModule::chunk_file_id(const core::MessageId& id) const {
  const auto& links = outbound_.media_chunk_links();
  if (auto it = links.find(id); it != links.end()) return it->second.file_id;
  return std::nullopt;
}

bool FileTransferModule::transfer_live(std::string_view file_id) const {
  return outbound_.outbound_media().contains(std::string(file_id));
}

// --- Tick.

std::expected<void, ProtocolError> FileTransferModule::tick() {
  // Settling comes last so that its test of which assemblies still exist sees the removals made by
  // expire_inbound in the same tick.
  outbound_.pump_media_chunks();
  outbound_.expire_stale(kTransferStaleNs);
  expire_inbound();
  end_interrupted_inbound();
  settle_inbound_records();
  return {};
}

protocol::ModuleRestore FileTransferModule::restore(persistence::DeleteBudget& share) {
  // A transfer whose file was kept before the process ended is over.
  stored_inbound_.restore(views_.storage.persist_context(), share, env_.monotonic_ns(),
                          [this](const TransferKey& key) { return views_.events.kept_file(key.sender, key.file_id).has_value(); });
  // The callback captures this module, so it must not run after the module is destroyed.
  return {[this] { stored_inbound_.forget_restored(); }, {}};
}

void FileTransferModule::end_interrupted_inbound() {
  std::vector<persistence::InboundTransferRecord> ended =
      stored_inbound_.expire_interrupted(views_.storage.persist_context(), env_.monotonic_ns(), kTransferStaleNs);
  // Leaves early on the usual empty result, so the log line does not repeat with each tick.
  if (ended.empty()) return;
  KLOG_INFO(kFileTransferModuleTarget, "Ending inbound file transfers a restart interrupted and that did not start over",
            {"count", std::to_string(ended.size())});
  for (persistence::InboundTransferRecord& r : ended) {
    // Its chunks still to come are refused, never acknowledged.
    manager_.remember_failed_transfer(TransferKey{r.sender, r.file_id});
    if (r.data_layer) continue;  // the data layer's own fetch ran out with the process
    // The strings are moved into the event, which is why the key above was built from copies
    // first.
    views_.events.emit(protocol::event::FileReceiveFailed{std::move(r.file_id), std::move(r.file_name), std::move(r.sender),
                                                std::string(kReceiverRestartedReason)});
  }
}

// The test given to settle is whether the manager still holds an assembly for the key. Call this
// after removing assemblies, not before.
void FileTransferModule::settle_inbound_records() {
  stored_inbound_.settle(views_.storage.persist_context(),
                         [this](const TransferKey& key) { return manager_.get_file_progress(key).has_value(); });
}

void FileTransferModule::expire_inbound() {
  for (ExpiredTransfer& t : manager_.expire_stale(kTransferStaleNs)) {
    // Copied before the event below moves the sender and file id out of the expired entry.
    const TransferKey key{t.sender, t.file_id};
    auto it = contexts_.find(key);
    if (it == contexts_.end()) {
      KLOG_DEBUG(kFileTransferModuleTarget, "Dropping a transfer whose purpose is not yet known; no failure reported",
                 {"file_id", t.file_id});
      continue;
    }
    // Taken out before the erase, which destroys the context and invalidates the iterator. The
    // purpose then decides who hears of the failure: the host through an event, or the data layer
    // through its receiver.
    const std::optional<core::DataPurpose> purpose = std::move(it->second.data_purpose);
    contexts_.erase(it);
    if (!purpose) {
      views_.events.emit(protocol::event::FileReceiveFailed{std::move(t.file_id), std::move(t.file_name), std::move(t.sender),
                                                  "stale_timeout"});
    } else if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver()) {
      receiver->on_data_transfer_failed(t.sender, *purpose, "stale_timeout");
    }
  }
  // A context whose assembly is gone (finalised, cancelled, refused) goes with it.
  std::erase_if(contexts_, [&](const auto& e) { return !manager_.get_file_progress(e.first).has_value(); });
}

// --- Inbound operations of the host.

bool FileTransferModule::cancel_inbound(const TransferKey& key) {
  // Ends a transfer from both sides, the context and the assembly, either of which may be missing.
  // The result is true if an assembly was removed or a data-layer purpose was found; dropping a
  // leftover context without a purpose gives false. Records are not settled here, so callers do
  // that once after their loop.
  std::optional<core::DataPurpose> purpose;
  if (auto it = contexts_.find(key); it != contexts_.end()) {
    purpose = std::move(it->second.data_purpose);
    contexts_.erase(it);
  }
  const bool ended = manager_.cancel_file_transfer(key);
  // A data-layer fetch waiting on these bytes must not wait for its expiry.
  if (purpose)
    if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver())
      receiver->on_data_transfer_failed(key.sender, *purpose, "cancelled");
  return ended || purpose.has_value();
}

std::size_t FileTransferModule::end_inbound_transfers_from(const std::string& peer) {
  std::size_t ended = 0;
  // The ids come back as a list of their own, so cancelling inside the loop does not disturb the
  // iteration.
  for (const std::string& id : manager_.file_ids_from(peer))
    if (cancel_inbound(TransferKey{peer, id})) ++ended;
  // A context whose assembly was already gone goes too.
  std::vector<TransferKey> orphans;
  // Keys are collected first because cancel_inbound erases from contexts_, which would invalidate
  // an iterator walking it.
  for (const auto& [key, context] : contexts_)
    if (key.sender == peer) orphans.push_back(key);
  for (const TransferKey& key : orphans)
    if (cancel_inbound(key)) ++ended;
  settle_inbound_records();
  return ended;
}

void FileTransferModule::peer_edge(protocol::PeerEdge edge, const std::string& peer) {
  if (edge != protocol::PeerEdge::Unblocked) return;
  // The cancelling happens inside the condition; only the log line depends on the count.
  if (const std::size_t ended = end_inbound_transfers_from(peer))
    KLOG_DEBUG(kFileTransferModuleTarget, "Cancelled in-progress file transfers for unblocked user", {"user_id", peer},
               {"count", std::to_string(ended)});
}

FileChunkOutcome FileTransferModule::process_file_chunk(FileChunk chunk) {
  // Chunks fed in by hand carry no peer, so they share one fixed sender and are told apart by file
  // id alone.
  return manager_.process_file_chunk(kManualSender, std::move(chunk));
}

std::optional<FileTransferProgress> FileTransferModule::get_file_progress(std::string_view file_id) const {
  // Several senders may use the same file id. The first one found with an assembly answers for it.
  for (const std::string& sender : manager_.senders_of(file_id))
    if (auto p = manager_.get_file_progress(TransferKey{sender, std::string(file_id)})) return p;
  return std::nullopt;
}

bool FileTransferModule::finalize_file(std::string_view file_id) {
  for (const std::string& sender : manager_.senders_of(file_id)) {
    const TransferKey key{sender, std::string(file_id)};
    // Incomplete transfers under this id are passed over. The first complete one decides the
    // result, even if its check or handover fails.
    if (!manager_.is_complete(key)) continue;
    // Progress and checksum must be read before take_complete, which empties the assembly, or
    // removes it when verification fails.
    const std::optional<FileTransferProgress> progress = manager_.get_file_progress(key);
    const std::optional<std::string> checksum = manager_.file_checksum(key);
    std::optional<std::vector<base::Bytes>> chunks = manager_.take_complete(key);
    std::optional<InboundTransferContext> context;
    // A copy, not a reference: hand_over erases the entry from contexts_ and reads the data
    // purpose afterwards.
    if (auto it = contexts_.find(key); it != contexts_.end()) context = it->second;
    const bool handed =
        chunks && progress && checksum && hand_over(key, progress->file_name, *checksum, std::move(*chunks), context);
    settle_inbound_records();
    return handed;
  }
  return false;
}

bool FileTransferModule::cancel_file_transfer(std::string_view file_id) {
  bool any = false;
  for (const std::string& sender : manager_.senders_of(file_id))
    any = cancel_inbound(TransferKey{sender, std::string(file_id)}) || any;
  // The loop above calls cancel_inbound before looking at the earlier result, so the short circuit
  // does not skip later senders.
  settle_inbound_records();
  return any;
}

// Takes ownership of the chunks and returns whether the transfer is finished with. Key and context
// must not refer into contexts_, since both are read after forget_complete has erased the entry
// there. On false the chunks are back in the assembly and the context is kept, so a later attempt
// can deliver the same file.
bool FileTransferModule::hand_over(const TransferKey& key, const std::string& file_name, const std::string& checksum,
                                   std::vector<base::Bytes> chunks, const std::optional<InboundTransferContext>& context) {
  protocol::event::FileData data(std::move(chunks));
  if (context && context->data_purpose) {
    forget_complete(key);
    // Data-layer bytes never reach the application as a file.
    if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver())
      receiver->receive_carried_transfer(key.sender, *context->data_purpose, data.joined());
    return true;
  }
  protocol::event::FileReceived e;
  e.file_id = key.file_id;
  e.file_name = file_name;
  // Read here because the data is moved into the event further down.
  e.file_size = data.size();
  e.sender = key.sender;
  // A missing context or content type is reported as an ordinary file.
  e.content_type = std::string(core::content_type_name(
      context && context->content_type ? *context->content_type : core::ContentType::File));
  e.timestamp = env_.wall_clock_ms();
  if (context) {
    e.media_metadata = context->media_metadata;
    e.app_id = context->app_id;
    if (context->rich) {
      e.caption = context->rich->caption;
      e.reply_to_msg = context->rich->reply_to_msg;
      e.reply_context = context->rich->reply_context;
      e.forward_info = context->rich->forward_info;
    }
  }
  e.file_data = std::move(data);
  if (!views_.events.raise_file(e, checksum)) {
    KLOG_WARN(kFileTransferModuleTarget, "A received file could not be kept for its host; its last chunk is not acknowledged",
              {"file_id", key.file_id});
    // raise_file gets the event as an lvalue, so the chunks can still be taken back out of it.
    // Without this the assembly would stay empty and the transfer could not complete again.
    manager_.give_back(key, e.file_data.take_parts());
    return false;
  }
  // Reached only after the file was kept; forgetting earlier would lose the chunks on a refusal.
  forget_complete(key);
  return true;
}

// Assembly and context go together, and the id is not remembered as failed.
void FileTransferModule::forget_complete(const TransferKey& key) {
  manager_.forget_complete(key);
  contexts_.erase(key);
}

}  // namespace kestrane::file_transfer
