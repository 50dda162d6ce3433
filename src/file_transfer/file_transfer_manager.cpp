/*
 * Cuts an outgoing file into checksummed chunks and rebuilds inbound files in memory, one assembly
 * per pair of sender and file id. An inbound chunk passes through process_file_chunk, which admits
 * or refuses it; once every index is held, complete_file or take_complete checks size and SHA-256
 * before handing bytes out. An assembly stays in inbound_ until it is forgotten, cancelled,
 * expired or dropped on failure. Dropped transfers leave a keyed hash in failed_transfers_, so
 * their later chunks are refused instead of opening a new assembly. After take_complete the caller
 * ends with give_back or forget_complete.
 */
#include "file_transfer/file_transfer_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "base/log.h"
#include "base/siphash.h"
#include "crypto/sha256.h"

namespace kestrane::file_transfer {
namespace {

constexpr const char* kFileTransferTarget = "kestrane::file_transfer";

std::string num(std::uint64_t v) { return std::to_string(v); }

// The test subtracts from the maximum instead of adding, so it cannot wrap itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The a != 0 test guards the division; a zero factor falls through to the plain product.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

void warn_budget(std::string_view file_id, std::uint64_t buffered, std::uint64_t chunk_len, std::uint64_t budget) {
  KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: buffered-bytes budget exhausted, dropping transfer",
            {"file_id", std::string(file_id)}, {"buffered", num(buffered)}, {"chunk_len", num(chunk_len)},
            {"budget", num(budget)});
}

}  // namespace

std::string_view rejection_code(FileChunkRejection r) {
  switch (r) {
    case FileChunkRejection::InvalidChunk: return "invalid_chunk";
    case FileChunkRejection::MetadataMismatch: return "metadata_mismatch";
    case FileChunkRejection::SenderMismatch: return "sender_mismatch";
    case FileChunkRejection::TooManyTransfers: return "too_many_transfers";
    case FileChunkRejection::SenderQuotaExceeded: return "sender_quota_exceeded";
    case FileChunkRejection::BufferBudgetExhausted: return "buffer_budget_exhausted";
    case FileChunkRejection::PreviouslyFailed: return "previously_failed";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "invalid_chunk";
}

// A repeated index replaces the held bytes. The old size is taken off first, so received_bytes
// stays the sum of the held chunks: with 500 received, an 80-byte chunk over a 100-byte one leaves
// 480.
void InboundAssembly::insert_chunk(std::uint32_t index, base::Bytes bytes, std::uint64_t now_ns) {
  auto [it, inserted] = chunks.try_emplace(index);
  if (!inserted) received_bytes -= it->second.size();
  received_bytes += bytes.size();
  it->second = std::move(bytes);
  last_activity_ns = now_ns;
}

// Rounds down, so 100 appears only when done reaches total: 2 of 3 gives 200 / 3 = 66. A zero
// total reports 0 instead of dividing.
std::uint8_t whole_percentage(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(saturating_mul(done, 100) / total, 100));
}

// Progress counts chunks, not bytes, so a short last chunk weighs as much as a full one.
FileTransferProgress FileTransferProgress::from_assembly(std::string file_id, const InboundAssembly& a) {
  const auto held = static_cast<std::uint32_t>(a.chunks.size());
  return FileTransferProgress{std::move(file_id), a.file_name, a.file_size, held, a.total_chunks,
                              whole_percentage(held, a.total_chunks)};
}

FileTransferManager::FileTransferManager(base::Env& env, FileTransferLimits limits) : env_(env), limits_(limits) {
  // The hash key is drawn per manager, so hashes in failed_transfers_ mean nothing to another
  // instance.
  failed_id_key_[0] = env_.random_u64();
  failed_id_key_[1] = env_.random_u64();
  const std::uint64_t m = limits_.max_file_size;
  // The most one transfer can be charged: its bytes plus bookkeeping for each chunk. A chunk holds
  // at least one byte, hence the min with the file size. With the default limits this is
  // 104,857,600 + 64 * 102,401 = 111,411,264, under the 134,217,728 budget, so nothing is clamped.
  // A smaller budget would make the largest allowed file impossible to receive even with no other
  // transfer active.
  const std::uint64_t maximal = saturating_add(m, saturating_mul(kChunkBookkeepingCharge, std::min(m, limits_.max_total_chunks())));
  if (limits_.max_total_buffered_bytes < maximal) {
    KLOG_WARN(kFileTransferTarget, "max_total_buffered_bytes below what one max_file_size transfer charges; clamping",
              {"configured", num(limits_.max_total_buffered_bytes)}, {"clamped_to", num(maximal)});
    limits_.max_total_buffered_bytes = maximal;
  }
}

