#pragma once

// The account directories under the two roots, the checks made on the roots
// before anything is written, and the lock file that keeps a second opener
// (in this process or another) out of a store.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sync.h"
#include "file_store/file_store_error.h"

namespace kestrane::file_store {

namespace fs = std::filesystem;

inline constexpr const char* kMlsLockFile = "mls-store.lock";
inline constexpr const char* kStateLockFile = "state-store.lock";

// The open lock file. There are no share modes here: the handle carries an
// exclusive flock, which the kernel drops with the last descriptor, so a
// killed holder never leaves the store locked.
class StoreLockHandle {
 public:
  explicit StoreLockHandle(int fd) : fd_(fd) {}
  ~StoreLockHandle();
  StoreLockHandle(StoreLockHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLockHandle& operator=(StoreLockHandle&& other) noexcept;
  StoreLockHandle(const StoreLockHandle&) = delete;
  StoreLockHandle& operator=(const StoreLockHandle&) = delete;

 private:
  int fd_;
};

// A store is open while its slot holds the handle.
using LockSlot = base::Mutex<std::optional<StoreLockHandle>>;

fs::path resolve_root_path(const fs::path& path);
bool roots_overlap(const fs::path& mls_root, const fs::path& state_root);
// What the stores' journals hold beyond their files, which an opening
// replays: a record of the MLS store's (in its own journal, or in the state
// store's as its guest), and one of the state store's.
struct JournaledRecords {
  bool identity = false;
  bool state = false;
};
std::expected<void, FileStoreError> check_state_has_identity(const fs::path& mls_root, const fs::path& state_root,
                                                             std::string_view storage_namespace,
                                                             JournaledRecords journaled = {});
std::expected<fs::path, FileStoreError> create_store_dir(const fs::path& root, std::string_view storage_namespace);
std::expected<StoreLockHandle, FileStoreError> open_store_lock(const fs::path& dir, std::string_view file_name);
// Empties the slot under its mutex, then closes the handle outside it.
void release_store_lock(LockSlot& slot);

// Whether a key-type directory ("t_", not a link) holds a record file ("k_").
std::expected<bool, FileStoreError> state_dir_holds_records(const fs::path& state_dir);

}  // namespace kestrane::file_store
