// The discovery-query branch of ServiceRegistry: answer for the local
// matches, then hand the query on with one hop less.
#include <algorithm>

#include "base/log.h"
#include "services/fanout_selection.h"
#include "services/service_id_rules.h"
#include "services/service_registry.h"

namespace kestrane::services {
namespace {

// How far this node is from the query's originator: the originator's
// neighbours receive the full budget, each forward spends one, and a copy the
// mesh relay carried adds the hops it took on the way.
std::uint8_t discovery_distance(std::uint8_t remaining_hops, std::uint8_t message_hops) {
  // A query two forwards along, in a copy relayed once, gives 2 + 1 + 1 = 4. The sum is made in
  // unsigned and capped at 255, so a long path cannot wrap to a short distance.
  const unsigned d = static_cast<unsigned>(INITIAL_DISCOVERY_HOPS - remaining_hops) + 1u + message_hops;
  return static_cast<std::uint8_t>(std::min(d, 255u));
}

}  // namespace

// The result has two kinds of "nothing": nullopt means the content is no discovery query and other
// branches may try it, while an empty outcome means it was one and has been dropped.
std::optional<ServiceMessageOutcome> ServiceRegistry::handle_discovery(std::string_view content,
                                                                       const std::string& sender,
                                                                       std::uint8_t hop_count,
                                                                       const std::string& local_id,
                                                                       const std::vector<std::string>& neighbours) {
  if (!content.starts_with(kDiscoveryQueryMarker)) return std::nullopt;
  ServiceMessageOutcome out;
  const std::string_view payload = content.substr(kDiscoveryQueryMarker.size());
  // Tested before parsing, so an oversized payload costs no JSON work.
  if (payload.size() > MAX_SERVICE_PAYLOAD_LEN) {
    KLOG_WARN(kServicesTarget, "Discovery query payload too large, dropping", {"sender", sender},
              {"size", std::to_string(payload.size())});
    return out;
  }
  auto query = ServiceDiscoveryQueryPayload::from_json(payload);
  if (!query) {
    KLOG_WARN(kServicesTarget, "Failed to parse service discovery query payload", {"sender", sender});
    return out;
  }
  // A query for an id no service can be registered under matches nowhere.
  if (query->service_id && !validate_service_id(*query->service_id)) {
    KLOG_WARN(kServicesTarget, "Discovery query for an invalid service id, dropping", {"sender", sender});
    return out;
  }
  // The same query can arrive through several neighbours. Stopping here keeps it from being
  // answered twice or circling in the mesh.
  if (has_seen_query(query->query_id)) {
    KLOG_DEBUG(kServicesTarget, "Duplicate discovery query, skipping", {"query_id", query->query_id});
    return out;
  }

  const std::vector<LocalService> matches = matching_services(query->service_id);
  const std::uint8_t distance = discovery_distance(query->remaining_hops, hop_count);
  // Each match gets its own answer, addressed to the neighbour that handed the query over and not
  // to the originator; the answer then travels back hop by hop.
  for (const LocalService& s : matches) {
    const ServiceDiscoveryResponsePayload answer{query->query_id, s.service_id,  s.version, local_id,
                                                 s.capabilities,  distance,      query->originator};
    out.outgoing.push_back(
        {sender, std::string(kDiscoveryResponseMarker) + answer.to_json(), core::MessagePriority::Medium});
  }

  std::vector<std::string> targets;
  // With no hops left the query is still answered above, but goes no further. The branch also
  // keeps the subtraction below from wrapping 0 to 255.
  if (query->remaining_hops == 0) {
    KLOG_DEBUG(kServicesTarget, "Discovery query reached max hops, not forwarding", {"query_id", query->query_id});
  } else {
    ServiceDiscoveryQueryPayload forwarded = *query;
    forwarded.remaining_hops = static_cast<std::uint8_t>(query->remaining_hops - 1);
    const std::string forwarded_content = std::string(kDiscoveryQueryMarker) + forwarded.to_json();
    // The sender and the originator are left out before the choice is made, so they use up none of
    // the fan-out places.
    std::vector<std::string> candidates;
    for (const std::string& n : neighbours)
      if (n != sender && n != query->originator) candidates.push_back(n);
    targets = select_fanout_peers(candidates, DISCOVERY_FORWARD_FANOUT, query->query_id, local_id);
    for (const std::string& t : targets)
      out.outgoing.push_back({t, forwarded_content, core::MessagePriority::Medium});
  }
  KLOG_DEBUG(kServicesTarget, "Processed service discovery query", {"query_id", query->query_id},
             {"matches", std::to_string(matches.size())}, {"forwarded_to", std::to_string(targets.size())});
  // Remembered even when nobody was chosen, so that repeats are dropped. The target list is what
  // handle_discovery_response() later checks an answer's sender against. It is moved here, after
  // the log line above has read its size.
  remember_query(query->query_id, SeenQuery{0, false, sender, std::move(targets)});
  return out;
}

}  // namespace kestrane::services