// Refuses what process_file_chunk would refuse under the same limits: an empty file, one that is
// too large, or too many chunks.
std::expected<std::vector<FileChunk>, protocol::ProtocolError> FileTransferManager::split_file(
    std::string file_id, std::string file_name, base::ByteView data, std::optional<std::uint64_t> chunk_size) const {
  using protocol::ProtocolError;
  const std::uint64_t length = data.size();
  const std::uint64_t size = chunk_size.value_or(limits_.chunk_size);
  if (length > limits_.max_file_size)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("File size {} exceeds maximum {}", length, limits_.max_file_size)));
  if (length == 0) return std::unexpected(ProtocolError::invalid_argument("File is empty"));
  if (size == 0) return std::unexpected(ProtocolError::invalid_argument("Chunk size must be greater than zero"));
  // Rounds up without forming length + size, which could wrap for a huge chunk size. 100,000 bytes
  // at 32,768 give 3 full chunks and a remainder of 1,696, so 4.
  const std::uint64_t count = length / size + (length % size != 0 ? 1 : 0);
  // For a file of 104,857,600 bytes, a chunk size of 1,024 gives 102,400 chunks and passes the
  // default cap of 102,401; 1,023 gives 102,501 and is refused.
  if (count > limits_.max_total_chunks())
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Chunk size {} splits {} bytes into {} chunks, exceeding the receive-side cap of {}; use a larger "
                    "chunk size",
                    size, length, count, limits_.max_total_chunks())));
  const std::string checksum = base::to_hex(crypto::sha256(data));
  std::vector<FileChunk> chunks;
  chunks.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(i * size);
    // The min cuts the last chunk at the end of the data.
    const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(length, (i + 1) * size));
    chunks.push_back(FileChunk{file_id, file_name, length, static_cast<std::uint32_t>(count),
                               static_cast<std::uint32_t>(i), base::Bytes(begin, end), checksum});
  }
  return chunks;
}

