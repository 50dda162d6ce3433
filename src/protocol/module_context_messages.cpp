/*
 * Carries an application message from a module's request to the transports, and lets a module
 * check first that the protocol runs. The request is prepared, built into a message, finished by
 * the caller's hook and then sent through the send road. Preparation may already have queued it,
 * and then nothing is built or sent here.
 */
#include <utility>
#include <variant>

#include "protocol/module_context.h"
#include "delivery/prepared_content.h"
#include "delivery/send_road.h"
#include "protocol/shared_state.h"

namespace kestrane::protocol {

// Reads the run state under the shared cell's lock; a failed lock comes back as its own error, not
// as not_started.
std::expected<void, ProtocolError> ModuleContext::require_running() const {
  auto g = o_.shared.lock();
  if (!g) return std::unexpected(std::move(g.error()));
  if ((*g)->run_state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  return {};
}

std::expected<core::MessageId, ProtocolError> ModuleContext::send_application_message(
    const delivery::PreparedRequest& request, std::string_view host_content, std::optional<core::TransportType> forced,
    const std::function<void(core::Message&)>& finish) {
  delivery::SendRoad& road = o_.send_road;
  auto prepared = road.prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A queued request is a success with the queue's id, and `finish` never sees it.
  if (const auto* queued = std::get_if<delivery::PreparedContent::Queued>(&prepared->value)) return queued->id;

  auto message = road.build_outgoing_message(request.recipient,
                                              std::move(std::get<delivery::PreparedContent::Content>(prepared->value).text),
                                              request.priority, request.reply_to, request.app_id);
  if (!message) return std::unexpected(std::move(message.error()));
  if (finish) finish(*message);
  // The lambda captures locals by reference, so it must run before this method returns. A forced
  // transport is used instead of the direct link, not after it.
  return road.send_keeping_origin(*message, request, [&] {
    if (forced) return road.send_via_forced_transport(*message, host_content, *forced);
    return road.send_via_direct_link(*message, host_content);
  });
}

}  // namespace kestrane::protocol
