#include "protocol/service_dispatch.h"

#include <string>

#include "base/log.h"
#include "protocol/control_dispatch.h"

namespace kestrane::protocol {

// A "__SVC_" content whose marker the services module does not claim.
void dispatch_service_message(const core::Message& message) {
  KLOG_WARN(kDispatchTarget, "Received unknown service message prefix, consuming", {"sender", message.sender.as_str()});
}

}  // namespace kestrane::protocol
