#include "services/services_module.h"

#include "base/log.h"
#include "services/service_id_rules.h"

namespace kestrane::services {
namespace {

constexpr const char* kServicesModuleDispatchTarget = "kestrane::protocol::message_dispatch";
constexpr const char* kServicesModuleConfigTarget = "kestrane::protocol::config_accessors";

}  // namespace

std::expected<void, protocol::ProtocolError> ServicesModule::register_service(LocalService service) {
  if (auto ok = validate_service_id(service.service_id); !ok)
    return std::unexpected(protocol::ProtocolError::invalid_config(ok.error().display()));
  registry_.register_service(std::move(service));
  return {};
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::discover_services(
    ServiceContext& ctx, const std::optional<std::string>& service_id) {
  auto query = registry_.broadcast_discovery_query(ctx.local_user_id(), ctx.known_peers(), service_id);
  if (!query) return std::unexpected(protocol::ProtocolError(std::move(query.error())));
  std::size_t failures = 0;
  for (OutgoingServiceMessage& m : query->messages)
    if (!ctx.send_internal(m.recipient, std::move(m.content), core::MessagePriority::Medium)) ++failures;
  if (failures > 0)
    KLOG_WARN(kServicesModuleConfigTarget, "Some discovery broadcasts failed to send",
              {"failures", std::to_string(failures)}, {"total", std::to_string(query->messages.size())});
  return std::move(query->query_id);
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::send_service_request(
    ServiceContext& ctx, const std::string& provider, const std::string& service_id, const std::string& method,
    const std::string& body) {
  if (auto ok = ctx.check_recipient(provider); !ok) return std::unexpected(std::move(ok.error()));
  auto request = registry_.send_request(provider, service_id, method, body);
  if (!request) return std::unexpected(protocol::ProtocolError(std::move(request.error())));
  auto sent = ctx.send_internal(provider, std::move(request->message.content), core::MessagePriority::High);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::move(request->request_id);
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::respond_to_service_request(
    ServiceContext& ctx, const std::string& request_id, const std::string& requester, const std::string& service_id,
    const std::string& status, const std::string& body) {
  if (auto ok = ctx.check_recipient(requester); !ok) return std::unexpected(std::move(ok.error()));
  auto response = registry_.send_response(request_id, requester, service_id, status, body);
  if (!response) return std::unexpected(protocol::ProtocolError(std::move(response.error())));
  auto sent = ctx.send_internal(requester, std::move(response->content), core::MessagePriority::High);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return core::display_message_id(*sent);
}

void ServicesModule::receive(ServiceContext& ctx, std::string_view content, const std::string& sender,
                             std::uint8_t hop_count) {
  std::vector<std::string> neighbours = ctx.known_peers();
  std::erase(neighbours, sender);
  auto outcome = registry_.handle_message(content, sender, hop_count, ctx.local_user_id(), neighbours);
  if (!outcome) {
    KLOG_WARN(kServicesModuleDispatchTarget, "Received unknown service message prefix, consuming", {"sender", sender});
    return;
  }
  // A failed send is deferred by the send road itself; the rest goes on.
  for (OutgoingServiceMessage& m : outcome->outgoing) (void)ctx.send_internal(m.recipient, std::move(m.content), m.priority);
  for (ServiceEvent& e : outcome->events)
    std::visit([&](auto& event) { ctx.emit(protocol::ProtocolEvent(std::move(event))); }, e);
}

void ServicesModule::tick() {
  registry_.prune_seen_queries();
  registry_.expire_outstanding_requests();
}

}  // namespace kestrane::services
