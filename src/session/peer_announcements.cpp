// What peers announced in their key packages, as the session layer keeps it
// (peer_capability_table.h): read from the version lists, kept apart while
// the peer holds a session.

#include <algorithm>

#include "session/session_manager.h"

namespace kestrane::session {

PeerAnnouncement SessionManager::announcement_of(const base::Bytes& ctrl_versions, const base::Bytes& rich_versions,
                                                 const base::Bytes& env_versions,
                                                 const base::Bytes& data_versions) const {
  const auto lists = [](const base::Bytes& versions, std::uint8_t v) {
    return std::find(versions.begin(), versions.end(), v) != versions.end();
  };
  PeerAnnouncement said;
  said.ctrl_v2 = lists(ctrl_versions, 2);
  said.signs_acks = lists(ctrl_versions, kCtrlAckSigningVersion);
  said.rich_v1 = settings_.rich_v1_enabled && lists(rich_versions, 1);
  said.env_v1 = settings_.envelope_v1_enabled && lists(env_versions, 1);
  said.data_bits = settings_.data_layer_enabled ? data_version_bits(data_versions) : 0;
  return said;
}

PeerCapabilityTable::HoldsSession SessionManager::session_check() {
  return [this](std::string_view peer) {
    auto has = around_.has_mls_session(peer);
    return has && *has;
  };
}

}  // namespace kestrane::session
