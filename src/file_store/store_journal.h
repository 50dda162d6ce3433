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

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"
#include "file_store/file_store_error.h"
#include "file_store/record_files.h"
#include "file_store/store_dirs.h"

namespace kestrane::file_store {

inline constexpr const char* kJournalLogTarget = "kestrane::file_store::journal";
// Past this many journal bytes a commit also checkpoints; a write that would
// take the journal past the hard bound checkpoints first, so the memory the
// held records take stays bounded without any commit. A checkpoint costs a
// sync per record file it writes, so it comes seldom: a file received
// through the journal in 64 KiB windows checkpoints once per 4 MiB.
inline constexpr std::size_t kJournalCheckpointBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kJournalHardBytes = 8 * 1024 * 1024;
// A record larger than this is written straight to its file rather than
// through the journal, after a sync of everything taken before it (a
// checkpoint only where the journal holds a value for that record).
inline constexpr std::size_t kJournalRecordLimit = 1024 * 1024;
inline constexpr std::size_t kJournalPathLimit = 512;
// The file grows by zeros written ahead in steps of this, so the sync after
// an append only has data to write, not the file's size as well.
inline constexpr std::size_t kJournalGrowBytes = 256 * 1024;

// Which store a record belongs to: the one whose directory holds the
// journal, or the store paired with it, whose writes it carries so that one
// sync covers both.
enum class JournalSide : std::uint8_t { Own, Guest };

inline constexpr std::size_t kJournalLinkSize = 32;
using JournalLink = std::array<std::uint8_t, kJournalLinkSize>;

// One journal entry: a record's whole new value, or its removal, by its path
// relative to its store's root. A link entry (no path, the value the pairing
// id) names the guest store the guest entries after it belong to.
struct JournalEntry {
  std::string path;
  std::optional<base::Bytes> value;  // none: removed
  JournalSide side = JournalSide::Own;
  bool link = false;
  // How many bytes of its epoch's entries the writer knew synced when it
  // wrote this one (none: an entry of the older form, which does not say).
  std::optional<std::uint32_t> synced = std::nullopt;
};

inline constexpr std::size_t kJournalFileHeader = 24;

// What a journal file holds: the epoch and the journal's id its header
// names, and the entries of that epoch up to the first torn, damaged or
// older one; `end` is where reading stopped. `damaged_at`: the entry there
// fails its checksum although a later entry of the epoch says it had been
// synced, which no power loss does. `synced`: how many bytes of the epoch's
// entries the header says were synced (none: a header of the older form).
struct JournalContents {
  std::uint64_t epoch = 0;
  std::uint32_t id = 0;
  std::vector<JournalEntry> entries;
  std::size_t end = 0;
  std::optional<std::size_t> damaged_at;
  std::optional<std::uint32_t> synced;
};

// `id` 0: a journal of the older form, bound to no marker. `synced`: the
// bytes of the epoch's entries synced before this header is written.
base::Bytes encode_journal_header(std::uint64_t epoch, std::uint32_t id = 0, std::uint32_t synced = 0);
base::Bytes encode_journal_entry(const JournalEntry& entry, std::uint64_t epoch);
// Nothing when the header is missing or damaged.
std::optional<JournalContents> read_journal(base::ByteView file);
// The entries of `epoch` from the start of `bytes`, in order.
std::vector<JournalEntry> decode_journal_entries(base::ByteView bytes, std::uint64_t epoch,
                                                 std::size_t* consumed = nullptr);
// A path an entry may name: one or two plain names under the root.
bool is_journal_path(std::string_view path);
// What the journal file at `path` holds, read without changing anything
// (none: missing, over its bound or without a readable header).
FsResult<std::optional<JournalContents>> read_journal_file(const fs::path& path);
// Whether `contents` writes a record on `side` at "<outer>.../<inner>...".
bool journal_writes_record(const JournalContents& contents, JournalSide side, std::string_view outer_prefix,
                           std::string_view inner_prefix);

// What a commit syncs: the writes something leaving the library waits on,
// or everything taken (unawaited writes too).
enum class CommitScope : std::uint8_t { Awaited, Everything };

// After a failed sync, nothing counts as synced until the journal is written
// again (a rewrite, as costly as the journal is long). An awaited commit
// tries that only when something awaited was taken since the last try, or
// when told to; otherwise it reports the failure that stands, with no I/O.
enum class RetryFailedSync : std::uint8_t { WhenWritten, Now };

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
  // it; then opens it for appending. Guest entries wait for `attach_guest`
  // (the file keeps them, and its epoch, until then). A journal that cannot
  // be read, or is gone while it may have held records, is an error whose
  // text names it, what may be lost and the way on; nothing is changed.
  FsResult<void> open();
  const fs::path& root() const { return roots_[0]; }
  const fs::path& file() const { return file_; }
  // Where the next entry goes in the file.
  std::size_t end_offset() const { return kJournalFileHeader + bytes_; }

