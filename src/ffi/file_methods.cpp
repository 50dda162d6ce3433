// The handle's file and media methods: lifts turned into the transfers
// module's operations under the inner lock, and its refusals lowered.

#include <string>

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "ffi/rich_options.h"
#include "file_transfer/file_transfer_module.h"

namespace kestrane::ffi {
namespace {

constexpr const char* kFileChunkRejected = "File chunk rejected: ";
constexpr const char* kFileNotFoundOrIncomplete = "File not found or incomplete";
constexpr const char* kFileTransferNotFound = "File transfer not found";
constexpr const char* kNoFileTransfers = "File transfer is not available on this handle";

FfiError chunk_refusal(file_transfer::FileChunkRejection r) {
  std::string text = kFileChunkRejected + std::string(file_transfer::rejection_code(r));
  switch (r) {
    case file_transfer::FileChunkRejection::InvalidChunk:
    case file_transfer::FileChunkRejection::MetadataMismatch:
    case file_transfer::FileChunkRejection::SenderMismatch: return FfiError::invalid_argument(std::move(text));
    default: return FfiError::invalid_state(std::move(text));
  }
}

// The rich media options checked before any lock, as the rich message's are.
std::expected<file_transfer::FileSendOptions, FfiError> check_rich_media_options(RichMediaOptions options) {
  file_transfer::FileSendOptions out;
  if (auto checked = check_reply_and_forward(options, out); !checked) return std::unexpected(std::move(checked.error()));
  if (options.media_metadata) out.media_metadata = core_media_metadata(std::move(*options.media_metadata));
  out.caption = std::move(options.caption);
  out.reply_to_msg = std::move(options.reply_to_msg);
  out.file_id = std::move(options.file_id);
  out.app_id = std::move(options.app_id);
  return out;
}

}  // namespace

std::expected<std::string, FfiError> Kestrane::send_file(std::string recipient, base::ByteView file_data,
                                                         std::string file_name) {
  return send_media(std::move(recipient), file_data, std::move(file_name), ContentType::File,
                    std::nullopt);
}

std::expected<std::string, FfiError> Kestrane::send_media(std::string recipient, base::ByteView file_data,
                                                          std::string file_name, ContentType content_type,
                                                          std::optional<MediaMetadata> media_metadata) {
  RichMediaOptions options;
  options.media_metadata = std::move(media_metadata);
  return send_media_rich(std::move(recipient), file_data, std::move(file_name), content_type,
                         std::move(options));
}

std::expected<std::string, FfiError> Kestrane::send_media_rich(std::string recipient, base::ByteView file_data,
                                                               std::string file_name, ContentType content_type,
                                                               RichMediaOptions options) {
  auto checked = check_rich_media_options(std::move(options));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!files_) return std::unexpected(FfiError::internal(kNoFileTransfers));
  auto state = (*inner)->core().run_state();
  if (!state) return std::unexpected(lower_send_error(std::move(state.error())));
  if (*state != protocol::RunState::Running) return std::unexpected(lower_send_error(protocol::ProtocolError::not_started()));
  // Split straight from the host's buffer: no whole copy of the file beside its chunks.
  auto id = files_->send_file_transfer(recipient, file_data, std::move(file_name),
                                       core_content_type(content_type), std::move(*checked));
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return std::move(*id);
}

std::expected<void, FfiError> Kestrane::process_file_chunk(std::string file_id, std::uint32_t chunk_index,
                                                           std::uint32_t total_chunks, std::uint64_t file_size,
                                                           std::string file_name, std::string file_checksum,
                                                           base::Bytes data) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!files_) return std::unexpected(FfiError::internal(kNoFileTransfers));
  file_transfer::FileChunk chunk{std::move(file_id), std::move(file_name), file_size, total_chunks,
                                 chunk_index,        std::move(data),      std::move(file_checksum)};
  const file_transfer::FileChunkOutcome outcome = files_->process_file_chunk(std::move(chunk));
  if (!outcome.is_accepted()) return std::unexpected(chunk_refusal(outcome.rejection()));
  return {};
}

std::expected<void, FfiError> Kestrane::cancel_file_transfer(std::string file_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!files_ || !files_->cancel_file_transfer(file_id))
    return std::unexpected(FfiError::invalid_state(kFileTransferNotFound));
  return {};
}

std::expected<void, FfiError> Kestrane::finalize_file(std::string file_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!files_ || !files_->finalize_file(file_id))
    return std::unexpected(FfiError::invalid_state(kFileNotFoundOrIncomplete));
  return {};
}

std::optional<FileProgress> Kestrane::get_file_progress(std::string file_id) {
  auto inner = lock_inner_recovering();
  if (!files_) return std::nullopt;
  auto p = files_->get_file_progress(file_id);
  if (!p) return std::nullopt;
  return FileProgress{std::move(p->file_id), p->received_chunks, p->total_chunks, p->percentage};
}

}  // namespace kestrane::ffi
