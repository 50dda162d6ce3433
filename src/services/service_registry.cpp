/*
 * Keeps the node's own services by id and builds the messages for discovery queries, requests and
 * responses. The sending calls write a payload, put its marker in front and return the content for
 * the caller to send. A query and a request also leave state behind, in the seen queries and in
 * outstanding_, while a response leaves none. Seen queries live in two containers, a map for
 * lookup and a queue for age order, so code that removes ids has to keep both in step.
 */
#include "services/service_registry.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "services/fanout_selection.h"

namespace kestrane::services {
namespace {

// 60 seconds become 60,000,000,000 ns, the unit of env_.monotonic_ns().
constexpr std::uint64_t kSeenQueryTtlNs = SEEN_QUERY_TTL_SECS * 1'000'000'000ULL;

ServiceError too_large(std::string text) { return ServiceError(ServiceError::Kind::PayloadTooLarge, std::move(text)); }

}  // namespace

void ServiceRegistry::register_service(LocalService service) {
  // The key is a copy because the service, with its own service_id, is moved into the map as the
  // value in the same call.
  std::string id = service.service_id;
  local_services_.insert_or_assign(std::move(id), std::move(service));
}

bool ServiceRegistry::unregister(std::string_view service_id) {
  return local_services_.erase(std::string(service_id)) > 0;
}

const LocalService* ServiceRegistry::find(std::string_view service_id) const {
  auto it = local_services_.find(std::string(service_id));
  // The pointer leads into the map: it survives other insertions, but dangles once this id is
  // unregistered, and registering the id again changes what it points to.
  return it == local_services_.end() ? nullptr : &it->second;
}

std::vector<LocalService> ServiceRegistry::matching_services(const std::optional<std::string>& filter) const {
  std::vector<LocalService> out;
  if (filter) {
    if (const LocalService* s = find(*filter)) out.push_back(*s);
    return out;
  }
  // Without a filter the copies come in the map's unspecified order, so callers can't rely on
  // registration order.
  out.reserve(local_services_.size());
  for (const auto& [id, s] : local_services_) out.push_back(s);
  return out;
}

void ServiceRegistry::remember_query(const std::string& query_id, SeenQuery entry) {
  if (seen_queries_.size() >= SEEN_QUERY_CAPACITY && !seen_query_order_.empty()) {
    // Erase comes before pop_front because the key passed is a reference to the queue's front
    // element.
    seen_queries_.erase(seen_query_order_.front());
    seen_query_order_.pop_front();
  }
  const std::uint64_t now = env_.monotonic_ns();
  // For a known id try_emplace keeps the stored own, came_from and sent_to and ignores the new
  // entry; the next line then sets the time in either case.
  auto [it, inserted] = seen_queries_.try_emplace(query_id, std::move(entry));
  it->second.remembered_at_ns = now;
  seen_query_order_.push_back(query_id);
}

void ServiceRegistry::prune_seen_queries() {
  const std::uint64_t now = env_.monotonic_ns();
  std::erase_if(seen_queries_, [&](const auto& kv) {
    const std::uint64_t at = kv.second.remembered_at_ns;
    // A clock reading at or before the stored time counts as age 0, since the unsigned subtraction
    // would otherwise wrap to a huge age. An id stored at 5 s is kept at 64 s (age 59 s) and
    // dropped at 65 s (age 60 s).
    return (now > at ? now - at : 0) >= kSeenQueryTtlNs;
  });
  // Rebuilds the queue from the ids still in the map, in their old order. This has to follow the
  // erase above, which decides what is left.
  std::deque<std::string> kept;
  for (std::string& id : seen_query_order_)
    if (seen_queries_.contains(id)) kept.push_back(std::move(id));
  seen_query_order_ = std::move(kept);
}

std::expected<DiscoveryBroadcast, ServiceError> ServiceRegistry::broadcast_discovery_query(
    const std::string& originator, const std::vector<std::string>& neighbours,
    const std::optional<std::string>& service_id) {
  DiscoveryBroadcast out;
  out.query_id = base::Uuid::new_v4(env_).to_string();
  const ServiceDiscoveryQueryPayload query{out.query_id, originator, service_id, INITIAL_DISCOVERY_HOPS};
  const std::string content = std::string(kDiscoveryQueryMarker) + query.to_json();
  std::vector<std::string> targets = select_fanout_peers(neighbours, DISCOVERY_FANOUT, out.query_id, originator);
  for (const std::string& t : targets) out.messages.push_back({t, content, core::MessagePriority::Medium});
  // Comes after the loop because targets is moved away here. The 0 is a placeholder that
  // remember_query overwrites with the current time; own is true and came_from stays empty.
  remember_query(out.query_id, SeenQuery{0, true, {}, std::move(targets)});
  KLOG_INFO(kServicesTarget, "Broadcast service discovery query", {"query_id", out.query_id},
            {"service_id", service_id.value_or("")}, {"peer_count", std::to_string(out.messages.size())});
  return out;
}

std::expected<SentRequest, ServiceError> ServiceRegistry::send_request(const std::string& provider,
                                                                       const std::string& service_id,
                                                                       const std::string& method,
                                                                       const std::string& body) {
  if (body.size() > MAX_SERVICE_BODY_LEN)
    return std::unexpected(too_large(fmt::format("request body size {} exceeds maximum {}", body.size(), MAX_SERVICE_BODY_LEN)));
  if (method.size() > MAX_METHOD_LEN)
    return std::unexpected(too_large(fmt::format("method length {} exceeds maximum {}", method.size(), MAX_METHOD_LEN)));
  std::string request_id = base::Uuid::new_v4(env_).to_string();
  const std::string json = ServiceRequestPayload{request_id, service_id, method, body}.to_json();
  // Escapes can take a body within its limit past the cap every receiver
  // drops at: refuse here rather than hand out an id no answer will reach.
  if (json.size() > MAX_SERVICE_PAYLOAD_LEN)
    return std::unexpected(
        too_large(fmt::format("request payload size {} exceeds maximum {}", json.size(), MAX_SERVICE_PAYLOAD_LEN)));
  KLOG_INFO(kServicesTarget, "Sent service request", {"request_id", request_id}, {"provider", provider},
            {"service_id", service_id}, {"method", method});
  // Recorded only after each size check has passed, so a refused request leaves nothing
  // outstanding, and before the next line moves request_id away.
  outstanding_.record(request_id, provider, service_id, env_.monotonic_ns());
  SentRequest out{std::move(request_id), {provider, std::string(kRequestMarker) + json, core::MessagePriority::High}};
  return out;
}

std::expected<OutgoingServiceMessage, ServiceError> ServiceRegistry::send_response(const std::string& request_id,
                                                                                   const std::string& requester,
                                                                                   const std::string& service_id,
                                                                                   const std::string& status,
                                                                                   const std::string& body) const {
  // The refusal carries the rejected status as its text.
  if (!is_service_status(status)) return std::unexpected(ServiceError(ServiceError::Kind::InvalidStatus, status));
  if (body.size() > MAX_SERVICE_BODY_LEN)
    return std::unexpected(too_large(fmt::format("response body size {} exceeds maximum {}", body.size(), MAX_SERVICE_BODY_LEN)));
  // The body limit alone does not keep the JSON under its cap: 65,536 double quotes pass the check
  // above, but each is escaped to at least two bytes, which makes 131,072 before any member name
  // is added. The marker is not counted in this size.
  const std::string json = ServiceResponsePayload{request_id, service_id, status, body}.to_json();
  if (json.size() > MAX_SERVICE_PAYLOAD_LEN)
    return std::unexpected(
        too_large(fmt::format("response payload size {} exceeds maximum {}", json.size(), MAX_SERVICE_PAYLOAD_LEN)));
  KLOG_INFO(kServicesTarget, "Sent service response", {"request_id", request_id}, {"requester", requester},
            {"status", status});
  return OutgoingServiceMessage{requester, std::string(kResponseMarker) + json, core::MessagePriority::High};
}

}  // namespace kestrane::services
