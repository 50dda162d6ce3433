#include "file_store/store_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "file_store/journal_sync_faults.h"
#include "file_store/store_change_kills.h"

namespace kestrane::file_store {
namespace {

// The file: a header (magic, the journal's id, the epoch, the bytes of the
// epoch's entries synced when it was written, the low half of XXH64 of
// those 20 bytes; the older "KSJ2" form has no synced count and XXH64
// whole), then entries: magic, body length, XXH64 of the body seeded with
// the epoch (all little-endian), then the body: kind, the bytes of the epoch
// synced when it was written (4 bytes; not in the older "KJE1" form), path
// length (2 bytes), path, value. A checkpoint starts a new epoch over the
// same space rather than truncating, and the file grows by zeros written
// ahead of the entries, so a sync seldom has the file's size to write; what
// an older epoch left past the end fails its checksum.
//
// A sync is followed by a header naming what it covered, written in place
// and on disk by the next sync: never ahead of the disk, at most one sync
// behind it. A journal whose entries end short of it lost entries it had
// synced (a cut no later entry is left to show), which no power loss does.
//
// The id (0 in journals of the older form) is also in a marker file beside
// the journal, written once the journal's first header is on disk: a marker
// without its journal, or beside another's, is damage, not a new store. The
// marker also says whether the journal holds records the files may lack:
// none once a checkpoint, an opening or a clean close left only an empty
// epoch on disk; some again from the first record written after, the
// marker replaced (and on disk) before the entry is written. With a marker
// that says none, a journal gone or unreadable lost nothing: the store
// opens.
constexpr std::uint32_t kJournalFileMagicV2 = 0x324a534b;  // "KSJ2"
constexpr std::uint32_t kJournalFileMagic = 0x334a534b;    // "KSJ3"
constexpr std::uint32_t kJournalMagicV1 = 0x31454a4b;      // "KJE1"
constexpr std::uint32_t kJournalMagic = 0x32454a4b;        // "KJE2"
constexpr std::uint32_t kMarkerMagic = 0x494a534b;         // "KSJI": the journal may hold records
constexpr std::uint32_t kMarkerEmptyMagic = 0x434a534b;    // "KSJC": it holds none the files lack
constexpr std::size_t kMarkerSize = 4 + 4 + 8;
constexpr std::size_t kJournalHeader = 4 + 4 + 8;

constexpr const char* kJournalUnreadable =
    "the journal {} cannot be read ({}). It is left as it is and nothing was replaced: what was stored since the "
    "store's last checkpoint may be only in it. Restore it, or delete {} to open with what the record files hold, "
    "which keep this device's identity once a checkpoint (each clean close makes one) has written it there; what "
    "only the journal held is then lost";
constexpr const char* kJournalAndMarker = "it and {}";
constexpr const char* kMarkerUnreadable =
    "the marker {} beside the journal is damaged. The journal is left as it is and nothing was replaced. Restore "
    "the marker, or delete it: the journal is then replayed as it stands";
constexpr const char* kJournalNotOpened = "the journal {} could not be opened: {}";
constexpr const char* kJournalHeaderDamaged = "its header is damaged";
constexpr const char* kJournalEntryDamaged = "the entry at byte {} is damaged, and a later entry shows it was synced";
constexpr const char* kJournalCutShort =
    "it ends at byte {}, but its header shows that {} bytes had been synced: entries it had synced are missing";
constexpr const char* kJournalForeign = "it was written for another store";
constexpr const char* kJournalMissing =
    "it is missing or empty, but this store had one, holding records written since its last checkpoint";
constexpr const char* kJournalOverBound = "it is larger than this store ever writes";
constexpr std::uint8_t kJournalWrite = 1;
constexpr std::uint8_t kJournalRemove = 2;
constexpr std::uint8_t kJournalGuestWrite = 3;
constexpr std::uint8_t kJournalGuestRemove = 4;
constexpr std::uint8_t kJournalLinkKind = 5;

std::uint8_t kind_of(const JournalEntry& entry) {
  if (entry.link) return kJournalLinkKind;
  if (entry.side == JournalSide::Guest) return entry.value ? kJournalGuestWrite : kJournalGuestRemove;
  return entry.value ? kJournalWrite : kJournalRemove;
}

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
  note_store_change();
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

base::Bytes encode_journal_header(std::uint64_t epoch, std::uint32_t id, std::uint32_t synced) {
  base::Bytes out;
  put_le(out, kJournalFileMagic, 4);
  put_le(out, id, 4);
  put_le(out, epoch, 8);
  put_le(out, synced, 4);
  put_le(out, XXH64(out.data(), out.size(), 0), 4);
  return out;
}

base::Bytes encode_journal_entry(const JournalEntry& entry, std::uint64_t epoch) {
  const std::size_t value_size = entry.value ? entry.value->size() : 0;
  const std::size_t body_size = (entry.synced ? 7 : 3) + entry.path.size() + value_size;
  base::Bytes out;
  out.reserve(kJournalHeader + body_size);
  put_le(out, entry.synced ? kJournalMagic : kJournalMagicV1, 4);
  put_le(out, body_size, 4);
  put_le(out, 0, 8);  // the checksum, once the body is in place
  out.push_back(kind_of(entry));
  if (entry.synced) put_le(out, *entry.synced, 4);
  put_le(out, entry.path.size(), 2);
  out.insert(out.end(), entry.path.begin(), entry.path.end());
  if (entry.value) out.insert(out.end(), entry.value->begin(), entry.value->end());
  const std::uint64_t sum = XXH64(out.data() + kJournalHeader, body_size, epoch);
  for (int i = 0; i < 8; ++i) out[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

namespace {

// The entry that names the guest an epoch's guest entries belong to.
JournalEntry journal_link_entry(const JournalLink& link) {
  return JournalEntry{"", base::Bytes(link.begin(), link.end()), JournalSide::Guest, true};
}

// One entry of `epoch` at the start of `bytes`, and its size; none when the
// bytes there are not one.
std::optional<std::pair<JournalEntry, std::size_t>> decode_entry(base::ByteView bytes, std::uint64_t epoch) {
  if (bytes.size() < kJournalHeader) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  const std::uint64_t magic = get_le(p, 4);
  if (magic != kJournalMagic && magic != kJournalMagicV1) return std::nullopt;
  const std::size_t fixed = magic == kJournalMagic ? 7 : 3;
  const std::uint64_t length = get_le(p + 4, 4);
  if (length < fixed || length > bytes.size() - kJournalHeader) return std::nullopt;
  const std::uint8_t* body = p + kJournalHeader;
  if (XXH64(body, length, epoch) != get_le(p + 8, 8)) return std::nullopt;
  const std::uint8_t kind = body[0];
  JournalEntry entry;
  if (magic == kJournalMagic) entry.synced = static_cast<std::uint32_t>(get_le(body + 1, 4));
  const std::uint64_t path_size = get_le(body + fixed - 2, 2);
  if (kind < kJournalWrite || kind > kJournalLinkKind || path_size > length - fixed) return std::nullopt;
  const std::uint8_t* path = body + fixed;
  entry.path.assign(reinterpret_cast<const char*>(path), path_size);
  entry.link = kind == kJournalLinkKind;
  entry.side = kind == kJournalWrite || kind == kJournalRemove ? JournalSide::Own : JournalSide::Guest;
  if (entry.link ? !entry.path.empty() || length - fixed != kJournalLinkSize : !is_journal_path(entry.path))
    return std::nullopt;
  if (kind == kJournalWrite || kind == kJournalGuestWrite || entry.link) {
    entry.value = base::Bytes(path + path_size, body + length);
  } else if (path_size != length - fixed) {
    return std::nullopt;
  }
  return std::pair{std::move(entry), kJournalHeader + static_cast<std::size_t>(length)};
}

// Whether an entry of `epoch` after `stop` says the bytes up to past `stop`
// had been synced: then what stops the reading there is damage, where after
// a power loss only the unsynced tail may be torn.
bool synced_past(base::ByteView entries, std::size_t stop, std::uint64_t epoch) {
  static constexpr std::array<std::uint8_t, 4> kMagic = {0x4b, 0x4a, 0x45, 0x32};  // "KJE2"
  for (std::size_t at = stop + 1; at + kJournalHeader <= entries.size();) {
    const auto found = std::search(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end(), kMagic.begin(),
                                   kMagic.end());
    if (found == entries.end()) return false;
    at = static_cast<std::size_t>(found - entries.begin());
    if (auto entry = decode_entry(entries.subspan(at), epoch)) {
      if (*entry->first.synced > stop) return true;
      at += entry->second;
    } else {
      ++at;
    }
  }
  return false;
}

// A header of either form: its id, epoch and synced count (none in the
// older form) in `out`; false when it is not one.
bool read_journal_header(base::ByteView bytes, JournalContents& out) {
  if (bytes.size() < kJournalFileHeader) return false;
  const std::uint8_t* p = bytes.data();
  const std::uint64_t magic = get_le(p, 4);
  if (magic == kJournalFileMagic) {
    if ((XXH64(p, 20, 0) & 0xffffffffu) != get_le(p + 20, 4)) return false;
    out.synced = static_cast<std::uint32_t>(get_le(p + 16, 4));
  } else if (magic != kJournalFileMagicV2 || XXH64(p, 16, 0) != get_le(p + 16, 8)) {
    return false;
  }
  out.id = static_cast<std::uint32_t>(get_le(p + 4, 4));
  out.epoch = get_le(p + 8, 8);
  return true;
}

}  // namespace

std::optional<JournalContents> read_journal(base::ByteView bytes) {
  JournalContents out;
  if (!read_journal_header(bytes, out)) return std::nullopt;
  const base::ByteView entries = bytes.subspan(kJournalFileHeader);
  out.entries = decode_journal_entries(entries, out.epoch, &out.end);
  if (synced_past(entries, out.end, out.epoch)) out.damaged_at = kJournalFileHeader + out.end;
  out.end += kJournalFileHeader;
  return out;
}

std::vector<JournalEntry> decode_journal_entries(base::ByteView bytes, std::uint64_t epoch, std::size_t* consumed) {
  std::vector<JournalEntry> out;
  std::size_t at = 0;
  while (auto entry = decode_entry(bytes.subspan(at), epoch)) {
    out.push_back(std::move(entry->first));
    at += entry->second;
  }
  if (consumed) *consumed = at;
  return out;
}

namespace {

// No journal this store writes is larger: its hard bound and one record
// written past it.
constexpr std::size_t kJournalReadCeiling =
    kJournalFileHeader + kJournalHardBytes + kJournalRecordLimit + kJournalHeader + kJournalPathLimit + 3;

}  // namespace

FsResult<std::optional<JournalContents>> read_journal_file(const fs::path& path) {
  auto read = read_file_capped(path, kJournalReadCeiling);
  if (!read) return std::unexpected(read.error());
  if (read->kind != CappedRead::Kind::Bytes) return std::optional<JournalContents>{};
  return read_journal(read->bytes);
}

bool journal_writes_record(const JournalContents& contents, JournalSide side, std::string_view outer_prefix,
                           std::string_view inner_prefix) {
  for (const auto& entry : contents.entries) {
    if (entry.link || entry.side != side || !entry.value) continue;
    const std::string_view path = entry.path;
    const auto slash = path.find('/');
    if (slash != std::string_view::npos && path.starts_with(outer_prefix) &&
        path.substr(slash + 1).starts_with(inner_prefix))
      return true;
  }
  return false;
}

StoreJournal::StoreJournal(fs::path root, std::string file_name, base::Env& env)
    : file_(root / file_name), env_(env), roots_{std::move(root), fs::path()} {}

StoreJournal::~StoreJournal() { close(); }

std::optional<std::string> StoreJournal::relative(const fs::path& target, JournalSide side) const {
  // The stores name their records as root / dir / file: a prefix test does
  // what lexically_relative would, at a fraction of its cost per record call.
  std::string_view root = roots_[static_cast<std::size_t>(side)].native();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const std::string_view whole = target.native();
  if (root.empty() || whole.size() <= root.size() + 1 || !whole.starts_with(root) || whole[root.size()] != '/')
    return std::nullopt;
  std::string path(whole.substr(root.size() + 1));
  if (!is_journal_path(path)) return std::nullopt;
  return path;
}

FsResult<std::optional<StoreJournal::Marker>> StoreJournal::read_marker() {
  auto read = read_file_capped(marker_file(), 64);
  if (!read) return std::unexpected(read.error());
  if (read->kind == CappedRead::Kind::Missing) return std::optional<Marker>{};
  const base::Bytes& b = read->bytes;
  const std::uint64_t magic = b.size() == kMarkerSize ? get_le(b.data(), 4) : 0;
  if (read->kind != CappedRead::Kind::Bytes || (magic != kMarkerMagic && magic != kMarkerEmptyMagic) ||
      XXH64(b.data(), 8, 0) != get_le(b.data() + 8, 8) || get_le(b.data() + 4, 4) == 0) {
    damage_reported_ = true;
    KLOG_WARN(kJournalLogTarget, "store journal's marker is damaged; it is left as it is",
              {"path", marker_file().string()});
    return std::unexpected(FsError{std::make_error_code(std::errc::io_error),
                                   fmt::format(kMarkerUnreadable, marker_file().filename().string())});
  }
  return std::optional<Marker>(Marker{static_cast<std::uint32_t>(get_le(b.data() + 4, 4)), magic == kMarkerEmptyMagic});
}

FsResult<void> StoreJournal::write_marker(bool empty, bool must_be_on_disk) {
  base::Bytes out;
  put_le(out, empty ? kMarkerEmptyMagic : kMarkerMagic, 4);
  put_le(out, journal_id_, 4);
  put_le(out, XXH64(out.data(), out.size(), 0), 8);
  if (!marker_on_disk_) {
    // The first is made whole, beside the journal it names.
    if (auto written = write_file_atomically(roots_[0], marker_file(), out, env_); !written) return written;
    marker_on_disk_ = true;
    marker_empty_ = empty;
    return {};
  }
  // Later ones go over it in place, one sector as the journal's header: a
  // sync each only where what the journal takes next counts on it.
  const int fd = ::open(marker_file().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FsError::from_errno(errno));
  auto written = write_all_at(fd, out, 0);
  const int synced = written && must_be_on_disk ? ::fdatasync(fd) : 0;
  const int sync_error = errno;
  ::close(fd);
  if (!written) return written;
  // Not known to be on disk: written and synced again next time.
  if (synced != 0) return std::unexpected(FsError::from_errno(sync_error));
  marker_empty_ = empty;
  return {};
}

void StoreJournal::mark_empty() {
  // Written after the empty epoch's sync, so never ahead of the journal; a
  // marker that still says records after a power loss is the safe answer.
  if (marker_empty_ || sync_failure_) return;
  (void)write_marker(true, false);
}

FsError StoreJournal::unreadable(std::string_view reason, bool journal_there) {
  damage_reported_ = true;
  KLOG_WARN(kJournalLogTarget, "store journal cannot be read; it is left as it is", {"path", file_.string()},
            {"reason", std::string(reason)});
  // Named as the files of the store's directory, which the error names first.
  const std::string marker = marker_file().filename().string();
  return FsError{std::make_error_code(std::errc::io_error),
                 fmt::format(kJournalUnreadable, file_.filename().string(), reason,
                             journal_there ? fmt::format(kJournalAndMarker, marker) : marker)};
}

FsResult<void> StoreJournal::open() {
  if (fd_ >= 0) return {};
  damage_reported_ = false;
  auto opened = open_file();
  if (opened || damage_reported_) return opened;
  return std::unexpected(
      FsError{opened.error().code, fmt::format(kJournalNotOpened, file_.filename().string(), opened.error().text)});
}

FsResult<void> StoreJournal::open_file() {
  auto marker = read_marker();
  if (!marker) return std::unexpected(marker.error());
  auto read = read_file_capped(file_, kJournalReadCeiling);
  if (!read) return std::unexpected(read.error());
  // The journal held no record the files lack, and none was written to it
  // since: whatever became of it, nothing is lost.
  const bool marker_says_empty = *marker && (*marker)->empty;
  // Without a header to go on, a random epoch: whatever an earlier life left
  // in the file cannot pass for this one's entries.
  std::uint64_t epoch = 0;
  std::uint32_t header_id = 0;
  bool kept_epoch = false;
  std::size_t kept_end = kJournalFileHeader;
  std::uint32_t kept_synced = 0;
  env_.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&epoch), sizeof epoch));
  // Its first header never reached the disk: the file is as good as absent.
  const bool blank = read->kind == CappedRead::Kind::Missing ||
                     (read->kind == CappedRead::Kind::Bytes &&
                      std::all_of(read->bytes.begin(),
                                  read->bytes.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(read->bytes.size(), kJournalFileHeader)),
                                  [](std::uint8_t b) { return b == 0; }));
  // Nothing this store writes makes one so large.
  if (read->kind == CappedRead::Kind::OverCeiling) return std::unexpected(unreadable(kJournalOverBound));
  std::optional<JournalContents> contents;
  if (!blank) {
    contents = read_journal(read->bytes);
    if (!contents && !marker_says_empty) return std::unexpected(unreadable(kJournalHeaderDamaged));
  }
  if (!contents) {
    if (*marker && !marker_says_empty) return std::unexpected(unreadable(kJournalMissing, false));
    if (*marker) {
      // A header torn as an opening rewrote it, or a journal deleted or
      // emptied since: it held nothing, and a new epoch starts under the
      // same id.
      KLOG_WARN(kJournalLogTarget, "store journal is gone or unreadable, but it held no record; a new one starts",
                {"path", file_.string()});
    }
  } else {
    if (*marker && contents->id != (*marker)->id) return std::unexpected(unreadable(kJournalForeign));
    if (contents->damaged_at)
      return std::unexpected(unreadable(fmt::format(kJournalEntryDamaged, *contents->damaged_at)));
    if (contents->synced && contents->end < kJournalFileHeader + *contents->synced)
      return std::unexpected(
          unreadable(fmt::format(kJournalCutShort, contents->end, kJournalFileHeader + *contents->synced)));
    epoch = contents->epoch;
    header_id = contents->id;
    kept_synced = contents->synced.value_or(0);
    durable_header_.assign(read->bytes.begin(), read->bytes.begin() + kJournalFileHeader);
    Records replay;
    std::optional<PendingGuest> guest;
    bool whole = true;
    for (auto& entry : contents->entries) {
      if (entry.link) {
        JournalLink link{};
        std::copy(entry.value->begin(), entry.value->end(), link.begin());
        // One guest per epoch: a second link would be another store's.
        if (guest && guest->link != link) {
          whole = false;
          break;
        }
        if (!guest) guest = PendingGuest{link, {}};
      } else if (entry.side == JournalSide::Guest) {
        if (!guest) {
          whole = false;
          break;
        }
        guest->records[entry.path] = std::move(entry.value);
      } else {
        replay[entry.path] = std::move(entry.value);
      }
    }
    if (auto applied = apply_to_files(roots_[0], replay); !applied) return applied;
    // A second link, or a guest entry before any, is not what this journal
    // writes: nothing of the guest's is kept waiting, and a new epoch starts.
    if (!whole && guest) {
      KLOG_WARN(kJournalLogTarget, "store journal names two guests or none; its guest entries are dropped",
                {"path", file_.string()});
      guest.reset();
    }
    if (guest && !guest->records.empty()) {
      // Its store is not known yet: the epoch, and the entries after the
      // last one read, stay until it is.
      pending_guest_ = std::move(guest);
      kept_epoch = true;
      kept_end = contents->end;
    } else {
      kept_epoch = contents->entries.empty();
    }
  }
  // A journal of the older form gets an id, and its marker, now.
  journal_id_ = *marker ? (*marker)->id : header_id;
  marker_on_disk_ = marker->has_value();
  marker_empty_ = marker_says_empty;
  while (journal_id_ == 0) env_.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&journal_id_), sizeof journal_id_));
  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FsError::from_errno(errno));
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(FsError::from_errno(error));
  }
  file_size_ = static_cast<std::size_t>(st.st_size);
  // Nothing of its epoch past the header: the file stays as it is (an
  // opening that is then refused changes nothing on disk).
  auto fail = [&](FsError error) -> FsResult<void> {
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(std::move(error));
  };
  if (kept_epoch) {
    epoch_ = epoch;
    bytes_ = kept_end - kJournalFileHeader;
    header_ = durable_header_;
    header_synced_ = kept_synced;
    if (header_id != journal_id_) {
      // The same epoch under the journal's id: its entries stay what they were.
      header_ = encode_journal_header(epoch_, journal_id_, kept_synced);
      if (auto written = write_all_at(fd_, header_, 0); !written) return fail(written.error());
      header_unsynced_ = true;
    }
    // What a killed process left may still be only in the page cache: it
    // counts as synced, for the entries after it, once it is, and an empty
    // epoch is on disk before the marker says so.
    if (header_unsynced_ || bytes_ > 0 || !marker_empty_) {
      if (auto synced = sync_data(); !synced) return fail(synced.error());
    }
  } else if (auto started = start_epoch(epoch + 1); !started) {
    return fail(started.error());
  }
  sync_dir_best_effort(roots_[0]);
  // Only once the journal and its first header are on disk: a marker names a
  // journal that was there. Replayed, it holds records only where a guest's
  // entries wait for their store.
  const bool holds_records = bytes_ > 0 && pending_guest_;
  if (!*marker || (holds_records && marker_empty_)) {
    if (auto marked = write_marker(!holds_records, marker->has_value()); !marked) return fail(marked.error());
  } else if (!holds_records) {
    mark_empty();
  }
  return {};
}

