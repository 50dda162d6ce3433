#pragma once

// The relay delivery port over the group delivery module's views and the
// group owner's door: relay frames go out on the Internet transport alone,
// events go to the host, rosters and copies come from the group owner
// (none, or a refusal, while no group owner is joined).

#include "group_delivery/relay_delivery_port.h"
#include "groups/group_relay_ports.h"
#include "group_delivery/group_delivery_views.h"

namespace kestrane::group_delivery {

class CoreRelayPort final : public RelayDeliveryPort {
 public:
  CoreRelayPort(const GroupDeliveryViews& views, groups::GroupOwnerPort* owner) : views_(views), owner_(owner) {}

  RelaySwitches switches() override;
  std::expected<std::string, protocol::ProtocolError> send_to_relay(std::string content) override;
  bool internet_relay_available() override;
  const std::string& local_user_id() override;
  void emit(protocol::ProtocolEvent event) override;

  std::optional<std::vector<std::string>> group_roster(const std::string& group_id) override;
  std::vector<std::string> cached_groups() override;
  bool roster_cached(const std::string& group_id) override;
  groups::RelayRegistrationFacts registration_facts(const std::string& group_id) override;
  std::expected<groups::GroupFanOut, protocol::ProtocolError> send_group_copies(
      const groups::GroupCopies& copies) override;
  groups::RelayGroupMessageOutcome receive_relay_group_message(const groups::RelayGroupMessage& message) override;

 private:
  const GroupDeliveryViews& views_;
  groups::GroupOwnerPort* owner_;
};

}  // namespace kestrane::group_delivery
