/*
 * Gives file store tests byte-level file access, a way to run code short of descriptors, and a
 * fixture that opens a store pair. The fixture's two roots sit in one scratch directory, and both
 * store directories take the same namespace, derived from fixed ids. Opening again within a test
 * therefore meets the same directories and the same fake environment.
 */
#pragma once

// A scratch directory per test and helpers to open store pairs in it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/fake_env.h"
#include "file_store/file_store_opening.h"
#include "testing/scratch_dir.h"

namespace kestrane::file_store::testing {

namespace fs = std::filesystem;

using kestrane::testing::ScratchDir;

inline StoreKey test_key(std::uint8_t fill = 0x42) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return *StoreKey::new_key(bytes);
}

inline void write_file(const fs::path& path, base::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as empty, just like an empty one.
inline base::Bytes read_file(const fs::path& path) {
  // In one read: byte by byte, a record over 1 MiB takes a second unoptimised.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // Opening with `ate` put the position at the end, so tellg gives the size.
  base::Bytes out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Runs `fn` while the process may open exactly one more descriptor.
template <class Fn>
auto with_one_free_descriptor(Fn fn) {
  struct rlimit saved {};
  getrlimit(RLIMIT_NOFILE, &saved);
  // dup takes the lowest free number. With 0 to 5 open it returns 6, and a limit of 7 then allows
  // 6 and nothing higher.
  const int lowest = ::dup(0);
  ::close(lowest);
  struct rlimit tight = saved;
  // Only the soft limit drops, so restoring it needs no privilege.
  tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
  setrlimit(RLIMIT_NOFILE, &tight);
  auto result = fn();
  setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

inline constexpr const char* kAppId = "com.example.app";
inline constexpr const char* kUserId = "user-1";

class FileStoreTest : public ::testing::Test {
 protected:
  fs::path mls_root() const { return scratch_.path() / "mls"; }
  fs::path state_root() const { return scratch_.path() / "state"; }
  std::string ns() const { return derive_storage_namespace(kAppId, kUserId); }
  fs::path mls_dir() const { return mls_root() / ns(); }
  fs::path state_dir() const { return state_root() / ns(); }

  std::expected<FileStores, FileStoreError> open(std::uint8_t key_fill = 0x42) {
    return open_file_stores(mls_root(), state_root(), test_key(key_fill), kAppId, kUserId, env_);
  }
  // EXPECT doesn't stop the test: a failed open is recorded and yields a default FileStores.
  FileStores open_ok(std::uint8_t key_fill = 0x42) {
    auto stores = open(key_fill);
    EXPECT_TRUE(stores.has_value()) << (stores ? "" : stores.error().display());
    return stores ? std::move(*stores) : FileStores{};
  }

  ScratchDir scratch_;
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
};

}  // namespace kestrane::file_store::testing
