/*
 * Prepares the directories the stores live in: resolves and compares their roots, creates a
 * namespace directory, looks for existing records and takes the lock file. The record checks go by
 * name prefixes and entry kinds and do not open the records. A lock lasts as long as the
 * descriptor in its handle, so moving, replacing or resetting a handle decides who holds the
 * store.
 */
#include "file_store/store_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "file_store/record_files.h"

namespace kestrane::file_store {
namespace {

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // A trailing slash yields an empty last component; dropping it makes "a/b/" equal to "a/b".
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Compares whole components, so "/data/a" is a prefix of "/data/a/x" but not of "/data/ab".
bool starts_with_components(const std::vector<fs::path>& path, const std::vector<fs::path>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// Whether `dir` holds a `outer_prefix` directory (not a link) that holds a
// regular `inner_prefix` file. A missing `dir` holds none.
std::expected<bool, FileStoreError> holds_prefixed_record(const fs::path& dir, std::string_view outer_prefix,
                                                          std::string_view inner_prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(FileStoreError::directory_unusable(dir.string(), ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(outer_prefix) || entry_kind(*it) != EntryKind::Directory) continue;
    auto has = dir_has_file_with_prefix(it->path(), inner_prefix);
    if (!has) return std::unexpected(FileStoreError::directory_unusable(it->path().string(), has.error().text));
    if (*has) return true;
  }
  // On an error `increment` makes the iterator the end one, so the loop can finish with `ec` set.
  // Without this check a broken listing would pass for a directory without records.
  if (ec) return std::unexpected(FileStoreError::directory_unusable(dir.string(), ec.message()));
  return false;
}

}  // namespace

StoreLockHandle::~StoreLockHandle() {
  if (fd_ >= 0) ::close(fd_);
}

StoreLockHandle& StoreLockHandle::operator=(StoreLockHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor being replaced has to be closed here, or it would leak and keep its lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Resolves links in the longest prefix that exists and applies the rest by text, so it also works
// for a root not yet created. With "/data/link" pointing at "/srv" and no "new" in it,
// "/data/link/new/../x" becomes "/srv/x".
fs::path resolve_root_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
  const auto parts = components(absolute);
  fs::path base;
  std::size_t rest = parts.size();
  for (;;) {
    fs::path prefix;
    for (std::size_t i = 0; i < rest; ++i) prefix /= parts[i];
    if (!prefix.empty()) {
      auto canonical = fs::canonical(prefix, ec);
      if (!ec) {
        base = canonical;
        break;
      }
    }
    // No prefix could be resolved, so `base` stays empty and the whole path is handled as text.
    if (rest == 0) break;
    --rest;
  }
  auto out = components(base);
  for (std::size_t i = rest; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      // At the root, ".." stays at the root: a lone "/" is not popped.
      if (out.size() > 1 || (out.size() == 1 && !out[0].has_root_directory())) out.pop_back();
      continue;
    }
    out.push_back(parts[i]);
  }
  fs::path result;
  for (const auto& c : out) result /= c;
  return result;
}

bool roots_overlap(const fs::path& mls_root, const fs::path& state_root) {
  const auto a = components(resolve_root_path(mls_root));
  const auto b = components(resolve_root_path(state_root));
  // Checked both ways because either root may lie inside the other. Equal roots overlap too.
  return starts_with_components(a, b) || starts_with_components(b, a);
}

std::expected<void, FileStoreError> check_state_has_identity(const fs::path& mls_root, const fs::path& state_root,
                                                             std::string_view storage_namespace,
                                                             JournaledRecords journaled) {
  if (!is_storage_namespace(storage_namespace)) return std::unexpected(FileStoreError::invalid_namespace());
  // Identity is settled before state is looked at, since state is a problem only without one. The
  // journal's answer comes first and saves reading the directories.
  if (journaled.identity) return {};
  auto identity = holds_prefixed_record(mls_root / storage_namespace, "c_", "e_");
  if (!identity) return std::unexpected(identity.error());
  if (*identity) return {};
  const fs::path state_dir = state_root / storage_namespace;
  auto state = holds_prefixed_record(state_dir, "t_", "k_");
  if (!state) return std::unexpected(state.error());
  // Journaled state counts as well, because it may not have reached a file yet. With neither
  // identity nor state the check passes, as on a first start.
  if (*state || journaled.state)
    return std::unexpected(FileStoreError::state_without_identity(state_dir.string(), mls_root.string()));
  return {};
}

std::expected<bool, FileStoreError> state_dir_holds_records(const fs::path& state_dir) {
  return holds_prefixed_record(state_dir, "t_", "k_");
}

std::expected<fs::path, FileStoreError> create_store_dir(const fs::path& root, std::string_view storage_namespace) {
  // Checked before the join, because `/` on paths discards `root` when the right side is absolute.
  if (!is_storage_namespace(storage_namespace)) return std::unexpected(FileStoreError::invalid_namespace());
  fs::path dir = root / storage_namespace;
  if (auto made = create_dir_all_durable(dir); !made)
    return std::unexpected(FileStoreError::directory_unusable(dir.string(), made.error().text));
  return dir;
}

std::expected<StoreLockHandle, FileStoreError> open_store_lock(const fs::path& dir, std::string_view file_name) {
  const fs::path path = dir / file_name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileStoreError::directory_unusable(path.string(), std::strerror(errno)));
  // The handle owns the descriptor before `flock` is tried, so the error returns below close it.
  StoreLockHandle handle(fd);
  int rc;
  do {
    // LOCK_NB makes a store held elsewhere fail at once as already open instead of waiting for its
    // holder.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(FileStoreError::already_open(dir.string()));
    return std::unexpected(FileStoreError::directory_unusable(path.string(), std::strerror(errno)));
  }
  return handle;
}

void release_store_lock(LockSlot& slot) {
  std::optional<StoreLockHandle> taken;
  {
    auto guard = slot.lock();
    // Waits for a call that holds the slot, then leaves it empty, so later record calls find the
    // store closed. The descriptor is closed after the mutex is released.
    taken.swap(*guard);
  }
  taken.reset();
}

}  // namespace kestrane::file_store
