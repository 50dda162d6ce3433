/*
 * Keeps labelled key and value pairs as sealed files, with a journal between the record calls and
 * the files. Storing frames and seals the value, then hands the bytes to the journal; loading asks
 * the journal for them, opens them and compares the frame with what was asked for. File names are
 * derived from label and key, so a listing has to open each record to learn its key. Record calls
 * take the lock first, then fail if the store is closed or the journal refuses, and only then
 * touch a record.
 */
#include "file_store/mls_file_store.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "file_store/record_frame.h"

namespace kestrane::file_store {
namespace {

using protocol::MlsStorageError;
using Kind = protocol::MlsStorageError::Kind;

MlsStorageError mls_error(Kind kind, std::string text) { return MlsStorageError(kind, std::move(text)); }

}  // namespace

// journal_ is built from root_ and *env_, and members are initialised in declaration order, so
// both must stay declared before it.
MlsFileStore::MlsFileStore(fs::path root, StoreSubkeys keys, StoreLockHandle lock, std::shared_ptr<base::Env> env)
    : root_(std::move(root)),
      keys_(std::move(keys)),
      lock_(std::in_place, std::move(lock)),
      env_(std::move(env)),
      journal_(root_, kMlsJournalFile, *env_) {}

std::expected<void, FileStoreError> MlsFileStore::journal_ready() const { return journal_.ready(); }

// Turns the journal's refusal text into an error of the caller's kind, so a load fails as a load
// and a delete as a delete. Nothing comes back when the journal accepts calls.
std::optional<MlsStorageError> MlsFileStore::journal_refusal(Kind kind) const {
  if (auto text = journal_.refusal()) return mls_error(kind, std::move(*text));
  return std::nullopt;
}

protocol::MlsStorageResult<void> MlsFileStore::commit(CommitScope scope, RetryFailedSync retry) {
  // Once closed there is nothing to sync; the route changes only under the lock.
  auto guard = lock_.lock();
  if (!guard->has_value()) return {};
  if (auto done = journal_.commit(scope, retry); !done) return std::unexpected(mls_error(Kind::StoreFailed, done.error().text));
  return {};
}

FsResult<void> MlsFileStore::checkpoint() {
  auto guard = lock_.lock();
  return journal_.checkpoint();
}

void MlsFileStore::close_journal() {
  auto guard = lock_.lock();
  journal_.close();
}

FsResult<void> MlsFileStore::ride_on(std::shared_ptr<SharedJournal> journal, const JournalLink& link) {
  auto guard = lock_.lock();
  return journal_.ride_on(std::move(journal), link);
}

// The leading part "type" here and "entry" in entry_name keep the two kinds of name apart under
// the one naming key. The scan in key_check.cpp selects by the same "c_" and "e_" prefixes, so
// they must change together.
fs::path MlsFileStore::label_dir(std::string_view label) const {
  return root_ / name_record_file(keys_.naming, "c_", {"type", label});
}

std::string MlsFileStore::entry_name(std::string_view label, std::string_view key) const {
  return name_record_file(keys_.naming, "e_", {"entry", label, key});
}

std::string MlsFileStore::closed_text() const { return fmt::format("the store at {} is closed", root_.string()); }

// True only the first time a path is marked, which limits the listing to one warning per bad
// record. store and remove clear the mark, so a record that goes bad again is reported again.
bool MlsFileStore::mark_reported(const fs::path& path) { return base::lock_or_recover(reported_)->insert(path).second; }

void MlsFileStore::clear_reported(const fs::path& path) { base::lock_or_recover(reported_)->erase(path); }

// Used by load, which logs on every call and does not consult reported_.
MlsStorageError MlsFileStore::report_unreadable_record(const fs::path& path, std::string_view reason) {
  KLOG_WARN(kMlsLogTarget, "sealed MLS record is unreadable; left in place", {"path", path.string()},
            {"reason", std::string(reason)});
  return mls_error(Kind::CorruptedData, fmt::format("{}: {}; left in place", reason, path.string()));
}

// Reads the file itself, not the journal, and takes no lock, so it can be called while the lock is
// held. An error means the system refused the read; bytes that were read but are no good come back
// as RecordFileUnreadable, and callers treat the two differently.
FsResult<RecordFileRead> MlsFileStore::open_record_file(const fs::path& path, std::string_view name) const {
  auto read = read_file_capped(path, kMlsRecordCeiling);
  if (!read) return std::unexpected(read.error());
  if (read->kind == CappedRead::Kind::Missing) return RecordFileMissing{};
  if (read->kind == CappedRead::Kind::OverCeiling) return RecordFileUnreadable{};
  return open_record_bytes(read->bytes, name);
}

// The name must be the one the record was sealed under, since it is part of what is authenticated.
// Only the label and key leave this function; the plaintext, value included, stays in the
// SecretBytes.
RecordFileRead MlsFileStore::open_record_bytes(base::ByteView bytes, std::string_view name) const {
  auto plain = open_file_record(keys_.sealing, name, bytes);
  if (!plain) return RecordFileUnreadable{};
  auto frame = parse_record_frame(plain->view());
  if (!frame) return RecordFileUnreadable{};
  return RecordFileOpened{std::move(frame->key_type), std::move(frame->key_id)};
}

protocol::MlsStorageResult<void> MlsFileStore::store(std::string_view label, std::string_view key,
                                                     base::ByteView value) {
  // Framing and sealing need nothing the lock guards, so they are done before it is taken and
  // other calls do not wait for them.
  auto framed = frame_record(label, key, value);
  if (!framed) return std::unexpected(mls_error(Kind::StoreFailed, frame_error_text(framed.error())));
  crypto::SecretBytes frame(*framed);
  // The frame now lives in SecretBytes, so the ordinary buffer holding the same plaintext is wiped
  // at once, before any later step can return early.
  crypto::secure_zero(*framed);
  // The entry name serves both as file name and as associated data for the seal, so load has to
  // derive exactly the same string.
  const std::string entry = entry_name(label, key);
  auto sealed = seal_file_record(keys_.sealing, entry, frame, *env_);
  frame.clear();
  if (!sealed) return std::unexpected(mls_error(Kind::StoreFailed, "sealing the record failed"));
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(mls_error(Kind::StoreFailed, closed_text()));
  if (auto refused = journal_refusal(Kind::StoreFailed)) return std::unexpected(std::move(*refused));
  const fs::path dir = label_dir(label);
  sweep_stale_temporaries(swept_, dir, *env_);
  const fs::path path = dir / entry;
  if (auto written = journal_.write(path, *sealed, true); !written)
    return std::unexpected(mls_error(Kind::StoreFailed, written.error().text));
  clear_reported(path);
  return {};
}

protocol::MlsStorageResult<std::optional<base::Bytes>> MlsFileStore::load(std::string_view label,
                                                                         std::string_view key) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(mls_error(Kind::LoadFailed, closed_text()));
  if (auto refused = journal_refusal(Kind::LoadFailed)) return std::unexpected(std::move(*refused));
  const std::string entry = entry_name(label, key);
  const fs::path path = label_dir(label) / entry;
  // Goes through the journal because the newest bytes may not be in the file yet.
  auto read = journal_.read(path, kMlsRecordCeiling);
  if (!read) return std::unexpected(mls_error(Kind::LoadFailed, read.error().text));
  // A record that does not exist is a successful, empty result, distinct from the errors for one
  // that exists but cannot be used.
  if (read->kind == CappedRead::Kind::Missing) return std::optional<base::Bytes>{};
  if (read->kind == CappedRead::Kind::OverCeiling)
    return std::unexpected(report_unreadable_record(path, "sealed record is over the ceiling"));
  auto plain = open_file_record(keys_.sealing, entry, read->bytes);
  if (!plain) return std::unexpected(report_unreadable_record(path, "sealed record does not authenticate under this store key"));
  auto frame = parse_record_frame(plain->view());
  // Opening proves the key and the file name; this also holds the label and key written inside the
  // frame to the ones asked for.
  if (!frame || frame->key_type != label || frame->key_id != key)
    return std::unexpected(report_unreadable_record(path, "sealed record names another key"));
  const auto value = plain->view().subspan(frame->value_offset);
  return std::optional<base::Bytes>{base::Bytes(value.begin(), value.end())};
}

