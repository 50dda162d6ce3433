#pragma once

// Adoption of the protocol-state records that versions before the storage
// split kept in the secure store: once per install, each legacy record of
// the adopted key types is copied into the protocol-state store (sealed where
// its category is sealed) and its legacy copy deleted; a marker record says
// when all of it is done, and until then every MLS initialisation tries
// again. A legacy copy whose twin the protocol-state store already holds, and
// reads back, is deleted too, so it cannot linger for ever. Work per run is
// bounded: at most `kLegacyListingCap` ids per key type, values of at most
// `kRecordValueLimit` bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "persistence/persist_context.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::persistence {

inline constexpr std::string_view kAdoptionMarkerType = "protocol_state_adoption";
inline constexpr std::string_view kAdoptionMarkerId = "v1";
inline constexpr std::size_t kLegacyListingCap = 16'384;
inline constexpr std::array<std::string_view, 10> kLegacyAdoptionKeyTypes = {
    "blocked_users",     "outbox",           "pending_messages", "session_states",
    "welcome_lifecycles", "peer_key_packages", "peer_capabilities", "media_descriptors",
    "both_create_awaiting_decrypt", "lamport_clock"};

struct LegacyAdoption {
  // The key types were walked: false without both stores, with the marker
  // present, or with a marker that could not be read.
  bool ran = false;
  // Something is left for the next launch; the marker was not written.
  bool partial = false;
  std::uint64_t adopted = 0;
  // For the host, in the order they arose.
  std::vector<protocol::ProtocolEvent> events;
};

// Needs both stores of the context; does nothing without them.
LegacyAdoption adopt_legacy_protocol_state(const PersistContext& ctx);

}  // namespace kestrane::persistence
