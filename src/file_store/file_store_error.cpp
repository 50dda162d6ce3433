/*
 * Builds the message for a file store error from its kind and, for overlapping roots, from the
 * spelled_apart_ flag. What first_ and second_ mean depends on the factory that made the error: a
 * path in most kinds, an error text in some. A new kind needs its case here, and the switch has no
 * default label, so compilers can warn when one is left out.
 */
#include "file_store/file_store_error.h"

#include <fmt/format.h>

namespace kestrane::file_store {

std::string FileStoreError::display() const {
  switch (kind_) {
    case Kind::InvalidNamespace:
      return "invalid storage namespace: expected `account-` and 64 lowercase hex digits";
    case Kind::DirectoryUnusable: return fmt::format("store directory {} is unusable: {}", first_, second_);
    // Only key_unavailable sets key_error_; the check avoids reading an empty optional.
    case Kind::KeyUnavailable: return "store key unavailable: " + (key_error_ ? key_error_->display() : std::string());
    case Kind::KeyMismatch: return fmt::format("the store key does not open the store at {}; nothing was changed", first_);
    // first_ is the key check file itself, not the store directory, since the text tells the
    // reader to remove it.
    case Kind::KeyCheckUnverifiable:
      return fmt::format(
          "the store key check at {} does not open and the store has no record to prove the key; nothing was "
          "changed. If this is the right key, remove that file to start the store afresh",
          first_);
    case Kind::AlreadyOpen:
      return fmt::format("the store at {} is already open elsewhere; two stores over one directory are refused", first_);
    case Kind::Closed: return fmt::format("the store at {} is closed", first_);
    case Kind::RecordKeyUnreadable:
      // first_ holds the read error's text here, not a path.
      return fmt::format("the protocol-state record key could not be read: {}; nothing was changed", first_);
    case Kind::RootsOverlap:
      // False when the paths given already overlap, before any directory is created. True when the
      // overlap shows only once both directories exist and links resolve, hence the note that they
      // were created.
      if (!spelled_apart_)
        return "mls_root and state_root must be different directories, neither inside the other: mls_root holds the "
               "identity and must survive the removal of state_root";
      return fmt::format(
          "mls_root and state_root must be different directories, neither inside the other: {} and {} are spelled "
          "apart, and on this volume one is the other or lies inside it. The stores' directories were created; no "
          "record was written or changed",
          first_, second_);
    // Here and in the next kind first_ is the state directory and second_ the MLS root; swapped,
    // the advice would point at the wrong one.
    case Kind::StateWithoutIdentity:
      return fmt::format(
          "{} holds protocol state, but {} holds no identity for this account: the file stores would start a new "
          "identity (a new address) and delete the state it cannot unseal. Point state_root at a fresh directory, or "
          "restore the mls_root that wrote this state",
          first_, second_);
    case Kind::StateOfAnotherIdentity:
      return fmt::format(
          "{} holds protocol state that another identity wrote, not the one in {}: starting would delete the queued "
          "and parked messages in it. Use the mls_root that wrote this state, or point state_root at a fresh "
          "directory. No record was changed",
          first_, second_);
    case Kind::JournalUnusable: return fmt::format("the store at {} cannot be opened: {}", first_, second_);
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

}  // namespace kestrane::file_store
