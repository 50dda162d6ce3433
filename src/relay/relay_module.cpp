/*
 * Connects the relay rules to the calls of the core. It builds the relay state and custody store
 * from one configuration, passes incoming custody receipts on, and offers held frames to a
 * neighbour when it is discovered. carry() runs the forwarding pass and, about once a minute, the
 * custody sweep, while refresh_role() updates the battery figures that forwarding and its delays
 * read.
 */
#include "relay/relay_module.h"

#include <array>
#include <utility>

#include "protocol/module_context.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::relay {
namespace {

constexpr std::uint64_t kRelayModuleSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kCustodySweepIntervalSecs = 60;

constexpr std::array<protocol::MarkerClaim, 1> kRelayClaims{{
    {protocol::kCustodyReceiptMarker, protocol::Carriage::Plain},
}};

}  // namespace

RelayViews RelayViews::from(protocol::ModuleContext& context) {
  return {context.sending(), context.outbox(), context.peer_facts(), context.sessions(),
          context.inbound(), context.events(), context.storage(),    context.links()};
}

// The sweep clock starts at construction, so the first sweep comes no sooner than 60 seconds
// later.
RelayModule::RelayModule(std::shared_ptr<base::Env> env, const protocol::ProtocolConfig& config, RelayViews views)
    : env_(env), config_(config), views_(views), custody_(config.custody),
      relay_(env, config.mesh_relay, config.user_id),
      custody_sweep_at_ns_(env->monotonic_ns()) {}

std::span<const protocol::MarkerClaim> RelayModule::markers() const { return kRelayClaims; }

protocol::DispatchOutcome RelayModule::receive(const protocol::Inbound& inbound) {
  const std::int64_t ts = inbound.message.timestamp;
  // A negative timestamp becomes 0, as the cast would turn it into a huge value.
  record_custody_receipt(inbound.sender(), inbound.body, ts < 0 ? 0 : static_cast<std::uint64_t>(ts));
  return protocol::DispatchOutcome::consumed();
}

void RelayModule::peer_edge(protocol::PeerEdge edge, const std::string& peer) {
  // After the core flushed the peer's outbox, so its own messages queue ahead of held frames.
  if (edge == protocol::PeerEdge::Discovered) queue_custody_redeliveries(peer);
}

void RelayModule::carry() {
  base::Env& env = *env_;
  forward_queued_frames(env.monotonic_ns());
  // The clock is read again because the forwarding pass may have taken time.
  const std::uint64_t now = env.monotonic_ns();
  const std::uint64_t since = now > custody_sweep_at_ns_ ? now - custody_sweep_at_ns_ : 0;
  // Whole seconds are compared, so 59.9 s counts as 59 and waits.
  if (since / kRelayModuleSecondNs < kCustodySweepIntervalSecs) return;
  custody_sweep_at_ns_ = now;
  const std::int64_t now_ms = env.wall_clock_ms();
  holders_.prune(now_ms);
  expire_custody(now_ms);
}

void RelayModule::refresh_role() {
  base::Env& env = *env_;
  relay_.seen().expire(env.monotonic_ns());
  // The reading must be stored before the bias is worked out from it.
  relay_.set_battery(views_.links.battery_reading(), config_.relay);
  const std::uint64_t now = env.monotonic_ns();
  relay_.apply_battery_bias(now);
  if (auto change = relay_.update_role(views_.peer_facts.known_peers().size(), now)) views_.events.emit(std::move(*change));
}

void RelayModule::restore_held(persistence::DeleteBudget& share) {
  restore_custody_records(&share);
}

}  // namespace kestrane::relay
