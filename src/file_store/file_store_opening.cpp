#include "file_store/file_store_opening.h"

#include <array>

#include "file_store/store_dirs.h"
#include "file_store/store_journal.h"
#include "file_store/store_pairing.h"

namespace kestrane::file_store {
namespace {

// Read only: a journal that cannot be read is reported by its opening.
JournaledRecords journaled_records(const fs::path& mls_dir, const fs::path& state_dir) {
  JournaledRecords out;
  if (auto mls = read_journal_file(mls_dir / kMlsJournalFile); mls && *mls)
    out.identity = journal_writes_record(**mls, JournalSide::Own, "c_", "e_");
  if (auto state = read_journal_file(state_dir / kStateJournalFile); state && *state) {
    out.identity = out.identity || journal_writes_record(**state, JournalSide::Guest, "c_", "e_");
    out.state = journal_writes_record(**state, JournalSide::Own, "t_", "k_");
  }
  return out;
}

}  // namespace

std::expected<FileStores, FileStoreError> open_file_stores(const fs::path& mls_root, const fs::path& state_root,
                                                           const StoreKey& key, std::string_view app_id,
                                                           std::string_view user_id, std::shared_ptr<base::Env> env) {
  const std::string ns = derive_storage_namespace(app_id, user_id);
  if (roots_overlap(mls_root, state_root))
    return std::unexpected(FileStoreError::roots_overlap(mls_root.string(), state_root.string(), false));
  // The journals count as the files they will be replayed into: a start
  // killed between the two stores' files leaves the identity in a journal.
  const JournaledRecords journaled =
      is_storage_namespace(ns) ? journaled_records(mls_root / ns, state_root / ns) : JournaledRecords{};
  if (auto identity = check_state_has_identity(mls_root, state_root, ns, journaled); !identity)
    return std::unexpected(identity.error());

  auto mls_dir = create_store_dir(mls_root, ns);
  if (!mls_dir) return std::unexpected(mls_dir.error());
  auto mls_lock = open_store_lock(*mls_dir, kMlsLockFile);
  if (!mls_lock) return std::unexpected(mls_lock.error());
  std::array<std::uint8_t, kStoreKeySize> copy{};
  std::copy(key.view().begin(), key.view().end(), copy.begin());
  auto taken = StoreKey::new_key(copy);
  crypto::secure_zero(copy);
  if (!taken) return std::unexpected(FileStoreError::key_unavailable(taken.error()));
  auto mls = std::make_shared<MlsFileStore>(*mls_dir, derive_store_keys(*taken, ns), std::move(*mls_lock), env);
  if (auto ready = mls->journal_ready(); !ready) return std::unexpected(ready.error());
  if (auto checked = check_store_key(*mls); !checked) return std::unexpected(checked.error());

  auto state_dir = create_store_dir(state_root, ns);
  if (!state_dir) return std::unexpected(state_dir.error());
  auto state_lock = open_store_lock(*state_dir, kStateLockFile);
  if (!state_lock) return std::unexpected(state_lock.error());
  auto state = std::make_shared<StateFileStore>(*state_dir, std::move(*state_lock), env);
  if (auto ready = state->journal_ready(); !ready) return std::unexpected(ready.error());

  // Both directories exist now, so links and case folding resolve.
  if (roots_overlap(mls_root, state_root))
    return std::unexpected(FileStoreError::roots_overlap(mls_root.string(), state_root.string(), true));

  auto pairing = mls->read_pair_id();
  if (!pairing) return std::unexpected(pairing.error());
  // The MLS store's writes an earlier life left in the state store's journal
  // reach its files before anything reads them, if they are its own.
  if (const auto* id = std::get_if<PairId>(&*pairing)) {
    if (auto placed = state->journal()->lock()->place_pending_guest(mls->root(), *id); !placed)
      return std::unexpected(FileStoreError::directory_unusable(mls->root().string(), placed.error().text));
  }
  // Replayed, the files are what the journals held: an identity the journal
  // named for another MLS store is none of this one's.
  if (journaled.identity) {
    if (auto identity = check_state_has_identity(mls_root, state_root, ns); !identity)
      return std::unexpected(identity.error());
  }
  auto holds = state_dir_holds_records(*state_dir);
  if (!holds) return std::unexpected(holds.error());
  if (*holds) {
    auto verdict = check_state_pairing(*mls, *state, *pairing);
    if (!verdict) return std::unexpected(verdict.error());
    if (auto settled = settle_pairing_verdict(*verdict, *state_dir, mls_root); !settled)
      return std::unexpected(settled.error());
  }
  auto paired = ensure_store_pairing(*mls, *state, *pairing);
  if (!paired) return std::unexpected(paired.error());
  // The MLS store's writes ride on the state store's journal: one sync
  // covers a call that wrote both.
  if (auto riding = mls->ride_on(state->journal(), *paired); !riding)
    return std::unexpected(FileStoreError::directory_unusable(state->root().string(), riding.error().text));
  return FileStores{std::move(mls), std::move(state)};
}

void release_file_store_locks(MlsFileStore& mls, StateFileStore& state) {
  // The MLS store rides on the state store's journal: it lets go first.
  mls.close_journal();
  state.close_journal();
  release_store_lock(state.lock_slot());
  release_store_lock(mls.lock_slot());
}

std::expected<void, std::string> commit_file_stores(MlsFileStore& mls, StateFileStore& state, CommitScope scope,
                                                    RetryFailedSync retry) {
  auto mls_done = mls.commit(scope, retry);
  // Riding on one journal, the second commit has nothing to try again.
  auto state_done = state.commit(scope, mls_done ? retry : RetryFailedSync::WhenWritten);
  if (!mls_done) return std::unexpected(mls_done.error().display());
  if (!state_done) return std::unexpected(state_done.error().display());
  return {};
}

}  // namespace kestrane::file_store
