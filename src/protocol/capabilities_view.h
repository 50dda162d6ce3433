#pragma once

// What a peer speaks, as modules read and vouch for it: the announcements
// its key packages made (kept by the owner of sessions) and what verified
// group data attested (kept in the peer directory). Over the peer
// directory, the module registry's sealer, the installation and the
// configuration, which outlive the view. Runs under the handle's inner lock.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::peers {
class AttestedCapabilities;
class PeerDirectory;
}  // namespace kestrane::peers

namespace kestrane::protocol {

class Installation;
class ModuleRegistry;

class CapabilitiesView {
 public:
  CapabilitiesView(const ProtocolConfig& config, peers::PeerDirectory& peers, const Installation& installation,
                   const ModuleRegistry& modules)
      : config_(config), peers_(peers), installation_(installation), modules_(modules) {}
  CapabilitiesView(const CapabilitiesView&) = delete;
  CapabilitiesView& operator=(const CapabilitiesView&) = delete;

  // The peer's own key packages announced rich version 1.
  bool peer_takes_rich_payloads(const std::string& peer) const;
  // Rich version 1 announced or attested: what a group member must have for
  // rich content in the group.
  bool member_takes_rich_payloads(const std::string& peer) const;
  // The data version announced (1 to 7) or attested (2 and 6), while the
  // data layer is on.
  bool peer_speaks_data_version(const std::string& peer, std::uint8_t version) const;
  // A verified commit or Welcome vouches the member's versions; nothing for
  // a peer whose own key package announced the version.
  void attest_rich_versions(const std::string& peer, base::ByteView versions);
  void attest_data_versions(const std::string& peer, base::ByteView versions);
  peers::AttestedCapabilities& attested_capabilities();

 private:
  const ProtocolConfig& config_;
  peers::PeerDirectory& peers_;
  const Installation& installation_;
  const ModuleRegistry& modules_;
};

}  // namespace kestrane::protocol
