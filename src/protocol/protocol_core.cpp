#include "protocol/protocol_core.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/ports/connection_request_owner.h"

#include "delivery/outbox_persistence.h"
#include "protocol/control_dispatch.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "protocol_api/event/send_event_builders.h"
#include "persistence/single_value_records.h"

namespace kestrane::protocol {
std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> ProtocolCore::create(
    ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory,
    std::vector<std::shared_ptr<Module>> modules) {
  if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));
  std::unique_ptr<ProtocolCore> core(new ProtocolCore(std::move(config), std::move(env), factory));
  // The registration order (module_registry.h) is the order of tick, restore and peer edges.
  if (auto r = core->modules_.add(std::make_shared<CoreControlRoutes>()); !r)
    return std::unexpected(std::move(r.error()));
  for (auto& module : modules)
    if (auto r = core->modules_.add(std::move(module)); !r) return std::unexpected(std::move(r.error()));
  for (const std::shared_ptr<Module>& module : core->modules_.modules()) module->registered(core->module_context_);
  return core;
}

ProtocolCore::ProtocolCore(ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory)
    : config_(std::move(config)),
      env_(std::move(env)),
      local_user_id_(config_.user_id),
      transports_(factory.make_router(config_.dors)),
      send_road_(*env_, transports_, factory.make_ack_manager(config_.ack.default_timeout_ms, config_.ack.max_pending_acks),
                 factory.make_retry_queue(config_.retry), config_.retry.pending_message_max_lifetime_ms),
      pending_decrypt_queue_(config_.encryption.pending_queue),
      peers_(config_.user_id),
      messages_(core::MessageFactory::Config{config_.user_id, config_.app_id, config_.initial_ttl}, env_,
                // The core outlives its factory; copies of the factory stay in the core.
                [this](std::uint64_t clock) { return persistence::store_lamport_clock(persist_context(), clock); }) {
  sender_ = factory.make_transport_sender(transports_);
  env_->random_bytes(scrub_secret_);
  dedup_ = factory.make_deduplicator(config_.reliability.dedup);

  shared_->lock_or_recover()->handover = handover_;
  handoff_sweep_at_ns_ = env_->monotonic_ns();
  dedup_persisted_at_ns_ = handoff_sweep_at_ns_;
  delivery::SendRoad::Surroundings around;
  around.emit = [this](ProtocolEvent e) { events_.emit(std::move(e)); };
  around.persist_context = [this] { return persist_context(); };
  around.aborted = [this](const MessageId& id, std::string_view reason) {
    if (ChunkMessageOwner* owner = modules_.chunk_message_owner()) owner->chunk_retired(id, reason, module_context_);
  };
  around.evicted = [this](const MessageId& id) {
    if (ConnectionRequestOwner* requests = modules_.connection_request_owner())
      requests->request_undeliverable(id, core::display_message_id(id), "outbox_capacity_exceeded", module_context_);
  };
  around.hand_to_neighbors = [this](const core::Message& m) { return hand_to_neighbors(m); };
  send_road_.bind(std::move(around));
  send_road_.set_resend_throttled(config_.retry.pacing_enabled);
}

// The clock and a changed seen set are written once more, as on stop; a
// store that fails or throws here is only logged, the core goes regardless.
ProtocolCore::~ProtocolCore() {
  try {
    if (protocol_state_store_) {
      messages_.persist_lamport();
      if (dedup_changes_ != 0) persist_dedup_seen_set();
    }
    close_modules();
  } catch (const std::exception& e) {
    KLOG_WARN(kProtocolTarget, "Final protocol-state flush failed", {"error", e.what()});
  } catch (...) {
    KLOG_WARN(kProtocolTarget, "Final protocol-state flush failed");
  }
}

persistence::PersistContext ProtocolCore::persist_context() const {
  persistence::PersistContext ctx;
  ctx.state_store = protocol_state_store_.get();
  ctx.secure_store = nullptr;
  ctx.record_key = protocol_state_record_key_;
  ctx.env = env_.get();
  return ctx;
}

std::expected<MlsLock::ReadGuard, ProtocolError> ProtocolCore::lock_mls() const { return read_mls(mls_.get()); }

std::shared_ptr<TelemetryUploader> ProtocolCore::detach_telemetry() {
  std::shared_ptr<TelemetryUploader> pipe = std::move(telemetry_pipe_);
  telemetry_pipe_.reset();
  if (!pipe) return nullptr;
  telemetry_recorder_.reset();
  {
    auto g = shared_->lock_or_recover();
    g->telemetry.reset();
  }
  transports_.clear_telemetry_hook();
  return pipe;
}