FsResult<void> StoreJournal::sync_data() {
  taken_since_try_ = false;
  // After a failed sync the file's unsynced pages may be gone while reads
  // still show them: no later sync of it can be trusted.
  if (sync_failure_) {
    auto rewritten = rewrite();
    if (!rewritten) sync_failure_ = rewritten.error();
    return rewritten;
  }
  if (auto fault = take_journal_sync_fault()) {
    if (fault->drop_unsynced) drop_unsynced();
    if (fault->power_loss) end_at_power_loss();
    sync_failure_ = FsError::from_errno(EIO);
    return std::unexpected(*sync_failure_);
  }
  if (::fdatasync(fd_) != 0) {
    sync_failure_ = FsError::from_errno(errno);
    return std::unexpected(*sync_failure_);
  }
  committed_bytes_ = bytes_;
  durable_header_ = header_;
  header_unsynced_ = false;
  record_synced_length();
  return {};
}

void StoreJournal::record_synced_length() {
  if (header_synced_ == committed_bytes_) return;
  base::Bytes header = encode_journal_header(epoch_, journal_id_, static_cast<std::uint32_t>(committed_bytes_));
  // Only ever behind what is on disk: a header not written says less.
  if (!write_all_at(fd_, header, 0)) return;
  header_ = std::move(header);
  header_synced_ = committed_bytes_;
  header_unsynced_ = true;
}

