#pragma once

// What the send road tells the owner of group controls (renames, role
// changes, leaves) when the recipient of a message this device sent has
// acknowledged it under its own signature: only the owner knows whether the
// message was one of its controls and what the recipient's signed time says
// of it (groups/own_control_refusals.h). The module that owns them
// implements it; the core finds it through Module::group_control_owner.

#include <cstdint>

#include "core/message.h"

namespace kestrane::protocol {

class GroupControlOwner {
 public:
  virtual ~GroupControlOwner() = default;

  // `sent`, as it left (its signed time included), was acknowledged by its
  // recipient in an acknowledgement whose verified signature covers its
  // stamp: `acknowledged_at`, Unix ms on the recipient's clock.
  virtual void signed_acknowledgement(const core::Message& sent, std::int64_t acknowledged_at) = 0;
};

}  // namespace kestrane::protocol
