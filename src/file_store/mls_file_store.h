#pragma once

// The MLS store over a directory: every value is framed with its label and
// key, sealed as a "KMS1" file under the sealing key and stored under names
// made with the naming key. A file that does not open is reported and left
// in place, never deleted.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.h"
#include "file_store/file_store_error.h"
#include "file_store/mls_record_seal.h"
#include "file_store/record_files.h"
#include "file_store/state_file_store.h"
#include "file_store/store_dirs.h"
#include "file_store/store_journal.h"
#include "file_store/store_key.h"
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::file_store {

inline constexpr const char* kMlsLogTarget = "kestrane::file_store::mls";
inline constexpr const char* kMlsJournalFile = "mls-store.journal";

struct RecordFileMissing {};
struct RecordFileUnreadable {};
struct RecordFileOpened {
  std::string label;
  std::string key;
};
using RecordFileRead = std::variant<RecordFileMissing, RecordFileUnreadable, RecordFileOpened>;

struct PairAbsent {};
struct PairUnreadable {};
using PairRead = std::variant<PairAbsent, PairId, PairUnreadable>;

class MlsFileStore final : public protocol::MlsStorage {
 public:
  MlsFileStore(fs::path root, StoreSubkeys keys, StoreLockHandle lock, std::shared_ptr<base::Env> env);

  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override;
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override;

  // Reads, opens and checks the frame of one record file; the value is wiped.
  FsResult<RecordFileRead> open_record_file(const fs::path& path, std::string_view name) const;
  std::expected<PairRead, FileStoreError> read_pair_id();

  // Whether the journal opened (what it held replayed); every record call
  // fails while it has not.
  std::expected<void, FileStoreError> journal_ready() const;
  // Everything stored so far survives power loss once this returns.
  protocol::MlsStorageResult<void> commit(CommitScope scope = CommitScope::Awaited,
                                     RetryFailedSync retry = RetryFailedSync::Now);
  // Checkpoints the journal and closes it; called before the lock goes.
  void close_journal();
  // Writes every record the journal holds into its file and empties it.
  FsResult<void> checkpoint();
  // From here on the records go into the paired state store's journal, so
  // that one sync covers both stores.
  FsResult<void> ride_on(std::shared_ptr<SharedJournal> journal, const JournalLink& link);

  fs::path label_dir(std::string_view label) const;
  std::string entry_name(std::string_view label, std::string_view key) const;
  const fs::path& root() const { return root_; }
  const crypto::Secret32& sealing_key() const { return keys_.sealing; }
  base::Env& env() { return *env_; }
  LockSlot& lock_slot() { return lock_; }
  SweptDirs& swept_dirs() { return swept_; }

 private:
  std::string closed_text() const;
  std::optional<protocol::MlsStorageError> journal_refusal(protocol::MlsStorageError::Kind kind) const;
  // Opens a sealed record's bytes and checks its frame.
  RecordFileRead open_record_bytes(base::ByteView bytes, std::string_view name) const;
  bool mark_reported(const fs::path& path);
  void clear_reported(const fs::path& path);
  protocol::MlsStorageError report_unreadable_record(const fs::path& path, std::string_view reason);

  fs::path root_;
  StoreSubkeys keys_;
  LockSlot lock_;
  SweptDirs swept_;
  base::Mutex<std::set<fs::path>> reported_;
  std::shared_ptr<base::Env> env_;
  JournalRoute journal_;
};

// Proves the store key against the key check, or against the records where
// the check does not open, and writes the check when it may.
std::expected<void, FileStoreError> check_store_key(MlsFileStore& store);

}  // namespace kestrane::file_store
