/*
 * Runs one forwarding pass over the relay queue. The pass empties the queue and sorts its entries
 * into those not yet due, overdue ones for custody, ready ones, and ones the budget puts back.
 * Each ready frame then goes to its recipient, to neighbours on the return road of the message it
 * acknowledges, and to the best remaining neighbours. A frame nobody took returns to the queue
 * while there is room, and a redelivery copy reports its outcome to custody. Budgets, seen cache
 * and counters are shared with admission and the neighbour hand-off.
 */
#include "relay/relay_forwarding.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/message/mesh_resend.h"
#include "relay/custodian.h"
#include "relay/neighbor_handoff.h"
#include "relay/relay_module.h"

namespace kestrane::relay {
namespace {

using protocol::LinkNeighbor;

std::string_view cause_of(const router::RelayQueueEntry& e) {
  return e.redelivery_target ? "custody_redelivery" : "forward";
}

bool linked(const std::vector<LinkNeighbor>& peers, std::string_view id) {
  return std::any_of(peers.begin(), peers.end(), [&](const LinkNeighbor& p) { return p.peer_id == id; });
}

// An acknowledgement goes back first along the road its message came by:
// the neighbours that handed this device a copy, nearer its sender.
std::vector<std::string> return_road_of(const ReturnRoads& roads, const core::Message& m, std::uint64_t now_ns) {
  // A frame that is no acknowledgement, or whose acknowledged id does not parse, has no return
  // road and is spread like any other.
  const std::string* text = acknowledged_id_text(m);
  if (text == nullptr) return {};
  auto acknowledged = core::parse_message_id(*text);
  if (!acknowledged) return {};
  return roads.toward_sender(*acknowledged, now_ns);
}

// Lists the neighbours to try, in order: a linked recipient, the return road, then the ranked
// rest. The return road comes on top of the fan-out instead of using it up.
std::vector<std::string> targets_of(const router::MeshRelayState& relay, const router::RelayQueueEntry& e,
                                    const std::vector<LinkNeighbor>& peers, const std::vector<std::string>& road) {
  std::vector<std::string> targets;
  // A redelivery copy is meant for one neighbour. If that link is gone the list stays empty, and
  // the frame is not spread to others.
  if (e.redelivery_target) {
    if (linked(peers, *e.redelivery_target)) targets.push_back(*e.redelivery_target);
    return targets;
  }
  const core::Message& m = e.message;
  const std::string& recipient = m.recipient.as_str();
  // These peers already have the frame: its sender, the neighbour it came from, and those that
  // sent a copy while it waited.
  auto passed_over = [&](const std::string& peer) {
    return peer == m.sender.as_str() || (e.previous_hop && peer == *e.previous_hop) ||
           std::find(e.holders.begin(), e.holders.end(), peer) != e.holders.end();
  };
  std::vector<std::string> back;
  for (const std::string& hop : road)
    if (hop != recipient && !passed_over(hop) && linked(peers, hop)) back.push_back(hop);
  std::vector<LinkNeighbor> onward;
  for (const LinkNeighbor& p : peers) {
    if (passed_over(p.peer_id) || std::find(back.begin(), back.end(), p.peer_id) != back.end()) continue;
    onward.push_back(p);
  }
  std::vector<reliability::FanoutCandidate> candidates = score_neighbors(onward);
  const float scaled = static_cast<float>(relay.tunables().fanout) * relay.battery_bias_scale();
  // A fan-out of 3 at a battery scale of 0.5 gives 1.5, rounded to 2. At 0.1 it rounds to 0 and is
  // raised to 1.
  const std::uint64_t k = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(scaled)));
  if (candidates.size() > k) {
    rank_neighbors(candidates, protocol::mesh_seen_key(m), relay.order_text());
    candidates.resize(static_cast<std::size_t>(k));
  }
  // The recipient goes first because a successful direct delivery ends the fan-out. It is left out
  // of the candidates below so that it is not listed twice.
  if (linked(peers, recipient)) targets.push_back(recipient);
  targets.insert(targets.end(), back.begin(), back.end());
  for (const auto& c : candidates)
    if (c.peer_id != recipient) targets.emplace_back(c.peer_id);
  return targets;
}

}  // namespace