void StoreJournal::drop_unsynced() {
  // What the disk still holds: the entries up to the last good sync, and the
  // header that sync saw (none: a file whose header never reached the disk).
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  for (std::size_t at = kJournalFileHeader + committed_bytes_; at < kJournalFileHeader + bytes_;) {
    const std::size_t n = std::min(kZeros.size(), kJournalFileHeader + bytes_ - at);
    (void)write_all_at(fd_, base::ByteView(kZeros.data(), n), at);
    at += n;
  }
  if (header_unsynced_) {
    const base::ByteView header = durable_header_.empty() ? base::ByteView(kZeros.data(), kJournalFileHeader)
                                                          : base::ByteView(durable_header_);
    (void)write_all_at(fd_, header, 0);
    header_.assign(header.begin(), header.end());
    JournalContents fields;
    header_synced_ = read_journal_header(header, fields) ? fields.synced.value_or(0) : 0;
  }
}

FsResult<void> StoreJournal::rewrite() {
  // What the journal holds, from memory, as a new epoch in a new file that
  // replaces the old one only once it is on disk: until then a power loss
  // keeps what the last good sync covered.
  const std::uint64_t epoch = epoch_ + 1;
  base::Bytes out = encode_journal_header(epoch, journal_id_);
  // Nothing of the new file is synced before it all is.
  auto add = [&](JournalEntry entry) {
    entry.synced = 0;
    const base::Bytes encoded = encode_journal_entry(entry, epoch);
    out.insert(out.end(), encoded.begin(), encoded.end());
  };
  const std::optional<JournalLink> link = pending_guest_ ? std::optional(pending_guest_->link) : link_;
  if (link) add(journal_link_entry(*link));
  for (const auto& [path, value] : pending_guest_ ? pending_guest_->records : records_[1])
    add(JournalEntry{path, value, JournalSide::Guest});
  for (const auto& [path, value] : records_[0]) add(JournalEntry{path, value, JournalSide::Own});

  auto created = create_temporary(roots_[0], env_, O_RDWR);
  if (!created) return std::unexpected(created.error());
  const fs::path temp = created->first;
  const int fd = created->second;
  auto fail = [&](FsError error) -> FsResult<void> {
    ::close(fd);
    (void)::unlink(temp.c_str());
    KLOG_WARN(kJournalLogTarget, "store journal could not be written again", {"error", error.text});
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all_at(fd, out, 0); !written) return fail(written.error());
  if (auto fault = take_journal_sync_fault()) {
    // A power loss here leaves the old file as it stood: the new one was never renamed.
    if (fault->power_loss) end_at_power_loss();
    return fail(FsError::from_errno(EIO));
  }
  if (::fdatasync(fd) != 0) return fail(FsError::from_errno(errno));
  if (::rename(temp.c_str(), file_.c_str()) != 0) return fail(FsError::from_errno(errno));
  note_store_change();
  ::close(fd_);
  fd_ = fd;
  file_size_ = out.size();
  epoch_ = epoch;
  bytes_ = committed_bytes_ = out.size() - kJournalFileHeader;
  header_.assign(out.begin(), out.begin() + kJournalFileHeader);
  durable_header_ = header_;
  header_synced_ = 0;
  header_unsynced_ = false;
  // Trusted once the rename is on disk too.
  if (auto synced = sync_dir(roots_[0]); !synced) return synced;
  sync_failure_.reset();
  record_synced_length();
  return {};
}

