#pragma once

// The group-frame keys of the epochs a group left lately, so that a
// control its sender sealed just before a commit still opens at a member
// the commit took further. A key is kept as the group leaves its epoch
// (MlsManager::keep_leaving_frame_key), in memory only: a restart starts
// with none, and what then does not open is left unacknowledged.
//
// At most kEpochsPerGroup epochs a group (the oldest goes first) and
// kGroups groups (the one kept longest ago goes first); a group deleted
// or left forgets its keys. Keys are wiped as they go.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "crypto/secret_bytes.h"

namespace kestrane::mls {

class GroupFrameKeys {
 public:
  static constexpr std::size_t kEpochsPerGroup = 4;
  static constexpr std::size_t kGroups = 64;

  // The key of `epoch`, which the group is about to leave; a second keep of
  // the same epoch changes nothing.
  void keep(std::string_view group_id, std::uint64_t epoch, crypto::SecretBytes key);
  std::optional<crypto::SecretBytes> find(std::string_view group_id, std::uint64_t epoch);
  bool holds(std::string_view group_id, std::uint64_t epoch);
  void forget(std::string_view group_id);

 private:
  struct EpochKey {
    std::uint64_t epoch = 0;
    crypto::SecretBytes key;
  };
  struct Group {
    std::string group_id;
    std::vector<EpochKey> epochs;  // oldest first
  };
  // Groups kept longest ago first.
  base::Mutex<std::vector<Group>> groups_;
};

}  // namespace kestrane::mls
