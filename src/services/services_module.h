#pragma once

// Mesh services as a module of the core: it owns every "__SVC_" marker, the
// registry of the services this node offers, and the host's five
// operations over it. Service requests and responses travel as signed
// control messages, not sealed ones: the receiver knows who sent them, but
// relays on the way can read their bodies.
//
// Made over the views it takes (`ServicesViews`); called only with the
// node's inner lock held.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "protocol/events_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "services/service_registry.h"

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::services {

// The views the module takes; each outlives the module.
struct ServicesViews {
  protocol::SendingView& sending;
  protocol::PeerFactsView& peer_facts;
  protocol::EventsView& events;

  static ServicesViews from(protocol::ModuleContext& context);
};

class ServicesModule final : public protocol::Module {
 public:
  ServicesModule(base::Env& env, ServicesViews views) : views_(views), registry_(env) {}

  std::string_view name() const override { return "services"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  // An admitted "__SVC_" message: always consumed. What it asks for is sent
  // first, in order, then raised.
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // Forgets old query ids and unanswered requests.
  std::expected<void, protocol::ProtocolError> tick() override;

  // The host's operations.
  // Refuses an id that breaks the service id rules as "Invalid configuration".
  std::expected<void, protocol::ProtocolError> register_service(LocalService service);
  bool unregister_service(std::string_view service_id) { return registry_.unregister(service_id); }
  // The other calls refuse a service id that breaks those rules as
  // "Invalid argument", before anything is built or sent.
  // Sends a new query to the known peers; failed sends are only counted and
  // logged. The query id.
  std::expected<std::string, protocol::ProtocolError> discover_services(const std::optional<std::string>& service_id);
  // The request id; a send error is returned (the request is then lost).
  std::expected<std::string, protocol::ProtocolError> send_service_request(const std::string& provider,
                                                                          const std::string& service_id,
                                                                          const std::string& method,
                                                                          const std::string& body);
  // The id of the message that carries the response.
  std::expected<std::string, protocol::ProtocolError> respond_to_service_request(const std::string& request_id, const std::string& requester,
      const std::string& service_id, const std::string& status, const std::string& body);

  const ServiceRegistry& registry() const { return registry_; }

 private:
  ServicesViews views_;
  ServiceRegistry registry_;
};

}  // namespace kestrane::services
