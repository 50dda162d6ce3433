#pragma once

// Mesh services on one node: the registry, the host's five operations over
// it and the receive side of every "__SVC_" message. Service requests and
// responses travel as signed control messages, not sealed ones: the receiver
// knows who sent them, but relays on the way can read their bodies.
//
// Not thread-safe: the node is held for exclusive use around every call, and
// the context is only used within the call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "protocol_api/error/protocol_error.h"
#include "services/service_context.h"
#include "services/service_registry.h"

namespace kestrane::services {

class ServicesModule {
 public:
  explicit ServicesModule(base::Env& env) : registry_(env) {}

  // Refuses an id that breaks the service id rules as "Invalid configuration".
  std::expected<void, protocol::ProtocolError> register_service(LocalService service);
  bool unregister_service(std::string_view service_id) { return registry_.unregister(service_id); }
  // Sends a new query to the known peers; failed sends are only counted and
  // logged. The query id.
  std::expected<std::string, protocol::ProtocolError> discover_services(ServiceContext& ctx,
                                                                       const std::optional<std::string>& service_id);
  // The request id; a send error is returned (the request is then lost).
  std::expected<std::string, protocol::ProtocolError> send_service_request(ServiceContext& ctx,
                                                                          const std::string& provider,
                                                                          const std::string& service_id,
                                                                          const std::string& method,
                                                                          const std::string& body);
  // The id of the message that carries the response.
  std::expected<std::string, protocol::ProtocolError> respond_to_service_request(
      ServiceContext& ctx, const std::string& request_id, const std::string& requester,
      const std::string& service_id, const std::string& status, const std::string& body);

  // An admitted control message whose content begins "__SVC_": always
  // consumed. What it asks for is sent first, in order, then raised.
  // `sender` is the authenticated sender, `hop_count` the carrying message's.
  void receive(ServiceContext& ctx, std::string_view content, const std::string& sender, std::uint8_t hop_count);
  // The maintenance pass: forgets old query ids and unanswered requests.
  void tick();

  const ServiceRegistry& registry() const { return registry_; }

 private:
  ServiceRegistry registry_;
};

}  // namespace kestrane::services
