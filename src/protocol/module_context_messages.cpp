#include <utility>
#include <variant>

#include "protocol/module_context.h"
#include "protocol/prepared_content.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::expected<void, ProtocolError> ModuleContext::require_running() const {
  auto state = core_.run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  return {};
}

std::expected<core::MessageId, ProtocolError> ModuleContext::send_application_message(
    const PreparedRequest& request, std::string_view host_content, std::optional<core::TransportType> forced,
    const std::function<void(core::Message&)>& finish) {
  auto prepared = core_.send_prepared_message(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (const auto* queued = std::get_if<PreparedContent::Queued>(&prepared->value)) return queued->id;

  auto message = core_.build_outgoing_message(request.recipient,
                                              std::move(std::get<PreparedContent::Content>(prepared->value).text),
                                              request.priority, request.reply_to, request.app_id);
  if (!message) return std::unexpected(std::move(message.error()));
  if (finish) finish(*message);
  return core_.send_keeping_origin(*message, request, [&] {
    if (forced) return core_.send_via_forced_transport(*message, host_content, *forced);
    return core_.send_via_direct_link(*message, host_content);
  });
}

}  // namespace kestrane::protocol
