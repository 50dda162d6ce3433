/*
 * Decides whether a store may be used with the key it was opened with, and leaves a check file
 * that settles the question quickly next time. The check file is tried first, and if it opens to
 * the expected text no record is read. Otherwise a bounded scan looks for a record that opens, and
 * its findings choose between an error and writing a new check. The store's lock is held
 * throughout, so the scan relies on calls that take no lock themselves.
 */
#include "file_store/mls_file_store.h"

#include "base/log.h"
#include "base/utf8.h"

namespace kestrane::file_store {
namespace {

constexpr std::size_t kScanAttemptLimit = 64;
constexpr std::size_t kScanEntriesPerLabel = 64;

enum class CheckState { Absent, Unverified };

// Weighed by check_store_key in the order opened, read_error, refuted. With all three unset the
// scan found no evidence either way, as in an empty store.
struct ScanOutcome {
  bool opened = false;
  bool refuted = false;
  std::optional<FileStoreError> read_error;
};

std::expected<ScanOutcome, FileStoreError> scan_records(const MlsFileStore& store) {
  ScanOutcome out;
  std::size_t attempts = 0;
  std::error_code ec;
  fs::directory_iterator labels(store.root(), ec);
  if (ec) return std::unexpected(FileStoreError::directory_unusable(store.root().string(), ec.message()));
  for (; labels != fs::directory_iterator(); labels.increment(ec)) {
    if (ec) break;
    const std::string label_name = labels->path().filename().string();
    // entry_kind reports a symlink as a link, so a linked directory is not entered.
    if (!base::is_valid_utf8(label_name) || !label_name.starts_with("c_") ||
        entry_kind(*labels) != EntryKind::Directory)
      continue;
    std::error_code inner_ec;
    fs::directory_iterator entries(labels->path(), inner_ec);
    if (inner_ec) {
      // The label directory went away between being listed and being opened, which says nothing
      // about the key.
      if (inner_ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(FileStoreError::directory_unusable(labels->path().string(), inner_ec.message()));
    }
    std::size_t counted = 0;
    for (; entries != fs::directory_iterator() && attempts < kScanAttemptLimit; entries.increment(inner_ec)) {
      if (inner_ec) break;
      const std::string name = entries->path().filename().string();
      if (!base::is_valid_utf8(name) || !name.starts_with("e_")) continue;
      if (++counted > kScanEntriesPerLabel) break;
      if (entry_kind(*entries) != EntryKind::RegularFile) continue;
      auto opened = store.open_record_file(entries->path(), name);
      // Keeps the first read failure and goes on, since a later record that opens outweighs it.
      if (!opened) {
        if (!out.read_error)
          out.read_error = FileStoreError::directory_unusable(entries->path().string(), opened.error().text);
        continue;
      }
      if (std::holds_alternative<RecordFileOpened>(*opened)) {
        out.opened = true;
        return out;
      }
      // Only a record that was read and did not open uses up an attempt; one that vanished counts
      // for nothing.
      if (std::holds_alternative<RecordFileUnreadable>(*opened)) {
        out.refuted = true;
        ++attempts;
      }
    }
    if (attempts >= kScanAttemptLimit) break;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up here.
  if (ec) return std::unexpected(FileStoreError::directory_unusable(store.root().string(), ec.message()));
  return out;
}

}  // namespace

std::expected<void, FileStoreError> check_store_key(MlsFileStore& store) {
  auto guard = store.lock_slot().lock();
  if (!guard->has_value()) return std::unexpected(FileStoreError::closed(store.root().string()));
  sweep_stale_temporaries(store.swept_dirs(), store.root(), store.env());
  const fs::path check_path = store.root() / kKeyCheckFile;
  auto read = read_file_capped(check_path, kKeyCheckCeiling);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(check_path.string(), read.error().text));
  CheckState check = CheckState::Absent;
  if (read->kind == CappedRead::Kind::OverCeiling) {
    check = CheckState::Unverified;
  } else if (read->kind == CappedRead::Kind::Bytes) {
    auto plain = open_file_record(store.sealing_key(), kKeyCheckFile, read->bytes);
    if (plain && base::as_chars(plain->view()) == kKeyCheckLabel) return {};
    check = CheckState::Unverified;
  }

  auto scan = scan_records(store);
  if (!scan) return std::unexpected(scan.error());
  if (scan->opened) {
    if (check == CheckState::Unverified)
      KLOG_WARN(kMlsLogTarget, "store key check does not open but a record does; rebuilding the check",
                {"path", check_path.string()});
  } else if (scan->read_error) {
    // Tested before the mismatch, because the record that could not be read may be the one this
    // key opens.
    return std::unexpected(*scan->read_error);
  } else if (scan->refuted) {
    return std::unexpected(FileStoreError::key_mismatch(store.root().string()));
  } else if (check == CheckState::Unverified) {
    return std::unexpected(FileStoreError::key_check_unverifiable(check_path.string()));
  }

  // Reached when a record opened, or when there was neither a check file nor any evidence; in the
  // second case this key becomes the one later checks are held to.
  auto sealed = seal_file_record(store.sealing_key(), kKeyCheckFile, base::as_bytes(kKeyCheckLabel), store.env());
  if (!sealed)
    return std::unexpected(FileStoreError::key_unavailable(
        StoreKeyError(StoreKeyError::Kind::SourceFailed, "sealing the key check failed")));
  if (auto written = write_file_atomically(store.root(), check_path, *sealed, store.env()); !written)
    return std::unexpected(FileStoreError::directory_unusable(check_path.string(), written.error().text));
  return {};
}

}  // namespace kestrane::file_store
