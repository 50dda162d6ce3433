#pragma once

// The four service payloads, the markers that open their content and the
// limits of mesh services. Content is the marker's bytes followed directly by
// the payload's compact JSON. Readers take the object form (members in any
// order, unknown ones skipped, a repeated one refused) or the array form of
// the member values in declared order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"

namespace kestrane::services {

inline constexpr std::string_view kDiscoveryQueryMarker = "__SVC_DISC_Q__";
inline constexpr std::string_view kDiscoveryResponseMarker = "__SVC_DISC_R__";
inline constexpr std::string_view kRequestMarker = "__SVC_REQ__";
inline constexpr std::string_view kResponseMarker = "__SVC_RESP__";

inline constexpr std::size_t MAX_SERVICE_ID_LEN = 256;
inline constexpr std::size_t MAX_METHOD_LEN = 256;
inline constexpr std::size_t MAX_SERVICE_BODY_LEN = 65'536;
// The JSON after the marker of any received service message; a longer one is
// dropped before it is parsed, so nothing longer is sent either.
inline constexpr std::size_t MAX_SERVICE_PAYLOAD_LEN = 131'072;
inline constexpr std::uint8_t INITIAL_DISCOVERY_HOPS = 10;

using Capabilities = std::map<std::string, std::string>;

// "ok", "not_found", "error": compared byte for byte.
bool is_service_status(std::string_view status);
inline constexpr std::string_view kStatusNotFound = "not_found";

struct ServiceDiscoveryQueryPayload {
  std::string query_id;
  std::string originator;
  std::optional<std::string> service_id;  // absent: every service
  // Never more than INITIAL_DISCOVERY_HOPS once read: a peer cannot buy a
  // wider flood than a fresh query gets.
  std::uint8_t remaining_hops = INITIAL_DISCOVERY_HOPS;

  std::string to_json() const;
  static base::json::Result<ServiceDiscoveryQueryPayload> from_json(std::string_view text);
  bool operator==(const ServiceDiscoveryQueryPayload&) const = default;
};

struct ServiceDiscoveryResponsePayload {
  std::string query_id;
  std::string service_id;
  std::string version;
  std::string provider_peer_id;
  Capabilities capabilities;
  // How many hops the provider is from the query's originator.
  std::uint8_t hop_count = 0;
  std::string originator;

  std::string to_json() const;
  static base::json::Result<ServiceDiscoveryResponsePayload> from_json(std::string_view text);
  bool operator==(const ServiceDiscoveryResponsePayload&) const = default;
};

struct ServiceRequestPayload {
  std::string request_id;
  std::string service_id;
  std::string method;
  std::string body;

  std::string to_json() const;
  static base::json::Result<ServiceRequestPayload> from_json(std::string_view text);
  bool operator==(const ServiceRequestPayload&) const = default;
};

struct ServiceResponsePayload {
  std::string request_id;
  std::string service_id;
  std::string status;
  std::string body;

  std::string to_json() const;
  static base::json::Result<ServiceResponsePayload> from_json(std::string_view text);
  bool operator==(const ServiceResponsePayload&) const = default;
};

}  // namespace kestrane::services
