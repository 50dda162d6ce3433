#pragma once

// The group owner's side of the relay delivery road, over the groups
// module's tables and the call's MLS manager: rosters come from MLS (else
// the cache MLS wrote), copies are the sealed frame handed to each member,
// and a group message the relay carried is opened by MLS under the sender
// it names before anything reaches the host.

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "groups/group_relay_ports.h"
#include "groups/groups_module.h"

namespace kestrane::groups {

class GroupsModuleOwner final : public GroupOwnerPort {
 public:
  explicit GroupsModuleOwner(GroupsModule& module) : module_(module) {}

  std::optional<std::vector<std::string>> group_roster(const std::string& group_id) override;
  std::vector<std::string> cached_groups() const override;
  bool roster_cached(const std::string& group_id) const override;
  RelayRegistrationFacts registration_facts(const std::string& group_id) override;
  std::expected<GroupFanOut, protocol::ProtocolError> send_group_copies(const GroupCopies& copies) override;
  RelayGroupMessageOutcome receive_relay_group_message(const RelayGroupMessage& message) override;

 private:
  // What a message MLS opened (or took as a handshake) comes to; a data
  // frame it carries is left in `data_frame`, for the owner of group spaces.
  RelayGroupMessageOutcome take_opened(const RelayGroupMessage& message, bool handshake, base::Bytes plaintext,
                                       std::optional<std::string>& data_frame);

  GroupsModule& module_;
};

}  // namespace kestrane::groups
