/*
 * Hands a message to linked neighbours to carry and reports how many took it. A linked recipient
 * gets it alone; otherwise the link peers are scored by signal, ranked when there are more than
 * the fan-out allows, and tried in turn while the shared relay budget lasts. Sealed frames are
 * classified through their queued plaintext, and a frame with a custody class is marked for each
 * neighbour not known to be holding it already. Scoring and classing keep no state, while the
 * hand-off changes the seen cache, the budget and the counters of the relay state.
 */
#include "relay/neighbor_handoff.h"

#include <algorithm>
#include <limits>

#include "base/json_reader.h"
#include "base/log.h"
#include "relay/custodian.h"
#include "relay/relay_module.h"
#include "protocol_api/message/mesh_resend.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::relay {

using protocol::LinkNeighbor;

std::vector<reliability::FanoutCandidate> score_neighbors(const std::vector<LinkNeighbor>& peers) {
  std::vector<reliability::FanoutCandidate> out;
  out.reserve(peers.size());
  // A peer without a signal reading scores 50, the middle of the 0 to 100 scale, so it is neither
  // preferred nor shut out.
  for (const LinkNeighbor& p : peers)
    out.push_back({p.peer_id, p.rssi ? signal_score_from_rssi(*p.rssi) : kUnknownSignalScore});
  return out;
}

void rank_neighbors(std::vector<reliability::FanoutCandidate>& candidates, std::string_view message_id_text,
                    std::string_view order_text) {
  reliability::order_fanout_neighbors(candidates, message_id_text, order_text);
}

std::optional<std::string> custody_class_of_plaintext(std::string_view plaintext) {
  if (plaintext.size() < protocol::kDataMarker.size() || !plaintext.starts_with(protocol::kDataMarker)) return std::nullopt;
  base::json::Reader r(plaintext.substr(protocol::kDataMarker.size()));
  if (!r.begin_object("a sync body")) return std::nullopt;
  std::optional<std::uint64_t> v;
  std::optional<std::string> kind;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    // Only the first "v" and the first "k" are read. A repeated one falls through to skip(), so
    // the first value stands.
    if (**key == "v" && !v) {
      auto n = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::nullopt;
      v = *n;
    } else if (**key == "k" && !kind) {
      auto k = r.read_string();
      if (!k) return std::nullopt;
      kind = std::move(*k);
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  // A body without "v" is refused here too, because an empty optional compares unequal to 1.
  if (!r.finish() || v != 1u || !kind) return std::nullopt;
  if (*kind == "vv" || *kind == "delta" || *kind == "snap" || *kind == "blob_gone") return std::string(kDataCustodyClass);
  return std::nullopt;
}

std::optional<std::string> custody_class_of(const protocol::OutboxView& outbox, const core::Message& message) {
  if (message.content.size() < kSealedMarker.size() || !message.content.starts_with(kSealedMarker))
    return std::nullopt;
  // The sealed content does not show its kind, so a frame whose plaintext the outbox cannot supply
  // travels without a custody mark.
  const std::optional<std::string_view> plaintext = outbox.queued_plaintext(message);
  if (!plaintext) return std::nullopt;
  return custody_class_of_plaintext(*plaintext);
}

std::uint64_t RelayModule::hand_to_neighbors(const core::Message& message) {
  if (message.recipient.as_str() == views_.peer_facts.local_user_id()) return 0;
  const std::vector<LinkNeighbor> peers = views_.links.mesh_link_peers();
  // Returning before the seen cache is touched leaves a message that met no neighbour unmarked.
  if (peers.empty()) return 0;
  router::MeshRelayState& relay = relay_;
  const std::string id_text = core::display_message_id(message.id);
  // The key goes into the seen cache before the first send, so a copy echoed back by a neighbour
  // counts as already seen in admit().
  const std::string key = protocol::mesh_seen_key(message);
  (void)relay.seen().check_and_insert(key);

  std::vector<std::string> targets;
  const bool recipient_linked = std::any_of(peers.begin(), peers.end(), [&](const LinkNeighbor& p) {
    return p.peer_id == message.recipient.as_str();
  });
  if (recipient_linked) {
    targets.push_back(message.recipient.as_str());
  } else {
    std::vector<reliability::FanoutCandidate> candidates = score_neighbors(peers);
    const std::uint64_t fanout = relay.tunables().fanout;
    // With 5 peers and a fan-out of 3 the best 3 remain; with 3 peers all are kept in link order,
    // unranked. A fan-out of 0 still leaves one.
    if (candidates.size() > fanout) {
      rank_neighbors(candidates, key, relay.order_text());
      candidates.resize(static_cast<std::size_t>(std::max<std::uint64_t>(fanout, 1)));
    }
    for (const auto& c : candidates) targets.emplace_back(c.peer_id);
  }

  const std::optional<std::string> custody_class = custody_class_of(views_.outbox, message);
  std::uint64_t taken = 0;
  for (const std::string& target : targets) {
    relay.shared_budget().refill(env_->monotonic_ns());
    if (relay.shared_budget().tokens < 1.0f) {
      router::saturating_add(relay.counters().forwarding_limit_hits);
      KLOG_DEBUG(kRelayTarget, "At the forwarding limit; not handing this to further neighbors",
                 {"message_id", id_text});
      break;
    }
    // The token is spent before the send and not returned when the send fails, so unreachable
    // neighbours use up budget as well.
    relay.shared_budget().tokens -= 1.0f;
    router::saturating_add(relay.counters().forward_attempts);

    std::optional<core::Message> marked;
    if (custody_class) {
      const auto until = holders_.hold_until(message.id, target);
      // A neighbour whose hold is still running is not asked to hold the message again. A hold
      // that ends exactly now counts as over.
      if (!until || *until <= env_->wall_clock_ms()) {
        // The mark goes on a copy, since the caller's message is const and other targets may need
        // it unmarked.
        marked = message;
        marked->metadata.insert_or_assign(std::string(kCustodyMetadataKey), *custody_class);
      }
    }
    const core::Message& out = marked ? *marked : message;
    auto sent = views_.links.send_to_link_peer(target, out);
    if (!sent) {
      KLOG_DEBUG(kRelayTarget, "Neighbor could not take the message", {"message_id", id_text}, {"next_hop", target},
                 {"error", sent.error().display()});
      continue;
    }
    ++taken;
    KLOG_DEBUG(kRelayTarget, "Handed message to a neighbor to carry", {"message_id", id_text},
               {"recipient", message.recipient.as_str()}, {"next_hop", target},
               {"transport", std::string(protocol::transport_display_name(*sent))}, {"deposit", marked ? "true" : "false"});
  }
  return taken;
}

}  // namespace kestrane::relay