void RelayModule::forward_queued_frames(std::uint64_t now_ns) {
  router::MeshRelayState& relay = relay_;
  relay.seen().expire(now_ns);
  // A frame that no earlier pass saw due is late only by the host's tick gap:
  // it gets its chance now, counted from now, instead of being abandoned.
  const std::optional<std::uint64_t> previous_pass = relay.last_forward_pass_ns();
  relay.set_last_forward_pass_ns(now_ns);

  std::deque<router::RelayQueueEntry> entries = std::move(relay.queue());
  // A moved-from deque has no guaranteed contents, so it is cleared before entries are put back
  // during the pass.
  relay.queue().clear();
  std::vector<router::RelayQueueEntry> abandoned, ready;
  for (router::RelayQueueEntry& e : entries) {
    if (e.due_ns > now_ns) {
      relay.queue().push_back(std::move(e));
      continue;
    }
    // Take a frame due at 10 s and a pass at 18 s. If the previous pass ran at 9 s, the frame was
    // never seen due and gets 18 s as its new due time. If it ran at 12 s, the frame had its
    // chance and is abandoned, being more than 5 s late.
    if (now_ns - e.due_ns > kRelayOverdueNs && (!previous_pass || *previous_pass < e.due_ns)) e.due_ns = now_ns;
    if (now_ns - e.due_ns > kRelayOverdueNs) {
      if (!e.redelivery_target) {
        // With the key forgotten, another copy of the frame can be admitted again. A redelivery
        // copy keeps its key.
        relay.seen().remove(protocol::mesh_seen_key(e.message));
        router::saturating_add(relay.counters().abandoned_overdue);
      }
      abandoned.push_back(std::move(e));
      continue;
    }
    if (relay.relay_budget_allows(now_ns)) {
      ready.push_back(std::move(e));
    } else {
      router::saturating_add(relay.counters().forwarding_limit_hits);
      // The due time is unchanged, so a frame held back by the budget keeps ageing toward the
      // overdue limit.
      relay.queue().push_back(std::move(e));
    }
  }
  for (router::RelayQueueEntry& e : abandoned) deposit_into_custody(std::move(e));
  if (ready.empty()) return;

  const std::vector<LinkNeighbor> peers = views_.links.mesh_link_peers();
  for (router::RelayQueueEntry& e : ready) {
    // This refers into the entry and must not be used once the entry has been moved back into the
    // queue.
    const core::Message& m = e.message;
    const std::string id_text = core::display_message_id(m.id);
    const std::vector<std::string> targets = targets_of(relay, e, peers, return_road_of(return_roads_, m, now_ns));
    std::uint64_t sent = 0;
    bool delivered = false;
    if (targets.empty()) {
      // When a linked neighbour is known to hold the frame and no target is left, the frame is
      // dropped for good. Its key stays seen, so further copies are not queued.
      const bool held_onward =
          !e.redelivery_target && std::any_of(e.holders.begin(), e.holders.end(),
                                              [&](const std::string& h) { return linked(peers, h); });
      if (held_onward) {
        KLOG_DEBUG(kRelayTarget, "Every onward neighbor already holds this frame", {"message_id", id_text});
        router::saturating_add(relay.counters().retired_all_holders);
        continue;
      }
      KLOG_DEBUG(kRelayTarget, "No onward neighbor for this frame", {"message_id", id_text},
                 {"cause", std::string(cause_of(e))});
    }
    for (const std::string& target : targets) {
      const std::uint64_t t = env_->monotonic_ns();
      // Checked again before each send, since earlier sends in this pass have spent tokens. A
      // frame that at least one neighbour took is finished even if targets remain.
      if (!relay.relay_budget_allows(t)) {
        router::saturating_add(relay.counters().forwarding_limit_hits);
        KLOG_DEBUG(kRelayTarget, "At the forwarding limit; stopping this fan-out here", {"message_id", id_text});
        break;
      }
      // Both budgets pay for each attempt, including one that fails, and neither drops below zero.
      relay.shared_budget().tokens = std::max(relay.shared_budget().tokens - 1.0f, 0.0f);
      relay.biased_budget().tokens = std::max(relay.biased_budget().tokens - 1.0f, 0.0f);
      router::saturating_add(relay.counters().forward_attempts);
      auto ok = views_.links.send_to_link_peer(target, m);
      if (!ok) {
        KLOG_DEBUG(kRelayTarget, "Could not forward to neighbor", {"message_id", id_text}, {"next_hop", target},
                   {"error", ok.error().display()});
        continue;
      }
      ++sent;
      const std::string transport(protocol::transport_display_name(*ok));
      if (target == m.recipient.as_str()) {
        delivered = true;
        KLOG_DEBUG(kRelayTarget, "Delivered to its recipient directly", {"message_id", id_text}, {"next_hop", target},
                   {"transport", transport}, {"cause", std::string(cause_of(e))});
        break;
      }
      KLOG_DEBUG(kRelayTarget, "Forwarded frame to neighbor", {"message_id", id_text}, {"next_hop", target},
                 {"transport", transport}, {"hop_count", std::to_string(m.hop_count)},
                 {"remaining_ttl", std::to_string(m.ttl)}, {"cause", std::string(cause_of(e))});
    }

    // Reached with no targets, with only failed sends, or with the budget spent before the first
    // one. The requeued entry keeps its due time, so repeated failure ends in custody.
    if (sent == 0) {
      if (relay.queue().size() < relay.tunables().queue_capacity) {
        router::saturating_add(relay.counters().frames_requeued);
        relay.queue().push_back(std::move(e));
      } else if (!e.redelivery_target) {
        // The queue is full and the frame is lost here, so its key is forgotten to let another
        // copy in.
        relay.seen().remove(protocol::mesh_seen_key(m));
        router::saturating_add(relay.counters().dropped_queue_full);
      } else {
        custody_.release_custody_redelivery(e.message.id);
      }
      continue;
    }
    // Reaching the recipient ends the hold; reaching another neighbour is only recorded as handed
    // on.
    if (e.redelivery_target) {
      if (delivered)
        custody_redelivered(m.id);
      else
        custody_.custody_handed_on(m.id);
    }
    // Counted and announced once per frame, however many neighbours took it.
    router::saturating_add(relay.counters().frames_relayed);
    router::saturating_add(relay.counters().window_forwards);
    views_.events.emit(protocol::event::MessageRelayed{id_text, m.sender.as_str(), m.recipient.as_str(), m.hop_count, m.ttl});
  }
}

}  // namespace kestrane::relay