FsResult<void> StoreJournal::start_epoch(std::uint64_t epoch) {
  base::Bytes header = encode_journal_header(epoch, journal_id_);
  if (auto written = write_all_at(fd_, header, 0); !written) return written;
  file_size_ = std::max(file_size_, header.size());
  // The file names the new epoch from here on: what is appended goes into it.
  epoch_ = epoch;
  bytes_ = committed_bytes_ = 0;
  header_ = std::move(header);
  header_synced_ = 0;
  header_unsynced_ = true;
  if (auto synced = sync_data(); !synced) return synced;
  uncommitted_ = false;
  // Every epoch names the guest its guest entries belong to, ahead of them.
  if (!link_) return {};
  JournalEntry named = journal_link_entry(*link_);
  return append(named, false);
}

FsResult<void> StoreJournal::apply_to_files(const fs::path& root, const Records& records) {
  // Every directory touched is synced once at the end, the store's root
  // too when a record directory was made: before the journal lets go.
  std::set<fs::path> dirs;
  std::set<fs::path> made_dirs;
  for (const auto& [path, value] : records) {
    const fs::path target = root / path;
    const fs::path dir = target.parent_path();
    dirs.insert(dir);
    if (value) {
      if (made_dirs.insert(dir).second) {
        std::error_code ec;
        if (fs::create_directory(dir, ec)) {
          dirs.insert(dir.parent_path());
          note_store_change();
        }
        if (ec) return std::unexpected(FsError::from_code(ec));
      }
      if (auto written = write_file_atomically(dir, target, *value, env_, DirSync::Later); !written) return written;
    } else {
      if (::unlink(target.c_str()) == 0) {
        note_store_change();
      } else if (errno != ENOENT) {
        return std::unexpected(FsError::from_errno(errno));
      }
    }
  }
  for (const auto& dir : dirs) sync_dir_best_effort(dir);
  return {};
}

