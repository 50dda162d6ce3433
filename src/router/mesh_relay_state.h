#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "core/message.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/transport/transport_registry.h"
#include "reliability/seen_message_cache.h"
#include "router/relay_budget.h"

namespace kestrane::router {

// Neighbours with an admission budget of their own; the fullest bucket makes
// room for a newcomer.
inline constexpr std::size_t kMaxPeerBudgets = 256;
// Shared tokens that queued forwarding leaves to hand-offs: min(burst × 0.5, this).
inline constexpr float kHandoffReserveCap = 5.0f;

// A frame waiting to be carried onward.
struct RelayQueueEntry {
  core::Message message;  // with the ttl and hop_count it is to be sent with
  std::vector<std::string> holders;  // neighbours known to hold it already
  std::optional<std::string> previous_hop;
  std::optional<std::string> custody_class;  // "__custody" as received; removed from the message
  std::optional<std::string> redelivery_target;  // a custody frame queued toward one neighbour
  std::uint64_t due_ns = 0;  // monotonic
};

// Saturating counters of the relay.
struct RelayCounters {
  std::uint64_t frames_relayed = 0;
  std::uint64_t forward_attempts = 0;
  std::uint64_t frames_queued = 0;
  std::uint64_t dropped_already_seen = 0;
  std::uint64_t retired_all_holders = 0;
  std::uint64_t dropped_peer_rate_limited = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t forwarding_limit_hits = 0;
  std::uint64_t abandoned_overdue = 0;
  std::uint64_t dropped_hop_limit = 0;
  std::uint64_t ttl_clamped = 0;
  std::uint64_t frames_requeued = 0;
  std::uint64_t queue_evictions = 0;
  std::uint64_t window_forwards = 0;  // carried in the present activity window
};

// Whether this device acts as a relay, decided once per tick.
struct RelayRole {
  bool is_relay = false;
  std::uint64_t window_started_at_ns = 0;  // monotonic
  std::uint32_t idle_windows = 0;
};

// The thirteen values the host reads, in their reporting order.
struct MeshRelayStats {
  std::uint64_t frames_relayed = 0;
  std::uint64_t forward_attempts = 0;
  std::uint64_t frames_queued = 0;
  std::uint64_t queue_length = 0;
  std::uint64_t dropped_already_seen = 0;
  std::uint64_t retired_all_holders = 0;
  std::uint64_t dropped_peer_rate_limited = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t forwarding_limit_hits = 0;
  std::uint64_t abandoned_overdue = 0;
  std::uint64_t dropped_hop_limit = 0;
  std::uint64_t ttl_clamped = 0;
  std::uint64_t seen_cache_evictions = 0;

  bool operator==(const MeshRelayStats&) const = default;
};

void saturating_add(std::uint64_t& counter, std::uint64_t n = 1);

// What mesh relaying keeps: the frames to carry onward, the token budgets
// that pace hand-offs and forwards, the per-neighbour admission budgets, the
// battery reading that biases forwarding, the relay role and the counters. Used under the
// protocol core's lock only.
class MeshRelayState {
 public:
  MeshRelayState(std::shared_ptr<base::Env> env, const protocol::MeshRelayConfig& tunables,
                 std::string local_user_id);

  // Queued forwarding may spend a shared token only above the hand-off
  // reserve, and needs a token of the battery-biased budget. Takes none.
  bool relay_budget_allows(std::uint64_t now_ns);
  // Takes one admission token of the neighbour, making room for it first.
  bool peer_budget_take(const std::string& neighbour, std::uint64_t now_ns);
  void forget_peer_budget(const std::string& neighbour) { peer_budgets_.erase(neighbour); }
  // With the queue full, gives up the lowest-priority frame below `priority`
  // (one still waiting for its first attempt first) and forgets its id in
  // the seen cache; false when every queued frame ranks as high.
  bool relay_queue_make_room(core::MessagePriority priority, std::uint64_t now_ns);

  // The tick's rescaling of the biased budget by the battery.
  void set_battery(const protocol::BatteryReading& battery, const protocol::RelayConfig& relay) {
    battery_ = battery;
    relay_ = relay;
  }
  void apply_battery_bias(std::uint64_t now_ns);
  float battery_bias_scale() const;

  // Promotes after an activity window with enough frames carried for others,
  // demotes when relaying is off, the battery is under the carrying
  // threshold, or after enough idle windows. Uses the reading and relay
  // settings of the last set_battery; returns the event of a change.
  std::optional<protocol::ProtocolEvent> update_role(std::size_t known_peers, std::uint64_t now_ns);
  bool is_relay() const { return role_.is_relay; }
  RelayRole& role() { return role_; }

  MeshRelayStats stats() const;

  reliability::SeenMessageCache& seen() { return seen_; }
  std::deque<RelayQueueEntry>& queue() { return queue_; }
  const std::string& order_text() const { return order_text_; }
  const protocol::MeshRelayConfig& tunables() const { return tunables_; }
  RelayBudget& shared_budget() { return shared_budget_; }
  RelayBudget& biased_budget() { return biased_budget_; }
  float reserve() const { return reserve_; }
  const std::unordered_map<std::string, RelayBudget>& peer_budgets() const { return peer_budgets_; }
  const protocol::BatteryReading& battery() const { return battery_; }
  RelayCounters& counters() { return counters_; }
  // When forwarding last ran (monotonic), so lateness is not charged to the host's tick gaps.
  std::optional<std::uint64_t> last_forward_pass_ns() const { return last_forward_pass_ns_; }
  void set_last_forward_pass_ns(std::uint64_t at) { last_forward_pass_ns_ = at; }

 private:
  reliability::SeenMessageCache seen_;
  std::deque<RelayQueueEntry> queue_;
  std::string order_text_;
  protocol::MeshRelayConfig tunables_;
  RelayBudget shared_budget_;
  RelayBudget biased_budget_;
  float reserve_;
  std::unordered_map<std::string, RelayBudget> peer_budgets_;
  protocol::BatteryReading battery_;
  protocol::RelayConfig relay_;
  RelayRole role_;
  RelayCounters counters_;
  std::optional<std::uint64_t> last_forward_pass_ns_;
};

}  // namespace kestrane::router
