#pragma once

// Group delivery through the Internet relay as a module of the core: it
// owns the relay's group notices (their markers), the relay road's tables
// and their timers, and the host's relay methods; the group owner reaches
// it through groups::GroupRelayRoad, and it reaches the group owner through
// groups::GroupOwnerPort (joined by the composer).
//
// The composer makes it over the views it takes (`GroupDeliveryViews`).
// Called only with the node's inner lock held.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "group_delivery/group_relay_delivery.h"
#include "group_delivery/replication_budgets.h"
#include "groups/group_relay_ports.h"
#include "group_delivery/group_delivery_views.h"
#include "protocol_api/module.h"

namespace kestrane::group_delivery {

class GroupDeliveryModule final : public protocol::Module, public groups::GroupRelayRoad {
 public:
  GroupDeliveryModule(base::Env& env, GroupDeliveryViews views) : views_(views), road_(env) {}
  GroupDeliveryModule(const GroupDeliveryModule&) = delete;
  GroupDeliveryModule& operator=(const GroupDeliveryModule&) = delete;

  // The group owner's door; null leaves the road without rosters.
  void join_group_owner(groups::GroupOwnerPort* owner) { owner_ = owner; }

  std::string_view name() const override { return "group_delivery"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // Registration retries, broadcast expiry and the relay's availability edges.
  std::expected<void, protocol::ProtocolError> tick() override;

  // The host's relay methods.
  void internet_relay_capabilities(std::span<const std::string> capabilities);
  RelayResult<void> internet_group_report_received(std::string_view report_json);
  RelayResult<bool> request_group_relay_registration(const std::string& group_id);
  GroupRelaySyncState group_relay_sync_state(const std::string& group_id) const {
    return road_.group_relay_sync_state(group_id);
  }

  // groups::GroupRelayRoad.
  std::optional<std::string> try_relay_broadcast(const groups::GroupCopies& copies) override;
  void note_group_send(const std::string& group_id, std::uint64_t epoch, bool whole_roster) override;
  bool replication_budget_spent(const std::string& group_id, std::uint64_t epoch) const override {
    return budgets_.spent(group_id, epoch);
  }
  void register_group(const std::string& group_id, const std::optional<std::string>& name,
                      const std::vector<std::string>& members) override;
  void group_gone(const std::string& group_id, const std::string& reason) override;

  GroupRelayDelivery& road() { return road_; }
  ReplicationBudgets& replication_budgets() { return budgets_; }

 private:
  GroupDeliveryViews views_;
  GroupRelayDelivery road_;
  ReplicationBudgets budgets_;
  groups::GroupOwnerPort* owner_ = nullptr;
};

}  // namespace kestrane::group_delivery
