/*
 * Keeps the state by which a device paces and bounds the frames it carries for others: token
 * budgets, a queue that gives up low-priority frames, the relay role and the counters. The battery
 * scales one of the budgets and can end the role, so set_battery has to come before
 * apply_battery_bias and update_role, which read what it stored. Forwards counted in
 * window_forwards are what update_role later judges the role by. Time is passed in as monotonic
 * nanoseconds, except at construction, where the clock is read directly.
 */
#include "router/mesh_relay_state.h"

#include <algorithm>
#include <limits>

#include "protocol_api/event/relay_events.h"
#include "router/battery_gate.h"

namespace kestrane::router {

void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  // Compares against the maximum less n, since counter + n could wrap before any test of it.
  counter = counter > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                    : counter + n;
}

// The biased budget starts as a copy of the shared one, so it must stay declared after it in the
// class. The reserve is half the burst up to its cap: burst 6 reserves 3, burst 10 or more
// reserves 5, and a negative burst reserves 0.
MeshRelayState::MeshRelayState(std::shared_ptr<base::Env> env, const protocol::MeshRelayConfig& tunables,
                               std::string local_user_id)
    : seen_(env, static_cast<std::size_t>(tunables.seen_cache_capacity), tunables.seen_window),
      order_text_(std::move(local_user_id)),
      tunables_(tunables),
      shared_budget_(RelayBudget::full(tunables.burst, tunables.rate_per_sec, env->monotonic_ns())),
      biased_budget_(shared_budget_),
      reserve_(std::min(std::max(tunables.burst, 0.0f) * 0.5f, kHandoffReserveCap)),
      role_{false, env->monotonic_ns(), 0} {}

bool MeshRelayState::relay_budget_allows(std::uint64_t now_ns) {
  shared_budget_.refill(now_ns);
  // The extra 1 is the token about to be spent, so the reserve is still whole afterwards: with a
  // reserve of 5, at least 6 tokens are needed.
  if (shared_budget_.tokens < reserve_ + 1.0f) return false;
  biased_budget_.refill(now_ns);
  return biased_budget_.tokens >= 1.0f;
}

bool MeshRelayState::peer_budget_take(const std::string& neighbour, std::uint64_t now_ns) {
  auto it = peer_budgets_.find(neighbour);
  if (it == peer_budgets_.end()) {
    if (peer_budgets_.size() >= kMaxPeerBudgets) {
      // Dropping the fullest bucket loses the least, because a neighbour that returns starts with
      // a full one anyway; dropping a drained one would hand it a fresh burst. All are refilled
      // first so that they are compared at the same instant.
      auto fullest = peer_budgets_.end();
      for (auto p = peer_budgets_.begin(); p != peer_budgets_.end(); ++p) {
        p->second.refill(now_ns);
        if (fullest == peer_budgets_.end() || p->second.tokens > fullest->second.tokens) fullest = p;
      }
      peer_budgets_.erase(fullest);
    }
    it = peer_budgets_.emplace(neighbour, RelayBudget::full(tunables_.peer_burst, tunables_.peer_rate_per_sec, now_ns))
             .first;
  }
  it->second.refill(now_ns);
  return it->second.take();
}

bool MeshRelayState::relay_queue_make_room(core::MessagePriority priority, std::uint64_t now_ns) {
  // Finds the lowest-ranked entry strictly below the given priority, the earliest in the queue on
  // a tie.
  auto pick = [&](bool waiting_only) {
    auto victim = queue_.end();
    for (auto e = queue_.begin(); e != queue_.end(); ++e) {
      if (e->message.priority >= priority) continue;
      if (waiting_only && e->due_ns <= now_ns) continue;
      if (victim == queue_.end() || e->message.priority < victim->message.priority) victim = e;
    }
    return victim;
  };
  // Frames not yet due are tried first, so one of them goes even when a frame already due ranks
  // lower.
  auto victim = pick(true);
  if (victim == queue_.end()) victim = pick(false);
  if (victim == queue_.end()) return false;
  // Done before the erase, which ends the entry holding the id. Forgetting the id keeps a later
  // copy from being taken for one already seen.
  seen_.remove(core::display_message_id(victim->message.id));
  queue_.erase(victim);
  saturating_add(counters_.queue_evictions);
  return true;
}