// Checks the chunk's own claims first, then the failure memory, then the existing assembly or the
// limits for opening one; nothing is stored until all pass. Malformed or mismatching chunks are
// refused without touching an assembly already held, while running into a transfer, sender or
// budget limit marks the transfer as failed.
FileChunkOutcome FileTransferManager::process_file_chunk(std::string_view sender, FileChunk chunk) {
  const std::uint64_t f = chunk.file_size;
  const std::uint64_t t = chunk.total_chunks;
  const std::uint64_t d = chunk.chunk_data.size();
  const std::string& id = chunk.file_id;
  // is_complete and the loops that read chunks by index rely on every stored index being below
  // total_chunks.
  if (t == 0 || chunk.chunk_index >= t) return FileChunkOutcome::rejected(FileChunkRejection::InvalidChunk);
  if (f == 0 || f > limits_.max_file_size) {
    KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: claimed file_size out of bounds", {"file_id", id},
              {"file_size", num(f)}, {"max_file_size", num(limits_.max_file_size)});
    return FileChunkOutcome::rejected(FileChunkRejection::InvalidChunk);
  }
  // Each chunk carries at least one byte, so a 10-byte file cannot have 11 chunks.
  if (f < t || t > limits_.max_total_chunks()) {
    KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: claimed total_chunks out of bounds", {"file_id", id},
              {"total_chunks", num(t)}, {"file_size", num(f)}, {"max_total_chunks", num(limits_.max_total_chunks())});
    return FileChunkOutcome::rejected(FileChunkRejection::InvalidChunk);
  }
  // An empty chunk would count towards completion without bringing any bytes.
  if (d == 0 || d > f) {
    KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: chunk data length inconsistent with claimed file_size",
              {"file_id", id}, {"chunk_len", num(d)}, {"file_size", num(f)});
    return FileChunkOutcome::rejected(FileChunkRejection::InvalidChunk);
  }
  TransferKey key{std::string(sender), id};
  if (is_previously_failed(key)) {
    KLOG_DEBUG(kFileTransferTarget, "Dropping chunk of a previously failed transfer", {"file_id", id});
    return FileChunkOutcome::rejected(FileChunkRejection::PreviouslyFailed);
  }
  const std::uint64_t budget = limits_.max_total_buffered_bytes;
  auto it = inbound_.find(key);
  if (it != inbound_.end()) {
    InboundAssembly& a = it->second;
    // The file name is not compared; the name from the chunk that opened the assembly is kept.
    if (t != a.total_chunks || f != a.file_size || chunk.file_checksum != a.file_checksum) {
      KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: metadata does not match the existing assembly",
                {"file_id", id});
      return FileChunkOutcome::rejected(FileChunkRejection::MetadataMismatch);
    }
    const auto held = a.chunks.find(chunk.chunk_index);
    const std::uint64_t replaced = held == a.chunks.end() ? 0 : held->second.size();
    // The replaced chunk's bytes are taken off before the new ones count. With a file_size of 100
    // and 90 received, swapping a 40-byte chunk for 45 gives 95 and passes; 55 gives 105 and is
    // refused.
    if (a.received_bytes - replaced + d > a.file_size) {
      KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: received bytes exceed claimed file_size", {"file_id", id},
                {"received_bytes", num(a.received_bytes)}, {"chunk_len", num(d)}, {"file_size", num(a.file_size)});
      return FileChunkOutcome::rejected(FileChunkRejection::InvalidChunk);
    }
    // A replacement never grows past its bound (d ≤ file_size), so d − replaced may be negative.
    const std::uint64_t total = total_inbound_charge();
    // A new index pays its bytes plus the bookkeeping charge, a replacement only its growth. The d
    // > replaced test comes first because the unsigned difference would wrap when the chunk
    // shrinks.
    const bool over = held == a.chunks.end() ? saturating_add(total, kChunkBookkeepingCharge + d) > budget
                                             : d > replaced && total + (d - replaced) > budget;
    if (over) {
      warn_budget(id, total, d, budget);
      // The whole assembly goes, which frees its memory for other transfers. The references a and
      // held are invalid from here on.
      inbound_.erase(it);
      remember_failed_transfer(key);
      return FileChunkOutcome::rejected(FileChunkRejection::BufferBudgetExhausted);
    }
  } else {
    if (inbound_.size() >= limits_.max_concurrent_inbound) {
      KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: too many concurrent inbound transfers", {"file_id", id},
                {"active", num(inbound_.size())}, {"max", num(limits_.max_concurrent_inbound)});
      // Remembering the refusal means later chunks of this transfer get PreviouslyFailed even if a
      // slot frees up, until the entry expires or is pushed out.
      remember_failed_transfer(key);
      return FileChunkOutcome::rejected(FileChunkRejection::TooManyTransfers);
    }
    const std::size_t active = sender_active_count(sender);
    if (active >= limits_.max_inbound_per_sender) {
      KLOG_WARN(kFileTransferTarget, "Rejecting file chunk: sender's concurrent-transfer quota reached",
                {"file_id", id}, {"sender", std::string(sender)}, {"sender_active", num(active)},
                {"max", num(limits_.max_inbound_per_sender)});
      remember_failed_transfer(key);
      return FileChunkOutcome::rejected(FileChunkRejection::SenderQuotaExceeded);
    }
    const std::uint64_t total = total_inbound_charge();
    if (saturating_add(total, kChunkBookkeepingCharge + d) > budget) {
      warn_budget(id, total, d, budget);
      remember_failed_transfer(key);
      return FileChunkOutcome::rejected(FileChunkRejection::BufferBudgetExhausted);
    }
    InboundAssembly fresh;
    fresh.sender = key.sender;
    fresh.file_name = chunk.file_name;
    fresh.file_checksum = chunk.file_checksum;
    fresh.file_size = f;
    fresh.total_chunks = chunk.total_chunks;
    fresh.last_activity_ns = now();
    it = inbound_.emplace(key, std::move(fresh)).first;
  }
  it->second.insert_chunk(chunk.chunk_index, std::move(chunk.chunk_data), now());
  // key.file_id can be moved out because the map holds its own copy of the key.
  return FileChunkOutcome::accepted(FileTransferProgress::from_assembly(std::move(key.file_id), it->second));
}

// Failures are kept as 64-bit hashes, not as names, so two pairs with the same hash would share
// one entry.
std::uint64_t FileTransferManager::id_hash(const TransferKey& key) const {
  base::SipHasher13 h(failed_id_key_[0], failed_id_key_[1]);
  // The sender's length first, so that no two (sender, id) pairs share a stream.
  const std::uint64_t n = key.sender.size();
  // Without the length, ("ab", "c") and ("a", "bc") would both feed "abc". Shifting writes the low
  // byte first whatever the host's byte order.
  for (int i = 0; i < 8; ++i) h.write_byte(static_cast<std::uint8_t>(n >> (8 * i)));
  h.write(key.sender);
  h.write(key.file_id);
  return h.finish();
}

