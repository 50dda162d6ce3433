#pragma once

#include <cstdint>
#include <string>

namespace kestrane::groups {

// What the commit handler made of one commit frame.
struct GroupCommitOutcome {
  enum class Kind : std::uint8_t {
    Applied,  // merged
    NotYet,   // the local state is not ready for it; worth retrying
    Dropped,  // nothing more to do
  };
  Kind kind = Kind::Dropped;
  std::string group_id;  // empty for Dropped

  static GroupCommitOutcome applied(std::string group_id) { return {Kind::Applied, std::move(group_id)}; }
  static GroupCommitOutcome not_yet(std::string group_id) { return {Kind::NotYet, std::move(group_id)}; }
  static GroupCommitOutcome dropped() { return {Kind::Dropped, {}}; }
  bool operator==(const GroupCommitOutcome&) const = default;
};

}  // namespace kestrane::groups