FsResult<void> StoreJournal::append(JournalEntry& entry, bool awaited) {
  if (fd_ < 0) return std::unexpected(FsError::from_errno(EBADF));
  const std::size_t size = kJournalHeader + 7 + entry.path.size() + (entry.value ? entry.value->size() : 0);
  if (bytes_ + size > kJournalHardBytes) {
    if (auto done = checkpoint(); !done) return done;
    // A guest's entries still waiting for their store hold the epoch.
    if (bytes_ + size > kJournalHardBytes) return std::unexpected(FsError::from_errno(ENOSPC));
  }
  // A record in the journal again: the marker stops saying it holds none,
  // on disk before the entry is written (and after the checkpoint above,
  // which marks the journal empty). A link entry alone loses nothing.
  if (marker_empty_ && !entry.link) {
    if (auto marked = write_marker(false, true); !marked) return marked;
  }
  if (auto grown = grow_to(kJournalFileHeader + bytes_ + size); !grown) return grown;
  // Encoded once the epoch it goes into is settled: the checkpoint starts a new one.
  entry.synced = static_cast<std::uint32_t>(committed_bytes_);
  base::Bytes encoded = encode_journal_entry(entry, epoch_);
  auto written = write_all_at(fd_, encoded, kJournalFileHeader + bytes_);
  // A partial entry is written over by the next one.
  if (!written) return written;
  bytes_ += size;
  if (awaited) uncommitted_ = taken_since_try_ = true;
  return {};
}

