/*
 * Connects the core, the host and the group owner to the relay road, which holds the relay tables,
 * and to the replication budgets. Calls that need the core or the owner build a short-lived port
 * on the stack from the views and the present owner pointer, then hand it to the road. An owner
 * joined later is therefore seen from the next call on, and the road is given the port afresh each
 * time.
 */
#include "group_delivery/group_delivery_module.h"

#include <array>

#include "group_delivery/core_relay_port.h"
#include "protocol/module_context.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::group_delivery {
namespace {

// The relay's group notices come in the clear: the relay admits them
// unsigned, so the road treats every one as a claim.
constexpr std::array<protocol::MarkerClaim, 7> kRelayNoticeClaims = {{
    {protocol::kGroupCreatedMarker, protocol::Carriage::Plain},
    {protocol::kGroupMsgMarker, protocol::Carriage::Plain},
    {protocol::kGroupMemberAddedMarker, protocol::Carriage::Plain},
    {protocol::kGroupMemberRemovedMarker, protocol::Carriage::Plain},
    {protocol::kGroupInfoMarker, protocol::Carriage::Plain},
    {protocol::kUserGroupsMarker, protocol::Carriage::Plain},
    {protocol::kGroupErrorMarker, protocol::Carriage::Plain},
}};

}  // namespace

// The result holds references, so what the context hands out here must live as long as the module
// made over it.
GroupDeliveryViews GroupDeliveryViews::from(protocol::ModuleContext& context) {
  return {context.config(), context.sending(), context.links(), context.peer_facts(), context.events()};
}

// The span points at a constant array with static lifetime, so it stays valid after the call.
std::span<const protocol::MarkerClaim> GroupDeliveryModule::markers() const { return kRelayNoticeClaims; }

// The notice is reported as consumed whatever the road made of it, so a notice it rejects does not
// show in the outcome.
protocol::DispatchOutcome GroupDeliveryModule::receive(const protocol::Inbound& inbound) {
  CoreRelayPort port(views_, owner_);
  road_.handle_relay_group_event(port, inbound.sender(), inbound.content, inbound.arrived_on);
  return protocol::DispatchOutcome::consumed();
}

// The three passes share one port and run in a fixed order, availability first. None of them
// reports a failure through the tick.
std::expected<void, protocol::ProtocolError> GroupDeliveryModule::tick() {
  CoreRelayPort port(views_, owner_);
  road_.relay_availability_pass(port);
  road_.expire_relay_registrations(port);
  road_.expire_relay_broadcasts(port);
  return {};
}

// Needs no port, as the road takes the list without asking the core or the owner anything.
void GroupDeliveryModule::internet_relay_capabilities(std::span<const std::string> capabilities) {
  road_.internet_relay_capabilities(capabilities);
}

RelayResult<void> GroupDeliveryModule::internet_group_report_received(std::string_view report_json) {
  CoreRelayPort port(views_, owner_);
  return road_.handle_group_delivery_report(port, report_json);
}

RelayResult<bool> GroupDeliveryModule::request_group_relay_registration(const std::string& group_id) {
  CoreRelayPort port(views_, owner_);
  return road_.request_group_relay_registration(port, group_id);
}

std::optional<std::string> GroupDeliveryModule::try_relay_broadcast(const groups::GroupCopies& copies) {
  // The relay hands a broadcast on in its own group message record, which
  // has no place for a sealed reply and forwarding record: such a message
  // goes as per-member copies, which carry it.
  if (copies.sealed) return std::nullopt;
  // From here nothing is returned in two more cases: the road does not allow a broadcast for this
  // group, or sending it failed. The caller cannot tell them apart, as the error is dropped; only
  // a broadcast that was sent gives a string.
  CoreRelayPort port(views_, owner_);
  if (!road_.broadcast_allowed(port, copies.group_id)) return std::nullopt;
  auto sent = road_.send_group_relay_broadcast(port, copies);
  if (!sent) return std::nullopt;
  return std::move(*sent);
}

void GroupDeliveryModule::note_group_send(const std::string& group_id, std::uint64_t epoch, bool whole_roster) {
  (void)budgets_.note_group_send(group_id, epoch, whole_roster);
}

void GroupDeliveryModule::register_group(const std::string& group_id,
                                         const std::optional<std::string>& name,
                                         const std::vector<std::string>& members) {
  // The result is dropped because the group owner's call returns nothing;
  // `request_group_relay_registration` is the call that hands its result back.
  CoreRelayPort port(views_, owner_);
  (void)road_.register_group_with_relay(port, group_id, name, members);
}

void GroupDeliveryModule::group_gone(const std::string& group_id,
                                     const std::string& reason) {
  CoreRelayPort port(views_, owner_);
  // The budget and the road's state are held apart, so both must be told that the group is gone;
  // only the road needs the reason.
  budgets_.erase(group_id);
  road_.group_gone(port, group_id, reason);
}

}  // namespace kestrane::group_delivery
