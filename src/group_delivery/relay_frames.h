#pragma once

// The frames this device exchanges with the Internet relay about group
// delivery: the registration it sends, and the delivery report the relay
// sends back (handed in by the host) about one broadcast.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_reader.h"

namespace kestrane::group_delivery {

// The body of a "__GRP_RELAY_REG__" registration. Compact JSON with the
// optional members left out when absent.
struct GroupRelayRegistration {
  std::string group_id;
  std::optional<std::string> group_name;
  std::vector<std::string> members;
  std::optional<bool> is_admin;

  std::string serialize() const;
};

struct RelayGroupDeliveryMiss {
  std::string username;
  std::string reason;  // for the log only

  static base::json::Result<RelayGroupDeliveryMiss> deserialize(base::json::Reader& r);
  // The `missed` array at the reader's position.
  static base::json::Result<std::vector<RelayGroupDeliveryMiss>> read_list(base::json::Reader& r);
  bool operator==(const RelayGroupDeliveryMiss&) const = default;
};

// What the relay reports of one broadcast: the object or array form, only
// white space after it; lists that are present must be arrays.
struct RelayGroupDeliveryReport {
  std::string group_id;
  std::string message_id;
  std::vector<std::string> delivered;
  std::vector<std::string> pushed;
  std::vector<RelayGroupDeliveryMiss> missed;

  static base::json::Result<RelayGroupDeliveryReport> from_json(std::string_view text);
  bool operator==(const RelayGroupDeliveryReport&) const = default;
};

// The members of `roster`, in order, that are not the local user and that
// the report names neither as delivered nor as pushed: they get copies.
std::vector<std::string> unreached_members(const std::vector<std::string>& roster, std::string_view local_user_id,
                                           const RelayGroupDeliveryReport& report);

}  // namespace kestrane::group_delivery
