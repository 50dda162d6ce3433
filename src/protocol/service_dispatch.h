#pragma once

// Mesh-service messages.

#include "core/message.h"

namespace kestrane::protocol {

void dispatch_service_message(const core::Message& message);

}  // namespace kestrane::protocol
