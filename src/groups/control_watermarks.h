#pragma once

// The newest signed time of the group controls applied, so that an old
// signed rename, role change or leave fed again (after its id was forgotten:
// the handled-id window lasts 300 s, the seen set 5,000 ids, neither outlives
// everything) is dropped as older. Kept in the group's metadata, beside the
// name and roles the controls change, so it lasts as long as the group.
//
// One time per control key: each sender's renames, its changes of each
// member's role, its leaves (a sender's stamps order its own controls only,
// so that one member's clock never holds back another's), with the ids of
// the messages stamped at that time, so that another
// control of the same millisecond is still new and a repeat of one is not
// (at most kMaxIdsAtOnce of them). At most kMaxEntries keys a
// group: past that the oldest goes and its time becomes the group's floor,
// at or under which every control counts as older.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrane::groups {

enum class GroupControlKind : std::uint8_t { Rename, RoleChange, Leave };

struct GroupControlKey {
  GroupControlKind kind = GroupControlKind::Rename;
  std::string sender;
  std::string target;  // the member whose role changes; empty otherwise
};

class ControlWatermarks {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxIdsAtOnce = 8;

  // Over the custom pairs of one group's metadata.
  explicit ControlWatermarks(std::map<std::string, std::string>& custom) : custom_(custom) {}

  // A control of that key stamped `at` (Unix ms), carried by message
  // `message_id`, is newer than every one applied before it and than the
  // floor.
  bool is_newer(const GroupControlKey& key, std::uint64_t at, std::string_view message_id) const;
  // Records the control as applied; false when nothing changed (not newer).
  bool record(const GroupControlKey& key, std::uint64_t at, std::string_view message_id);

  static std::string entry_name(const GroupControlKey& key);

 private:
  struct Stamp {
    std::uint64_t at = 0;
    std::string ids;  // comma-separated
    bool holds(std::string_view id) const;
    std::size_t id_count() const;
  };
  Stamp stamp_of(std::string_view name) const;
  std::size_t entry_count() const;

  std::map<std::string, std::string>& custom_;
};

}  // namespace kestrane::groups
