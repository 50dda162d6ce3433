#pragma once

// The services this node offers and the rules over every service message it
// sends or receives. The registry sends and raises nothing itself: each
// operation returns the messages to send and the events to raise, and its
// owner carries them out. Nothing here is persisted: after a restart no
// service is registered and every query id is new again.
//
// Not thread-safe: the owner gives it exclusive use for every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/env.h"
#include "core/message_priority.h"
#include "protocol_api/error/service_error.h"
#include "protocol_api/event/service_events.h"
#include "services/outstanding_requests.h"
#include "services/service_payloads.h"

namespace kestrane::services {

using protocol::ServiceError;

inline constexpr const char* kServicesTarget = "kestrane_services::services";

inline constexpr std::size_t SEEN_QUERY_CAPACITY = 10'000;
inline constexpr std::uint64_t SEEN_QUERY_TTL_SECS = 60;
inline constexpr std::size_t DISCOVERY_FANOUT = 20;
inline constexpr std::size_t DISCOVERY_FORWARD_FANOUT = 5;

struct LocalService {
  std::string service_id;
  std::string version;
  Capabilities capabilities;
  bool operator==(const LocalService&) const = default;
};

struct OutgoingServiceMessage {
  std::string recipient;
  std::string content;
  core::MessagePriority priority = core::MessagePriority::Medium;
  bool operator==(const OutgoingServiceMessage&) const = default;
};

using ServiceEvent = std::variant<protocol::event::ServiceDiscovered, protocol::event::ServiceRequestReceived,
                                  protocol::event::ServiceResponseReceived>;

// What one received service message asks for: messages to send, in order,
// then events to raise. Both empty: handled, nothing to do.
struct ServiceMessageOutcome {
  std::vector<OutgoingServiceMessage> outgoing;
  std::vector<ServiceEvent> events;
  bool empty() const { return outgoing.empty() && events.empty(); }
};

struct DiscoveryBroadcast {
  std::string query_id;
  std::vector<OutgoingServiceMessage> messages;
};

struct SentRequest {
  std::string request_id;
  OutgoingServiceMessage message;
};

// One remembered discovery query. A discovery answer travels back only
// along the way its query came: it is taken only from a peer this node
// handed the query to, and passed on only to the peer the query came from;
// only this node's own queries raise an event.
struct SeenQuery {
  std::uint64_t remembered_at_ns = 0;
  bool own = false;
  std::string came_from;              // empty for our own query
  std::vector<std::string> sent_to;  // the peers this node handed it to
};

class ServiceRegistry {
 public:
  explicit ServiceRegistry(base::Env& env) : env_(env) {}

  // Inserts the service under its id, replacing an entry with that id.
  void register_service(LocalService service);
  // True when an entry was removed.
  bool unregister(std::string_view service_id);
  const LocalService* find(std::string_view service_id) const;
  // Copies of the services a query for `filter` matches (all when absent,
  // else the one whose id is byte for byte equal).
  std::vector<LocalService> matching_services(const std::optional<std::string>& filter) const;

  // Starts a discovery query from this node (`originator` is its own id) to
  // at most DISCOVERY_FANOUT of the neighbours; the query is remembered so
  // that copies coming back are recognised.
  std::expected<DiscoveryBroadcast, ServiceError> broadcast_discovery_query(
      const std::string& originator, const std::vector<std::string>& neighbours,
      const std::optional<std::string>& service_id);
  // A request to the provider, remembered until its response comes or it
  // expires. Refused when the body or method is over its limit, or when the
  // written payload would pass the receivers' payload cap.
  std::expected<SentRequest, ServiceError> send_request(const std::string& provider, const std::string& service_id,
                                                        const std::string& method, const std::string& body);
  // A response to the requester; any request id is accepted.
  std::expected<OutgoingServiceMessage, ServiceError> send_response(const std::string& request_id,
                                                                    const std::string& requester,
                                                                    const std::string& service_id,
                                                                    const std::string& status,
                                                                    const std::string& body) const;

  // One received message whose content may be a service message: nothing
  // when it carries none of the four markers, else what to send and raise.
  // `neighbours` are the known peers other than the sender.
  std::optional<ServiceMessageOutcome> handle_message(std::string_view content, const std::string& sender,
                                                      std::uint8_t hop_count, const std::string& local_id,
                                                      const std::vector<std::string>& neighbours);
  // The discovery-query branch of handle_message: nothing when the content
  // is no query.
  std::optional<ServiceMessageOutcome> handle_discovery(std::string_view content, const std::string& sender,
                                                        std::uint8_t hop_count, const std::string& local_id,
                                                        const std::vector<std::string>& neighbours);

  // Records a query id as seen; when SEEN_QUERY_CAPACITY ids are held the
  // oldest queued one goes first. A known id only has its instant refreshed.
  void remember_query(const std::string& query_id, SeenQuery entry = {});
  bool has_seen_query(std::string_view query_id) const { return seen_queries_.contains(std::string(query_id)); }
  // Forgets the query ids SEEN_QUERY_TTL_SECS old or older.
  void prune_seen_queries();
  // Forgets the requests whose response did not come in time.
  void expire_outstanding_requests() { outstanding_.expire(env_.monotonic_ns()); }

  std::size_t seen_query_count() const { return seen_queries_.size(); }
  std::size_t outstanding_request_count() const { return outstanding_.size(); }

 private:
  ServiceMessageOutcome handle_discovery_response(std::string_view payload, const std::string& sender);
  ServiceMessageOutcome handle_request(std::string_view payload, const std::string& sender);
  ServiceMessageOutcome handle_response(std::string_view payload, const std::string& sender);

  base::Env& env_;
  std::unordered_map<std::string, LocalService> local_services_;
  std::unordered_map<std::string, SeenQuery> seen_queries_;
  std::deque<std::string> seen_query_order_;
  OutstandingRequests outstanding_;
};

}  // namespace kestrane::services
