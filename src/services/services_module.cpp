/*
 * Connects the service registry to the node's sending, peer and event views. Calls that send check
 * the ids they are given, let the registry build the messages and then hand these to the sending
 * view. In the other direction, receive passes an incoming message to the registry and carries out
 * the sends and events it returns, while tick lets the registry forget what has aged. Registry
 * errors reach the caller wrapped as ProtocolError.
 */
#include "services/services_module.h"

#include <array>
#include <fmt/format.h>

#include "base/log.h"
#include "core/identifier.h"
#include "protocol/module_context.h"
#include "services/service_id_rules.h"

namespace kestrane::services {
namespace {

constexpr const char* kServicesModuleDispatchTarget = "kestrane::protocol::message_dispatch";
constexpr const char* kServicesModuleConfigTarget = "kestrane::protocol::config_accessors";

constexpr std::array<protocol::MarkerClaim, 4> kServiceClaims = {{
    {kDiscoveryQueryMarker, protocol::Carriage::Plain},
    {kDiscoveryResponseMarker, protocol::Carriage::Plain},
    {kRequestMarker, protocol::Carriage::Plain},
    {kResponseMarker, protocol::Carriage::Plain},
}};

// The provider or requester must be a peer id a message can be addressed to.
std::expected<void, protocol::ProtocolError> check_peer_id(std::string_view peer) {
  // Parsing serves purely as a test; the parsed id is discarded and callers go on using the
  // original string.
  auto id = core::UserId::parse(peer);
  if (!id)
    return std::unexpected(
        protocol::ProtocolError::invalid_argument(fmt::format("Invalid recipient user ID: {}", id.error().display())));
  return {};
}

// A service id a call names follows the rules registration applies, with
// the same texts.
std::expected<void, protocol::ProtocolError> check_service_id(std::string_view service_id) {
  if (auto ok = validate_service_id(service_id); !ok)
    return std::unexpected(protocol::ProtocolError::invalid_argument(ok.error().display()));
  return {};
}

std::vector<std::string> known_peer_ids(const protocol::PeerFactsView& peer_facts) {
  std::vector<std::string> out;
  for (const auto& [peer, seen] : peer_facts.known_peers()) out.push_back(peer);
  return out;
}

}  // namespace

ServicesViews ServicesViews::from(protocol::ModuleContext& context) {
  // The values are matched to the members by position, so this order must follow the one in which
  // ServicesViews declares them.
  return {context.sending(), context.peer_facts(), context.events()};
}

// The span points at a constant with static storage, so it stays valid after the call and even
// after the module is gone.
std::span<const protocol::MarkerClaim> ServicesModule::markers() const { return kServiceClaims; }

std::expected<void, protocol::ProtocolError> ServicesModule::register_service(LocalService service) {
  // Same rules as check_service_id, but a bad id is reported here as invalid_config instead of
  // invalid_argument.
  if (auto ok = validate_service_id(service.service_id); !ok)
    return std::unexpected(protocol::ProtocolError::invalid_config(ok.error().display()));
  registry_.register_service(std::move(service));
  return {};
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::discover_services(const std::optional<std::string>& service_id) {
  // An absent id skips the check, as it asks for every service.
  if (service_id)
    if (auto ok = check_service_id(*service_id); !ok) return std::unexpected(std::move(ok.error()));
  // The registry remembers the query in this call, before the first copy is sent, so an answer
  // can't arrive ahead of the record it is matched against.
  auto query = registry_.broadcast_discovery_query(views_.peer_facts.local_user_id(), known_peer_ids(views_.peer_facts), service_id);
  if (!query) return std::unexpected(protocol::ProtocolError(std::move(query.error())));
  std::size_t failures = 0;
  // One failed send does not stop the others. If 3 of 20 fail, the warning reports failures 3 and
  // total 20, and the caller still gets the query id, as it would if all 20 failed.
  for (OutgoingServiceMessage& m : query->messages)
    if (!views_.sending.send_internal(m.recipient, std::move(m.content), core::MessagePriority::Medium)) ++failures;
  if (failures > 0)
    KLOG_WARN(kServicesModuleConfigTarget, "Some discovery broadcasts failed to send",
              {"failures", std::to_string(failures)}, {"total", std::to_string(query->messages.size())});
  return std::move(query->query_id);
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::send_service_request(const std::string& provider, const std::string& service_id,
    const std::string& method, const std::string& body) {
  // Both ids are checked before the registry is called, because send_request records the request
  // as outstanding.
  if (auto ok = check_peer_id(provider); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_service_id(service_id); !ok) return std::unexpected(std::move(ok.error()));
  auto request = registry_.send_request(provider, service_id, method, body);
  if (!request) return std::unexpected(protocol::ProtocolError(std::move(request.error())));
  auto sent = views_.sending.send_internal(provider, std::move(request->message.content), core::MessagePriority::High);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The caller gets the request id rather than the id of the sent message, since the response will
  // carry this one.
  return std::move(request->request_id);
}

std::expected<std::string, protocol::ProtocolError> ServicesModule::respond_to_service_request(const std::string& request_id, const std::string& requester,
    const std::string& service_id, const std::string& status, const std::string& body) {
  if (auto ok = check_peer_id(requester); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_service_id(service_id); !ok) return std::unexpected(std::move(ok.error()));
  auto response = registry_.send_response(request_id, requester, service_id, status, body);
  if (!response) return std::unexpected(protocol::ProtocolError(std::move(response.error())));
  auto sent = views_.sending.send_internal(requester, std::move(response->content), core::MessagePriority::High);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Here the caller already holds the request id, so the id of the sent message is returned
  // instead.
  return core::display_message_id(*sent);
}

protocol::DispatchOutcome ServicesModule::receive(const protocol::Inbound& inbound) {
  const std::string& sender = inbound.sender();
  std::vector<std::string> neighbours = known_peer_ids(views_.peer_facts);
  // With peers A, B and C known and B sending, A and C remain. A sender that is not a known peer
  // removes nothing.
  std::erase(neighbours, sender);
  auto outcome =
      registry_.handle_message(inbound.content, sender, inbound.message.hop_count, views_.peer_facts.local_user_id(), neighbours);
  // No outcome means that no marker matched. An outcome with both lists empty is a handled
  // message, and it passes through the two loops below without effect.
  if (!outcome) {
    KLOG_WARN(kServicesModuleDispatchTarget, "Received unknown service message prefix, consuming", {"sender", sender});
    return protocol::DispatchOutcome::consumed();
  }
  // A failed send is deferred by the send road itself; the rest goes on.
  for (OutgoingServiceMessage& m : outcome->outgoing)
    (void)views_.sending.send_internal(m.recipient, std::move(m.content), m.priority);
  // Events are raised once each send has been tried. The visit is needed because every alternative
  // of the variant has its own type to wrap in a ProtocolEvent.
  for (ServiceEvent& e : outcome->events)
    std::visit([&](auto& event) { views_.events.emit(protocol::ProtocolEvent(std::move(event))); }, e);
  return protocol::DispatchOutcome::consumed();
}

std::expected<void, protocol::ProtocolError> ServicesModule::tick() {
  // Registering and sending do not drop entries by age, so the registry relies on this regular
  // call to do so. The two steps touch separate state and don't depend on each other's order.
  registry_.prune_seen_queries();
  registry_.expire_outstanding_requests();
  return {};
}

}  // namespace kestrane::services
