#pragma once

// A store's write-ahead journal. A record write is appended to one journal
// file at once (so a killed process loses nothing the store took) and held
// in memory; the record files follow only at a checkpoint, after the journal
// is on disk, so they are never ahead of it and a replay after power loss
// gives every write up to some point and nothing after it. `commit` makes all
// that was taken survive power loss with one data sync, however many records
// it covers; the host-facing layer calls it before anything that depends on
// those records leaves the library. A checkpoint replaces each record file
// atomically (temporary, sync, rename, directory sync), then empties the
// journal. Opening replays what a journal holds into the files. The journal
// holds exactly the bytes the record files get (sealed where they must be),
// so its copies are not wiped; a record removed or replaced stays in the
// journal's space until a later epoch writes over it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "file_store/file_store_error.h"
#include "file_store/record_files.h"
#include "file_store/store_dirs.h"

namespace kestrane::file_store {

inline constexpr const char* kJournalLogTarget = "kestrane::file_store::journal";
// Past this many journal bytes a commit also checkpoints; a write that would
// take the journal past the hard bound checkpoints first, so the memory the
// held records take stays bounded without any commit.
inline constexpr std::size_t kJournalCheckpointBytes = 1024 * 1024;
inline constexpr std::size_t kJournalHardBytes = 2 * 1024 * 1024;
// A record larger than this is written straight to its file, after a
// checkpoint, rather than through the journal.
inline constexpr std::size_t kJournalRecordLimit = 1024 * 1024;
inline constexpr std::size_t kJournalPathLimit = 512;

// One journal entry: a record's whole new value, or its removal, by its path
// relative to the store's root.
struct JournalEntry {
  std::string path;
  std::optional<base::Bytes> value;  // none: removed
};

inline constexpr std::size_t kJournalFileHeader = 24;

// What a journal file holds: the epoch its header names and the entries of
// that epoch up to the first torn, damaged or older one; `end` is where
// reading stopped.
struct JournalContents {
  std::uint64_t epoch = 0;
  std::vector<JournalEntry> entries;
  std::size_t end = 0;
};

base::Bytes encode_journal_header(std::uint64_t epoch);
base::Bytes encode_journal_entry(const JournalEntry& entry, std::uint64_t epoch);
// Nothing when the header is missing or damaged (nothing to replay).
std::optional<JournalContents> read_journal(base::ByteView file);
// The entries of `epoch` from the start of `bytes`, in order.
std::vector<JournalEntry> decode_journal_entries(base::ByteView bytes, std::uint64_t epoch,
                                                 std::size_t* consumed = nullptr);
// A path an entry may name: one or two plain names under the root.
bool is_journal_path(std::string_view path);

// What a commit syncs: the writes something leaving the library waits on,
// or everything taken (unawaited writes too).
enum class CommitScope : std::uint8_t { Awaited, Everything };

class StoreJournal {
 public:
  // What the journal holds for one record since the last checkpoint.
  struct Held {
    const base::Bytes* value = nullptr;  // null: removed
  };

  StoreJournal(fs::path root, std::string file_name, base::Env& env);
  ~StoreJournal();
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Replays what the journal file holds into the record files and empties
  // it; then opens it for appending.
  FsResult<void> open();
  const fs::path& root() const { return root_; }
  const fs::path& file() const { return file_; }
  // Where the next entry goes in the file.
  std::size_t end_offset() const { return kJournalFileHeader + bytes_; }

  // A write that is not awaited (nothing leaving the library waits on it)
  // does not by itself make the next commit sync; any later commit that
  // syncs covers it, the journal being one sequence.
  FsResult<void> write(const fs::path& target, base::ByteView bytes, bool awaited = true);
  // Whether there was a record to remove.
  FsResult<bool> remove(const fs::path& target, bool awaited = true);
  std::optional<Held> held(const fs::path& target) const;
  // The records held for files directly inside `dir`, by file name.
  std::map<std::string, Held> held_in(const fs::path& dir) const;

  // What `scope` names, and everything taken before it, survives power loss
  // once this returns.
  FsResult<void> commit(CommitScope scope = CommitScope::Awaited);
  // Whether something awaited was taken since the last commit that succeeded.
  bool uncommitted() const { return uncommitted_; }
  FsResult<void> checkpoint();
  // Checkpoints and closes the file; what a failed checkpoint leaves is
  // replayed at the next open.
  void close();

 private:
  FsResult<void> append(const JournalEntry& entry, bool awaited);
  // A new epoch at the start of the file: what the journal held is gone.
  FsResult<void> start_epoch(std::uint64_t epoch);
  FsResult<void> apply_to_files(const std::map<std::string, std::optional<base::Bytes>>& records);
  std::string relative(const fs::path& target) const;

  fs::path root_;
  fs::path file_;
  base::Env& env_;
  int fd_ = -1;
  std::uint64_t epoch_ = 0;
  std::size_t bytes_ = 0;          // of this epoch's entries
  std::size_t committed_bytes_ = 0;  // of those, synced
  bool uncommitted_ = false;
  // Relative path -> the newest value (none: removed).
  std::map<std::string, std::optional<base::Bytes>> records_;
};

// A store's journal beside the store's lock: opened (what it held
// replayed) when the store is made; these calls take the lock and do
// nothing once the store is closed.
class LockedJournal {
 public:
  LockedJournal(fs::path root, std::string file_name, base::Env& env, LockSlot& lock);
  // For the store's own calls, which hold the lock.
  StoreJournal& held_under_lock() { return journal_; }
  // Why every record call is refused: the journal did not open.
  std::optional<std::string> refusal() const;
  std::expected<void, FileStoreError> ready() const;
  FsResult<void> commit(CommitScope scope);
  FsResult<void> checkpoint();
  void close();

 private:
  LockSlot& lock_;
  StoreJournal journal_;
  FsResult<void> opened_;
};

// A record as the store holds it: the journal's newest value when it has
// one, else the file's.
FsResult<CappedRead> read_record(const StoreJournal& journal, const fs::path& path, std::uint64_t ceiling);

}  // namespace kestrane::file_store