std::expected<void, ProtocolError> ProtocolCore::attach_telemetry(std::shared_ptr<TelemetryUploader> pipe,
                                                                  std::shared_ptr<TelemetryRecorder> recorder,
                                                                  std::shared_ptr<TelemetryDispatch> dispatch,
                                                                  bool routing_decisions) {
  {
    auto g = shared_->lock();
    if (!g) {
      KLOG_ERROR(kProtocolTarget, "install_telemetry_sink: shared-state mutex poisoned; sink NOT installed",
                 {"error", g.error().display()});
      return std::unexpected(std::move(g.error()));
    }
    (*g)->telemetry = std::move(dispatch);
  }
  telemetry_pipe_ = std::move(pipe);
  telemetry_recorder_ = std::move(recorder);
  transports_.set_telemetry_hook(events_.routing_report_forwarder(), routing_decisions);
  // Start from the present state, so the first sample records no spurious change.
  const TransportSnapshot snap = transports_.metrics_snapshot();
  last_transport_statuses_ = snap.statuses;
  const BatteryReading reading = battery_reading_for(transports_.last_transport(), snap.metrics);
  const MeshCarrier* carrier = modules_.mesh_carrier();
  last_power_state_ = reading.packed() | (carrier && carrier->is_relay() ? 1u << 24 : 0u);
  last_network_sample_at_ns_.reset();
  return {};
}

void ProtocolCore::attach_telemetry_store() {
  if (!telemetry_pipe_) return;
  if (protocol_state_store_ && protocol_state_record_key_)
    telemetry_pipe_->attach_store(protocol_state_store_, *protocol_state_record_key_);
  telemetry_pipe_->set_install_secret(persistent_scrub_secret());
}

void ProtocolCore::set_protocol_state_store(std::shared_ptr<ProtocolStateStorageProvider> store,
                                            std::optional<RecordKey> record_key) {
  protocol_state_store_ = std::move(store);
  protocol_state_record_key_ = record_key;
}

std::optional<std::array<std::uint8_t, 16>> ProtocolCore::persistent_scrub_secret() const {
  if (!persistent_scrub_) return std::nullopt;
  return scrub_secret_;
}

std::expected<RunState, ProtocolError> ProtocolCore::run_state() {
  auto g = lock_shared_state();
  if (!g) return std::unexpected(std::move(g.error()));
  return (*g)->run_state;
}

std::optional<delivery::OutboxEntry> ProtocolCore::retire_message(const MessageId& id) {
  return send_road_.retire_message(id);
}

std::optional<delivery::OutboxEntry> ProtocolCore::abort_media_transfer_for_message(const MessageId& id, std::string_view reason) {
  return send_road_.abort_media_transfer_for_message(id, reason);
}

std::optional<delivery::OutboxEntry> ProtocolCore::settle_message(const MessageId& id) {
  return send_road_.settle_message(id);
}

bool ProtocolCore::internet_relay_available() const {
  auto t = transports_.get_transport(TransportType::Internet);
  return t && t->status() == TransportStatus::Available;
}

std::expected<void, ProtocolError> ProtocolCore::update_config(const std::function<void(ProtocolConfig&)>& change) {
  ProtocolConfig candidate = config_;
  change(candidate);
  if (auto r = candidate.validate(); !r) return r;
  config_ = std::move(candidate);
  return {};
}

void ProtocolCore::note_dedup_change() {
  if (dedup_changes_ < std::numeric_limits<std::uint32_t>::max()) ++dedup_changes_;
}

// What the host and the neighbouring subsystems read and set of one owner.
bool ProtocolCore::carrier_connected(TransportType kind) const {
  auto it = carrier_connected_.find(kind);
  return it != carrier_connected_.end() && it->second;
}

void ProtocolCore::set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key) {
  transports_.set_nostr_peer_key(peer, key);
}

bool ProtocolCore::has_outbox_entry(const MessageId& id) const {
  const ConnectionRequestOwner* requests = modules_.connection_request_owner();
  return !(requests && requests->awaits_answer(id)) && send_road_.outbox().contains(id);
}

std::expected<void, ProtocolError> ProtocolCore::flush_session_queue(const std::string& peer) {
  flush_pending_messages(peer);
  return {};
}

std::optional<double> ProtocolCore::retry_pacing_tokens() const {
  return pacing_refilled_at_ns_ ? std::optional<double>(pacing_tokens_) : std::nullopt;
}

}  // namespace kestrane::protocol
