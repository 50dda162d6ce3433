#pragma once

// The group-space frames this device sent whose copies still await their
// acknowledgement, each with the epoch its copies were sealed at. A copy
// sealed at an epoch its receiver has left never opens there, so sent again
// unchanged it is only refused again until its retries run out: once the
// group stands at a later epoch here (a commit taken, one of this device's
// own, or found so after a restart), the frame is sealed again at that
// epoch for the members still waiting and the old copies are retired
// (GroupsModule::reseal_space_frames).
//
// A frame is written under the carrying id of its first copy once its
// copies were handed to the send road (their ids are known only then: a
// process that ends between the two leaves those copies to their retries),
// and again each time it is sealed anew, naming the copies it replaced
// until they are retired. A process that ends before that second write
// finds the old frame and seals it again (a frame taken twice changes
// nothing a document holds); one that ends after it retires the old copies
// at its next look. A frame whose copies are all acknowledged or given up
// is forgotten, from the store without waiting (a record left behind is
// forgotten again at the next start, as its copies are gone from the
// outbox), and so is one whose group is gone from here.
//
// Bounded in frames and in bytes (the newest 256 frames and 1 MiB of their
// text, the oldest going first, from memory and the store); the copies of a
// frame that went are left to their retries. Used under the handle's inner
// lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "groups/kept_records.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"

namespace kestrane::groups {

inline constexpr std::string_view kGroupSpaceSendsKeyType = "group_space_sends";

class GroupSpaceSends {
 public:
  static constexpr std::size_t kMaxFrames = 256;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  // One member's copy, by the id of the message carrying it; with no id,
  // one owed: its old copy went and no new one could go yet.
  struct Copy {
    std::string member;
    std::string carrying_id;
    bool operator==(const Copy&) const = default;
  };
  struct Frame {
    std::string group_id;
    std::uint64_t epoch = 0;  // the epoch its copies are sealed at
    std::string content;      // the replication frame, its marker first
    std::vector<Copy> copies;
    // Copies sealed at an earlier epoch, still to be retired.
    std::vector<std::string> replaced;
    bool operator==(const Frame&) const = default;

    // The record as it is stored.
    std::string write(std::uint64_t order) const;
    static base::json::Result<KeptRead<Frame>> read(std::string_view text);
    std::size_t bytes() const;
  };

  // A frame just sent, under the id of its first copy; false when it could
  // not be written (logged), the frame then kept in memory.
  bool keep(const persistence::PersistContext& ctx, const std::string& key, Frame frame);
  // The frame under `key` with the copies `awaited` no longer holds left
  // out (owed ones stay); forgotten, and none, when none is left.
  const Frame* look(const persistence::PersistContext& ctx, const std::string& key,
                    const std::function<bool(const std::string& carrying_id)>& awaited);
  // The copies an earlier seal replaced, to retire now: forgotten here (the
  // record names them until its next write; retiring one twice changes nothing).
  std::vector<std::string> take_replaced(const std::string& key);
  // The frame sealed anew at `epoch` for `copies`, replacing `replaced`;
  // written as keep writes.
  bool sealed_again(const persistence::PersistContext& ctx, const std::string& key, std::uint64_t epoch,
                    std::vector<Copy> copies, std::vector<std::string> replaced);
  void forget(const persistence::PersistContext& ctx, const std::string& key) { frames_.forget(ctx, key); }

  // The groups frames are kept for, and a group's frames, oldest first.
  std::vector<std::string> group_ids() const;
  std::vector<std::string> keys_of(std::string_view group_id) const;
  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }

  // The table as the store holds it; records that do not read are dropped
  // within the budget.
  void restore(const persistence::PersistContext& ctx, persistence::DeleteBudget* budget) {
    frames_.restore(ctx, budget);
  }

 private:
  KeptRecords<Frame> frames_{kGroupSpaceSendsKeyType,
                             {kMaxFrames, kMaxBytes},
                             {"Could not keep a group-space frame sent until its copies are acknowledged",
                              "Dropping an unreadable group-space frame sent"}};
};

}  // namespace kestrane::groups
