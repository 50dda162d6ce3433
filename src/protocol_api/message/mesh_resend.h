#pragma once

// A message handed to the mesh neighbours again carries the number of that
// hand-off in its metadata, so that relays which carried an earlier copy
// carry this one too: the earlier one may have been lost past them. Copies
// of one hand-off that meet again over other paths are still dropped as
// seen. The first hand-off carries no number, as before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"

namespace kestrane::protocol {

inline constexpr std::string_view kMeshResendKey = "__resend";

// The hand-off number the message carries: a decimal from 1 to 2^32 - 1,
// else none (a value in another form is ignored, as if absent).
std::optional<std::uint32_t> mesh_resend_of(const core::Message& message);

// A copy of the message marked as its `resend`-th hand-off (0: unmarked).
core::Message with_mesh_resend(const core::Message& message, std::uint32_t resend);

// What relays remember a frame by: its id text, followed by "#" and the
// hand-off number when it carries one.
std::string mesh_seen_key(const core::Message& message);

}  // namespace kestrane::protocol
