#pragma once

// The group-space frames this device took in from group messages that asked
// for an acknowledgement, each kept under the id of the message that carried
// it. Opening a frame spends its key, so a copy of that message (its
// sender's resend, when this device ended before the acknowledgement left)
// no longer opens: it is answered from here, its frame handed to the group
// space again (a frame taken twice changes nothing a document holds) and
// acknowledged, without a word to the host. A frame is written here while
// the MLS writes that spend its key are still held, so that at any point a
// process may end the frame is either not taken in at all (a copy opens as
// the first did) or kept here. Where the store refuses the record (`keep`
// returns false, logged), that does not hold: the frame is still taken in
// and kept in memory, so its copies are answered for the rest of the run,
// but once the process ends a copy is left unanswered, as one of a frame
// trimmed away, and its sender's retries run out although the frame was
// taken.
//
// Bounded in frames and in bytes (the newest 256 frames and 1 MiB of their
// text, the oldest going first, from memory and the store); a copy of one
// that went is left unanswered, as a message no module opens. Only members
// put frames here: a frame is kept once MLS opened it under its sender's
// leaf. Used under the handle's inner lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "groups/kept_records.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"

namespace kestrane::groups {

inline constexpr std::string_view kGroupSpaceFramesKeyType = "group_space_frames";

class GroupSpaceIntake {
 public:
  static constexpr std::size_t kMaxFrames = 256;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  struct Frame {
    std::string group_id;
    std::string member;
    std::string frame;  // the data frame after its marker

    // The record as it is stored.
    std::string write(std::uint64_t order) const;
    static base::json::Result<KeptRead<Frame>> read(std::string_view text);
    std::size_t bytes() const;
  };

  // Keeps the frame under `carrying_id`, written before it returns; false
  // when it could not be written (logged), the frame then kept in memory.
  // One already kept under the id stays as it was.
  bool keep(const persistence::PersistContext& ctx, const std::string& carrying_id, Frame frame);
  // The frame kept under the id, when `member` sent it in `group_id`.
  const Frame* find(std::string_view carrying_id, std::string_view group_id, std::string_view member) const;
  // The table as the store holds it; records that do not read are dropped
  // within the budget.
  void restore(const persistence::PersistContext& ctx, persistence::DeleteBudget* budget) {
    frames_.restore(ctx, budget);
  }
  std::size_t size() const { return frames_.size(); }

 private:
  KeptRecords<Frame> frames_{kGroupSpaceFramesKeyType,
                             {kMaxFrames, kMaxBytes},
                             {"Could not keep a group-space frame for its copies",
                              "Dropping an unreadable group-space frame"}};
};

}  // namespace kestrane::groups
