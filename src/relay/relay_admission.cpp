/*
 * Decides whether a received frame is queued for carrying onward, and computes when it falls due.
 * RelayModule::admit runs its checks in a fixed order, and a frame that passes them becomes an
 * entry in the relay state's queue, due after the delay from relay_forward_delay_ms. On the way it
 * feeds the return roads, which remember the neighbour a frame came by and keep passing
 * acknowledgements, so that a later copy of an acknowledged frame is answered from here. The
 * queue, seen cache, neighbour budgets and counters all live in the module's relay state.
 */
#include "relay/relay_admission.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/siphash.h"
#include "protocol/control_signing.h"
#include "protocol_api/message/mesh_resend.h"
#include "relay/relay_module.h"
#include "router/battery_gate.h"

namespace kestrane::relay {
namespace {

using protocol::Duration;
using protocol::MeshRelayConfig;
using protocol::RelayConfig;
using protocol::RelayPriority;

constexpr const char* kCustodyKey = "__custody";

// Rounds down, so 1,999,999 ns gives 1, and a zero or negative duration gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_ms(Duration d) {
  const auto ns = d.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

// The division tests for overflow before multiplying, because an unsigned product would wrap
// silently to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool relaying_on(const RelayConfig& relay) {
  return relay.enabled && relay.priority != static_cast<std::uint8_t>(RelayPriority::Off);
}

}  // namespace

const char* relay_drop_reason_name(RelayDropReason reason) {
  switch (reason) {
    case RelayDropReason::NarrowedByDuplicate: return "NarrowedByDuplicate";
    case RelayDropReason::HopLimitReached: return "HopLimitReached";
    case RelayDropReason::PeerRateLimited: return "PeerRateLimited";
    case RelayDropReason::QueueFull: return "QueueFull";
  }
  return "QueueFull";
}

