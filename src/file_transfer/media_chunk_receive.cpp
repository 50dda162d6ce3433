// The receive side of FileTransferModule: a chunk message opened (sealed or
// plain), decoded, then admitted into its assembly with its context.

#include <fmt/format.h>

#include "base/log.h"
#include "core/message_id.h"
#include "file_transfer/file_transfer_module.h"
#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/media_chunk_plaintext.h"
#include "protocol_api/ports/document_carriage.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/ports_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "mls/mls_manager.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::file_transfer {
namespace {

using protocol::DispatchOutcome;

// Inbound chunk messages are turned into file assemblies here, and the dispatch outcome tells the
// caller whether a chunk was taken, refused or could not be opened. A sealed chunk passes through
// envelope decoding, decryption in the sender's session and plaintext parsing, while a plain one
// passes an encryption policy check; both become an InboundChunk and meet in route_inbound_chunk.
// There the assembly held by the manager, the context map and the stored record of the transfer
// must agree, so the order of checks and updates matters. Chunk 0 fixes what a transfer is for,
// which decides whether the host or the data layer hears of its progress, failure and completion.
constexpr const char* kChunkReceiveTarget = "kestrane::protocol::receive";
constexpr const char* kOriginalContentType = "original_content_type";
constexpr const char* kPlaintextChunkRejected = "Inbound plaintext media chunk rejected by encryption policy";

// Coarser than the MLS error kinds: each class stands for a reaction in receive_sealed_chunk, such
// as holding the message for a session, asking for session recovery, or dropping it.
enum class DecryptFailureClass : std::uint8_t { GroupNotFound, NotInitialized, CryptoFailure, SessionDesync, Unknown };

// The switch has no default, so a compiler can point out an enumerator added without a text; the
// return after it covers a value outside the enumeration.
std::string_view class_text(DecryptFailureClass c) {
  switch (c) {
    case DecryptFailureClass::GroupNotFound: return "GROUP_NOT_FOUND";
    case DecryptFailureClass::NotInitialized: return "NOT_INITIALIZED";
    case DecryptFailureClass::CryptoFailure: return "CRYPTO_FAILURE";
    case DecryptFailureClass::SessionDesync: return "SESSION_DESYNC";
    case DecryptFailureClass::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// Identity errors are expected to be filtered out by the caller first, since here they would fall
// into the default branch and be treated as ordinary decryption failures. A missing group and a
// missing session share one class because both are answered by holding the chunk until a session
// exists.
DecryptFailureClass decrypt_failure_class(const mls::MlsError& e) {
  using K = mls::MlsError::Kind;
  switch (e.kind()) {
    case K::GroupNotFound:
    case K::SessionNotFound: return DecryptFailureClass::GroupNotFound;
    case K::NotInitialized: return DecryptFailureClass::NotInitialized;
    case K::SessionDesync: return DecryptFailureClass::SessionDesync;
    default: return e.cryptographic() ? DecryptFailureClass::CryptoFailure : DecryptFailureClass::Unknown;
  }
}

// Tested before decrypt_failure_class, so that these kinds end in a rejection instead of a hold, a
// resend or a drop.
bool identity_failure(const mls::MlsError& e) {
  using K = mls::MlsError::Kind;
  return e.kind() == K::LeafAddressMismatch || e.kind() == K::UnsupportedSender ||
         e.kind() == K::SenderIdentityMismatch;
}

// GroupNotFound and SessionDesync have no code of their own here and come out as Unknown. The
// caller returns on GroupNotFound before asking for a code, and SessionDesync gets this far only
// when decrypt_failure_recovery is off.
protocol::DecryptionErrorCode failure_code(DecryptFailureClass c) {
  switch (c) {
    case DecryptFailureClass::NotInitialized: return protocol::DecryptionErrorCode::NotInitialized;
    case DecryptFailureClass::CryptoFailure: return protocol::DecryptionErrorCode::CryptoFailure;
    default: return protocol::DecryptionErrorCode::Unknown;
  }
}

// Why the data layer would not take a marked transfer, as the log says it.
void log_carried_refusal(protocol::CarriedAdmission admission, const std::string& file_id) {
  using A = protocol::CarriedAdmission;
  // Admitted is listed so that the switch covers the enumeration; the caller logs only when
  // admission was something else. LayerOff also stands for the case where no receiver is
  // registered at all.
  switch (admission) {
    case A::OutsideInterest:
      KLOG_DEBUG(kChunkReceiveTarget, "Refusing a carried snapshot for a document outside this space's interest",
                 {"file_id", file_id});
      return;
    case A::OverCeiling:
      KLOG_WARN(kChunkReceiveTarget, "Refusing a carried snapshot larger than a record can hold", {"file_id", file_id});
      return;
    case A::NoFetch:
      KLOG_WARN(kChunkReceiveTarget, "Refusing attachment bytes for a fetch this device never made",
                {"file_id", file_id});
      return;
    case A::LayerOff:
    case A::Admitted:
      KLOG_WARN(kChunkReceiveTarget, "Refusing a document-layer transfer: the data layer is off", {"file_id", file_id});
      return;
  }
}

// Two chunk 0s of one transfer agree on what it is for.
bool same_purpose(const std::optional<core::DataPurpose>& a, const std::optional<core::DataPurpose>& b) {
  // Optional equality counts two absent purposes as equal and an absent one as different from a
  // present one, so an ordinary transfer cannot turn into a data-layer transfer, nor the other way
  // round.
  return a == b;
}

}  // namespace

DispatchOutcome FileTransferModule::receive(const protocol::Inbound& inbound) {
  const core::Message& m = inbound.message;
  // A JSON chunk has no binary content and so takes the plain road, as does binary content that
  // does not begin like an envelope. The outcome is kept in a variable so that the records are
  // settled after either road, whatever the result.
  const DispatchOutcome out = m.binary_content && MediaChunkEnvelope::is_envelope(*m.binary_content)
                                  ? receive_sealed_chunk(inbound)
                                  : receive_plain_chunk(inbound);
  // An ended transfer's record goes before the acknowledgement of its last chunk leaves.
  settle_inbound_records();
  return out;
}

// The policy check comes before any decoding, so a sender who must encrypt gets no plaintext
// parsed. This road leaves the rich extras and the data purpose empty: a plain chunk 0 therefore
// cannot open a data-layer transfer, and one that arrives for a data-layer transfer under way is
// refused as a reclassification.
DispatchOutcome FileTransferModule::receive_plain_chunk(const protocol::Inbound& inbound) {
  const core::Message& m = inbound.message;
  const std::string sender = inbound.sender();
  if (!views_.inbound.plaintext_receive_allowed(sender)) {
    KLOG_WARN(kChunkReceiveTarget, "Rejecting unencrypted media chunk (encryption policy)", {"sender", sender});
    views_.inbound.warn_plaintext_rejected_once(sender, kPlaintextChunkRejected);
    return DispatchOutcome::rejected();
  }
  InboundChunk in;
  if (m.binary_content) {
    auto chunk = FileChunk::decode_binary(*m.binary_content);
    if (!chunk) {
      KLOG_WARN(kChunkReceiveTarget, "Failed to deserialize binary file chunk, dropping", {"sender", sender},
                {"error", chunk.error().display()});
      return DispatchOutcome::consumed();
    }
    in.chunk = std::move(*chunk);
  } else {
    auto chunk = FileChunk::from_json(m.content);
    if (!chunk) {
      KLOG_WARN(kChunkReceiveTarget, "Failed to deserialize file chunk, dropping", {"sender", sender});
      return DispatchOutcome::consumed();
    }
    in.chunk = std::move(*chunk);
  }
  // A plaintext chunk's metadata never carries key material onwards.
  if (m.media_metadata) in.context.media_metadata = m.media_metadata->without_key_material();
  if (auto t = m.metadata.find(kOriginalContentType); t != m.metadata.end())
    in.context.content_type = core::content_type_from_name(t->second);
  // Descriptive fields are gathered for any chunk, but route_inbound_chunk stores a context from
  // chunk 0 alone; on later chunks they have no effect.
  if (!m.app_id.as_str().empty()) in.context.app_id = m.app_id.as_str();
  return route_inbound_chunk(sender, std::move(in));
}

// Failures are sorted by what can still help: a chunk that may open later or after a resend is
// Undecryptable, one whose sender identity does not hold is Rejected, and one that is given up is
// Consumed. Only a chunk that decrypts, parses and decodes goes on to route_inbound_chunk.
DispatchOutcome FileTransferModule::receive_sealed_chunk(const protocol::Inbound& inbound) {
  const core::Message& m = inbound.message;
  const std::string sender = inbound.sender();
  const std::string id_text = core::display_message_id(m.id);
  // When this is off, an envelope that does not decode is consumed without an event, and crypto
  // failures and desyncs fall through to the final drop instead of waiting for a resend or a
  // session recovery.
  const bool report = config_.encryption.decrypt_failure_recovery;
  // Anyone who knows two addresses can make a chunk in a peer's name that
  // does not open: the sessions tell the host of them bounded.
  auto failed_event = [&](protocol::DecryptionErrorCode code, std::string reason) {
    // The sessions object hands the event back when it is to be emitted now; an empty result means
    // nothing is emitted from here.
    if (auto unbounded = views_.sessions.tell_unopened_chunk(
            protocol::event::MessageDecryptionFailed{id_text, sender, code, std::move(reason)}))
      views_.events.emit(std::move(*unbounded));
  };

  auto envelope = MediaChunkEnvelope::decode(*m.binary_content);
  if (!envelope) {
    KLOG_WARN(kChunkReceiveTarget, "Failed to decode encrypted media envelope", {"message_id", id_text},
              {"error", envelope.error()});
    if (!report) return DispatchOutcome::consumed();
    failed_event(protocol::DecryptionErrorCode::InvalidPayload,
                 "encrypted media envelope failed to decode; its file transfer is stalled until the sender resends");
    return DispatchOutcome::undecryptable();
  }
  // Three layers, checked from the outside in: the outer optional is filled when the callback
  // runs, the MlsResult holds a decryption error, and the inner optional is empty when decryption
  // succeeded without yielding bytes. Dereferencing it is valid only after `ran` has been checked.
  std::optional<mls::MlsResult<std::optional<base::Bytes>>> opened;
  // Only the claimed sender's session opens on this road, checked before its
  // state is loaded: a group's ciphertext re-wrapped as a chunk spends no key.
  auto ran = views_.storage.with_mls([&](mls::MlsManager& mls) { opened.emplace(mls.decrypt_chunk_from_user(*envelope, sender)); });
  if (!ran) {
    if (ran.error().kind() == protocol::ProtocolError::Kind::MlsNotInitialized)
      KLOG_WARN(kChunkReceiveTarget, "Encrypted media chunk received but MLS is not initialized, dropping",
                {"sender", sender});
    else
      KLOG_ERROR(kChunkReceiveTarget, "MLS lock poisoned while decrypting media chunk", {"sender", sender});
    return DispatchOutcome::consumed();
  }
  if (!*opened) {
    const mls::MlsError& e = opened->error();
    // This kind is handled apart from the other identity failures because it also warns the host,
    // again only if the sessions object hands the warning back.
    if (e.kind() == mls::MlsError::Kind::SessionIdentityMismatch) {
      KLOG_ERROR(kChunkReceiveTarget,
                 "SECURITY: encrypted media chunk MLS group does not match the claimed sender's session, rejecting",
                 {"sender", sender});
      if (auto unbounded = views_.sessions.warn_of_frame(
              protocol::event::SecurityWarning{sender, protocol::SecurityWarningKind::MediaSenderGroupMismatch,
                                               "Encrypted media chunk MLS group does not match the claimed sender"}))
        views_.events.emit(std::move(*unbounded));
      return DispatchOutcome::rejected();
    }
    if (identity_failure(e)) {
      KLOG_ERROR(kChunkReceiveTarget,
                 "SECURITY: encrypted media chunk failed its sender/session identity check, rejecting",
                 {"sender", sender});
      return DispatchOutcome::rejected();
    }
    const DecryptFailureClass c = decrypt_failure_class(e);
    if (c == DecryptFailureClass::GroupNotFound) {
      KLOG_INFO(kChunkReceiveTarget, "Encrypted media chunk received before session ready, queuing",
                {"sender", sender}, {"code", std::string(class_text(c))});
      // The whole message is held, together with the transport it arrived on, because nothing of
      // it has been opened yet and it must go through decryption again once a session exists.
      views_.inbound.hold_until_session(sender, m, inbound.arrived_on);
      return DispatchOutcome::undecryptable();
    }
    if (c == DecryptFailureClass::CryptoFailure && report) {
      KLOG_WARN(kChunkReceiveTarget, "Failed to decrypt media chunk; withholding ACK so the transfer can be resent",
                {"sender", sender}, {"code", std::string(class_text(c))});
      failed_event(failure_code(c), fmt::format("encrypted media chunk failed to decrypt ({}); its file transfer is "
                                                "stalled until the sender resends",
                                                class_text(c)));
      return DispatchOutcome::undecryptable();
    }
    if (c == DecryptFailureClass::SessionDesync && report) {
      KLOG_INFO(kChunkReceiveTarget, "Encrypted media chunk names an epoch this side never reached; asking the peer which session it holds",
                {"sender", sender}, {"code", std::string(class_text(c))});
      // No failure event is raised here: the remedy is to recover the session with the peer, and
      // the chunk stays unacknowledged meanwhile.
      views_.sessions.recover_session_after_desync(sender);
      return DispatchOutcome::undecryptable();
    }
    KLOG_WARN(kChunkReceiveTarget, "Failed to decrypt media chunk, dropping", {"sender", sender},
              {"code", std::string(class_text(c))});
    // What remains here is NotInitialized and Unknown, plus CryptoFailure and SessionDesync when
    // recovery is off. The reason therefore says the transfer cannot complete, where the earlier
    // ones say it is stalled until a resend.
    failed_event(failure_code(c),
                 fmt::format("encrypted media chunk failed to decrypt ({}); its file transfer cannot complete",
                             class_text(c)));
    return DispatchOutcome::consumed();
  }
  if (!opened->value()) {
    KLOG_WARN(kChunkReceiveTarget, "Media chunk decryption returned empty, dropping", {"sender", sender});
    return DispatchOutcome::consumed();
  }
  // Successful decryption is itself the proof that both sides share the session, so it is
  // confirmed before the plaintext is parsed, even if the parse then fails.
  views_.sessions.confirm_session_by_decrypt(sender);
  base::Bytes plaintext = std::move(*opened->value());
  auto parsed = MediaChunkPlaintext::parse(plaintext);
  // The decrypted buffer is wiped on both the success and the failure path, which is why this
  // stands before the check of `parsed`. It must stay after the parse, which reads the buffer; the
  // parsed chunk is held in its own Bytes.
  std::fill(plaintext.begin(), plaintext.end(), std::uint8_t{0});
  if (!parsed) {
    KLOG_WARN(kChunkReceiveTarget, "Failed to parse decrypted media chunk plaintext, dropping",
              {"message_id", id_text}, {"error", parsed.error()});
    return DispatchOutcome::consumed();
  }
  auto chunk = FileChunk::decode_binary(parsed->chunk);
  if (!chunk) {
    KLOG_WARN(kChunkReceiveTarget, "Failed to deserialize decrypted file chunk, dropping", {"sender", sender});
    return DispatchOutcome::consumed();
  }
  InboundChunk in;
  in.chunk = std::move(*chunk);
  in.context.media_metadata = std::move(parsed->sections.media_metadata);
  in.context.content_type = parsed->sections.content_type;
  in.context.rich = std::move(parsed->sections.rich);
  // The purpose is taken from the encrypted sections, not from the outer message, whereas the app
  // id below comes from the outer message.
  in.context.data_purpose = std::move(parsed->sections.data_purpose);
  if (!m.app_id.as_str().empty()) in.context.app_id = m.app_id.as_str();
  return route_inbound_chunk(sender, std::move(in));
}

// There need not be an assembly yet, as a new transfer can be refused before its first chunk
// reaches the manager. Remembering the key as failed keeps the refusal in force after the assembly
// is gone, and erasing the context also ends a transfer that an earlier chunk 0 had opened.
void FileTransferModule::refuse_transfer(const TransferKey& key) {
  manager_.cancel_file_transfer(key);
  manager_.remember_failed_transfer(key);
  contexts_.erase(key);
}

// Consumed means the chunk may be acknowledged, so it is returned only for a copy of a file
// already kept or once the manager, the stored record and, for the last chunk, the hand-over have
// all succeeded.
DispatchOutcome FileTransferModule::route_inbound_chunk(const std::string& sender, InboundChunk in) {
  // Key, index and name are copied out first because the chunk is moved into the manager further
  // down, while later events and logs still need them.
  const TransferKey key{sender, in.chunk.file_id};
  const std::uint32_t index = in.chunk.chunk_index;
  const std::string file_name = in.chunk.file_name;
  // A chunk of a file already kept for the host is a copy (its sender did
  // not hear the last acknowledgement and seals each retry afresh): it is
  // acknowledged again and opens nothing.
  if (!manager_.get_file_progress(key)) {
    // The checksum must match as well as the sender and file id: the same id with other contents
    // is not a copy and goes on as a transfer of its own.
    if (const auto kept = views_.events.kept_file(sender, key.file_id); kept && *kept == in.chunk.file_checksum) {
      KLOG_DEBUG(kChunkReceiveTarget, "Acknowledging again a chunk of a file already received", {"file_id", key.file_id},
                 {"chunk_index", std::to_string(index)});
      return DispatchOutcome::consumed();
    }
  }
  // This stands before anything touches the manager or the contexts, so a middle chunk arriving
  // after a restart cannot open an assembly that lacks the chunks acknowledged earlier.
  if (!stored_inbound_.admits(key, index)) {
    KLOG_DEBUG(kChunkReceiveTarget, "Refusing a chunk of a transfer interrupted by a restart until it starts over",
               {"file_id", key.file_id}, {"chunk_index", std::to_string(index)});
    return DispatchOutcome::rejected();
  }
  if (index == 0) {
    // The comparison must come before the context is replaced further down, or the new purpose
    // would overwrite the one it has to be checked against. A repeated chunk 0 with the same
    // purpose passes.
    if (auto it = contexts_.find(key);
        it != contexts_.end() && !same_purpose(it->second.data_purpose, in.context.data_purpose)) {
      KLOG_WARN(kChunkReceiveTarget, "Refusing a chunk 0 that reclassifies a transfer already under way",
                {"file_id", key.file_id});
      refuse_transfer(key);
      return DispatchOutcome::rejected();
    }
    // The data layer decides on the size chunk 0 declares, before the manager is given any bytes.
    // Later chunks are not put to it again.
    if (in.context.data_purpose) {
      protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver();
      const protocol::CarriedAdmission admission =
          receiver ? receiver->admit_carried_transfer(sender, *in.context.data_purpose, in.chunk.file_size)
                   : protocol::CarriedAdmission::LayerOff;
      if (admission != protocol::CarriedAdmission::Admitted) {
        log_carried_refusal(admission, key.file_id);
        refuse_transfer(key);
        return DispatchOutcome::rejected();
      }
    }
  }

  const FileChunkOutcome outcome = manager_.process_file_chunk(sender, std::move(in.chunk));
  if (!outcome.is_accepted()) {
    const FileChunkRejection r = outcome.rejection();
    // These three refusals concern limits on transfers and buffers; they let the context go and
    // may report a failure. Any other refusal rejects the chunk alone and leaves the context as it
    // is.
    if (r == FileChunkRejection::TooManyTransfers || r == FileChunkRejection::SenderQuotaExceeded ||
        r == FileChunkRejection::BufferBudgetExhausted) {
      std::optional<InboundTransferContext> removed;
      if (auto it = contexts_.find(key); it != contexts_.end()) {
        removed = std::move(it->second);
        contexts_.erase(it);
      }
      // Without chunk 0 nobody can tell whether the host or the data layer should hear of the
      // failure. If chunk 3 arrives first and is over a quota, it is refused with a log line only,
      // so that a data-layer transfer is not shown to the host.
      if (!removed && index > 0) {
        KLOG_DEBUG(kChunkReceiveTarget, "Dropping a transfer whose purpose is not yet known; no failure reported",
                   {"file_id", key.file_id});
      } else {
        // Chunk 0 names its own purpose; a later chunk's is its transfer's.
        std::optional<core::DataPurpose> purpose = index == 0 ? in.context.data_purpose : std::nullopt;
        if (!purpose && removed) purpose = removed->data_purpose;
        if (!purpose) {
          views_.events.emit(protocol::event::FileReceiveFailed{key.file_id, file_name, sender, std::string(rejection_code(r))});
        } else if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver()) {
          receiver->on_data_transfer_failed(sender, *purpose, rejection_code(r));
        }
      }
    }
    // Refused chunks are not acknowledged: the sender must not count them delivered.
    return DispatchOutcome::rejected();
  }

  const std::uint64_t now = env_.monotonic_ns();
  // The context is stored only after the manager accepted the chunk, so a refused chunk 0 leaves
  // no new entry. A later chunk refreshes the activity time but never creates a context: if chunk
  // 2 comes before chunk 0, the transfer has none until chunk 0 arrives.
  if (index == 0) {
    in.context.last_activity_ns = now;
    contexts_.insert_or_assign(key, std::move(in.context));
  } else if (auto it = contexts_.find(key); it != contexts_.end()) {
    it->second.last_activity_ns = now;
  }
  const FileTransferProgress& p = outcome.progress();
  auto ctx_it = contexts_.find(key);
  // Recorded before any chunk of it is acknowledged, so that after a restart
  // it is taken again only from its start instead of leaving its sender to
  // count delivered what this device no longer holds.
  if (!manager_.is_complete(key) &&
      !stored_inbound_.note(views_.storage.persist_context(), key, file_name,
                            ctx_it != contexts_.end() && ctx_it->second.data_purpose.has_value()))
    return DispatchOutcome::rejected();
  // Reached only when the record was written or the file is already complete. A completing chunk
  // needs no record, because it is acknowledged only after hand_over succeeds.
  stored_inbound_.accepted(key, index, now);
  // A data-layer transfer reports each arrival to its receiver and gives the host no progress; a
  // transfer whose chunk 0 is still to come reports to neither.
  if (ctx_it != contexts_.end() && ctx_it->second.data_purpose) {
    if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver())
      receiver->carried_chunk_arrived(sender, *ctx_it->second.data_purpose);
  } else if (ctx_it != contexts_.end()) {
    // At most one progress event per whole percent, and the last one always.
    const std::uint32_t before = p.received_chunks - 1;
    // An accepted chunk makes the count at least 1, so the subtraction above does not wrap. With
    // 10 chunks, going from 3 to 4 moves 30 to 40 percent and emits; with 1000, going from 500 to
    // 501 stays at 50 and emits nothing.
    if (p.received_chunks == 1 || p.received_chunks == p.total_chunks ||
        whole_percentage(before, p.total_chunks) != p.percentage)
      views_.events.emit(protocol::event::FileProgress{key.file_id, p.received_chunks, p.total_chunks, p.percentage});
  }