  // A write that is not awaited (nothing leaving the library waits on it)
  // does not by itself make the next commit sync; any later commit that
  // syncs covers it, the journal being one sequence.
  FsResult<void> write(const fs::path& target, base::ByteView bytes, bool awaited = true,
                       JournalSide side = JournalSide::Own);
  // Whether there was a record to remove.
  FsResult<bool> remove(const fs::path& target, bool awaited = true, JournalSide side = JournalSide::Own);
  std::optional<Held> held(const fs::path& target, JournalSide side = JournalSide::Own) const;
  // The records held for files directly inside `dir`, by file name.
  std::map<std::string, Held> held_in(const fs::path& dir, JournalSide side = JournalSide::Own) const;

  // Writes what an earlier life left for the guest into its files when
  // `link` names the store whose entries they are; whether it did.
  FsResult<bool> place_pending_guest(const fs::path& root, const JournalLink& link);
  // Carries the paired store at `root` from here on. Guest entries an
  // earlier life left and nothing placed belonged to another store: dropped.
  FsResult<void> attach_guest(const fs::path& root, const JournalLink& link);
  // Checkpoints the guest's records into its files and lets it go; records a
  // failed checkpoint leaves stay in the file for the next opening.
  void detach_guest();
  bool holds_pending_guest() const { return pending_guest_.has_value(); }

  // What `scope` names, and everything taken before it, survives power loss
  // once this returns.
  FsResult<void> commit(CommitScope scope = CommitScope::Awaited, RetryFailedSync retry = RetryFailedSync::Now);
  // Whether something awaited was taken since the last commit that succeeded.
  bool uncommitted() const { return uncommitted_; }
  // Whether something awaited was taken since the last sync was tried.
  bool taken_since_try() const { return taken_since_try_; }
  FsResult<void> checkpoint();
  // Checkpoints and closes the file; what a failed checkpoint leaves is
  // replayed at the next open. Emptied, the marker says the journal holds
  // no record.
  void close();

 private:
  using Records = std::map<std::string, std::optional<base::Bytes>>;
  struct PendingGuest {
    JournalLink link{};
    Records records;
  };
  // The marker beside the journal: the id its journal was made with, and
  // whether the journal holds no record the files lack.
  struct Marker {
    std::uint32_t id = 0;
    bool empty = false;
  };

