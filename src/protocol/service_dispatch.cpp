#include "protocol/service_dispatch.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

void dispatch_service_message(ProtocolCore&, const core::Message&) {}

}  // namespace kestrane::protocol