// failed_transfers_ holds the time of each failure and failed_order_ the order of first recording.
// Recording a known hash again renews its time but not its place in the queue, so eviction goes by
// first recording.
void FileTransferManager::remember_failed_transfer(const TransferKey& key) {
  const std::uint64_t hash = id_hash(key);
  auto [it, inserted] = failed_transfers_.insert_or_assign(hash, now());
  (void)it;
  // Queued only when new, so each hash stands in the queue once.
  if (inserted) failed_order_.push_back(hash);
  while (failed_transfers_.size() > kMaxRememberedFailures && !failed_order_.empty()) {
    failed_transfers_.erase(failed_order_.front());
    failed_order_.pop_front();
  }
}

bool FileTransferManager::is_previously_failed(const TransferKey& key) {
  if (failed_transfers_.empty()) return false;
  auto it = failed_transfers_.find(id_hash(key));
  if (it == failed_transfers_.end()) return false;
  // Each hit renews the entry, so a sender that keeps sending chunks of a failed transfer keeps it
  // refused.
  it->second = now();
  return true;
}

std::size_t FileTransferManager::sender_active_count(std::string_view sender) const {
  return static_cast<std::size_t>(
      std::count_if(inbound_.begin(), inbound_.end(), [&](const auto& e) { return e.second.sender == sender; }));
}

// Summed afresh on each call, so no running total has to follow inserts, replacements and
// erasures.
std::uint64_t FileTransferManager::total_inbound_charge() const {
  std::uint64_t total = 0;
  for (const auto& [key, a] : inbound_) total += a.charge();
  return total;
}

// Applies one idle limit to both remembered failures and open assemblies. Each expired assembly is
// reported to the caller and becomes a remembered failure itself.
std::vector<ExpiredTransfer> FileTransferManager::expire_stale(std::uint64_t limit_ns) {
  const std::uint64_t t = now();
  // The first test keeps the subtraction from wrapping when a stamp is not older than now. The
  // limit itself is not yet stale: with a stamp of 100 and a limit of 30, 130 stays and 131
  // expires.
  auto stale = [&](std::uint64_t instant) { return t > instant && t - instant > limit_ns; };
  std::erase_if(failed_transfers_, [&](const auto& e) { return stale(e.second); });
  // The queue must lose the same hashes as the map. A leftover would be queued twice once its
  // transfer failed again, and the older place would evict the new entry too early.
  std::erase_if(failed_order_, [&](std::uint64_t h) { return !failed_transfers_.contains(h); });
  std::vector<ExpiredTransfer> expired;
  for (auto it = inbound_.begin(); it != inbound_.end();) {
    if (!stale(it->second.last_activity_ns)) {
      ++it;
      continue;
    }
    expired.push_back(ExpiredTransfer{it->first.file_id, it->second.file_name, it->second.sender});
    // Copied before the erase, which destroys the map's own key.
    TransferKey key = it->first;
    it = inbound_.erase(it);
    remember_failed_transfer(key);
  }
  return expired;
}

// A transfer whose chunks were taken holds none, so it reads as incomplete and cannot be taken
// twice.
bool FileTransferManager::is_complete(const TransferKey& key) const {
  auto it = inbound_.find(key);
  if (it == inbound_.end()) return false;
  const InboundAssembly& a = it->second;
  // Admission keeps every key below total_chunks, so a full count means every index is held.
  return a.total_chunks != 0 && a.chunks.size() == a.total_chunks;
}

