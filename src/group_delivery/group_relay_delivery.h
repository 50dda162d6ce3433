#pragma once

// The owner of group delivery through the Internet relay: the groups the
// relay confirmed, the registrations and broadcasts it has not answered yet,
// its capabilities, and the rules over them: registration and its retries,
// one broadcast instead of per-member copies, re-sending on silence and
// downgrading to copies, the relay's delivery reports, the relay's group
// notices, and the edges of the relay's availability.
//
// What the relay says about a group's membership is its claim, never a
// fact: no notice changes a roster or tears a group down (only verified
// MLS commits do, in the group owner); notices reach the host as events
// that say no more than they are. A group message the relay carried is
// delivered only once MLS opened it under the sender it names.
//
// Runs under the handle's inner lock; `port` is used only within the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "core/transport_type.h"
#include "group_delivery/relay_broadcast_table.h"
#include "group_delivery/relay_delivery_port.h"
#include "group_delivery/relay_registrations.h"
#include "groups/group_relay_ports.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::group_delivery {

inline constexpr const char* kGroupDeliveryTarget = "group_mesh";
inline constexpr const char* kRelayNoticeTarget = "kestrane::protocol::message_dispatch";

inline constexpr std::int64_t kRelayRegistrationWindowMs = 30'000;
inline constexpr std::uint32_t kRelayRegistrationAttempts = 3;
inline constexpr std::int64_t kBroadcastReportWindowMs = 60'000;
inline constexpr std::uint32_t kBroadcastAttempts = 3;

template <class T>
using RelayResult = std::expected<T, protocol::ProtocolError>;

class GroupRelayDelivery {
 public:
  explicit GroupRelayDelivery(base::Env& env) : env_(env) {}

  // --- Registration.
  // Tells the relay of the group: false (nothing recorded) when
  // registration is off, the relay is unavailable or the hand-off failed.
  RelayResult<bool> register_group_with_relay(RelayDeliveryPort& port, const std::string& group_id,
                                              const std::optional<std::string>& name,
                                              const std::vector<std::string>& members);
  // The host's request: true at once for a synced group; "Group not found"
  // when no roster knows the group.
  RelayResult<bool> request_group_relay_registration(RelayDeliveryPort& port, const std::string& group_id);
  GroupRelaySyncState group_relay_sync_state(const std::string& group_id) const {
    return registrations_.sync_state(group_id);
  }
  void internet_relay_capabilities(std::span<const std::string> capabilities);
  // The local user left the group or was removed from it by MLS.
  void group_gone(RelayDeliveryPort& port, const std::string& group_id, const std::string& reason);

  // --- Broadcasts.
  // Whether a group message may go out as one broadcast now.
  bool broadcast_allowed(RelayDeliveryPort& port, const std::string& group_id) const;
  // One broadcast handed to the relay and tracked; its id. On failure
  // nothing is tracked and the caller sends per-member copies.
  RelayResult<std::string> send_group_relay_broadcast(RelayDeliveryPort& port, const groups::GroupCopies& copies);
  // The entry's frame as per-member copies to the group's roster.
  void downgrade_relay_broadcast(RelayDeliveryPort& port, const std::string& message_id,
                                 const RelayBroadcastTracker& entry);
  // The relay's report on a broadcast (JSON text from the host); the only
  // error is a report that cannot be read.
  RelayResult<void> handle_group_delivery_report(RelayDeliveryPort& port, std::string_view report_json);

  // --- The process tick and the maintenance pass.
  void expire_relay_registrations(RelayDeliveryPort& port);
  void expire_relay_broadcasts(RelayDeliveryPort& port);
  // Re-registers on the relay's return; reports the groups unsynced and
  // downgrades every broadcast when it goes.
  void relay_availability_pass(RelayDeliveryPort& port);

  // --- The relay's group notices: the content with its marker, the
  // carrier it came on (none when replayed from a queue).
  void handle_relay_group_event(RelayDeliveryPort& port, const std::string& sender, std::string_view content,
                                std::optional<core::TransportType> arrived_on);

  const RelayRegistrations& registrations() const { return registrations_; }
  RelayRegistrations& registrations() { return registrations_; }
  const RelayBroadcastTable& relay_broadcasts() const { return relay_broadcasts_; }
  RelayBroadcastTable& relay_broadcasts() { return relay_broadcasts_; }
  bool relay_was_available() const { return relay_was_available_; }

 private:
  RelayResult<void> send_relay_broadcast_content(RelayDeliveryPort& port, const std::string& message_id,
                                                 const RelayBroadcastTracker& entry);
  std::vector<std::string> roster_or_empty(RelayDeliveryPort& port, const std::string& group_id);

  void on_group_created(RelayDeliveryPort& port, std::string_view payload, std::optional<core::TransportType> via);
  void on_member_added(RelayDeliveryPort& port, const std::string& sender, std::string_view payload,
                       std::optional<core::TransportType> via);
  void on_member_removed(RelayDeliveryPort& port, const std::string& sender, std::string_view payload,
                         std::optional<core::TransportType> via);
  void on_group_info(RelayDeliveryPort& port, std::string_view payload);
  void on_user_groups(RelayDeliveryPort& port, std::string_view payload);
  void on_group_error(RelayDeliveryPort& port, std::string_view payload, std::optional<core::TransportType> via);
  void on_group_message(RelayDeliveryPort& port, const std::string& sender, std::string_view payload,
                        std::optional<core::TransportType> via);

  base::Env& env_;
  RelayRegistrations registrations_;
  RelayBroadcastTable relay_broadcasts_;
  bool relay_was_available_ = false;
};

}  // namespace kestrane::group_delivery
