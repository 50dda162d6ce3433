#pragma once

// What a group's renames, role changes and leaves were stamped with when
// applied, so that an old signed one fed again (after its id was forgotten:
// the handled-id window lasts 300 s, the seen set 5,000 ids, neither
// outlives everything) is dropped as older, and so is a late copy of one a
// later control of its sender already replaced. Kept in the group's
// metadata, beside the name and roles the controls change, so it lasts as
// long as the group.
//
// One stamp per control key: each sender's renames, its changes of each
// member's role, its leaves (a sender's stamps order its own controls only,
// so that one member's clock never holds back another's). A stamp is the
// epoch a sealed control was sealed at and the time its sender signed, with
// the ids of the messages stamped at that time, so that another control of
// the same millisecond is still new and a repeat of one is not (at most
// kMaxIdsAtOnce of them). Controls are ordered by epoch first, which only
// moves forward, and by signed time within an epoch; a plain control, which
// names no epoch, by its time alone. A control signed further ahead of this
// device's clock than kMaxAheadMs is refused, whatever the freshness
// setting: no stamp kept is ever further ahead than that, and one stored by
// an earlier version that is counts as absent.
//
// At most kMaxEntries keys a group: past that the oldest key of the sender
// holding the most goes, and its stamp becomes that sender's floor, at or
// under which every control of that sender counts as older. A floor is one
// sender's alone (a legacy group-wide floor is still honoured, when not
// ahead), so no sender's stamps hold back another's.
//
// The local sender's side: the newest stamp it sent in the group, so that
// when its own clock stands behind it (stepped back, or put right after
// running ahead) its next control is sealed at a fresh epoch, which orders
// it after everything it sent before whatever its time says.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::groups {

enum class GroupControlKind : std::uint8_t { Rename, RoleChange, Leave };

// "rename", "role_change", "leave": the control's name in group_control_dropped.
std::string_view group_control_name(GroupControlKind kind);

// Why group_control_dropped says a control was not applied.
inline constexpr std::string_view kControlSuperseded = "superseded";
inline constexpr std::string_view kControlStampedAhead = "stamped_ahead";

// What this device's own rename, role change or leave is refused with while
// its clock looks ahead of the group's members' by more than they allow:
// each of them would drop it as stamped ahead.
inline constexpr std::string_view kOwnClockAheadRefusal =
    "This device's clock looks ahead: what several of this group's members signed is stamped more than 48 hours "
    "behind it, so every member would refuse this change as stamped ahead, and nothing was changed. Check this "
    "device's date and time";

// A wall-clock reading as the stamps are kept (a clock before 1970 reads 0).
inline std::uint64_t control_clock_ms(std::int64_t wall_ms) {
  return wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms);
}

struct GroupControlKey {
  GroupControlKind kind = GroupControlKind::Rename;
  std::string sender;
  std::string target;  // the member whose role changes; empty otherwise
};

// What orders a received control among its sender's: the time its sender
// signed (none when the signature does not cover it) and, for a sealed one,
// the epoch it was sealed at.
struct ControlStamp {
  std::optional<std::uint64_t> signed_at;
  std::optional<std::uint64_t> epoch;

  ControlStamp() = default;
  ControlStamp(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  ControlStamp(std::uint64_t at) : signed_at(at) {}  // NOLINT(google-explicit-constructor)
  ControlStamp(std::optional<std::uint64_t> at, std::optional<std::uint64_t> sealed_at = std::nullopt)  // NOLINT
      : signed_at(at), epoch(sealed_at) {}
};

class ControlWatermarks {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxIdsAtOnce = 8;
  // The freshness window's lead: 48 hours.
  static constexpr std::uint64_t kMaxAheadMs = 172'800'000;

  enum class Verdict : std::uint8_t {
    Newer,         // to be applied
    Superseded,    // no newer than one of its key applied, or than its sender's floor
    StampedAhead,  // signed further ahead of this device's clock than allowed
  };

  // Over the custom pairs of one group's metadata.
  explicit ControlWatermarks(std::map<std::string, std::string>& custom) : custom_(custom) {}

  // A control of that key signed `at` (Unix ms), sealed at `epoch` (none
  // for a plain one), carried by message `message_id`, as this device's
  // clock reads `now`.
  Verdict judge(const GroupControlKey& key, std::uint64_t at, std::optional<std::uint64_t> epoch,
                std::string_view message_id, std::uint64_t now) const;
  bool is_newer(const GroupControlKey& key, std::uint64_t at, std::optional<std::uint64_t> epoch,
                std::string_view message_id, std::uint64_t now) const {
    return judge(key, at, epoch, message_id, now) == Verdict::Newer;
  }
  // Records the control as applied; false when nothing changed (not newer).
  bool record(const GroupControlKey& key, std::uint64_t at, std::optional<std::uint64_t> epoch,
              std::string_view message_id, std::uint64_t now);

  // Whether this device's next control, sealed at `epoch` while its clock
  // reads `now`, needs the group moved to a fresh epoch first: it sent one
  // at that epoch stamped later than now.
  bool needs_fresh_epoch(std::uint64_t epoch, std::uint64_t now) const;
  // Records a control this device sealed at `epoch` and stamped `at`;
  // false when nothing changed.
  bool note_sent(std::uint64_t epoch, std::uint64_t at);

  static std::string entry_name(const GroupControlKey& key);

 private:
  struct Stamp {
    std::optional<std::uint64_t> epoch;
    std::uint64_t at = 0;
    std::string ids;  // comma-separated
    bool holds(std::string_view id) const;
    std::size_t id_count() const;
  };
  // The stamp under `name`; none when absent or, being further ahead of
  // `now` than any stamp taken, not to be believed.
  std::optional<Stamp> stamp_of(std::string_view name, std::uint64_t now) const;
  std::size_t entry_count() const;
  void evict_past_cap(std::uint64_t now);

  std::map<std::string, std::string>& custom_;
};

}  // namespace kestrane::groups