// Needs is_complete to hold, as at(i) throws on a missing index. Hashing runs in index order, so
// arrival order does not matter, and no joined copy is needed. On failure the assembly is erased:
// a is then dangling and callers must return at once. key must not refer into inbound_, because it
// is used after the erase.
bool FileTransferManager::verified(const TransferKey& key, const InboundAssembly& a) {
  std::uint64_t size = 0;
  crypto::Sha256 hash;
  for (std::uint32_t i = 0; i < a.total_chunks; ++i) {
    const auto& part = a.chunks.at(i);
    size += part.size();
    hash.update(part);
  }
  if (size != a.file_size) {
    KLOG_WARN(kFileTransferTarget, "File size mismatch — corrupted or tampered transfer", {"file_id", key.file_id},
              {"claimed", num(a.file_size)}, {"actual", num(size)});
    inbound_.erase(key);
    remember_failed_transfer(key);
    return false;
  }
  const std::string actual = base::to_hex(hash.finish());
  if (actual != a.file_checksum) {
    KLOG_WARN(kFileTransferTarget, "File checksum mismatch — corrupted or tampered transfer", {"file_id", key.file_id},
              {"expected", a.file_checksum}, {"actual", actual});
    inbound_.erase(key);
    remember_failed_transfer(key);
    return false;
  }
  return true;
}

// Copies the bytes and leaves the assembly in place, so a caller can ask again until
// forget_complete; each call verifies anew.
std::optional<base::Bytes> FileTransferManager::complete_file(const TransferKey& key) {
  if (!is_complete(key)) return std::nullopt;
  const InboundAssembly& a = inbound_.at(key);
  if (!verified(key, a)) return std::nullopt;
  base::Bytes joined;
  joined.reserve(a.received_bytes);
  for (std::uint32_t i = 0; i < a.total_chunks; ++i) {
    const auto& part = a.chunks.at(i);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

// Moves the chunks out in index order instead of copying them. The entry stays with received_bytes
// unchanged at file_size, so a late chunk of one byte or more exceeds the claimed size and is
// refused while the chunks are out.
std::optional<std::vector<base::Bytes>> FileTransferManager::take_complete(const TransferKey& key) {
  if (!is_complete(key)) return std::nullopt;
  InboundAssembly& a = inbound_.at(key);
  if (!verified(key, a)) return std::nullopt;
  std::vector<base::Bytes> chunks;
  chunks.reserve(a.total_chunks);
  for (std::uint32_t i = 0; i < a.total_chunks; ++i) chunks.push_back(std::move(a.chunks.at(i)));
  a.chunks.clear();
  return chunks;
}

// Expects the vector as take_complete returned it, since position is the chunk index.
// received_bytes needs no update because taking never lowered it. If the entry has since been
// cancelled or expired, the chunks are dropped.
void FileTransferManager::give_back(const TransferKey& key, std::vector<base::Bytes> chunks) {
  auto it = inbound_.find(key);
  if (it == inbound_.end()) return;
  for (std::uint32_t i = 0; i < chunks.size(); ++i) it->second.chunks[i] = std::move(chunks[i]);
}

// Records no failure, so the same sender may use the file id again.
void FileTransferManager::forget_complete(const TransferKey& key) { inbound_.erase(key); }

// An incomplete transfer stays open and can still finish; one that fails verification has already
// been erased by verified.
std::optional<base::Bytes> FileTransferManager::finalize_file(const TransferKey& key) {
  std::optional<base::Bytes> bytes = complete_file(key);
  if (bytes) forget_complete(key);
  return bytes;
}

std::optional<std::string> FileTransferManager::file_checksum(const TransferKey& key) const {
  if (auto it = inbound_.find(key); it != inbound_.end()) return it->second.file_checksum;
  return std::nullopt;
}

// While the chunks are taken, the entry still exists but reports 0 held and 0 percent.
std::optional<FileTransferProgress> FileTransferManager::get_file_progress(const TransferKey& key) const {
  auto it = inbound_.find(key);
  if (it == inbound_.end()) return std::nullopt;
  return FileTransferProgress::from_assembly(key.file_id, it->second);
}

// The failure entry keeps chunks still on their way from reopening the transfer. An unknown key
// returns false and is not recorded.
bool FileTransferManager::cancel_file_transfer(const TransferKey& key) {
  if (inbound_.erase(key) == 0) return false;
  remember_failed_transfer(key);
  return true;
}

std::vector<std::string> FileTransferManager::file_ids_from(std::string_view sender) const {
  std::vector<std::string> out;
  for (const auto& [key, a] : inbound_)
    if (key.sender == sender) out.push_back(key.file_id);
  return out;
}

// Several senders can be returned, since assemblies are keyed by the pair and a file id need not
// be unique.
std::vector<std::string> FileTransferManager::senders_of(std::string_view file_id) const {
  std::vector<std::string> out;
  for (const auto& [key, a] : inbound_)
    if (key.file_id == file_id) out.push_back(key.sender);
  return out;
}

}  // namespace kestrane::file_transfer
