#include "file_store/store_journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/log.h"

namespace kestrane::file_store {
namespace {

// The file: a header (magic, 4 zero bytes, the epoch, XXH64 of those 16
// bytes), then entries: magic, body length, XXH64 of the body seeded with
// the epoch (all little-endian), then the body: kind, path length (2
// bytes), path, value. A checkpoint starts a new epoch over the same space
// rather than truncating, so a sync never has the file's size to write;
// what an older epoch left past the end fails its checksum.
constexpr std::uint32_t kJournalFileMagic = 0x324a534b;  // "KSJ2"
constexpr std::uint32_t kJournalMagic = 0x31454a4b;      // "KJE1"
constexpr std::size_t kJournalHeader = 4 + 4 + 8;
constexpr std::uint8_t kJournalWrite = 1;
constexpr std::uint8_t kJournalRemove = 2;

void put_le(base::Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

FsResult<void> write_all_at(int fd, base::ByteView bytes, std::size_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(FsError{std::make_error_code(std::errc::io_error), kShortWrite});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FsResult<void> sync_fd(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(FsError::from_errno(errno));
  return {};
}

}  // namespace

bool is_journal_path(std::string_view path) {
  if (path.empty() || path.size() > kJournalPathLimit) return false;
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return is_plain_name(path);
  const auto rest = path.substr(slash + 1);
  return is_plain_name(path.substr(0, slash)) && rest.find('/') == std::string_view::npos && is_plain_name(rest);
}

base::Bytes encode_journal_header(std::uint64_t epoch) {
  base::Bytes out;
  put_le(out, kJournalFileMagic, 4);
  put_le(out, 0, 4);
  put_le(out, epoch, 8);
  put_le(out, XXH64(out.data(), out.size(), 0), 8);
  return out;
}

base::Bytes encode_journal_entry(const JournalEntry& entry, std::uint64_t epoch) {
  const std::size_t value_size = entry.value ? entry.value->size() : 0;
  const std::size_t body_size = 3 + entry.path.size() + value_size;
  base::Bytes out;
  out.reserve(kJournalHeader + body_size);
  put_le(out, kJournalMagic, 4);
  put_le(out, body_size, 4);
  put_le(out, 0, 8);  // the checksum, once the body is in place
  out.push_back(entry.value ? kJournalWrite : kJournalRemove);
  put_le(out, entry.path.size(), 2);
  out.insert(out.end(), entry.path.begin(), entry.path.end());
  if (entry.value) out.insert(out.end(), entry.value->begin(), entry.value->end());
  const std::uint64_t sum = XXH64(out.data() + kJournalHeader, body_size, epoch);
  for (int i = 0; i < 8; ++i) out[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

std::optional<JournalContents> read_journal(base::ByteView bytes) {
  if (bytes.size() < kJournalFileHeader) return std::nullopt;
  if (get_le(bytes.data(), 4) != kJournalFileMagic || get_le(bytes.data() + 4, 4) != 0 ||
      XXH64(bytes.data(), 16, 0) != get_le(bytes.data() + 16, 8))
    return std::nullopt;
  JournalContents out;
  out.epoch = get_le(bytes.data() + 8, 8);
  out.entries = decode_journal_entries(bytes.subspan(kJournalFileHeader), out.epoch, &out.end);
  out.end += kJournalFileHeader;
  return out;
}

std::vector<JournalEntry> decode_journal_entries(base::ByteView bytes, std::uint64_t epoch, std::size_t* consumed) {
  std::vector<JournalEntry> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kJournalHeader) {
    const std::uint8_t* p = bytes.data() + at;
    if (get_le(p, 4) != kJournalMagic) break;
    const std::uint64_t length = get_le(p + 4, 4);
    if (length < 3 || length > bytes.size() - at - kJournalHeader) break;
    const std::uint8_t* body = p + kJournalHeader;
    if (XXH64(body, length, epoch) != get_le(p + 8, 8)) break;
    const std::uint8_t kind = body[0];
    const std::uint64_t path_size = get_le(body + 1, 2);
    if ((kind != kJournalWrite && kind != kJournalRemove) || path_size > length - 3) break;
    JournalEntry entry;
    entry.path.assign(reinterpret_cast<const char*>(body + 3), path_size);
    if (!is_journal_path(entry.path)) break;
    if (kind == kJournalWrite) {
      entry.value = base::Bytes(body + 3 + path_size, body + length);
    } else if (path_size != length - 3) {
      break;
    }
    out.push_back(std::move(entry));
    at += kJournalHeader + length;
  }
  if (consumed) *consumed = at;
  return out;
}

StoreJournal::StoreJournal(fs::path root, std::string file_name, base::Env& env)
    : root_(std::move(root)), file_(root_ / file_name), env_(env) {}

StoreJournal::~StoreJournal() { close(); }

std::string StoreJournal::relative(const fs::path& target) const {
  return target.lexically_relative(root_).generic_string();
}

FsResult<void> StoreJournal::open() {
  if (fd_ >= 0) return {};
  auto read = read_file_capped(file_, kJournalFileHeader + kJournalHardBytes + kJournalRecordLimit + kJournalHeader +
                                          kJournalPathLimit + 3);
  if (!read) return std::unexpected(read.error());
  // Without a header to go on, a random epoch: whatever an earlier life left
  // in the file cannot pass for this one's entries.
  std::uint64_t epoch = 0;
  bool kept_epoch = false;
  env_.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&epoch), sizeof epoch));
  if (read->kind == CappedRead::Kind::OverCeiling) {
    // Nothing this store writes makes one so large: it is not ours to replay.
    KLOG_WARN(kJournalLogTarget, "store journal is over its bound; not replayed", {"path", file_.string()});
  } else if (read->kind == CappedRead::Kind::Bytes) {
    auto contents = read_journal(read->bytes);
    if (contents) {
      epoch = contents->epoch;
      kept_epoch = contents->entries.empty();
      std::map<std::string, std::optional<base::Bytes>> replay;
      for (auto& entry : contents->entries) replay[entry.path] = std::move(entry.value);
      if (auto applied = apply_to_files(replay); !applied) return applied;
    }
  }
  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FsError::from_errno(errno));
  fd_ = fd;
  // Nothing of its epoch past the header: the file stays as it is (an
  // opening that is then refused changes nothing on disk).
  if (kept_epoch) {
    epoch_ = epoch;
  } else if (auto started = start_epoch(epoch + 1); !started) {
    ::close(fd_);
    fd_ = -1;
    return started;
  }
  sync_dir_best_effort(root_);
  return {};
}