FsResult<void> StoreJournal::grow_to(std::size_t end) {
  if (end <= file_size_) return {};
  // Zeros end a replay as any other bytes that are not an entry of the epoch.
  static constexpr std::array<std::uint8_t, 64 * 1024> kZeros{};
  const std::size_t target =
      std::max(end, std::min((end + kJournalGrowBytes - 1) / kJournalGrowBytes * kJournalGrowBytes,
                             kJournalFileHeader + kJournalHardBytes));
  while (file_size_ < target) {
    const std::size_t n = std::min(kZeros.size(), target - file_size_);
    if (auto written = write_all_at(fd_, base::ByteView(kZeros.data(), n), file_size_); !written) return written;
    file_size_ += n;
  }
  return {};
}

FsResult<void> StoreJournal::write(const fs::path& target, base::ByteView bytes, bool awaited, JournalSide side) {
  const auto path = relative(target, side);
  if (!path) return std::unexpected(FsError::from_errno(EINVAL));
  if (bytes.size() > kJournalRecordLimit) {
    // Straight to its file, once everything taken before it is on disk, so
    // the file is never ahead of the journal. A value the journal holds for
    // the same record would be replayed over it: that one checkpoints first.
    const bool held_here = records_[static_cast<std::size_t>(side)].contains(*path);
    if (auto done = held_here ? checkpoint() : commit(CommitScope::Everything); !done) return done;
    const fs::path dir = target.parent_path();
    if (auto made = create_dir_all_durable(dir); !made) return made;
    return write_file_atomically(dir, target, bytes, env_);
  }
  JournalEntry entry{*path, base::Bytes(bytes.begin(), bytes.end()), side};
  if (auto appended = append(entry, awaited); !appended) return appended;
  records_[static_cast<std::size_t>(side)][*path] = std::move(entry.value);
  return {};
}