  FsResult<void> open_file();
  // Sets the entry's synced count as it writes it.
  FsResult<void> append(JournalEntry& entry, bool awaited);
  FsResult<void> grow_to(std::size_t end);
  // A new epoch at the start of the file: what the journal held is gone.
  FsResult<void> start_epoch(std::uint64_t epoch);
  fs::path marker_file() const { return fs::path(file_.native() + ".id"); }
  FsResult<std::optional<Marker>> read_marker();
  // Makes the marker, or writes over it. `must_be_on_disk`: synced before
  // this returns (what the journal takes next counts on it).
  FsResult<void> write_marker(bool empty, bool must_be_on_disk);
  // The journal holds no record and its empty epoch is on disk: the marker
  // says so from here on.
  void mark_empty();
  // A journal that is there but cannot be read, or gone while it may have
  // held records: reported, never replaced.
  FsError unreadable(std::string_view reason, bool journal_there = true);
  // The file's data sync, through the test seam (journal_sync_faults.h).
  FsResult<void> sync_data();
  // After a sync, the header says what it covered.
  void record_synced_length();
  // What a failed sync whose pages the kernel dropped leaves on disk.
  void drop_unsynced();
  // Writes what the journal holds again, from memory, into a new file that
  // takes the old one's place once synced.
  FsResult<void> rewrite();
  FsResult<void> apply_to_files(const fs::path& root, const Records& records);
  std::optional<std::string> relative(const fs::path& target, JournalSide side) const;

  fs::path file_;
  base::Env& env_;
  int fd_ = -1;
  std::uint64_t epoch_ = 0;
  std::uint32_t journal_id_ = 0;
  std::size_t bytes_ = 0;          // of this epoch's entries
  std::size_t committed_bytes_ = 0;  // of those, synced
  std::size_t file_size_ = 0;
  bool uncommitted_ = false;
  // The header the file holds, the synced count it names, the header as the
  // last good sync left it on disk, and whether the file holds another since.
  base::Bytes header_;
  std::size_t header_synced_ = 0;
  base::Bytes durable_header_;
  bool header_unsynced_ = false;
  // The marker is there, and says the journal holds no record.
  bool marker_on_disk_ = false;
  bool marker_empty_ = false;
  // The last opening's error is the journal's damage (not the system's).
  bool damage_reported_ = false;
  bool taken_since_try_ = false;
  // A sync of the file failed (the last try's error): it is written again
  // before anything counts as synced.
  std::optional<FsError> sync_failure_;
  // The own store's root, then the guest's (empty while none is attached).
  std::array<fs::path, 2> roots_;
  std::optional<JournalLink> link_;
  // Relative path -> the newest value (none: removed), per side.
  std::array<Records, 2> records_;
  // Guest entries an earlier life left, not yet placed.
  std::optional<PendingGuest> pending_guest_;
};

// A journal shared by the store that opened it and the store it carries:
// its mutex is taken after a store's lock, never before.
using SharedJournal = base::Mutex<StoreJournal>;

// A store's way to its journal: its own, opened when the store is made, or,
// once paired, the other store's, as its guest. Every call copies what it
// returns under the journal's mutex.
class JournalRoute {
 public:
  JournalRoute(fs::path root, std::string file_name, base::Env& env);
  ~JournalRoute();
  JournalRoute(const JournalRoute&) = delete;
  JournalRoute& operator=(const JournalRoute&) = delete;

  // Why every record call is refused: the journal did not open.
  std::optional<std::string> refusal() const;
  std::expected<void, FileStoreError> ready() const;

  FsResult<void> write(const fs::path& target, base::ByteView bytes, bool awaited);
  FsResult<bool> remove(const fs::path& target, bool awaited);
  // A record as the store holds it: the journal's newest value when it has
  // one, else the file's.
  FsResult<CappedRead> read(const fs::path& path, std::uint64_t ceiling);
  // What the journal holds for files directly inside `dir` (none: removed).
  std::map<std::string, std::optional<base::Bytes>> held_in(const fs::path& dir);

  FsResult<void> commit(CommitScope scope, RetryFailedSync retry);
  FsResult<void> checkpoint();
  // The guest lets its host go first; then the own journal closes.
  void close();

  const std::shared_ptr<SharedJournal>& own() const { return own_; }
  // From here on this store's records go into `host` as its guest.
  FsResult<void> ride_on(std::shared_ptr<SharedJournal> host, const JournalLink& link);

 private:
  std::shared_ptr<SharedJournal> own_;
  std::shared_ptr<SharedJournal> route_;
  JournalSide side_ = JournalSide::Own;
  FsResult<void> opened_;
  fs::path root_;
};

}  // namespace kestrane::file_store
