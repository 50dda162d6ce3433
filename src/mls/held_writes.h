#pragma once

// The MLS store as the manager sees it. While an operation holds its writes
// (on the thread that opened the hold), they are kept here in memory and
// that thread's reads see them; closing the hold hands them over, one entry
// per record (its last value, or its removal) in the order first written,
// so that the caller makes them durable as one (group_change.h). Holds on
// one thread nest: only the outermost hands anything over. Another thread
// reads and writes the store beneath as if no hold were open, and cannot
// open one of its own while one is open.
//
// Thread safety: every call may come from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::mls {

struct HeldWrite {
  std::string label;
  std::string key;
  std::optional<base::Bytes> value;  // none: removed
};

// Zeroes the values (they may hold secrets).
void wipe_held_writes(std::vector<HeldWrite>& writes);

class HeldWrites final : public protocol::MlsStorage {
 public:
  explicit HeldWrites(std::shared_ptr<protocol::MlsStorage> inner) : inner_(std::move(inner)) {}
  ~HeldWrites() override;
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Opens a hold on this thread, or one level more of the one it has open;
  // false (nothing held) while another thread holds.
  bool hold();
  // Closes one level: the outermost hands over what was written.
  std::vector<HeldWrite> release();
  // Whether this thread holds.
  bool holding() const;
  // The writes made straight to the store beneath, in order; the first
  // failure stops them.
  protocol::MlsStorageResult<void> apply(const std::vector<HeldWrite>& writes);
  protocol::MlsStorage& beneath() { return *inner_; }

  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override;
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override;

 private:
  // Keeps the write (none: a removal) when this thread holds.
  bool keep(std::string_view label, std::string_view key, std::optional<base::ByteView> value);

  struct Hold {
    std::optional<std::thread::id> owner;
    int depth = 0;
    std::vector<HeldWrite> writes;
    std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> index;
  };
  std::shared_ptr<protocol::MlsStorage> inner_;
  mutable base::Mutex<Hold> hold_;
};

}  // namespace kestrane::mls
