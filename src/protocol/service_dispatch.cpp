#include "protocol/service_dispatch.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "protocol/control_dispatch.h"
#include "protocol/protocol_core.h"
#include "protocol/transport_handoff.h"

namespace kestrane::protocol {

void dispatch_service_message(ProtocolCore& core, const core::Message& message) {
  const std::string sender = message.sender.as_str();
  std::vector<std::string> neighbours;
  for (const auto& [peer, seen_at] : core.peers().known_peers())
    if (peer != sender) neighbours.push_back(peer);

  std::optional<ServiceOutcome> outcome = core.services().registry->handle_message(
      message.content, sender, message.hop_count, core.local_user_id(), neighbours);
  if (!outcome) {
    KLOG_WARN(kDispatchTarget, "Received unknown service message prefix, consuming", {"sender", sender});
    return;
  }
  // Replies go out before the host hears of the request.
  for (ServiceFrame& f : outcome->frames)
    (void)core.send_internal_message(f.recipient, std::move(f.content), f.priority);
  auto g = core.lock_shared_state();
  if (!g) return;
  for (ProtocolEvent& e : outcome->events) g->deliver_event(std::move(e));
}

}  // namespace kestrane::protocol
