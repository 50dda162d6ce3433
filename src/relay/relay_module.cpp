#include "relay/relay_module.h"

#include <array>
#include <utility>

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::relay {
namespace {

constexpr std::uint64_t kRelayModuleSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kCustodySweepIntervalSecs = 60;

constexpr std::array<protocol::MarkerClaim, 1> kRelayClaims{{
    {protocol::kCustodyReceiptMarker, protocol::Carriage::Plain},
}};

}  // namespace

RelayModule::RelayModule(std::shared_ptr<base::Env> env, const protocol::ProtocolConfig& config)
    : custody_(config.custody),
      relay_(env, config.mesh_relay, config.user_id),
      custody_sweep_at_ns_(env->monotonic_ns()) {}

std::span<const protocol::MarkerClaim> RelayModule::markers() const { return kRelayClaims; }

protocol::DispatchOutcome RelayModule::receive(const protocol::Inbound& inbound, protocol::ModuleContext& context) {
  const std::int64_t ts = inbound.message.timestamp;
  record_custody_receipt(inbound.sender(), inbound.body, ts < 0 ? 0 : static_cast<std::uint64_t>(ts), context);
  return protocol::DispatchOutcome::consumed();
}

void RelayModule::peer_edge(protocol::PeerEdge edge, const std::string& peer, protocol::ModuleContext& context) {
  // After the core flushed the peer's outbox, so its own messages queue ahead of held frames.
  if (edge == protocol::PeerEdge::Discovered) queue_custody_redeliveries(peer, context);
}

void RelayModule::carry(protocol::ModuleContext& context) {
  base::Env& env = context.env();
  forward_queued_frames(env.monotonic_ns(), context);
  const std::uint64_t now = env.monotonic_ns();
  const std::uint64_t since = now > custody_sweep_at_ns_ ? now - custody_sweep_at_ns_ : 0;
  if (since / kRelayModuleSecondNs < kCustodySweepIntervalSecs) return;
  custody_sweep_at_ns_ = now;
  const std::int64_t now_ms = env.wall_clock_ms();
  holders_.prune(now_ms);
  expire_custody(now_ms, context);
}

void RelayModule::refresh_role(protocol::ModuleContext& context) {
  base::Env& env = context.env();
  relay_.seen().expire(env.monotonic_ns());
  relay_.set_battery(context.links().battery_reading(), context.config().relay);
  const std::uint64_t now = env.monotonic_ns();
  relay_.apply_battery_bias(now);
  if (auto change = relay_.update_role(context.peer_facts().known_peers().size(), now)) context.events().emit(std::move(*change));
}

void RelayModule::restore_held(persistence::DeleteBudget& share, protocol::ModuleContext& context) {
  restore_custody_records(&share, context);
}

}  // namespace kestrane::relay
