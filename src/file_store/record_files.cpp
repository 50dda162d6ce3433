/*
 * File operations beneath the stores: reads with a size limit, whole-file replacement, creating
 * and removing names so that they last, and clearing out leftovers. A replacement is written to a
 * temporary, synced and renamed over its target, so a reader finds either the old bytes or the
 * new. A crash on the way can leave the temporary behind, and a later sweep removes it once it is
 * old enough. System errors come back as FsError values, except from the best-effort syncs and the
 * sweep.
 */
#include "file_store/record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "base/utf8.h"
#include "file_store/store_change_kills.h"

namespace kestrane::file_store {
namespace {

// Closes its descriptor once: close() sets fd_ to -1 whatever ::close returns, so an explicit
// close, made to see its result, leaves the destructor nothing to do. Copies are barred because a
// second owner would close a number that may by then belong to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads up to `want` bytes; fewer only at the end of the file.
FsResult<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

FsError FsError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }
FsError FsError::from_code(std::error_code ec) { return FsError{ec, ec.message()}; }

// symlink_status looks at the entry itself, so a link is not mistaken for the file or directory it
// points to. An entry that cannot be examined is Other.
EntryKind entry_kind(const fs::directory_entry& entry) {
  std::error_code ec;
  auto status = entry.symlink_status(ec);
  if (ec) return EntryKind::Other;
  if (fs::is_symlink(status)) return EntryKind::Link;
  if (fs::is_directory(status)) return EntryKind::Directory;
  if (fs::is_regular_file(status)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

FsResult<CappedRead> read_file_capped(const fs::path& path, std::uint64_t ceiling) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return CappedRead{CappedRead::Kind::Missing, {}};
    return std::unexpected(FsError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsError::from_errno(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (length > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
  CappedRead out{CappedRead::Kind::Bytes, base::Bytes(length)};
  auto got = read_up_to(fd.get(), out.bytes.data(), out.bytes.size());
  if (!got) return std::unexpected(got.error());
  // If the file shrank after fstat, the result is just the bytes that were there.
  out.bytes.resize(*got);
  if (*got == length && length <= ceiling) {
    // The file may have grown since its length was taken.
    std::uint8_t extra[1];
    auto more = read_up_to(fd.get(), extra, 1);
    if (!more) return std::unexpected(more.error());
    // With a ceiling of 83 and a length of 83, one extra byte makes 84 and the file is over.
    if (*more > 0 && length + 1 > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
    if (*more > 0) {
      // Grown but still within the ceiling: read the rest, never past ceiling + 1.
      out.bytes.push_back(extra[0]);
      std::vector<std::uint8_t> chunk(64 * 1024);
      while (out.bytes.size() <= ceiling) {
        // Asks for at most one byte past the ceiling, enough to prove the file too long. With a
        // ceiling of 64 and 51 bytes held, it asks for 14; getting them all gives 65, which is
        // over. The loop condition keeps this at 1 or more.
        const std::size_t want = std::min<std::uint64_t>(chunk.size(), ceiling + 1 - out.bytes.size());
        auto n = read_up_to(fd.get(), chunk.data(), want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      if (out.bytes.size() > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
    }
  }
  return out;
}

FsResult<std::optional<base::Bytes>> read_file_head(const fs::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<base::Bytes>{};
    return std::unexpected(FsError::from_errno(errno));
  }
  base::Bytes head(limit);
  auto got = read_up_to(fd.get(), head.data(), limit);
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  return std::optional<base::Bytes>{std::move(head)};
}

FsResult<void> sync_dir(const fs::path& dir) {
  // The parent of a bare relative name is the empty path, which stands for the current directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    const int error = errno;
    return std::unexpected(FsError::from_errno(error));
  }
  return {};
}

void sync_dir_best_effort(const fs::path& dir) { (void)sync_dir(dir); }

// O_EXCL makes an existing name fail with EEXIST, the one error that is retried with a new random
// name. The caller owns the returned descriptor and has to close it.
FsResult<std::pair<fs::path, int>> create_temporary(const fs::path& dir, base::Env& env, int access) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::uint8_t, 12> name{};
    env.random_bytes(name);
    fs::path temp = dir / (std::string(kTempPrefix) + base::to_hex(name));
    const int raw = ::open(temp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) return std::pair{std::move(temp), raw};
    if (errno != EEXIST) return std::unexpected(FsError::from_errno(errno));
  }
  return std::unexpected(FsError{std::make_error_code(std::errc::file_exists), kNoUniqueTemp});
}

FsResult<void> write_file_atomically(const fs::path& dir, const fs::path& target, base::ByteView bytes,
                                     base::Env& env, DirSync dir_sync) {
  auto created = create_temporary(dir, env, O_WRONLY);
  if (!created) return std::unexpected(created.error());
  const fs::path temp = std::move(created->first);
  Fd fd(created->second);
  // The error is built from errno before this runs, so close and unlink cannot overwrite the
  // cause.
  auto fail = [&](FsError error) -> FsResult<void> {
    fd.close();
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FsError::from_errno(errno));
    }
    if (n == 0) return fail(FsError{std::make_error_code(std::errc::io_error), kShortWrite});
    written += static_cast<std::size_t>(n);
  }
  // The order matters: the data is synced before the rename gives it the target's name. Renaming
  // first could leave an incomplete file under that name after a crash.
  if (::fsync(fd.get()) != 0) return fail(FsError::from_errno(errno));
  if (fd.close() != 0) return fail(FsError::from_errno(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(FsError::from_errno(errno));
  note_store_change();
  // The new file is already in place here, so a failed directory sync does not turn the write into
  // an error.
  if (dir_sync == DirSync::Now) sync_dir_best_effort(dir);
  return {};
}

FsResult<void> create_dir_all_durable(const fs::path& dir) {
  std::vector<fs::path> created;
  std::error_code ec;
  // Missing levels must be collected before they are created, as afterwards they all exist. For
  // /a/b/c where only /a exists, this notes /a/b/c and /a/b, and the loop below then syncs /a/b
  // and /a, the directories that gained an entry.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(FsError::from_code(ec));
  if (!created.empty()) note_store_change();
  for (const auto& p : created) sync_dir_best_effort(p.parent_path());
  return {};
}

FsResult<bool> remove_file_durable(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone is a success, reported as false, with no directory to sync.
    if (errno == ENOENT) return false;
    return std::unexpected(FsError::from_errno(errno));
  }
  note_store_change();
  if (path.has_parent_path()) sync_dir_best_effort(path.parent_path());
  return true;
}

void sweep_stale_temporaries(SweptDirs& swept, const fs::path& dir, base::Env& env) {
  {
    auto set = base::lock_or_recover(swept);
    // Each directory is swept once per set. The mark is made before the walk, and the set's lock
    // is released before any file is touched.
    if (!set->insert(dir).second) return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::int64_t now_ms = env.wall_clock_ms();
  std::size_t entries = 0, temps = 0;
  for (; it != fs::directory_iterator() && entries < kSweepEntryLimit && temps < kSweepTempLimit; it.increment(ec)) {
    if (ec) break;
    ++entries;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name.size() < kTempPrefix.size() || !name.starts_with(kTempPrefix)) continue;
    ++temps;
    struct stat st {};
    // lstat gives a link's own age, matching unlink, which removes the link and not its target.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Whole milliseconds, to compare with the wall clock: 5 s and 250,000,000 ns give 5,250.
    const std::int64_t mtime_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
    // A time in the future gives no usable age, so the file stays.
    if (mtime_ms > now_ms) continue;
    if ((now_ms - mtime_ms) / 1000 < kStaleTempAgeSecs) continue;
    if (::unlink(it->path().c_str()) == 0)
      KLOG_DEBUG(kRecordsLogTarget, "removed stale store temporary", {"name", name});
  }
}

FsResult<bool> dir_has_file_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Without a directory there can be no such file, so this is an answer and not an error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return std::unexpected(FsError::from_code(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(FsError::from_code(ec));
    const std::string name = base::to_valid_utf8(it->path().filename().string());
    if (name.size() >= prefix.size() && name.starts_with(prefix) && entry_kind(*it) == EntryKind::RegularFile)
      return true;
  }
  // An increment that fails ends the loop, so without this test a broken walk would pass for "no
  // such file".
  if (ec) return std::unexpected(FsError::from_code(ec));
  return false;
}

bool is_storage_namespace(std::string_view text) {
  // 8 characters of "account-" and 64 lowercase hex digits make 72; uppercase digits are refused.
  if (text.size() != 72 || !text.starts_with("account-")) return false;
  for (char c : text.substr(8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kestrane::file_store
