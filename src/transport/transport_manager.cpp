/*
 * Sends messages over the registered links: the DORS router picks the first attempt, and a failure
 * walks the router's ranking until one link accepts. The availability set and the ranking are
 * fixed before the first attempt, while the registry remembers which link last carried a message
 * and so decides whether a switch is reported. send_via and send_to_link_peer go straight to given
 * links without asking the router. The mesh queries merge the Wi-Fi Direct and BLE peer tables,
 * and receive_next polls the links in registry order.
 */
#include "transport/transport_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/event/transport_events.h"
#include "transport/transport_text.h"

namespace kestrane::transport {
namespace {

using protocol::DorsEscalationPhase;
using protocol::DorsEscalationReason;
using protocol::DorsReasonCode;
using protocol::ProtocolError;
using protocol::RoutingDecision;
using protocol::RoutingReport;

constexpr const char* kFallbackDetail = "primary send failed, fallback succeeded";
constexpr const char* kEscalationAppliedDetail = "primary BLE send failed, fallback to WiFi succeeded";
constexpr std::uint8_t kEscalationAppliedCode = 3;
// Added to the router reason's numeric value to form the record's code, so a reason with value 1
// is reported as 7. Reordering the router's enumerators would change the reported codes.
constexpr std::uint8_t kEscalationTriggeredBase = 6;

std::string name(TransportType k) { return std::string(display_name(k)); }
// Keeps absence as absence, which is how events show that no transport was used before.
std::optional<std::string> name(std::optional<TransportType> k) {
  if (!k) return std::nullopt;
  return name(*k);
}
std::string debug(TransportType k) { return std::string(debug_name(k)); }

ProtocolError not_available(std::string text) {
  return ProtocolError(TransportError(TransportError::Kind::NotAvailable, std::move(text)));
}

// Maps by number, one higher: router value 0 becomes event value 1. The cast checks nothing, so
// both enums must keep their reasons in the same order.
DorsEscalationReason event_reason(router::EscalationReason r) {
  return static_cast<DorsEscalationReason>(static_cast<std::uint8_t>(r) + 1);
}

}  // namespace

void TransportManager::emit_event(protocol::ProtocolEvent event) const { registry_.raise(std::move(event)); }

// For example, -9,950 shows as 50, -10,500 shows as 0, and 12.5 stays as it is.
float display_score(float score) {
  if (score >= 0) return score;
  return std::max(score + 10'000.0f, 0.0f);
}

TransportManager::TransportManager(std::shared_ptr<base::Env> env, protocol::TransportRegistry& registry,
                                   router::DorsRouter& dors)
    : env_(std::move(env)), registry_(registry), dors_(dors) {}

// The pointer is borrowed and stays valid only while the transport itself is kept alive elsewhere.
// Null also covers a registered link of another family, so callers must check even for a kind the
// registry lists.
Transport* TransportManager::link(TransportType kind) const {
  return transport_as<Transport>(registry_.get_transport(kind).get());
}

router::AvailableTransports TransportManager::available_transports() const {
  protocol::TransportSnapshot snap = registry_.metrics_snapshot();
  // This loop only logs. The returned set is the snapshot's metrics exactly as the registry built
  // them.
  for (const auto& [kind, status] : snap.statuses)
    if (status != TransportStatus::Available)
      KLOG_DEBUG(kManagerLogTarget, "Transport excluded from available set", {"transport", debug(kind)},
                 {"status", std::string(status_name(status))});
  // A member of a local is not moved implicitly on return, so without std::move the whole table
  // would be copied.
  return std::move(snap.metrics);
}

std::optional<TransportType> TransportManager::available_kind(std::optional<TransportType> kind) const {
  if (!kind) return std::nullopt;
  return available_transports().contains(*kind) ? kind : std::nullopt;
}

// An empty result means the original can go out unchanged: it is already marked, or its recipient
// is not a known wire peer. The caller's message is never altered.
std::optional<core::Message> TransportManager::wire_v1_copy(const core::Message& message) const {
  if (message.use_wire_frame || wire_peers_.empty() || !wire_peers_.contains(message.recipient.as_str()))
    return std::nullopt;
  core::Message copy = message;
  copy.use_wire_frame = true;
  return copy;
}

void TransportManager::set_wire_v1_peer(const std::string& peer_id, bool supported) {
  if (!supported) {
    wire_peers_.erase(peer_id);
    return;
  }
  // Must come before the size check, or a known peer announced again to a full set would empty it.
  // With 4,096 peers held, a new one leaves a set of just itself.
  if (wire_peers_.contains(peer_id)) return;
  if (wire_peers_.size() >= kMaxWirePeers) wire_peers_.clear();
  wire_peers_.insert(peer_id);
}

std::vector<TransportManager::Ranked> TransportManager::ranking(const core::Message& m,
                                                                const router::AvailableTransports& available) const {
  std::vector<Ranked> out;
  // The factor breakdown is requested only when telemetry can use it; otherwise factors stays
  // empty and just the totals are fetched. The array order gives each factor its meaning to the
  // receiver, so it must not be rearranged.
  if (registry_.telemetry_hook() && registry_.telemetry_attached()) {
    for (const router::TransportScore& s : dors_.rank_transport_scores(m, available))
      out.push_back(Ranked{s.kind, s.total,
                           std::array<float, 7>{s.signal, s.hop, s.throughput, s.load, s.energy, s.delivery,
                                                s.congestion}});
  } else {
    for (const auto& [kind, score] : dors_.rank_transports(m, available)) out.push_back(Ranked{kind, score, {}});
  }
  return out;
}

void TransportManager::report(RoutingDecision decision, std::int64_t at_ms, std::optional<TransportType> chosen,
                              std::optional<TransportType> previous, std::optional<float> score,
                              std::optional<std::uint8_t> reason_code,
                              std::vector<protocol::RoutingScore> scores) const {
  const auto& hook = registry_.telemetry_hook();
  // Tests the hook pointer, then the function it holds, then whether an observer is attached;
  // calling an empty function would throw.
  if (!hook || !*hook || !registry_.telemetry_attached()) return;
  RoutingReport r;
  r.decision = decision;
  r.at_ms = at_ms;
  r.chosen = chosen;
  r.previous = previous;
  r.score = score;
  r.reason_code = reason_code;
  r.scores = std::move(scores);
  (*hook)(std::move(r));
}

// Raises the event and files the routing record together, so both carry the same reason, as an
// enum in one and as its number in the other.
void TransportManager::report_switch(std::optional<TransportType> from, TransportType to, DorsReasonCode reason,
                                     std::optional<std::string> detail, float score, std::int64_t at_ms) const {
  registry_.raise(protocol::event::DorsTransportSwitched{name(from), name(to), reason, std::move(detail)});
  report(RoutingDecision::Switched, at_ms, to, from, score, static_cast<std::uint8_t>(reason));
}

// Success means that a link accepted the message, not that it was delivered. Events go out along
// the way, so a send that fails in the end may already have announced scores and a selection.
std::expected<void, ProtocolError> TransportManager::send(const core::Message& message) {
  // Must stay alive for the whole function, because m refers to it through every attempt.
  const std::optional<core::Message> wire = wire_v1_copy(message);
  const core::Message& m = wire ? *wire : message;

  const router::AvailableTransports available = available_transports();
  if (available.empty()) return std::unexpected(not_available("No available transport"));
  // Read once, so that all routing records of this send share one timestamp.
  const std::int64_t at_ms = env_->wall_clock_ms();
  // Read before any attempt, because a successful one overwrites it and the switch check needs the
  // old value.
  const std::optional<TransportType> previous = registry_.last_transport();

  const std::optional<TransportType> choice = dors_.select_transport(m, available);
  if (!choice) return std::unexpected(not_available("No suitable transport selected from available transports"));
  const TransportType primary = *choice;
  // Ranked before anything is sent, so failures recorded during this send do not reorder its own
  // fallbacks.
  const std::vector<Ranked> ranked = ranking(m, available);

  protocol::event::DorsScoreUpdated scores;
  for (const Ranked& r : ranked) scores.scores.emplace_back(name(r.kind), display_score(r.score));
  registry_.raise(std::move(scores));
  // Stays 0 if the ranking does not contain the chosen transport.
  float primary_score = 0;
  for (const Ranked& r : ranked)
    if (r.kind == primary) primary_score = display_score(r.score);
  if (registry_.telemetry_hook()) {
    std::vector<protocol::RoutingScore> detail;
    for (const Ranked& x : ranked) detail.push_back(protocol::RoutingScore{x.kind, x.factors, display_score(x.score)});
    report(RoutingDecision::ScoreUpdated, at_ms, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
           std::move(detail));
  }
  const DorsReasonCode selected = previous ? DorsReasonCode::PrimarySelected : DorsReasonCode::InitialSelection;
  // Announces the choice, not its outcome: it is raised before the attempt, and a fallback later
  // shows up as a separate switch event.
  registry_.raise(protocol::event::DorsTransportSelected{name(previous), name(primary), selected, primary_score});
  report(RoutingDecision::Selected, at_ms, primary, previous, primary_score, static_cast<std::uint8_t>(selected));

  Transport* first = link(primary);
  // Returns at once without trying the ranking; fallback is only for a link that exists and
  // refuses.
  if (!first) return std::unexpected(ProtocolError::internal(fmt::format("Transport {} not found", debug(primary))));
  auto sent = first->send(m);
  if (sent) {
    registry_.set_last_transport(primary);
    if (previous == primary) return {};
    // If the previous link has left the available set, the switch is put down to its absence. If
    // it is still available, or there was none, the reason is PrimarySuccess.
    const DorsReasonCode reason = !previous || available.contains(*previous) ? DorsReasonCode::PrimarySuccess
                                                                              : DorsReasonCode::CurrentUnavailable;
    report_switch(previous, primary, reason, std::nullopt, primary_score, at_ms);
    return {};
  }

  std::optional<TransportError> last_error;
  // An unreachable peer is not held against the link, so the router records no failure. Other
  // errors are recorded, but they are not kept in last_error here.
  if (sent.error().kind() == TransportError::Kind::PeerNotReachable) {
    KLOG_DEBUG(kManagerLogTarget, "Peer not reachable via primary transport, trying fallback",
               {"transport", debug(primary)}, {"error", sent.error().display()});
    last_error = sent.error();
  } else {
    KLOG_WARN(kManagerLogTarget, "Primary transport send failed, trying fallback", {"transport", debug(primary)},
              {"error", sent.error().display()});
    dors_.record_failure(primary);
  }

  std::vector<TransportType> tried{primary};
  std::optional<TransportType> carried;
  for (const Ranked& candidate : ranked) {
    if (candidate.kind == primary) continue;
    // Runs before the Wi-Fi Direct link is looked up, so a triggered escalation may be reported
    // even if that attempt then fails.
    if (primary == TransportType::Ble && candidate.kind == TransportType::WifiDirect)
      maybe_report_escalation(at_ms);
    Transport* next = link(candidate.kind);
    if (!next) continue;
    tried.push_back(candidate.kind);
    auto r = next->send(m);
    if (r) {
      carried = candidate.kind;
      break;
    }
    if (r.error().kind() != TransportError::Kind::PeerNotReachable) {
      KLOG_WARN(kManagerLogTarget, "Fallback transport send failed, trying next", {"transport", debug(candidate.kind)},
                {"error", r.error().display()});
      dors_.record_failure(candidate.kind);
    }
    last_error = r.error();
  }

  if (!carried) {
    // The latest kept error wins. If the primary failed with something other than an unreachable
    // peer and no fallback returned an error, the generic text listing the tried links is used.
    if (last_error) return std::unexpected(ProtocolError(*last_error));
    std::vector<std::string> names;
    for (TransportType k : tried) names.push_back(debug(k));
    return std::unexpected(ProtocolError(TransportError(
        TransportError::Kind::SendFailed, fmt::format("All transports failed (tried [{}])", fmt::join(names, ", ")))));
  }

  const TransportType fallback = *carried;
  registry_.set_last_transport(fallback);
  // The router selected the primary, so it has to be told which link carried the message.
  dors_.override_current(fallback);
  const bool escalated = primary == TransportType::Ble && fallback == TransportType::WifiDirect;
  // Compared with the previous link, not the primary. If Wi-Fi Direct was in use, BLE was chosen
  // and failed, and Wi-Fi Direct then succeeded, no switch is reported, though the escalation
  // below still is.
  if (previous != fallback)
    report_switch(previous, fallback, escalated ? DorsReasonCode::EscalationApplied : DorsReasonCode::FallbackSuccess,
                  kFallbackDetail, primary_score, at_ms);
  if (escalated) {
    registry_.raise(protocol::event::DorsEscalationTriggered{DorsEscalationPhase::Applied, name(TransportType::Ble),
                                                   name(TransportType::WifiDirect), DorsEscalationReason::FallbackSuccess,
                                                   kEscalationAppliedDetail});
    report(RoutingDecision::Escalated, at_ms, TransportType::WifiDirect, TransportType::Ble, std::nullopt,
           kEscalationAppliedCode);
  }
  return {};
}

// Reported once per reason per 30 s; the attempt that follows does not depend on it.
void TransportManager::maybe_report_escalation(std::int64_t at_ms) {
  const std::optional<router::EscalationReason> reason = dors_.escalation_reason();
  if (!reason) return;
  const std::uint64_t now = env_->monotonic_ns();
  // Only the latest report is compared, and a suppressed repeat does not extend the window: after
  // a report at 0 s, the same reason is dropped at 20 s and reported again at 30 s. The monotonic
  // clock keeps wall-clock changes out of this.
  if (last_escalation_ && last_escalation_->reason == *reason && now - last_escalation_->at_ns < kEscalationRepeatNs)
    return;
  last_escalation_ = Escalation{*reason, now};
  registry_.raise(protocol::event::DorsEscalationTriggered{DorsEscalationPhase::Triggered, name(TransportType::Ble),
                                                 name(TransportType::WifiDirect), event_reason(*reason),
                                                 std::nullopt});
  report(RoutingDecision::Escalated, at_ms, TransportType::WifiDirect, TransportType::Ble, std::nullopt,
         static_cast<std::uint8_t>(kEscalationTriggeredBase + static_cast<std::uint8_t>(*reason)));
}

// Makes one attempt on the given link, with no fallback, no router failure record and no events.
// Success still updates the last transport, so the next send compares against this kind.
std::expected<void, ProtocolError> TransportManager::send_via(const core::Message& message, TransportType kind) {
  Transport* t = link(kind);
  if (!t) return std::unexpected(ProtocolError::internal(fmt::format("Transport {} not found", debug(kind))));
  if (t->status() != TransportStatus::Available)
    return std::unexpected(ProtocolError::internal(fmt::format("Transport {} is not available", debug(kind))));
  const std::optional<core::Message> wire = wire_v1_copy(message);
  auto sent = t->send(wire ? *wire : message);
  if (!sent) return std::unexpected(ProtocolError(sent.error()));
  registry_.set_last_transport(kind);
  return {};
}

std::vector<MeshLinkPeer> TransportManager::mesh_link_peers() const {
  std::vector<MeshLinkPeer> out;
  Transport* wifi = link(TransportType::WifiDirect);
  Transport* ble = link(TransportType::Ble);
  // An upper bound, since peers on both links are counted twice here.
  out.reserve((wifi ? wifi->link_peer_count() : 0) + (ble ? ble->link_peer_count() : 0));
  if (wifi)
    for (LinkPeer& p : wifi->connected_peers()) out.push_back(MeshLinkPeer{std::move(p.peer_id), p.rssi, TransportType::WifiDirect});
  if (ble) {
    // Each link's own table holds an id once; only a BLE peer also on Wi-Fi Direct repeats.
    const std::size_t on_wifi = out.size();
    for (LinkPeer& p : ble->connected_peers()) {
      // A non-zero on_wifi implies that wifi is not null, so the order of this test protects the
      // dereference.
      if (on_wifi != 0 && wifi->has_link_peer(p.peer_id)) continue;
      out.push_back(MeshLinkPeer{std::move(p.peer_id), p.rssi, TransportType::Ble});
    }
  }
  return out;
}

// Like the list, this counts peers whatever the link's status; direct_link_transport does require
// Available.
std::size_t TransportManager::mesh_link_peer_count() const {
  Transport* wifi = link(TransportType::WifiDirect);
  Transport* ble = link(TransportType::Ble);
  if (!ble) return wifi ? wifi->link_peer_count() : 0;
  if (!wifi || wifi->link_peer_count() == 0) return ble->link_peer_count();
  // Both links up: the peers on both count once, found by walking the smaller table.
  const std::size_t on_wifi = wifi->link_peer_count();
  const std::size_t on_ble = ble->link_peer_count();
  Transport* smaller = on_wifi <= on_ble ? wifi : ble;
  Transport* larger = smaller == wifi ? ble : wifi;
  std::size_t both = 0;
  for (const LinkPeer& p : smaller->connected_peers())
    if (larger->has_link_peer(p.peer_id)) ++both;
  // With 3 peers on Wi-Fi Direct, 5 on BLE and 2 on both, this gives 3 + 5 - 2 = 6 after walking
  // only the three.
  return on_wifi + on_ble - both;
}

std::expected<TransportType, protocol::ProtocolError> TransportManager::send_to_link_peer(
    const std::string& peer, const core::Message& message) {
  // Keyed on the link peer that reads the frame, not on the message's recipient. Unlike
  // wire_v1_copy, the mark is also removed when this peer is not known to accept it.
  const bool wire = wire_peers_.contains(peer);
  std::optional<core::Message> copy;
  if (message.use_wire_frame != wire) {
    copy = message;
    copy->use_wire_frame = wire;
  }
  const core::Message& m = copy ? *copy : message;
  std::optional<std::string> last_error;
  for (TransportType kind : {TransportType::WifiDirect, TransportType::Ble}) {
    Transport* t = link(kind);
    if (!t || t->status() != TransportStatus::Available) continue;
    auto sent = t->send_to_peer(peer, m);
    if (sent) return kind;
    last_error = sent.error().display();
  }
  // last_error is empty when neither link was Available, and otherwise holds the text of the last
  // refusal.
  return std::unexpected(protocol::link_unreachable_error(peer, last_error));
}

std::vector<std::string> TransportManager::mesh_link_peer_ids() const {
  std::vector<std::string> out;
  for (MeshLinkPeer& p : mesh_link_peers()) out.push_back(std::move(p.peer_id));
  return out;
}

std::optional<TransportType> TransportManager::direct_link_transport(const std::string& peer) const {
  for (TransportType kind : {TransportType::WifiDirect, TransportType::Ble}) {
    Transport* t = link(kind);
    if (t && t->status() == TransportStatus::Available && t->has_link_peer(peer)) return kind;
  }
  return std::nullopt;
}

bool TransportManager::can_answer_via(TransportType kind, const std::string& peer) const {
  Transport* t = link(kind);
  if (!t || t->status() != TransportStatus::Available) return false;
  // Only the two mesh links need the peer in their table; for other kinds being Available is
  // enough.
  if (kind != TransportType::Ble && kind != TransportType::WifiDirect) return true;
  return t->has_link_peer(peer);
}

std::vector<TransportType> TransportManager::available_carrier_kinds() const {
  std::vector<TransportType> kinds;
  for (TransportType kind : registry_.active_transports()) {
    if (kind == TransportType::Ble || kind == TransportType::WifiDirect) continue;
    // Uses the base link interface, so links of another family count here although link() would
    // return null for them.
    auto t = registry_.get_transport(kind);
    if (t && t->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

// Each call starts again at the first link, so one with messages waiting is emptied before later
// links are read. A link that fails is logged and skipped, so it does not hold up the others.
std::optional<std::pair<TransportType, core::Message>> TransportManager::receive_next() {
  // Read in place: the receive loop asks at least once per frame, and
  // receiving adds or removes no transport.
  for (const auto& [kind, entry] : registry_.links()) {
    Transport* t = transport_as<Transport>(entry.get());
    if (!t) continue;
    auto r = t->receive();
    if (!r) {
      KLOG_WARN(kManagerLogTarget, "Transport receive error", {"transport", debug(kind)}, {"error", r.error().display()});
      continue;
    }
    if (*r) {
      KLOG_DEBUG(kManagerLogTarget, "TransportManager found message", {"transport", debug(kind)},
                 {"sender", (*r)->sender.as_str()}, {"recipient", (*r)->recipient.as_str()});
      // Built in place so that the message is moved out of the result, not copied.
      return std::optional<std::pair<TransportType, core::Message>>(std::in_place, kind, std::move(**r));
    }
  }
  return std::nullopt;
}

}  // namespace kestrane::transport