FsResult<void> StoreJournal::start_epoch(std::uint64_t epoch) {
  const base::Bytes header = encode_journal_header(epoch);
  if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return std::unexpected(FsError::from_errno(errno == 0 ? EIO : errno));
  if (auto synced = sync_fd(fd_); !synced) return synced;
  epoch_ = epoch;
  bytes_ = committed_bytes_ = 0;
  uncommitted_ = false;
  return {};
}

FsResult<void> StoreJournal::apply_to_files(const std::map<std::string, std::optional<base::Bytes>>& records) {
  // Every directory touched is synced once at the end, the store's root
  // too when a record directory was made: before the journal lets go.
  std::set<fs::path> dirs;
  std::set<fs::path> made_dirs;
  for (const auto& [path, value] : records) {
    const fs::path target = root_ / path;
    const fs::path dir = target.parent_path();
    dirs.insert(dir);
    if (value) {
      if (made_dirs.insert(dir).second) {
        std::error_code ec;
        if (fs::create_directory(dir, ec)) dirs.insert(dir.parent_path());
        if (ec) return std::unexpected(FsError::from_code(ec));
      }
      if (auto written = write_file_atomically(dir, target, *value, env_, DirSync::Later); !written) return written;
    } else {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(FsError::from_errno(errno));
    }
  }
  for (const auto& dir : dirs) sync_dir_best_effort(dir);
  return {};
}

FsResult<void> StoreJournal::append(const JournalEntry& entry, bool awaited) {
  if (fd_ < 0) return std::unexpected(FsError::from_errno(EBADF));
  const std::size_t size = kJournalHeader + 3 + entry.path.size() + (entry.value ? entry.value->size() : 0);
  if (bytes_ + size > kJournalHardBytes)
    if (auto done = checkpoint(); !done) return done;
  // Encoded once the epoch it goes into is settled: the checkpoint starts a new one.
  base::Bytes encoded = encode_journal_entry(entry, epoch_);
  auto written = write_all_at(fd_, encoded, kJournalFileHeader + bytes_);
  // A partial entry is written over by the next one.
  if (!written) return written;
  bytes_ += size;
  if (awaited) uncommitted_ = true;
  return {};
}

