#pragma once

// One event of every kind with every member filled, in tag order, then the
// kinds again with their optional members absent: the events behind the
// event JSON goldens.

#include <vector>

#include "protocol_api/event/protocol_event.h"

namespace kestrane::ffi::testing {

std::vector<protocol::ProtocolEvent> sample_events();

}  // namespace kestrane::ffi::testing
