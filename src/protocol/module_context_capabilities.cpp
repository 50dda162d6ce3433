// What modules read and write of a peer's capabilities: the announcements
// its key packages made (kept by the sessions module) and what verified
// group data attested (kept in the peer directory).

#include "protocol/module_context.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {

// Gathers what this context knows into one scope and leaves the decision to the peer directory's
// attested capabilities. The last field says whether the sessions module already takes rich
// payloads for this peer; with no sealer registered it is false, and the attestation still goes
// ahead.
void ModuleContext::attest_rich_versions(const std::string& peer, base::ByteView versions) {
  Sealer* sessions = o_.modules.sealer();
  const persistence::PersistContext store = persist_context();
  // The scope points at the local `store`, so it is good only until this method returns and must
  // not be kept.
  const peers::AttestationScope scope{&store, local_user_id(), config().encryption.rich_messages_enabled,
                                      sessions && sessions->takes_rich_payloads(peer)};
  o_.peers.attested().attest_rich_versions(scope, peer, versions);
}

// Follows attest_rich_versions, but under the data switch, and the sealer is asked about version 2
// alone whatever `versions` holds.
void ModuleContext::attest_data_versions(const std::string& peer, base::ByteView versions) {
  Sealer* sessions = o_.modules.sealer();
  const persistence::PersistContext store = persist_context();
  const peers::AttestationScope scope{&store, local_user_id(), config().data.enabled,
                                      sessions && sessions->announces_data_version(peer, 2)};
  o_.peers.attested().attest_data_versions(scope, peer, versions);
}

// Either source is enough, so a peer attested for rich version 1 counts even when
// peer_takes_rich_payloads says no.
bool ModuleContext::member_takes_rich_payloads(const std::string& peer) const {
  return peer_takes_rich_payloads(peer) || o_.peers.attested().rich_v1(peer);
}

// An announcement can answer for any version, an attestation only for 2 and 6: version 3 without
// an announcement gives false even if data_v2 holds.
bool ModuleContext::peer_speaks_data_version(const std::string& peer, std::uint8_t version) const {
  if (!config().data.enabled) return false;
  Sealer* sessions = o_.modules.sealer();
  if (sessions && sessions->announces_data_version(peer, version)) return true;
  const peers::AttestedCapabilities& attested = o_.peers.attested();
  return (version == 2 && attested.data_v2(peer)) || (version == 6 && attested.data_v6(peer));
}

peers::AttestedCapabilities& ModuleContext::attested_capabilities() { return o_.peers.attested(); }

// A missing sealer is an error here, while send_backfill_key_packages passes over it in silence.
std::expected<void, ProtocolError> ModuleContext::send_fresh_key_package(const std::string& peer) {
  Sealer* sessions = o_.modules.sealer();
  if (!sessions) return std::unexpected(ProtocolError::mls_not_initialized());
  return sessions->send_fresh_key_package(peer);
}

void ModuleContext::send_backfill_key_packages(const std::vector<std::string>& peers) {
  if (Sealer* sessions = o_.modules.sealer()) sessions->send_backfill_key_packages(peers);
}

}  // namespace kestrane::protocol