FsResult<bool> StoreJournal::remove(const fs::path& target, bool awaited, JournalSide side) {
  const auto path = relative(target, side);
  if (!path) return std::unexpected(FsError::from_errno(EINVAL));
  Records& records = records_[static_cast<std::size_t>(side)];
  bool existed = false;
  if (auto it = records.find(*path); it != records.end()) {
    existed = it->second.has_value();
  } else {
    std::error_code ec;
    existed = fs::exists(target, ec);
    if (ec) return std::unexpected(FsError::from_code(ec));
  }
  if (!existed) return false;
  JournalEntry removal{*path, std::nullopt, side};
  if (auto appended = append(removal, awaited); !appended)
    return std::unexpected(appended.error());
  records[*path].reset();
  return true;
}

std::optional<StoreJournal::Held> StoreJournal::held(const fs::path& target, JournalSide side) const {
  const auto path = relative(target, side);
  if (!path) return std::nullopt;
  const Records& records = records_[static_cast<std::size_t>(side)];
  auto it = records.find(*path);
  if (it == records.end()) return std::nullopt;
  return Held{it->second ? &*it->second : nullptr};
}

std::map<std::string, StoreJournal::Held> StoreJournal::held_in(const fs::path& dir, JournalSide side) const {
  std::map<std::string, Held> out;
  const fs::path& root = roots_[static_cast<std::size_t>(side)];
  if (root.empty()) return out;
  const std::string prefix = dir.lexically_relative(root).generic_string() + "/";
  const Records& records = records_[static_cast<std::size_t>(side)];
  for (auto it = records.lower_bound(prefix); it != records.end() && it->first.starts_with(prefix); ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    out.emplace(name, Held{it->second ? &*it->second : nullptr});
  }
  return out;
}

FsResult<bool> StoreJournal::place_pending_guest(const fs::path& root, const JournalLink& link) {
  if (!pending_guest_ || pending_guest_->link != link) return false;
  if (auto applied = apply_to_files(root, pending_guest_->records); !applied) return std::unexpected(applied.error());
  pending_guest_.reset();
  return true;
}

FsResult<void> StoreJournal::attach_guest(const fs::path& root, const JournalLink& link) {
  if (fd_ < 0) return std::unexpected(FsError::from_errno(EBADF));
  if (pending_guest_) {
    KLOG_WARN(kJournalLogTarget, "store journal holds records of a store no longer paired with it; dropped",
              {"path", file_.string()}, {"records", std::to_string(pending_guest_->records.size())});
    pending_guest_.reset();
  }
  if (auto done = checkpoint(); !done) return done;
  roots_[1] = root;
  link_ = link;
  // A new epoch that names its guest ahead of the guest's first entry.
  return start_epoch(epoch_ + 1);
}

void StoreJournal::detach_guest() {
  if (roots_[1].empty()) return;
  if (fd_ >= 0 && !checkpoint() && !records_[1].empty() && link_) {
    // What could not reach the guest's files stays in this file for the
    // next opening, which holds the epoch for it.
    pending_guest_.emplace(PendingGuest{*link_, std::move(records_[1])});
  }
  records_[1].clear();
  roots_[1].clear();
  link_.reset();
}

