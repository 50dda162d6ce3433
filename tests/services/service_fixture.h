/*
 * Builds service message text by putting the matching marker before a payload's JSON, and takes
 * outgoing messages apart again for the assertions.
 */
#pragma once

// Helpers the service tests share.

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "services/service_payloads.h"
#include "services/service_registry.h"

namespace kestrane::services::testing {

inline std::string query_content(const ServiceDiscoveryQueryPayload& q) {
  return std::string(kDiscoveryQueryMarker) + q.to_json();
}

inline std::string answer_content(const ServiceDiscoveryResponsePayload& a) {
  return std::string(kDiscoveryResponseMarker) + a.to_json();
}

inline std::string request_content(const ServiceRequestPayload& r) { return std::string(kRequestMarker) + r.to_json(); }

inline std::string response_content(const ServiceResponsePayload& r) {
  return std::string(kResponseMarker) + r.to_json();
}

// Keeps order and repeats, so a test can check both the sequence and how many messages a peer
// gets.
inline std::vector<std::string> recipients(const std::vector<OutgoingServiceMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.recipient);
  return out;
}

// The query a message carries, read back.
inline ServiceDiscoveryQueryPayload carried_query(const OutgoingServiceMessage& m) {
  // The message must start with the query marker and hold a valid payload: the marker is cut off
  // by length without being compared, and the parse result is dereferenced unchecked.
  return *ServiceDiscoveryQueryPayload::from_json(std::string_view(m.content).substr(kDiscoveryQueryMarker.size()));
}

}  // namespace kestrane::services::testing
