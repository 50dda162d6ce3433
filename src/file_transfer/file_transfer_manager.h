#pragma once

// The owner of inbound file-transfer state: one reassembly per transfer under
// fixed limits on size, chunk count, concurrent transfers, transfers per
// sender and buffered memory, and a bounded memory of failed transfers whose
// late chunks are dropped cheaply. It also cuts outbound files into chunks.
//
// Assemblies and the failed memory are keyed by sender and file id together:
// a peer that learns someone else's file id cannot open, poison or take over
// that sender's transfer. Memory is bounded by the budget (at most
// `max_total_buffered_bytes` of charge, 32 assemblies, 1,024 remembered ids),
// whatever a peer sends.
//
// No lock of its own: reached only under the protocol handle's inner lock.
// Instants come from the Env's monotonic clock.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/file_transfer_limits.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::file_transfer {

// Why an inbound chunk was refused; the codes are stable texts.
enum class FileChunkRejection : std::uint8_t {
  InvalidChunk = 0,
  MetadataMismatch = 1,
  SenderMismatch = 2,  // kept for its code; keying by sender leaves nothing to mismatch
  TooManyTransfers = 3,
  SenderQuotaExceeded = 4,
  BufferBudgetExhausted = 5,
  PreviouslyFailed = 6,
};

// "invalid_chunk", "metadata_mismatch", ..., "previously_failed".
std::string_view rejection_code(FileChunkRejection r);

// Whose transfer: the sender given with its chunks and the sender's file id.
struct TransferKey {
  std::string sender;
  std::string file_id;
  auto operator<=>(const TransferKey&) const = default;
};

struct InboundAssembly {
  std::string sender;
  std::string file_name;
  std::string file_checksum;
  std::uint64_t last_activity_ns = 0;  // monotonic
  std::unordered_map<std::uint32_t, base::Bytes> chunks;
  std::uint64_t file_size = 0;
  std::uint64_t received_bytes = 0;
  std::uint32_t total_chunks = 0;

  // Stores or replaces the chunk at `index`; a repeated index counts once.
  void insert_chunk(std::uint32_t index, base::Bytes bytes, std::uint64_t now_ns);
  std::uint64_t charge() const { return kChunkBookkeepingCharge * chunks.size() + received_bytes; }
};

// Whole percent, rounded down: chunks × 100 / total (53 of 100 gives 53).
std::uint8_t whole_percentage(std::uint64_t done, std::uint64_t total);

struct FileTransferProgress {
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t received_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::uint8_t percentage = 0;

  static FileTransferProgress from_assembly(std::string file_id, const InboundAssembly& a);
  bool operator==(const FileTransferProgress&) const = default;
};

class FileChunkOutcome {
 public:
  static FileChunkOutcome accepted(FileTransferProgress p) { return FileChunkOutcome(std::move(p), std::nullopt); }
  static FileChunkOutcome rejected(FileChunkRejection r) { return FileChunkOutcome({}, r); }

  bool is_accepted() const { return !rejection_; }
  // Meaningful only when accepted.
  const FileTransferProgress& progress() const { return progress_; }
  // Meaningful only when rejected.
  FileChunkRejection rejection() const { return rejection_.value_or(FileChunkRejection::InvalidChunk); }

 private:
  FileChunkOutcome(FileTransferProgress p, std::optional<FileChunkRejection> r)
      : progress_(std::move(p)), rejection_(r) {}
  FileTransferProgress progress_;
  std::optional<FileChunkRejection> rejection_;
};

struct ExpiredTransfer {
  std::string file_id;
  std::string file_name;
  std::string sender;
  bool operator==(const ExpiredTransfer&) const = default;
};

class FileTransferManager {
 public:
  static constexpr std::size_t kMaxRememberedFailures = 1024;

  // Draws the key of the failed-id hash from `env`; may raise the budget to
  // what one maximal transfer charges (with a warning).
  explicit FileTransferManager(base::Env& env, FileTransferLimits limits = {});

  const FileTransferLimits& limits() const { return limits_; }

  // The chunks of a file in index order, each `chunk_size` long but the last
  // (the limits' default when none is given). Refusals are invalid-request
  // errors whose text is the message alone.
  std::expected<std::vector<FileChunk>, protocol::ProtocolError> split_file(
      std::string file_id, std::string file_name, base::ByteView data,
      std::optional<std::uint64_t> chunk_size = std::nullopt) const;

  // Admits one chunk from `sender`. Every refusal is an outcome, never an error.
  FileChunkOutcome process_file_chunk(std::string_view sender, FileChunk chunk);

  void remember_failed_transfer(const TransferKey& key);
  // Refreshes the entry's instant on a hit.
  bool is_previously_failed(const TransferKey& key);
  std::size_t sender_active_count(std::string_view sender) const;
  std::uint64_t total_inbound_charge() const;

  // Forgets failed ids and removes assemblies idle for more than `limit_ns`;
  // each removed assembly is remembered as failed and returned.
  std::vector<ExpiredTransfer> expire_stale(std::uint64_t limit_ns);

  // The verified bytes of a complete transfer (size, then SHA-256), its
  // assembly kept until `forget_complete`, so that a file the receiving
  // side could not yet keep is whole again when its last chunk comes back;
  // nothing when unknown, incomplete or failed (a failed one is removed and
  // remembered).
  std::optional<base::Bytes> complete_file(const TransferKey& key);
  // The same check, with the chunks taken out in index order rather than
  // joined (no copy of the file is made): the assembly stays, holding none,
  // until `forget_complete`, or `give_back` makes it whole again.
  std::optional<std::vector<base::Bytes>> take_complete(const TransferKey& key);
  // The chunks `take_complete` took, back in their assembly.
  void give_back(const TransferKey& key, std::vector<base::Bytes> chunks);
  // Lets a complete assembly go, not remembered as failed.
  void forget_complete(const TransferKey& key);
  // complete_file, then forget_complete.
  std::optional<base::Bytes> finalize_file(const TransferKey& key);
  // The checksum the transfer's chunks carry, while it has an assembly.
  std::optional<std::string> file_checksum(const TransferKey& key) const;
  bool is_complete(const TransferKey& key) const;
  std::optional<FileTransferProgress> get_file_progress(const TransferKey& key) const;
  // Removes the transfer and remembers it like a failure, so that its late
  // chunks are refused instead of opening an assembly that cannot complete.
  bool cancel_file_transfer(const TransferKey& key);

  // The senders holding an assembly under `file_id`, for callers that know
  // only the id (the host's own calls).
  std::vector<std::string> senders_of(std::string_view file_id) const;
  // The file ids of the sender's assemblies.
  std::vector<std::string> file_ids_from(std::string_view sender) const;
  std::size_t inbound_count() const { return inbound_.size(); }

 private:
  std::uint64_t id_hash(const TransferKey& key) const;
  // Whether the complete assembly's chunks, in index order, are the file its
  // chunks claim (size, then SHA-256); one that is not is removed and
  // remembered as failed.
  bool verified(const TransferKey& key, const InboundAssembly& a);
  std::uint64_t now() const { return env_.monotonic_ns(); }

  base::Env& env_;
  FileTransferLimits limits_;
  std::map<TransferKey, InboundAssembly> inbound_;
  std::unordered_map<std::uint64_t, std::uint64_t> failed_transfers_;  // id hash -> instant (ns)
  std::deque<std::uint64_t> failed_order_;
  std::uint64_t failed_id_key_[2];
};

}  // namespace kestrane::file_transfer
