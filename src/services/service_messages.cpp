// The discovery-answer, request and response branches of ServiceRegistry.
#include <algorithm>

#include "base/log.h"
#include "core/identifier.h"
#include "protocol_api/event/service_events.h"
#include "services/service_id_rules.h"
#include "services/service_registry.h"

namespace kestrane::services {

// Tries the markers in turn and passes the rest of the content to the matching handler. nullopt
// tells the caller that this is no service message at all, whereas a message that was recognised
// but dropped gives an empty outcome.
std::optional<ServiceMessageOutcome> ServiceRegistry::handle_message(std::string_view content,
                                                                     const std::string& sender,
                                                                     std::uint8_t hop_count,
                                                                     const std::string& local_id,
                                                                     const std::vector<std::string>& neighbours) {
  // A dropped discovery query still holds a value, so it ends here and is not tried against the
  // other markers.
  if (auto q = handle_discovery(content, sender, hop_count, local_id, neighbours)) return q;
  if (content.starts_with(kDiscoveryResponseMarker))
    return handle_discovery_response(content.substr(kDiscoveryResponseMarker.size()), sender);
  if (content.starts_with(kRequestMarker)) return handle_request(content.substr(kRequestMarker.size()), sender);
  if (content.starts_with(kResponseMarker)) return handle_response(content.substr(kResponseMarker.size()), sender);
  return std::nullopt;
}

// Ends in one of two ways for an accepted answer: an event when this node asked the query, or one
// message back along the path when it only handed the query on.
ServiceMessageOutcome ServiceRegistry::handle_discovery_response(std::string_view payload, const std::string& sender) {
  ServiceMessageOutcome out;
  if (payload.size() > MAX_SERVICE_PAYLOAD_LEN) {
    KLOG_WARN(kServicesTarget, "Discovery response payload too large, dropping", {"sender", sender},
              {"size", std::to_string(payload.size())});
    return out;
  }
  auto answer = ServiceDiscoveryResponsePayload::from_json(payload);
  if (!answer) {
    KLOG_WARN(kServicesTarget, "Failed to parse service discovery response payload", {"sender", sender});
    return out;
  }
  // No service can be registered under an id that breaks the rules, and the
  // host could not call a provider whose id is no user id.
  if (!validate_service_id(answer->service_id) || !core::UserId::parse(answer->provider_peer_id)) {
    KLOG_WARN(kServicesTarget, "Discovery response with an invalid service or provider id, dropping",
              {"sender", sender});
    return out;
  }
  // Only an answer coming back along a query this node sent or handed on
  // counts: anything else would let a peer reflect answers at a victim, or
  // plant adverts for queries nobody asked.
  auto seen = seen_queries_.find(answer->query_id);
  // Knowing the query is not enough; the sender also has to be one of the peers it was given to.
  // If a query went to A and B, an answer from C is dropped.
  if (seen == seen_queries_.end() ||
      std::find(seen->second.sent_to.begin(), seen->second.sent_to.end(), sender) == seen->second.sent_to.end()) {
    KLOG_WARN(kServicesTarget, "Discovery response for no query handed to its sender, dropping", {"sender", sender},
              {"query_id", answer->query_id});
    return out;
  }
  KLOG_INFO(kServicesTarget, "Service discovered", {"query_id", answer->query_id}, {"service_id", answer->service_id},
            {"provider", answer->provider_peer_id});
  // For a query of this node the path ends here, so the answer is raised as an event and not sent
  // on.
  if (seen->second.own) {
    out.events.push_back(protocol::event::ServiceDiscovered{answer->query_id, answer->service_id, answer->version,
                                                            answer->provider_peer_id, std::move(answer->capabilities),
                                                            answer->hop_count});
    return out;
  }
  KLOG_DEBUG(kServicesTarget, "Forwarding discovery response toward originator", {"query_id", answer->query_id},
             {"originator", answer->originator});
  // Goes to the neighbour the query came from, which repeats this step until the asking node is
  // reached. The payload is passed on as it arrived, so the hop count stays the one the answering
  // node wrote.
  out.outgoing.push_back({seen->second.came_from, std::string(kDiscoveryResponseMarker) + std::string(payload),
                          core::MessagePriority::Medium});
  return out;
}

// Raises an event for a service registered here and answers by itself for one that is not. The
// event carries the sender and the request id, which a later response needs to be matched.
ServiceMessageOutcome ServiceRegistry::handle_request(std::string_view payload, const std::string& sender) {
  ServiceMessageOutcome out;
  if (payload.size() > MAX_SERVICE_PAYLOAD_LEN) {
    KLOG_WARN(kServicesTarget, "Service request payload too large, dropping", {"sender", sender},
              {"size", std::to_string(payload.size())});
    return out;
  }
  auto request = ServiceRequestPayload::from_json(payload);
  if (!request) {
    KLOG_WARN(kServicesTarget, "Failed to parse service request payload", {"sender", sender});
    return out;
  }
  // The body has a limit of its own, apart from that of the whole payload, and is measured after
  // parsing, when JSON escapes have been resolved.
  if (request->body.size() > MAX_SERVICE_BODY_LEN) {
    KLOG_WARN(kServicesTarget, "Service request body too large, dropping", {"sender", sender},
              {"size", std::to_string(request->body.size())});
    return out;
  }
  if (request->method.size() > MAX_METHOD_LEN) {
    KLOG_WARN(kServicesTarget, "Service request method too long, dropping", {"sender", sender},
              {"len", std::to_string(request->method.size())});
    return out;
  }
  if (find(request->service_id) != nullptr) {
    // Logged before the event is built, because building it moves the strings out of the request.
    KLOG_INFO(kServicesTarget, "Service request received", {"request_id", request->request_id},
              {"service_id", request->service_id}, {"method", request->method});
    out.events.push_back(protocol::event::ServiceRequestReceived{std::move(request->request_id),
                                                                 std::move(request->service_id),
                                                                 std::move(request->method), std::move(request->body),
                                                                 sender});
    return out;
  }
  // Repeats the request and service ids, since the asking node matches a response on both and on
  // the sender. This lets it settle the request at once and not wait for it to expire.
  const ServiceResponsePayload not_found{request->request_id, request->service_id, std::string(kStatusNotFound), ""};
  out.outgoing.push_back({sender, std::string(kResponseMarker) + not_found.to_json(), core::MessagePriority::High});
  KLOG_DEBUG(kServicesTarget, "Service not found, auto-responded not_found", {"request_id", request->request_id},
             {"service_id", request->service_id});
  return out;
}

// The checks that can fail on form come first and the match against outstanding requests last,
// because a match removes the entry. A response with a bad status or too long a body therefore
// leaves the request waiting, and a proper one can still settle it.
ServiceMessageOutcome ServiceRegistry::handle_response(std::string_view payload, const std::string& sender) {
  ServiceMessageOutcome out;
  if (payload.size() > MAX_SERVICE_PAYLOAD_LEN) {
    KLOG_WARN(kServicesTarget, "Service response payload too large, dropping", {"sender", sender},
              {"size", std::to_string(payload.size())});
    return out;
  }
  auto response = ServiceResponsePayload::from_json(payload);
  if (!response) {
    KLOG_WARN(kServicesTarget, "Failed to parse service response payload", {"sender", sender});
    return out;
  }
  if (response->body.size() > MAX_SERVICE_BODY_LEN) {
    KLOG_WARN(kServicesTarget, "Service response body too large, dropping", {"sender", sender},
              {"size", std::to_string(response->body.size())});
    return out;
  }
  if (!is_service_status(response->status)) {
    KLOG_WARN(kServicesTarget, "Service response with invalid status, dropping", {"sender", sender},
              {"status", response->status});
    return out;
  }
  // A response counts only from the provider asked, once: otherwise any
  // peer could answer any request id.
  if (!outstanding_.take(response->request_id, sender, response->service_id)) {
    KLOG_WARN(kServicesTarget, "Service response matches no outstanding request, dropping", {"sender", sender},
              {"request_id", response->request_id});
    return out;
  }
  KLOG_INFO(kServicesTarget, "Service response received", {"request_id", response->request_id},
            {"service_id", response->service_id}, {"status", response->status});
  // The strings are moved into the event, so the match and the log line that read them have to
  // come before.
  out.events.push_back(protocol::event::ServiceResponseReceived{std::move(response->request_id),
                                                                std::move(response->service_id),
                                                                std::move(response->status), std::move(response->body),
                                                                sender});
  return out;
}

}  // namespace kestrane::services
