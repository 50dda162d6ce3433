#pragma once

// The two narrow doors between the group owner and the relay delivery
// road beside it (group_delivery/): what the road needs of the groups
// (rosters from MLS, per-member copies of a sealed message, the group
// messages the relay carried), and what the group owner asks of the road
// (one broadcast instead of copies, registration as the membership
// changes). The composer joins the two; neither includes the other.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forward_info.h"
#include "core/message_priority.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::groups {

// One sealed group message, to be handed to some members.
struct GroupCopies {
  std::string group_id;
  std::vector<std::string> members;
  std::optional<std::string> message_id;  // the group message's own id, when the carrier's does not name it
  std::string ciphertext;                 // standard base64 of the MLS message
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  core::MessagePriority priority = core::MessagePriority::Medium;
  // Sealed, the reply and forwarding record instead (GroupMlsMessagePayload::sealed).
  std::optional<std::string> sealed;
  // The marker of what the copies carry when only the library reads them (a
  // group space's replication frame): the host was handed no id for them.
  std::optional<std::string_view> carries = std::nullopt;
};

// What a per-member hand-off came to: one carrying id per member reached.
struct GroupFanOut {
  std::vector<std::string> message_ids;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
};

// What a registration tells the relay of the local user's standing.
struct RelayRegistrationFacts {
  std::optional<std::string> name;  // the stored name, trimmed; none when empty or unreadable
  std::optional<bool> is_admin;     // none when undetermined
};

// A group message the Internet relay carried, as the relay framed it.
struct RelayGroupMessage {
  std::string group_id;
  std::string sender;      // claimed: only MLS can vouch for it
  std::string ciphertext;  // standard base64 of the MLS message
  std::string timestamp;   // the relay's, passed on unchanged
  std::string message_id;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
};

// What the group owner did with a relay-carried group message.
enum class RelayGroupMessageOutcome : std::uint8_t {
  Delivered,  // MLS opened it and it was handed on
  Duplicate,  // already handled
  Consumed,   // MLS took it, nothing to show (a data frame, a handshake)
  Buffered,   // it waits for the group state to catch up
  Refused,    // MLS did not vouch for it; nothing was delivered
};

class GroupOwnerPort {
 public:
  virtual ~GroupOwnerPort() = default;
  // The verified roster from MLS state, else the cached one; none when
  // neither knows the group.
  virtual std::optional<std::vector<std::string>> group_roster(const std::string& group_id) = 0;
  // The groups whose verified roster is cached.
  virtual std::vector<std::string> cached_groups() const = 0;
  virtual bool roster_cached(const std::string& group_id) const = 0;
  virtual RelayRegistrationFacts registration_facts(const std::string& group_id) = 0;
  // One copy per member (the local user skipped) of an already sealed
  // message; failures of single members are logged, not returned.
  virtual std::expected<GroupFanOut, protocol::ProtocolError> send_group_copies(const GroupCopies& copies) = 0;
  // A group message the relay carried; delivered only once MLS opened it
  // under the sender it names, and marked handled only then.
  virtual RelayGroupMessageOutcome receive_relay_group_message(const RelayGroupMessage& message) = 0;
};

class GroupRelayRoad {
 public:
  virtual ~GroupRelayRoad() = default;
  // Hands the sealed message to the relay as one broadcast when the relay
  // takes group delivery for this group and every member is ready; the
  // broadcast's id, or none when the copies must go per member.
  virtual std::optional<std::string> try_relay_broadcast(const GroupCopies& copies) = 0;
  // Counts a send at `epoch` against the group's directed replication
  // budget: every ordinary group message and every frame that went to the
  // whole roster resets the count, a directed frame adds one.
  virtual void note_group_send(const std::string& group_id, std::uint64_t epoch, bool whole_roster) = 0;
  // Whether a directed frame at `epoch` must go to the whole roster (or be
  // withheld) so that no member's view of our ratchet falls out of reach.
  virtual bool replication_budget_spent(const std::string& group_id, std::uint64_t epoch) const = 0;
  // The membership or name changed: the relay is told again (when
  // registration is on); its failure is not the caller's.
  virtual void register_group(const std::string& group_id, const std::optional<std::string>& name,
                              const std::vector<std::string>& members) = 0;
  // The local user left the group, or MLS applied its removal: `reason`
  // is "left" or "removed".
  virtual void group_gone(const std::string& group_id, const std::string& reason) = 0;
};

}  // namespace kestrane::groups
