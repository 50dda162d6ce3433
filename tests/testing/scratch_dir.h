#pragma once

// A fresh directory per use, removed with everything under it. Several
// checkouts run their tests at once on one machine, so a fixed name under
// the temp directory would be shared between runs.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrane::testing {

// A memory file system where there is one, else the temp directory: the
// stores sync every write, which on a memory file system costs nothing, so
// tests that open many stores stay quick.
inline std::filesystem::path memory_temp_directory() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

class ScratchDir {
 public:
  // `prefix` names the directory for whoever looks in the temp directory;
  // `base` defaults to the system's temp directory.
  explicit ScratchDir(const std::string& prefix = "kestrane-test",
                      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // A test may have taken its own rights away to provoke a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrane::testing