// The delay is the minimum jitter, plus a battery handicap, plus a hashed share of a span that
// widens with mesh density. With jitter 20 to 100 ms, threshold 6 and degree 13, the span is 80 *
// (13 / 6 + 1) = 240, so the hashed part is 0 to 239 ms.
std::uint64_t RelayModule::relay_forward_delay_ms(const std::string& seen_key, std::size_t degree) const {
  const MeshRelayConfig& t = config_.mesh_relay;
  const std::uint64_t jitter_min = whole_ms(t.jitter_min);
  const std::uint64_t jitter_max = whole_ms(t.jitter_max);
  const std::uint64_t threshold = std::max<std::uint64_t>(t.dense_neighbor_threshold, 1);
  std::uint64_t span = saturating_mul(jitter_max > jitter_min ? jitter_max - jitter_min : 0, degree / threshold + 1);
  // The span is a divisor below; 1 makes the hashed part 0 when both jitter bounds are equal or
  // reversed.
  if (span == 0) span = 1;

  // The relay state's snapshot of the battery, taken on each tick.
  const float scale = relay_.battery_bias_scale();
  // A scale of 1 or more adds no handicap, and a lower one adds the missing share: scale 0.25 with
  // a 200 ms maximum gives 150 ms.
  const float share = std::clamp(1.0f - scale, 0.0f, 1.0f);
  const float handicap_f = static_cast<float>(whole_ms(t.bias_max_handicap)) * share;
  std::uint64_t handicap = 0;
  // Converting a float beyond the integer's range is undefined, so the limit is tested before the
  // cast.
  if (handicap_f >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
    handicap = std::numeric_limits<std::uint64_t>::max();
  else if (handicap_f > 0.0f)
    handicap = static_cast<std::uint64_t>(handicap_f);

  // Hashing the local user id in with the key spreads devices that hold the same frame over
  // different moments.
  const std::uint64_t jitter = base::hash_strings({seen_key, views_.peer_facts.local_user_id()}) % span;
  return jitter_min + handicap + jitter;
}

// An acknowledgement is kept itself, under the id of the message it acknowledges; any other frame
// has its road noted, then may be answered with an acknowledgement kept earlier.
void RelayModule::note_return_road(const core::Message& candidate, const std::string& peer, std::uint64_t now_ns) {
  if (const std::string* acked = acknowledged_id_text(candidate)) {
    auto id = core::parse_message_id(*acked);
    std::optional<core::Message> bare = bare_acknowledgement(candidate);
    if (!id || !bare) return;
    // One signed in its sender's name that is not its sender's is not handed to anyone.
    const delivery::AckSignature signature = protocol::acknowledgement_signature(*bare);
    if (signature == delivery::AckSignature::Invalid) return;
    // Only an Invalid signature is turned away above; other results are kept, with a flag telling
    // whether the signature was verified.
    return_roads_.keep_ack(*id, std::move(*bare), signature == delivery::AckSignature::Verified, now_ns);
    return;
  }
  return_roads_.note(candidate.id, candidate.recipient.as_str(), peer, now_ns);
  hand_back_kept_ack(candidate, peer, now_ns);
}

// Uses join where note_return_road uses note, because no neighbour budget was spent on this copy.
// Acknowledgements and frames without a known neighbour are passed over.
void RelayModule::follow_return_road(const core::Message& candidate, const std::optional<std::string>& peer,
                                     std::uint64_t now_ns) {
  if (!peer || acknowledged_id_text(candidate)) return;
  return_roads_.join(candidate.id, candidate.recipient.as_str(), *peer, now_ns);
  hand_back_kept_ack(candidate, *peer, now_ns);
}

void RelayModule::hand_back_kept_ack(const core::Message& candidate, const std::string& peer, std::uint64_t now_ns) {
  // A later hand-off of a frame whose acknowledgement passed here: its
  // sender has not heard it, so it goes back on the road this hand-off came by.
  const std::uint32_t handoff = protocol::mesh_resend_of(candidate).value_or(0);
  std::optional<core::Message> ack = return_roads_.ack_to_hand_back(candidate.id, handoff, now_ns);
  if (!ack) return;
  // The acknowledgement needs enough TTL for the way back: a frame with hop count 3 asks for at
  // least 5. From 254 on, adding 2 would wrap in eight bits, so 255 is used.
  const std::uint8_t back = candidate.hop_count > 253 ? 255 : static_cast<std::uint8_t>(candidate.hop_count + 2);
  ack->ttl = std::max(ack->ttl, back);
  (void)relay_.seen().check_and_insert(protocol::mesh_seen_key(*ack));
  // Counted before the send, so a failed attempt counts too; the outcome only reaches the log
  // line.
  router::saturating_add(relay_.counters().forward_attempts);
  auto sent = views_.links.send_to_link_peer(peer, *ack);
  KLOG_DEBUG(kRelayAdmissionTarget, "Handed an acknowledgement back on the road a later hand-off came by",
             {"message_id", core::display_message_id(candidate.id)}, {"next_hop", peer},
             {"sent", sent ? "true" : "false"});
}

void RelayModule::admit(const core::Message& candidate, core::TransportType, const std::optional<std::string>& peer) {
  router::MeshRelayState& relay = relay_;
  router::RelayCounters& counters = relay.counters();
  const std::string id = core::display_message_id(candidate.id);
  // A later hand-off of a message is remembered apart from the earlier ones.
  const std::string key = protocol::mesh_seen_key(candidate);
  // Matches on the message id alone, while the seen test uses the key that sets hand-offs apart. A
  // later hand-off can therefore be unseen and still find its earlier copy waiting.
  const auto queued = std::find_if(relay.queue().begin(), relay.queue().end(),
                                   [&](const router::RelayQueueEntry& e) { return e.message.id == candidate.id; });
  const bool waiting = queued != relay.queue().end();

  const bool seen = relay.seen().contains(key);
  const bool carrying =
      relaying_on(config_.relay) && router::reading_permits_carrying(views_.links.battery_reading(), config_.relay);
  // A copy this device already has shows another road back toward its sender.
  if (carrying && (seen || waiting)) follow_return_road(candidate, peer, env_->monotonic_ns());
  if (seen && !waiting) {
    router::saturating_add(counters.dropped_already_seen);
    return;
  }
  // Neither this exit nor the battery one marks the key as seen, so another copy can be admitted
  // once conditions change.
  if (!relaying_on(config_.relay)) {
    KLOG_DEBUG(kRelayAdmissionTarget, "Not forwarding: relaying is disabled on this device", {"message_id", id});
    return;
  }
  if (!router::reading_permits_carrying(views_.links.battery_reading(), config_.relay)) {
    KLOG_DEBUG(kRelayAdmissionTarget, "Not forwarding: battery is below the level for carrying traffic", {"message_id", id});
    return;
  }
  const std::size_t degree = views_.links.mesh_link_peer_count();
  const std::uint64_t now = env_->monotonic_ns();
  const MeshRelayConfig& t = config_.mesh_relay;

  auto refuse = [&](RelayDropReason reason) {
    KLOG_DEBUG(kRelayAdmissionTarget, "Not forwarding", {"message_id", id}, {"reason", relay_drop_reason_name(reason)});
  };

  if (waiting) {
    router::RelayQueueEntry& entry = *queued;
    router::saturating_add(counters.dropped_already_seen);
    // The neighbour evidently has the frame already, so it is listed as a holder, once, unless it
    // is the hop the entry came from.
    if (peer && entry.previous_hop != peer &&
        std::find(entry.holders.begin(), entry.holders.end(), *peer) == entry.holders.end())
      entry.holders.push_back(*peer);
    // Another hand-off of a frame still waiting here: it leaves as the later
    // one, so that relays which carried the earlier one carry it too.
    if (!seen) {
      (void)relay.seen().check_and_insert(key);
      const std::uint32_t later = protocol::mesh_resend_of(candidate).value_or(0);
      // A missing resend mark counts as 0. The waiting frame only moves up: a copy marked 2
      // replaces 1, while 1 leaves 2 alone.
      if (later > protocol::mesh_resend_of(entry.message).value_or(0))
        entry.message = protocol::with_mesh_resend(entry.message, later);
    }
    return refuse(RelayDropReason::NarrowedByDuplicate);
  }
  // Duplicates have left by now and cost no budget, but a frame refused below for its hops or a
  // full queue has already spent some.
  if (peer && !relay.peer_budget_take(*peer, now)) {
    router::saturating_add(counters.dropped_peer_rate_limited);
    return refuse(RelayDropReason::PeerRateLimited);
  }
  // Paid for by its neighbour: the road it came by is kept.
  if (peer) note_return_road(candidate, *peer, now);

  std::optional<std::string> custody;
  if (auto it = candidate.metadata.find(kCustodyKey); it != candidate.metadata.end()) custody = it->second;

  std::uint8_t ttl = 0;
  bool hop_limited = candidate.hop_count > kMaxRelayHopCount;
  if (!hop_limited) {
    // With cap 4 a frame of TTL 7 is clamped to 4 and leaves with 3. A TTL of 1 is refused, since
    // it would leave with 0.
    const std::uint8_t cap = degree < t.dense_neighbor_threshold ? t.max_ttl : t.dense_max_ttl;
    if (cap < candidate.ttl) router::saturating_add(counters.ttl_clamped);
    ttl = std::min(cap, candidate.ttl);
    hop_limited = ttl <= 1;
  }
  if (hop_limited) {
    router::saturating_add(counters.dropped_hop_limit);
    return refuse(RelayDropReason::HopLimitReached);
  }

  core::Message frame = candidate;
  frame.ttl = static_cast<std::uint8_t>(ttl - 1);
  if (!frame.increment_hop_count()) {
    router::saturating_add(counters.dropped_hop_limit);
    return refuse(RelayDropReason::HopLimitReached);
  }
  // The custody request stays with the queue entry instead of travelling on in the frame.
  frame.metadata.erase(kCustodyKey);

  // Comes after the hop checks, so no room is made for a frame that could not travel anyway.
  if (relay.queue().size() >= t.queue_capacity && !relay.relay_queue_make_room(frame.priority, now)) {
    router::saturating_add(counters.dropped_queue_full);
    return refuse(RelayDropReason::QueueFull);
  }

  (void)relay.seen().check_and_insert(key);
  // The key was marked as seen only now that a place is certain, so a frame refused earlier for
  // budget, hops or capacity may still be admitted from a later copy.
  const std::uint64_t delay_ms = relay_forward_delay_ms(key, degree);
  const std::uint64_t delay_ns = saturating_mul(delay_ms, 1'000'000);
  // Copied out first, because the frame is moved into the queue before the log line needs the
  // recipient.
  const std::string recipient = frame.recipient.as_str();
  // The due time stops at the maximum; a wrapped sum would make the frame due at once.
  relay.queue().push_back(router::RelayQueueEntry{std::move(frame), {}, peer, std::move(custody), std::nullopt,
                                                  now > std::numeric_limits<std::uint64_t>::max() - delay_ns
                                                      ? std::numeric_limits<std::uint64_t>::max()
                                                      : now + delay_ns});
  router::saturating_add(counters.frames_queued);
  KLOG_DEBUG(kRelayAdmissionTarget, "Queued frame for forwarding", {"message_id", id}, {"recipient", recipient},
             {"degree", std::to_string(degree)});
}

}  // namespace kestrane::relay