FsResult<void> StoreJournal::commit(CommitScope scope, RetryFailedSync retry) {
  if (fd_ < 0) return {};
  if (!uncommitted_ && !(scope == CommitScope::Everything && bytes_ > committed_bytes_)) return {};
  if (sync_failure_ && scope == CommitScope::Awaited && retry == RetryFailedSync::WhenWritten &&
      !taken_since_try_)
    return std::unexpected(*sync_failure_);
  if (auto synced = sync_data(); !synced) {
    KLOG_WARN(kJournalLogTarget, "store journal could not be synced", {"error", synced.error().text});
    return synced;
  }
  uncommitted_ = false;
  if (bytes_ >= kJournalCheckpointBytes) return checkpoint();
  return {};
}

FsResult<void> StoreJournal::checkpoint() {
  if (fd_ < 0) return {};
  if (records_[0].empty() && records_[1].empty() && bytes_ == 0) return {};
  // The files must never be ahead of the journal on disk.
  if (auto synced = sync_data(); !synced) return synced;
  uncommitted_ = false;
  // The guest first: the MLS store holds the identity, and state files
  // beside an MLS directory without one make an opening refuse the pair.
  for (const std::size_t side : {std::size_t{1}, std::size_t{0}}) {
    if (records_[side].empty()) continue;
    if (auto applied = apply_to_files(roots_[side], records_[side]); !applied) {
      KLOG_WARN(kJournalLogTarget, "store journal checkpoint failed; its records stay held",
                {"error", applied.error().text});
      return applied;
    }
  }
  records_[0].clear();
  records_[1].clear();
  // With a guest's entries still pending the epoch is theirs to keep; what
  // was held is in the files either way.
  if (pending_guest_) return {};
  if (auto started = start_epoch(epoch_ + 1); !started) return started;
  // The new epoch is on disk and holds no record (a link entry is none).
  mark_empty();
  return {};
}

void StoreJournal::close() {
  if (fd_ < 0) return;
  // Emptied into the files, its empty epoch on disk: the marker says so (the
  // checkpoint's own, or here), and a journal lost after this loses nothing.
  if (checkpoint() && records_[0].empty() && records_[1].empty() && !pending_guest_ && !marker_empty_ &&
      !sync_failure_ && sync_data())
    mark_empty();
  ::close(fd_);
  fd_ = -1;
}

JournalRoute::JournalRoute(fs::path root, std::string file_name, base::Env& env)
    : own_(std::make_shared<SharedJournal>(std::in_place, root, file_name, env)),
      route_(own_),
      opened_(own_->lock()->open()),
      root_(root) {}

JournalRoute::~JournalRoute() { close(); }

std::optional<std::string> JournalRoute::refusal() const {
  if (auto ready_now = ready(); !ready_now) return ready_now.error().display();
  return std::nullopt;
}

std::expected<void, FileStoreError> JournalRoute::ready() const {
  if (!opened_) return std::unexpected(FileStoreError::journal_unusable(root_.string(), opened_.error().text));
  return {};
}

FsResult<void> JournalRoute::write(const fs::path& target, base::ByteView bytes, bool awaited) {
  return route_->lock()->write(target, bytes, awaited, side_);
}

FsResult<bool> JournalRoute::remove(const fs::path& target, bool awaited) {
  return route_->lock()->remove(target, awaited, side_);
}

FsResult<CappedRead> JournalRoute::read(const fs::path& path, std::uint64_t ceiling) {
  {
    auto journal = route_->lock();
    if (auto held = journal->held(path, side_)) {
      if (!held->value) return CappedRead{CappedRead::Kind::Missing, {}};
      if (held->value->size() > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
      return CappedRead{CappedRead::Kind::Bytes, *held->value};
    }
  }
  // Not held: the file is what a checkpoint in between would leave it.
  return read_file_capped(path, ceiling);
}

std::map<std::string, std::optional<base::Bytes>> JournalRoute::held_in(const fs::path& dir) {
  std::map<std::string, std::optional<base::Bytes>> out;
  auto journal = route_->lock();
  for (const auto& [name, held] : journal->held_in(dir, side_))
    out.emplace(name, held.value ? std::optional<base::Bytes>(*held.value) : std::nullopt);
  return out;
}

FsResult<void> JournalRoute::commit(CommitScope scope, RetryFailedSync retry) {
  if (!opened_) return {};
  return route_->lock()->commit(scope, retry);
}

FsResult<void> JournalRoute::checkpoint() { return route_->lock()->checkpoint(); }

FsResult<void> JournalRoute::ride_on(std::shared_ptr<SharedJournal> host, const JournalLink& link) {
  if (!opened_) return opened_;
  // What this store's own journal holds reaches its files before the host
  // takes its writes over.
  if (auto done = own_->lock()->checkpoint(); !done) return done;
  if (auto attached = host->lock()->attach_guest(root_, link); !attached) return attached;
  route_ = std::move(host);
  side_ = JournalSide::Guest;
  return {};
}

void JournalRoute::close() {
  if (side_ == JournalSide::Guest) {
    route_->lock()->detach_guest();
    route_ = own_;
    side_ = JournalSide::Own;
  }
  own_->lock()->close();
}

}  // namespace kestrane::file_store
