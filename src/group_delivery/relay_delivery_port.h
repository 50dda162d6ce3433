#pragma once

// What the relay delivery road needs from around it for one call: the
// Internet relay alone to send on, the group owner's rosters and copies,
// the local user and the event sink. Built over the group delivery module's
// views for each call (core_relay_port.h); tests use a recording fake.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "groups/group_relay_ports.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::group_delivery {

// The configuration switches of the relay road.
struct RelaySwitches {
  bool registration = false;  // groups are registered with the relay
  bool broadcast = false;     // group messages may go out as one relay broadcast
  // A registration tells the relay the group's name. The relay fans out by
  // id and members alone, so the name stays off the wire while encryption is
  // required.
  bool names_groups = true;
};

class RelayDeliveryPort {
 public:
  virtual ~RelayDeliveryPort() = default;
  virtual RelaySwitches switches() = 0;
  // Signed control content for the relay, sent on the Internet transport
  // only; the carrying message's id, or why it was not sent.
  virtual std::expected<std::string, protocol::ProtocolError> send_to_relay(std::string content) = 0;
  virtual bool internet_relay_available() = 0;
  virtual const std::string& local_user_id() = 0;
  virtual void emit(protocol::ProtocolEvent event) = 0;

  // The group owner's side (groups/group_relay_ports.h).
  virtual std::optional<std::vector<std::string>> group_roster(const std::string& group_id) = 0;
  virtual std::vector<std::string> cached_groups() = 0;
  virtual bool roster_cached(const std::string& group_id) = 0;
  virtual groups::RelayRegistrationFacts registration_facts(const std::string& group_id) = 0;
  virtual std::expected<groups::GroupFanOut, protocol::ProtocolError> send_group_copies(
      const groups::GroupCopies& copies) = 0;
  virtual groups::RelayGroupMessageOutcome receive_relay_group_message(const groups::RelayGroupMessage& message) = 0;
};

}  // namespace kestrane::group_delivery
