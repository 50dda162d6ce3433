#pragma once

// What a peer speaks, as its key packages advertised it and as group data
// attested it, one record per peer, so the per-peer feature choices survive
// a restart.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/json_error.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

inline constexpr std::string_view kPeerCapabilitiesKeyType = "peer_capabilities";
inline constexpr std::size_t kPeerCapabilityListMax = 8;

struct PeerCapabilities {
  base::Bytes env_versions;
  base::Bytes rich_versions;
  base::Bytes data_versions;
  base::Bytes attested_rich_versions;
  base::Bytes attested_data_versions;
  base::Bytes ctrl_versions;
  std::optional<std::string> nostr_pubkey;

  bool operator==(const PeerCapabilities&) const = default;
  // Every list empty and no key: nothing worth keeping.
  bool empty() const;
  // Members in the defined order, empty lists and an absent key left out.
  std::string to_json() const;
};

// The object form (any order, unknown members skipped, none repeated) or
// an array of up to seven values in member order.
base::json::Result<PeerCapabilities> read_peer_capabilities(std::string_view text);

// The first eight entries of a version list.
base::Bytes first_capability_entries(base::ByteView versions);

// Nothing without a store; a refusal is logged, never returned.
void persist_peer_capabilities(const PersistContext& ctx, std::string_view peer, const PeerCapabilities& caps);

struct PeerCapabilitiesAbsent {};
struct PeerCapabilitiesUnreadable {};
using PeerCapabilitiesLoad = std::variant<PeerCapabilities, PeerCapabilitiesAbsent, PeerCapabilitiesUnreadable>;
PeerCapabilitiesLoad load_peer_capabilities(const PersistContext& ctx, std::string_view peer);

}  // namespace kestrane::persistence
