/*
 * Keeps protocol-state records in a journal and in files under hashed names, and stores, loads,
 * lists and removes them by key type and key id. A record call takes the slot lock, fails if the
 * lock handle in it is gone, fails next if the journal refuses, and only then works out a path; it
 * holds the slot lock until it returns. Stores and removals go to the journal and loads read
 * through it, while a listing merges the journal's entries with the files on disk. The pair value
 * bypasses the journal and has its own file in the root.
 */
#include "file_store/state_file_store.h"

#include <set>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/log.h"
#include "base/utf8.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"

namespace kestrane::file_store {
namespace {

using protocol::ProtocolStateError;
using StateKind = protocol::ProtocolStateError::Kind;

ProtocolStateError state_error(StateKind kind, std::string text) { return ProtocolStateError(kind, std::move(text)); }

}  // namespace

std::string hash_name_parts(std::initializer_list<std::string_view> parts) {
  const std::uint8_t zero = 0;
  crypto::Sha256 hash;
  // The zero byte marks where a part ends. Without it the parts "ab", "c" and "a", "bc" would feed
  // the hash the same bytes and share a name.
  for (auto part : parts) hash.update(base::as_bytes(part)).update({&zero, 1});
  return base::to_hex(hash.finish());
}

// The journal is built from `root_` and `*env_`, so both must stay declared above `journal_` in
// the class. The `root` parameter has been moved from by then and must not be used in its place.
StateFileStore::StateFileStore(fs::path root, StoreLockHandle lock, std::shared_ptr<base::Env> env)
    : root_(std::move(root)),
      lock_(std::in_place, std::move(lock)),
      env_(std::move(env)),
      journal_(root_, kStateJournalFile, *env_) {
  // The journal's marker and its rewrites put their temporaries here.
  sweep_stale_temporaries(swept_, root_, *env_);
}

std::expected<void, FileStoreError> StateFileStore::journal_ready() const { return journal_.ready(); }

// Gives a refusal the caller's own error kind, so the same journal trouble reads as a failed load,
// store or delete. No value means the call may go on.
std::optional<ProtocolStateError> StateFileStore::journal_refusal(StateKind kind) const {
  if (auto text = journal_.refusal()) return state_error(kind, std::move(*text));
  return std::nullopt;
}

protocol::StateResult<void> StateFileStore::commit(CommitScope scope, RetryFailedSync retry) {
  // Once closed there is nothing to sync; the route changes only under the lock.
  auto guard = lock_.lock();
  if (!guard->has_value()) return {};
  if (auto done = journal_.commit(scope, retry); !done) return std::unexpected(state_error(StateKind::StoreFailed, done.error().text));
  return {};
}

// Holds the slot lock throughout, so no store, load or removal made through this class runs while
// the journal is being written out.
FsResult<void> StateFileStore::checkpoint() {
  auto guard = lock_.lock();
  return journal_.checkpoint();
}

void StateFileStore::close_journal() {
  auto guard = lock_.lock();
  journal_.close();
}

// Takes a mutex of its own because it is public and also runs inside record calls that already
// hold the slot lock. The slot lock comes first in that order, so code holding `type_dirs_` must
// not go on to take it.
fs::path StateFileStore::type_dir(std::string_view key_type) const {
  // The library writes a few dozen key types over and over: their directory
  // names are hashed once.
  auto dirs = base::lock_or_recover(type_dirs_);
  if (auto it = dirs->find(key_type); it != dirs->end()) return it->second;
  fs::path dir = root_ / ("t_" + hash_name_parts({key_type}));
  // Nothing is evicted: once 256 types are cached, a further one is hashed again on each call and
  // still gets the right directory.
  if (dirs->size() < kTypeDirCacheLimit) dirs->emplace(std::string(key_type), dir);
  return dir;
}

fs::path StateFileStore::record_path(std::string_view key_type, std::string_view key_id) const {
  // The key type is hashed again along with the id, so the same id under two types also gets two
  // different file names. A name is "k_" and 64 hex digits.
  return type_dir(key_type) / ("k_" + hash_name_parts({key_type, key_id}));
}

std::string StateFileStore::closed_text() const { return fmt::format("the store at {} is closed", root_.string()); }

// The result of the removal is ignored: the caller gets a Corrupted error whether or not the file
// could be deleted.
ProtocolStateError StateFileStore::drop_unreadable_record(const fs::path& path, std::string_view reason) {
  KLOG_WARN(kStateLogTarget, "dropping protocol-state record", {"path", path.string()}, {"reason", std::string(reason)});
  // Only a file can be unreadable: what the journal holds was checked when stored.
  (void)remove_file_durable(path);
  return state_error(StateKind::Corrupted, fmt::format("dropped unreadable protocol-state record: {}", reason));
}

protocol::StateResult<void> StateFileStore::store(std::string_view key_type, std::string_view key_id,
                                                  base::ByteView value) {
  return store_record(key_type, key_id, value, true);
}

protocol::StateResult<void> StateFileStore::store_unawaited(std::string_view key_type, std::string_view key_id,
                                                            base::ByteView value) {
  return store_record(key_type, key_id, value, false);
}

protocol::StateResult<void> StateFileStore::store_record(std::string_view key_type, std::string_view key_id,
                                                         base::ByteView value, bool awaited) {
  // Framing comes before the lock, so copying a value of up to 8 MiB does not hold up other calls.
  // It also means an oversized record is reported as such even when the store is closed.
  auto framed = frame_record(key_type, key_id, value);
  if (!framed) return std::unexpected(state_error(StateKind::StoreFailed, frame_error_text(framed.error())));
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(state_error(StateKind::StoreFailed, closed_text()));
  if (auto refused = journal_refusal(StateKind::StoreFailed)) return std::unexpected(std::move(*refused));
  const fs::path dir = type_dir(key_type);
  sweep_stale_temporaries(swept_, dir, *env_);
  const fs::path path = record_path(key_type, key_id);
  // A record rewritten with the bytes it already holds is written for nothing.
  if (auto held = journal_.read(path, kStateRecordCeiling);
      held && held->kind == CappedRead::Kind::Bytes && held->bytes == *framed)
    return {};
  // Reached when the read above failed, found nothing, went over the ceiling or returned different
  // bytes. A read error therefore does not stop a store by itself.
  if (auto written = journal_.write(path, *framed, awaited); !written)
    return std::unexpected(state_error(StateKind::StoreFailed, written.error().text));
  return {};
}

// Asks the journal under the journal's own lock and leaves the slot lock alone, so it does not
// wait for a record call to give that up.
protocol::SyncDue StateFileStore::sync_due() const {
  return journal_.own()->lock()->uncommitted() ? protocol::SyncDue::Owed : protocol::SyncDue::NotOwed;
}

protocol::StateResult<std::optional<base::Bytes>> StateFileStore::load(std::string_view key_type,
                                                                      std::string_view key_id) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(state_error(StateKind::LoadFailed, closed_text()));
  if (auto refused = journal_refusal(StateKind::LoadFailed)) return std::unexpected(std::move(*refused));
  const fs::path path = record_path(key_type, key_id);
  // The ceiling is the largest value plus the header and two names of 4,096 bytes, 8,396,808 in
  // all, so a frame built by `frame_record` cannot exceed it.
  auto read = journal_.read(path, kStateRecordCeiling);
  if (!read) return std::unexpected(state_error(StateKind::LoadFailed, read.error().text));
  if (read->kind == CappedRead::Kind::Missing) return std::optional<base::Bytes>{};
  if (read->kind == CappedRead::Kind::OverCeiling)
    return std::unexpected(drop_unreadable_record(path, "record is over the ceiling"));
  auto frame = parse_record_frame(read->bytes);
  // The path is only a hash, so the names inside the frame decide whether this is the requested
  // record. A file copied or renamed onto this path fails here instead of being returned as
  // another key's value.
  if (!frame || frame->key_type != key_type || frame->key_id != key_id)
    return std::unexpected(drop_unreadable_record(path, "record framing does not name the requested key"));
  base::Bytes& bytes = read->bytes;
  // Cuts the frame off in place, so the buffer that was read becomes the result without a second
  // allocation. A record with an empty value yields empty bytes, which differs from the missing
  // result above.
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frame->value_offset));
  return std::optional<base::Bytes>{std::move(bytes)};
}