FsResult<void> StoreJournal::write(const fs::path& target, base::ByteView bytes, bool awaited) {
  const std::string path = relative(target);
  if (!is_journal_path(path)) return std::unexpected(FsError::from_errno(EINVAL));
  if (bytes.size() > kJournalRecordLimit) {
    // Straight to its file, after everything taken before it.
    if (auto done = checkpoint(); !done) return done;
    const fs::path dir = target.parent_path();
    if (auto made = create_dir_all_durable(dir); !made) return made;
    return write_file_atomically(dir, target, bytes, env_);
  }
  JournalEntry entry{path, base::Bytes(bytes.begin(), bytes.end())};
  if (auto appended = append(entry, awaited); !appended) return appended;
  records_[path] = std::move(entry.value);
  return {};
}

FsResult<bool> StoreJournal::remove(const fs::path& target, bool awaited) {
  const std::string path = relative(target);
  if (!is_journal_path(path)) return std::unexpected(FsError::from_errno(EINVAL));
  bool existed = false;
  if (auto it = records_.find(path); it != records_.end()) {
    existed = it->second.has_value();
  } else {
    std::error_code ec;
    existed = fs::exists(target, ec);
    if (ec) return std::unexpected(FsError::from_code(ec));
  }
  if (!existed) return false;
  if (auto appended = append(JournalEntry{path, std::nullopt}, awaited); !appended)
    return std::unexpected(appended.error());
  records_[path].reset();
  return true;
}

std::optional<StoreJournal::Held> StoreJournal::held(const fs::path& target) const {
  auto it = records_.find(relative(target));
  if (it == records_.end()) return std::nullopt;
  return Held{it->second ? &*it->second : nullptr};
}

std::map<std::string, StoreJournal::Held> StoreJournal::held_in(const fs::path& dir) const {
  std::map<std::string, Held> out;
  const std::string prefix = relative(dir) + "/";
  for (auto it = records_.lower_bound(prefix); it != records_.end() && it->first.starts_with(prefix); ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    out.emplace(name, Held{it->second ? &*it->second : nullptr});
  }
  return out;
}

FsResult<void> StoreJournal::commit(CommitScope scope) {
  if (fd_ < 0) return {};
  if (!uncommitted_ && !(scope == CommitScope::Everything && bytes_ > committed_bytes_)) return {};
  if (auto synced = sync_fd(fd_); !synced) {
    KLOG_WARN(kJournalLogTarget, "store journal could not be synced", {"error", synced.error().text});
    return synced;
  }
  committed_bytes_ = bytes_;
  uncommitted_ = false;
  if (bytes_ >= kJournalCheckpointBytes) return checkpoint();
  return {};
}

FsResult<void> StoreJournal::checkpoint() {
  if (fd_ < 0) return {};
  if (records_.empty() && bytes_ == 0) return {};
  // The files must never be ahead of the journal on disk.
  if (auto synced = sync_fd(fd_); !synced) return synced;
  committed_bytes_ = bytes_;
  uncommitted_ = false;
  if (auto applied = apply_to_files(records_); !applied) {
    KLOG_WARN(kJournalLogTarget, "store journal checkpoint failed; its records stay held",
              {"error", applied.error().text});
    return applied;
  }
  if (auto started = start_epoch(epoch_ + 1); !started) return started;
  records_.clear();
  return {};
}

LockedJournal::LockedJournal(fs::path root, std::string file_name, base::Env& env, LockSlot& lock)
    : lock_(lock), journal_(std::move(root), std::move(file_name), env), opened_(journal_.open()) {}

std::optional<std::string> LockedJournal::refusal() const {
  if (opened_) return std::nullopt;
  return fmt::format("the journal of the store at {} could not be opened: {}", journal_.root().string(),
                     opened_.error().text);
}

std::expected<void, FileStoreError> LockedJournal::ready() const {
  if (!opened_)
    return std::unexpected(FileStoreError::directory_unusable(journal_.file().string(), opened_.error().text));
  return {};
}

FsResult<void> LockedJournal::commit(CommitScope scope) {
  auto guard = lock_.lock();
  if (!guard->has_value() || !opened_) return {};
  return journal_.commit(scope);
}

FsResult<void> LockedJournal::checkpoint() {
  auto guard = lock_.lock();
  return journal_.checkpoint();
}

void LockedJournal::close() {
  auto guard = lock_.lock();
  journal_.close();
}

FsResult<CappedRead> read_record(const StoreJournal& journal, const fs::path& path, std::uint64_t ceiling) {
  auto held = journal.held(path);
  if (!held) return read_file_capped(path, ceiling);
  if (!held->value) return CappedRead{CappedRead::Kind::Missing, {}};
  if (held->value->size() > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
  return CappedRead{CappedRead::Kind::Bytes, *held->value};
}

void StoreJournal::close() {
  if (fd_ < 0) return;
  (void)checkpoint();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrane::file_store
