#pragma once

// The file routines both stores share: capped reads, atomic replacement
// through a temporary in the target's directory, durable creation and
// removal, and the sweep of temporaries a crashed writer left behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"

namespace kestrane::file_store {

namespace fs = std::filesystem;

inline constexpr const char* kRecordsLogTarget = "kestrane::file_store::records";
inline constexpr std::string_view kTempPrefix = ".write-";
inline constexpr int kTempAttempts = 8;
inline constexpr std::int64_t kStaleTempAgeSecs = 300;
inline constexpr std::size_t kSweepEntryLimit = 65'536;
inline constexpr std::size_t kSweepTempLimit = 4'096;
inline constexpr const char* kNoUniqueTemp = "could not create a unique temporary file";
inline constexpr const char* kShortWrite = "failed to write whole buffer";

// An operating-system failure: its code and the text reported for it.
struct FsError {
  std::error_code code;
  std::string text;

  static FsError from_errno(int err);
  static FsError from_code(std::error_code ec);
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T>
using FsResult = std::expected<T, FsError>;

struct CappedRead {
  enum class Kind : std::uint8_t { Bytes, Missing, OverCeiling };
  Kind kind = Kind::Missing;
  base::Bytes bytes;
};

using SweptDirs = base::Mutex<std::set<fs::path>>;

enum class EntryKind : std::uint8_t { RegularFile, Directory, Link, Other };
// The entry's own kind: a symbolic link is a link, whatever it points at.
EntryKind entry_kind(const fs::directory_entry& entry);

FsResult<CappedRead> read_file_capped(const fs::path& path, std::uint64_t ceiling);
// At most `limit` leading bytes; nothing when the file does not exist.
FsResult<std::optional<base::Bytes>> read_file_head(const fs::path& path, std::size_t limit);
// Whether the directory is synced after the rename, or by the caller once
// for a batch of replacements in it.
enum class DirSync : std::uint8_t { Now, Later };
FsResult<void> write_file_atomically(const fs::path& dir, const fs::path& target, base::ByteView bytes, base::Env& env,
                                     DirSync dir_sync = DirSync::Now);
// A new temporary in `dir` (its name swept as any other), open with `access`
// (O_WRONLY or O_RDWR): its path and descriptor.
FsResult<std::pair<fs::path, int>> create_temporary(const fs::path& dir, base::Env& env, int access);
FsResult<void> create_dir_all_durable(const fs::path& dir);
void sync_dir_best_effort(const fs::path& dir);
FsResult<void> sync_dir(const fs::path& dir);
// Whether a file was removed; a missing file is not an error.
FsResult<bool> remove_file_durable(const fs::path& path);
void sweep_stale_temporaries(SweptDirs& swept, const fs::path& dir, base::Env& env);
FsResult<bool> dir_has_file_with_prefix(const fs::path& dir, std::string_view prefix);
bool is_storage_namespace(std::string_view text);

}  // namespace kestrane::file_store
