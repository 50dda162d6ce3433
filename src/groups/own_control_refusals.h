#pragma once

// What the members' signed acknowledgements of this device's own renames,
// role changes and leaves say (the send road hands them over:
// protocol_api/ports/group_control_owner.h). A member stamps its
// acknowledgement by its own clock as it takes the control in, and drops a
// control signed more than ControlWatermarks::kMaxAheadMs ahead of that
// clock; so one acknowledged under a stamp further than that behind the
// control's own signed time was dropped there as stamped ahead, while this
// device shows the change. Its host hears it once per control: the copies
// to each member carry one content and are one control, so the members
// that refused it after the first are not told of again. Whatever it
// shows, the stamp is the member's word on this device's clock.
//
// Only acknowledgements whose signature the send road verified come here;
// an unsigned one a relay could have made. The last kMaxTold controls
// told of are remembered, in memory: after a restart a late
// acknowledgement of one is told of again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/message.h"
#include "groups/control_watermarks.h"

namespace kestrane::groups {

class OwnControlRefusals {
 public:
  static constexpr std::size_t kMaxTold = 64;

  // What one acknowledgement of a control shows.
  struct Acknowledged {
    std::string group_id;
    GroupControlKind kind = GroupControlKind::Rename;
    // Refused as stamped ahead, and not told of before.
    bool refusal_to_tell = false;
  };

  // `sent`'s acknowledgement by its recipient, stamped `acknowledged_at`:
  // none when `sent` is no rename, role change or leave whose group reads.
  std::optional<Acknowledged> acknowledged(const core::Message& sent, std::int64_t acknowledged_at);

 private:
  // The controls told of, by their content's hash, oldest first.
  std::deque<std::size_t> told_;
};

}  // namespace kestrane::groups
