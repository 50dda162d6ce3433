/*
 * Answers what a peer can take by joining two sources: the versions announced to the sealer and
 * those attested in the peer directory. The sealer may be null, and its announcements then count
 * as absent. The attest methods pass the directory a scope that tells it whether the feature is
 * switched on and whether the peer has already announced for itself.
 */
#include "protocol/capabilities_view.h"

#include "peers/peer_directory.h"
#include "persistence/persist_context.h"
#include "protocol/installation.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {

bool CapabilitiesView::peer_takes_rich_payloads(const std::string& peer) const {
  Sealer* sessions = modules_.sealer();
  return sessions && sessions->takes_rich_payloads(peer);
}

bool CapabilitiesView::member_takes_rich_payloads(const std::string& peer) const {
  return peer_takes_rich_payloads(peer) || peers_.attested().rich_v1(peer);
}

bool CapabilitiesView::peer_speaks_data_version(const std::string& peer, std::uint8_t version) const {
  if (!config_.data.enabled) return false;
  Sealer* sessions = modules_.sealer();
  if (sessions && sessions->announces_data_version(peer, version)) return true;
  const peers::AttestedCapabilities& attested = peers_.attested();
  // Attestation can vouch for versions 2 and 6 alone; a query for 5 succeeds only through the
  // sealer's announcement above.
  return (version == 2 && attested.data_v2(peer)) || (version == 6 && attested.data_v6(peer));
}

void CapabilitiesView::attest_rich_versions(const std::string& peer, base::ByteView versions) {
  Sealer* sessions = modules_.sealer();
  const persistence::PersistContext store = installation_.persist_context();
  // The scope holds a pointer to the local store, so it must not be kept beyond this call.
  const peers::AttestationScope scope{&store, installation_.local_user_id(), config_.encryption.rich_messages_enabled,
                                      sessions && sessions->takes_rich_payloads(peer)};
  peers_.attested().attest_rich_versions(scope, peer, versions);
}

void CapabilitiesView::attest_data_versions(const std::string& peer, base::ByteView versions) {
  Sealer* sessions = modules_.sealer();
  const persistence::PersistContext store = installation_.persist_context();
  const peers::AttestationScope scope{&store, installation_.local_user_id(), config_.data.enabled,
                                      sessions && sessions->announces_data_version(peer, 2)};
  peers_.attested().attest_data_versions(scope, peer, versions);
}

peers::AttestedCapabilities& CapabilitiesView::attested_capabilities() { return peers_.attested(); }

}  // namespace kestrane::protocol