protocol::StateResult<void> StateFileStore::remove(std::string_view key_type, std::string_view key_id) {
  return remove_record(key_type, key_id, true);
}

protocol::StateResult<void> StateFileStore::remove_unawaited(std::string_view key_type, std::string_view key_id) {
  return remove_record(key_type, key_id, false);
}

protocol::StateResult<void> StateFileStore::remove_record(std::string_view key_type, std::string_view key_id,
                                                          bool awaited) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(state_error(StateKind::DeleteFailed, closed_text()));
  if (auto refused = journal_refusal(StateKind::DeleteFailed)) return std::unexpected(std::move(*refused));
  if (auto removed = journal_.remove(record_path(key_type, key_id), awaited); !removed)
    return std::unexpected(state_error(StateKind::DeleteFailed, removed.error().text));
  return {};
}

protocol::StateResult<std::vector<std::string>> StateFileStore::list_keys(std::string_view key_type) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(state_error(StateKind::LoadFailed, closed_text()));
  if (auto refused = journal_refusal(StateKind::LoadFailed)) return std::unexpected(std::move(*refused));
  const fs::path dir = type_dir(key_type);
  // What the journal holds stands in for the files of the same name.
  const auto held = journal_.held_in(dir);
  // The set drops duplicate ids and puts the result in sorted order.
  std::set<std::string> ids;
  // Takes the id from the frame, since the hashed file name cannot be turned back into one. A head
  // that does not parse or names another key type is skipped without an error.
  auto take = [&](base::ByteView head) {
    auto frame = parse_record_frame(head);
    if (frame && frame->key_type == key_type) ids.insert(std::move(frame->key_id));
  };
  std::error_code ec;
  // A missing directory leaves `ec` set, which skips the loop but is not a failure: records of
  // this type may so far exist only in the journal, and those are added below.
  fs::directory_iterator it(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(state_error(StateKind::LoadFailed, ec.message()));
  std::size_t examined = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (examined >= kListingEntryLimit) break;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name.size() < 2 || !name.starts_with("k_")) continue;
    // Counted after the name filter, so files with other names do not use up the limit. Links,
    // directories and names the journal holds do count once they pass the filter.
    ++examined;
    if (held.contains(name) || entry_kind(*it) != EntryKind::RegularFile) continue;
    // A record that cannot be read is a failed listing, not an absent record:
    // the restores would otherwise act as if it had never been written.
    // Only a file that vanished since the directory was read is left out.
    auto head = read_file_head(it->path(), kFrameHeaderReadLimit);
    if (!head) return std::unexpected(state_error(StateKind::LoadFailed, head.error().text));
    // The head is at most 8,200 bytes, room for the header and both names at their longest, so
    // large values are not read just to list their ids.
    if (head->has_value()) take(**head);
  }
  // A failed `increment` ends the loop with `ec` set, so a directory read that broke off midway is
  // reported instead of passing for a full listing.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(state_error(StateKind::LoadFailed, ec.message()));
  // A held name without a record adds no id here, and its file was already passed over above, so
  // the key stays out of the listing.
  for (const auto& [name, record] : held)
    if (record && name.starts_with("k_")) take(*record);
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::expected<void, FileStoreError> StateFileStore::write_pair_value(const PairId& value) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(root_.string()));
  sweep_stale_temporaries(swept_, root_, *env_);
  const fs::path path = root_ / kStatePairFile;
  // Written straight to its file with the default `DirSync::Now`, so the value does not wait for a
  // journal commit.
  if (auto written = write_file_atomically(root_, path, value, *env_); !written)
    return std::unexpected(FileStoreError::directory_unusable(path.string(), written.error().text));
  return {};
}

std::expected<std::optional<PairId>, FileStoreError> StateFileStore::read_pair_value() {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(root_.string()));
  const fs::path path = root_ / kStatePairFile;
  auto read = read_file_capped(path, kPairIdSize);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(path.string(), read.error().text));
  // A missing file, one over 32 bytes and one cut short, say at 31, all count as no pair value.
  // Only a failed read is an error.
  if (read->kind != CappedRead::Kind::Bytes || read->bytes.size() != kPairIdSize) return std::optional<PairId>{};
  PairId id{};
  std::copy(read->bytes.begin(), read->bytes.end(), id.begin());
  return std::optional<PairId>{id};
}

// Tests the key by really opening the value, then wipes the plaintext, since the caller learns
// only yes or no.
bool record_opens_under_key(base::ByteView record, const RecordFrame& frame, const protocol::RecordKey& record_key) {
  // The frame may have been parsed from other bytes than `record`, and `subspan` with an offset
  // past the end is undefined.
  if (frame.value_offset > record.size()) return false;
  auto opened = protocol::open_sealed_record(record_key, frame.key_type, frame.key_id, record.subspan(frame.value_offset));
  if (!opened) return false;
  crypto::secure_zero(*opened);
  return true;
}

}  // namespace kestrane::file_store
