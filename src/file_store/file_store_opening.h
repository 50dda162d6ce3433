#pragma once

// Opening a pair of sealed file stores over two roots, in the fixed order:
// root checks, the MLS store with its lock and key check, the state store
// with its lock, the resolved root check, then the pairing of the two.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "file_store/file_store_error.h"
#include "file_store/mls_file_store.h"
#include "file_store/state_file_store.h"
#include "file_store/store_key.h"

namespace kestrane::file_store {

struct FileStores {
  std::shared_ptr<MlsFileStore> mls;
  std::shared_ptr<StateFileStore> state;
};

// `app_id` and `user_id` are the configuration's, which name the account.
// A failure drops what was built (its lock files close); directories
// created and a key check written stay.
std::expected<FileStores, FileStoreError> open_file_stores(const fs::path& mls_root, const fs::path& state_root,
                                                           const StoreKey& key, std::string_view app_id,
                                                           std::string_view user_id, std::shared_ptr<base::Env> env);

// The journals checkpointed and closed (the MLS store's records ride on the
// state store's journal), then the state store's lock, then the MLS store's.
void release_file_store_locks(MlsFileStore& mls, StateFileStore& state);

// What both stores took so far survives power loss once this succeeds.
std::expected<void, std::string> commit_file_stores(MlsFileStore& mls, StateFileStore& state,
                                                    CommitScope scope = CommitScope::Awaited,
                                                    RetryFailedSync retry = RetryFailedSync::Now);

}  // namespace kestrane::file_store