float MeshRelayState::battery_bias_scale() const {
  return router::battery_bias_scale(battery_, relay_, tunables_.bias_min_scale);
}

void MeshRelayState::apply_battery_bias(std::uint64_t now_ns) {
  const float scale = battery_bias_scale();
  // Refilled before the rate changes, so the time already passed is credited at the old rate. With
  // scale 0.5 and burst 10, 8 tokens are then cut to 5; a rising scale adds none at once.
  biased_budget_.refill(now_ns);
  biased_budget_.capacity = std::max(scale * tunables_.burst, 0.0f);
  biased_budget_.rate_per_sec = std::max(scale * tunables_.rate_per_sec, 0.0f);
  biased_budget_.tokens = std::min(biased_budget_.tokens, biased_budget_.capacity);
}

std::optional<protocol::ProtocolEvent> MeshRelayState::update_role(std::size_t known_peers, std::uint64_t now_ns) {
  namespace event = protocol::event;
  RelayRole& r = role_;
  // Clears the window's count even when the role is not held, so frames carried before a block
  // cannot promote the device after it. The event is returned only when the role really ends,
  // which keeps repeated ticks silent.
  auto demote = [&](protocol::ProtocolEvent e) -> std::optional<protocol::ProtocolEvent> {
    counters_.window_forwards = 0;
    r.idle_windows = 0;
    if (!r.is_relay) return std::nullopt;
    r.is_relay = false;
    return e;
  };
  if (!relay_.enabled || relay_.priority == static_cast<std::uint8_t>(protocol::RelayPriority::Off))
    return demote(event::RelayDemoted{"relaying disabled by configuration"});
  const std::uint8_t threshold = carry_threshold(battery_.charging, relay_);
  if (battery_.present && battery_.level < threshold)
    return demote(event::RelayDemotedBattery{battery_.level, threshold});

  // A time behind the window's start counts as no time passed, where the unsigned subtraction
  // would wrap and close the window.
  const std::uint64_t since = now_ns > r.window_started_at_ns ? now_ns - r.window_started_at_ns : 0;
  if (since < static_cast<std::uint64_t>(tunables_.activity_window.count())) return std::nullopt;
  const std::uint64_t carried = std::exchange(counters_.window_forwards, 0);
  r.window_started_at_ns = now_ns;
  // The minimum of 1 keeps a setting of 0 from promoting a device that carried nothing.
  if (carried >= std::max<std::uint64_t>(tunables_.activity_min_forwards, 1)) {
    r.idle_windows = 0;
    if (r.is_relay) return std::nullopt;
    r.is_relay = true;
    return event::RelayPromoted{known_peers,
                                battery_.present ? std::optional<std::uint8_t>(battery_.level) : std::nullopt};
  }
  if (!r.is_relay) return std::nullopt;
  if (r.idle_windows < std::numeric_limits<std::uint32_t>::max()) ++r.idle_windows;
  // With a setting of 3, the third idle window in a row demotes; a window with enough forwards
  // restarts the count. Settings 0 and 1 both demote after the first.
  if (r.idle_windows < tunables_.activity_idle_windows) return std::nullopt;
  r.is_relay = false;
  return event::RelayDemoted{"no traffic carried for other devices recently"};
}

MeshRelayStats MeshRelayState::stats() const {
  const RelayCounters& c = counters_;
  // Filled by position, so the order must match the struct; two swapped counters would still
  // compile. The queue length and the cache evictions are read live rather than from the counters.
  return MeshRelayStats{c.frames_relayed,
                        c.forward_attempts,
                        c.frames_queued,
                        queue_.size(),
                        c.dropped_already_seen,
                        c.retired_all_holders,
                        c.dropped_peer_rate_limited,
                        c.dropped_queue_full,
                        c.forwarding_limit_hits,
                        c.abandoned_overdue,
                        c.dropped_hop_limit,
                        c.ttl_clamped,
                        seen_.evictions()};
}

}  // namespace kestrane::router