protocol::MlsStorageResult<void> MlsFileStore::remove(std::string_view label, std::string_view key) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(mls_error(Kind::DeleteFailed, closed_text()));
  if (auto refused = journal_refusal(Kind::DeleteFailed)) return std::unexpected(std::move(*refused));
  const fs::path path = label_dir(label) / entry_name(label, key);
  if (auto removed = journal_.remove(path, true); !removed)
    return std::unexpected(mls_error(Kind::DeleteFailed, removed.error().text));
  clear_reported(path);
  return {};
}

protocol::MlsStorageResult<std::vector<std::string>> MlsFileStore::list_keys(std::string_view label) {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(mls_error(Kind::LoadFailed, closed_text()));
  if (auto refused = journal_refusal(Kind::LoadFailed)) return std::unexpected(std::move(*refused));
  const fs::path dir = label_dir(label);
  // What the journal holds stands in for the files of the same name.
  const auto held = journal_.held_in(dir);
  std::set<std::string> keys;
  // Shared by the files and the journal's records. A file that vanished after it was listed is
  // passed over in silence, while one that is unreadable or carries another label is warned about
  // once.
  auto take = [&](const fs::path& path, const RecordFileRead& opened) {
    if (auto* record = std::get_if<RecordFileOpened>(&opened); record && record->label == label) {
      keys.insert(record->key);
    } else if (!std::holds_alternative<RecordFileMissing>(opened)) {
      if (mark_reported(path))
        KLOG_WARN(kMlsLogTarget,
                  "sealed MLS record does not open under this store key; left in place and left out of the listing",
                  {"path", path.string()});
    }
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing directory is not a failure: the label may have no records, or have them only in the
  // journal, and those are added below.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(mls_error(Kind::LoadFailed, ec.message()));
  std::size_t counted = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || !name.starts_with("e_")) continue;
    if (counted >= kListingEntryLimit) break;
    ++counted;
    // Skipping a held name matters after a change that has not reached the file: reading the file
    // would bring back the old state.
    if (held.contains(name) || entry_kind(*it) != EntryKind::RegularFile) continue;
    auto opened = open_record_file(it->path(), name);
    if (!opened) {
      // A file the system would not let us read may be a live record: the
      // listing fails rather than pretend the record is not there.
      if (mark_reported(it->path()))
        KLOG_WARN(kMlsLogTarget, "sealed MLS record could not be read; listing failed", {"path", it->path().string()},
                  {"error", opened.error().text});
      return std::unexpected(mls_error(Kind::LoadFailed, opened.error().text));
    }
    take(it->path(), *opened);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(mls_error(Kind::LoadFailed, ec.message()));
  // A held name without bytes adds no key, yet it has already hidden its file in the loop above,
  // so the record is absent from the listing.
  for (const auto& [name, record] : held)
    if (record && name.starts_with("e_")) take(dir / name, open_record_bytes(*record, name));
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Reads the pair file directly, not through the journal. Absent and unreadable are separate
// answers, so the caller can tell a store without a pair id from one whose id does not open.
std::expected<PairRead, FileStoreError> MlsFileStore::read_pair_id() {
  auto guard = lock_.lock();
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(root_.string()));
  const fs::path path = root_ / kMlsPairFile;
  auto read = read_file_capped(path, kPairFileCeiling);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(path.string(), read.error().text));
  if (read->kind == CappedRead::Kind::Missing) return PairAbsent{};
  if (read->kind == CappedRead::Kind::OverCeiling) return PairUnreadable{};
  auto plain = open_file_record(keys_.sealing, kMlsPairFile, read->bytes);
  // The exact size is required before the copy, which reads kPairIdSize bytes whatever the record
  // held.
  if (!plain || plain->size() != kPairIdSize) return PairUnreadable{};
  PairId id{};
  std::copy(plain->data(), plain->data() + kPairIdSize, id.begin());
  return id;
}

}  // namespace kestrane::file_store