  if (manager_.is_complete(key)) {
    const std::optional<std::string> checksum = manager_.file_checksum(key);
    // Empty when reassembly or the integrity checks fail. On success the chunks have left the
    // assembly, and hand_over must either deliver them or put them back.
    std::optional<std::vector<base::Bytes>> chunks = manager_.take_complete(key);
    std::optional<InboundTransferContext> context;
    if (ctx_it != contexts_.end()) {
      // Copied, not moved: if hand_over fails, the entry must still be in the map when the last
      // chunk is sent again. On a failed check the entry is erased at once, and the failure report
      // below works from the copy.
      context = ctx_it->second;
      if (!chunks) contexts_.erase(ctx_it);
    }
    if (!chunks) {
      KLOG_WARN(kChunkReceiveTarget, "File transfer marked complete but reassembly or integrity checks failed",
                {"file_id", key.file_id});
      if (!context) {
        KLOG_DEBUG(kChunkReceiveTarget, "Dropping a transfer whose purpose is not yet known; no failure reported",
                   {"file_id", key.file_id});
      } else if (!context->data_purpose) {
        views_.events.emit(protocol::event::FileReceiveFailed{key.file_id, file_name, sender, "integrity_check_failed"});
      } else if (protocol::CarriedTransferReceiver* receiver = views_.ports.carried_transfer_receiver()) {
        receiver->on_data_transfer_failed(sender, *context->data_purpose, "integrity_check_failed");
      }
      // Its last chunk is not acknowledged: the sender must not report the file sent.
      return DispatchOutcome::rejected();
    }
    // Acknowledged only once kept: until then the assembly stays, whole
    // again when the sender's retry of the last chunk comes.
    if (!hand_over(key, file_name, *checksum, std::move(*chunks), context)) return DispatchOutcome::rejected();
  }
  return DispatchOutcome::consumed();
}

}  // namespace kestrane::file_transfer
