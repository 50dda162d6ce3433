#pragma once

// The error of the sealed file stores; the tag order is fixed (the exported
// interface maps the error by its variant number).

#include <cstdint>
#include <optional>
#include <string>

#include "file_store/store_key.h"

namespace kestrane::file_store {

class FileStoreError {
 public:
  enum class Kind : std::uint8_t {
    InvalidNamespace = 0,
    DirectoryUnusable = 1,
    KeyUnavailable = 2,
    KeyMismatch = 3,
    KeyCheckUnverifiable = 4,
    AlreadyOpen = 5,
    Closed = 6,
    RecordKeyUnreadable = 7,
    RootsOverlap = 8,
    StateWithoutIdentity = 9,
    StateOfAnotherIdentity = 10,
    // A journal that cannot be read, or is gone while it may have held
    // records, or that could not be opened: storage, not configuration.
    JournalUnusable = 11,
  };

  static FileStoreError invalid_namespace() { return {Kind::InvalidNamespace}; }
  static FileStoreError directory_unusable(std::string path, std::string os_error) {
    return {Kind::DirectoryUnusable, std::move(path), std::move(os_error)};
  }
  static FileStoreError key_unavailable(StoreKeyError error) {
    FileStoreError e{Kind::KeyUnavailable};
    e.key_error_ = std::move(error);
    return e;
  }
  static FileStoreError key_mismatch(std::string dir) { return {Kind::KeyMismatch, std::move(dir)}; }
  static FileStoreError key_check_unverifiable(std::string path) { return {Kind::KeyCheckUnverifiable, std::move(path)}; }
  static FileStoreError already_open(std::string dir) { return {Kind::AlreadyOpen, std::move(dir)}; }
  static FileStoreError closed(std::string dir) { return {Kind::Closed, std::move(dir)}; }
  static FileStoreError record_key_unreadable(std::string text) { return {Kind::RecordKeyUnreadable, std::move(text)}; }
  static FileStoreError roots_overlap(std::string mls_root, std::string state_root, bool spelled_apart) {
    FileStoreError e{Kind::RootsOverlap, std::move(mls_root), std::move(state_root)};
    e.spelled_apart_ = spelled_apart;
    return e;
  }
  static FileStoreError state_without_identity(std::string state_dir, std::string mls_root) {
    return {Kind::StateWithoutIdentity, std::move(state_dir), std::move(mls_root)};
  }
  static FileStoreError state_of_another_identity(std::string state_dir, std::string mls_root) {
    return {Kind::StateOfAnotherIdentity, std::move(state_dir), std::move(mls_root)};
  }
  // `text`: what became of the journal and the way on.
  static FileStoreError journal_unusable(std::string store_dir, std::string text) {
    return {Kind::JournalUnusable, std::move(store_dir), std::move(text)};
  }

  Kind kind() const { return kind_; }
  int tag() const { return static_cast<int>(kind_); }
  std::string display() const;
  bool operator==(const FileStoreError&) const = default;

 private:
  FileStoreError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  std::optional<StoreKeyError> key_error_;
  bool spelled_apart_ = false;
};

}  // namespace kestrane::file_store
