#pragma once

// The protocol-state store over a directory: one file per record, one
// directory per key type, both named by hashes. Values arrive already sealed
// where they must be; the store adds only the record frame naming the key.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "file_store/file_store_error.h"
#include "file_store/record_files.h"
#include "file_store/record_frame.h"
#include "file_store/store_dirs.h"
#include "file_store/store_journal.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::file_store {

inline constexpr const char* kStateLogTarget = "kestrane::file_store::state";
inline constexpr const char* kStatePairFile = "state-store.pair";
inline constexpr const char* kStateJournalFile = "state-store.journal";
inline constexpr std::size_t kPairIdSize = 32;
inline constexpr std::size_t kListingEntryLimit = 65'536;

using PairId = std::array<std::uint8_t, kPairIdSize>;

// SHA-256 over each part followed by one zero byte, as 64 hex digits.
std::string hash_name_parts(std::initializer_list<std::string_view> parts);

class StateFileStore final : public protocol::ProtocolStateStorageProvider {
 public:
  StateFileStore(fs::path root, StoreLockHandle lock, std::shared_ptr<base::Env> env);

  protocol::StateResult<void> store(std::string_view key_type, std::string_view key_id, base::ByteView value) override;
  // Journaled without making the next commit sync for them.
  protocol::StateResult<void> store_unawaited(std::string_view key_type, std::string_view key_id,
                                              base::ByteView value) override;
  protocol::StateResult<void> remove_unawaited(std::string_view key_type, std::string_view key_id) override;
  // Owed while the journal holds an awaited write no commit has synced.
  protocol::SyncDue sync_due() const override;
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view key_type, std::string_view key_id) override;
  protocol::StateResult<void> remove(std::string_view key_type, std::string_view key_id) override;
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view key_type) override;

  // Whether the journal opened (what it held replayed); every record call
  // fails while it has not.
  std::expected<void, FileStoreError> journal_ready() const;
  // Everything stored so far survives power loss once this returns.
  protocol::StateResult<void> commit(CommitScope scope = CommitScope::Awaited,
                                     RetryFailedSync retry = RetryFailedSync::Now);
  // Checkpoints the journal and closes it; called before the lock goes.
  void close_journal();
  // Writes every record the journal holds into its file and empties it.
  FsResult<void> checkpoint();
  // The journal the paired MLS store's writes ride on. Its records hold
  // nothing the MLS store's files do not: they are sealed the same.
  const std::shared_ptr<SharedJournal>& journal() const { return journal_.own(); }

  std::expected<void, FileStoreError> write_pair_value(const PairId& value);
  std::expected<std::optional<PairId>, FileStoreError> read_pair_value();

  fs::path type_dir(std::string_view key_type) const;
  fs::path record_path(std::string_view key_type, std::string_view key_id) const;
  const fs::path& root() const { return root_; }

  LockSlot& lock_slot() { return lock_; }
  SweptDirs& swept_dirs() { return swept_; }

 private:
  std::string closed_text() const;
  protocol::StateResult<void> store_record(std::string_view key_type, std::string_view key_id, base::ByteView value,
                                           bool awaited);
  protocol::StateResult<void> remove_record(std::string_view key_type, std::string_view key_id, bool awaited);
  std::optional<protocol::ProtocolStateError> journal_refusal(protocol::ProtocolStateError::Kind kind) const;
  protocol::ProtocolStateError drop_unreadable_record(const fs::path& path, std::string_view reason);

  fs::path root_;
  LockSlot lock_;
  SweptDirs swept_;
  std::shared_ptr<base::Env> env_;
  static constexpr std::size_t kTypeDirCacheLimit = 256;
  mutable base::Mutex<std::map<std::string, fs::path, std::less<>>> type_dirs_;
  JournalRoute journal_;
};

// Whether the value of a framed record opens under `record_key` at the
// address the frame names.
bool record_opens_under_key(base::ByteView record, const RecordFrame& frame, const protocol::RecordKey& record_key);

}  // namespace kestrane::file_store
