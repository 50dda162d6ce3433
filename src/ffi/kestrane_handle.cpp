/*
 * Builds the protocol handle and runs its lifecycle, tick, event and callback calls. Construction
 * turns the host's config into a core, its modules and host-fed transports, then registers a
 * listener that feeds the visualizer and the host's events. Host calls reach the core through
 * `InnerGuard`, whose end clears the recorded holder, syncs the file stores, releases the lock and
 * only then delivers the collected events. Lifecycle calls share `transition`, which moves the
 * core first, then the running flag and the state slot, so `get_state`, and `process` on a core
 * that is not running, need no inner lock.
 */
#include "ffi/kestrane_handle.h"

#include <fmt/format.h>

#include "base/log.h"
#include "ffi/byte_buffer.h"
#include "ffi/config_mapping.h"
#include "ffi/handle_components.h"
#include "ffi/handle_locks.h"
#include "ffi/protocol_error_mapping.h"
#include "data_sync/data_sync_module.h"
#include "ffi/nostr_publication_message.h"
#include "group_delivery/group_delivery_module.h"
#include "groups/groups_module.h"
#include "groups/groups_module_owner.h"
#include "nostr_discovery/nostr_discovery_module.h"
#include "protocol_api/event/transport_events.h"
#include "services/services_module.h"
#include "relay/relay_module.h"
#include "signals/signals_module.h"
#include "file_transfer/file_transfer_module.h"
#include "session/sessions_module.h"

namespace kestrane::ffi {
namespace {

constexpr std::string_view kInnerSlot = "inner";
constexpr std::string_view kStateSlot = "state";
constexpr std::string_view kTransportCallbacksSlot = "transport_callbacks";

protocol::ProtocolEvent zero_network_metrics() { return protocol::event::NetworkMetrics{}; }

}  // namespace

std::expected<ObjectRef<Kestrane>, FfiError> Kestrane::construct_new(FfiConfig config) {
  return construct_new(std::move(config), base::system_env());
}

std::expected<ObjectRef<Kestrane>, FfiError> Kestrane::construct_new(FfiConfig config, std::shared_ptr<base::Env> env) {
  TransportSwitches switches{config.enable_ble, config.enable_wifi_direct, config.enable_internet,
                             config.enable_reticulum, config.enable_nostr};
  protocol::ProtocolConfig core_config = to_protocol_config(config);
  if (auto valid = core_config.validate(); !valid) return std::unexpected(from_protocol_error(std::move(valid.error())));
  HandleComponentFactory factory(env);
  // The modules, in registration order, each over the views it takes.
  std::shared_ptr<relay::RelayModule> carrier;
  // `make` fills these while `ProtocolCore::create` runs. They are declared out here because the
  // core receives plain `protocol::Module` pointers, while the handle needs the concrete types
  // afterwards.
  std::shared_ptr<session::SessionsModule> sessions;
  std::shared_ptr<signals::SignalsModule> peer_signals;
  std::shared_ptr<services::ServicesModule> mesh;
  std::shared_ptr<groups::GroupsModule> groups;
  std::shared_ptr<groups::GroupsModuleOwner> group_owner;
  std::shared_ptr<group_delivery::GroupDeliveryModule> group_delivery;
  std::shared_ptr<data_sync::DataSyncModule> replication;
  std::shared_ptr<file_transfer::FileTransferModule> files;
  std::shared_ptr<nostr_discovery::NostrDiscoveryModule> nostr;
  auto make = [&](protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
    const protocol::ProtocolConfig& made_config = context.config();
    carrier = std::make_shared<relay::RelayModule>(env, made_config, relay::RelayViews::from(context));
    sessions = std::make_shared<session::SessionsModule>(made_config, *env, session::SessionViews::from(context));
    peer_signals = std::make_shared<signals::SignalsModule>(*env, signals::SignalsViews::from(context));
    mesh = std::make_shared<services::ServicesModule>(*env, services::ServicesViews::from(context));
    groups = std::make_shared<groups::GroupsModule>(*env, groups::GroupsViews::from(context));
    group_owner = std::make_shared<groups::GroupsModuleOwner>(*groups);
    group_delivery =
        std::make_shared<group_delivery::GroupDeliveryModule>(*env, group_delivery::GroupDeliveryViews::from(context));
    // The two group modules are joined by raw pointers in both directions. `group_owner` is not
    // among the modules returned to the core, so the handle has to keep it alive;
    // `attach_group_delivery` stores it beside the module that uses it.
    group_delivery->join_group_owner(group_owner.get());
    groups->join_relay_road(group_delivery.get());
    replication = std::make_shared<data_sync::DataSyncModule>(made_config.data.enabled, env,
                                                              data_sync::DataSyncViews::from(context));
    files = std::make_shared<file_transfer::FileTransferModule>(*env, made_config,
                                                                file_transfer::FileTransferViews::from(context));
    nostr = std::make_shared<nostr_discovery::NostrDiscoveryModule>(env, made_config,
                                                                    nostr_discovery::NostrViews::from(context));
    return {carrier, sessions, peer_signals, mesh, groups, group_delivery, replication, files, nostr};
  };
  auto core = protocol::ProtocolCore::create(std::move(core_config), env, factory, make);
  if (!core) return std::unexpected(from_protocol_error(std::move(core.error())));
  // This and the next line must come before the call to `from_core`, whose arguments move
  // `sessions` and `env` away.
  nostr->set_publication_message(nostr_publication_message(sessions));
  register_host_fed_transports((*core)->owners().transports, env, switches, config.user_id);
  auto handle = from_core(std::move(*core), std::move(sessions), std::move(env), switches, std::move(mesh),
                          std::move(replication));
  if (handle) {
    (*handle)->files_ = std::move(files);
    (*handle)->set_nostr_discovery(std::move(nostr));
    (*handle)->attach_groups_module(std::move(groups));
    (*handle)->attach_group_delivery(std::move(group_delivery), std::move(group_owner));
    (*handle)->set_signals(std::move(peer_signals));
    (*handle)->set_relay(std::move(carrier));
  }
  return handle;
}

std::expected<ObjectRef<Kestrane>, FfiError> Kestrane::from_core(std::unique_ptr<protocol::ProtocolCore> core,
                                                                 std::shared_ptr<session::SessionsModule> sessions,
                                                                 std::shared_ptr<base::Env> env,
                                                                 TransportSwitches switches,
                                                                 std::shared_ptr<services::ServicesModule> services,
                                                                 std::shared_ptr<data_sync::DataSyncModule> data_sync) {
  auto events = std::make_shared<HostEvents>(core->owners().handover);
  // A handle whose listener cannot be registered would never deliver an
  // event: refuse to build it.
  if (auto shared = core->owners().shared.lock(); !shared) {
    KLOG_WARN(protocol::kProtocolTarget, "Failed to lock shared state in on_event");
    return std::unexpected(from_protocol_error(std::move(shared.error())));
  }
  auto visualizer = std::make_shared<VisualizerSlot>();
  // The listener captures shared pointers and not the handle, so it does not depend on the
  // handle's lifetime. `env` is copied here and moved only below. The visualizer learns of each
  // event before the host does, as in `push_event_json`.
  core->owners().events.on_event([events, visualizer, clock = env](protocol::ProtocolEvent event) {
    feed_visualizer(*visualizer, event, clock->wall_clock_ms());
    events->on_core_event(event);
  });
  return ObjectRef<Kestrane>::make(std::move(core), std::move(sessions), std::move(env), std::move(events),
                                   std::move(visualizer), switches, std::move(services), std::move(data_sync));
}

// The parameters are moved into the members, so the body has to use `sessions_` and `inner_`.
// Modules without a parameter here stay null until they are attached.
Kestrane::Kestrane(std::unique_ptr<protocol::ProtocolCore> core, std::shared_ptr<session::SessionsModule> sessions,
                   std::shared_ptr<base::Env> env, std::shared_ptr<HostEvents> events, std::shared_ptr<VisualizerSlot> visualizer,
                   TransportSwitches switches, std::shared_ptr<services::ServicesModule> services,
                   std::shared_ptr<data_sync::DataSyncModule> data_sync)
    : env_(std::move(env)),
      inner_(std::move(core)),
      sessions_(std::move(sessions)),
      services_(std::move(services)),
      data_sync_(std::move(data_sync)),
      events_(std::move(events)),
      switches_(switches),
      visualizer_(std::move(visualizer)) {
  // The sessions module records its MLS telemetry through the pipe the handle holds.
  if (sessions_) sessions_->set_telemetry_pipe_source([this] { return current_telemetry_pipe(); });
  // A core handed in by a test may already run.
  auto g = inner_.lock();
  // An error from `run_state` counts as not running, so `process` returns early until a successful
  // start or resume sets the flag.
  auto state = (*g)->run_state();
  core_running_.store(state && *state == protocol::RunState::Running, std::memory_order_release);
}

// The lock is already held when this runs. `guard_` is declared last and therefore destroyed
// first, which lets `collecting_` deliver its events with the lock free; swapping the two members
// would call the host under the lock.
Kestrane::InnerGuard::InnerGuard(Kestrane& owner, CoreSlot::Guard guard, std::source_location site)
    : owner_(owner), collecting_(*owner.events_), guard_(std::move(guard)) {
  owner_.record_lock_holder(site);
}

Kestrane::InnerGuard::~InnerGuard() {
  // The destructor body still holds the lock, so the holder is cleared before another thread can
  // record itself; clearing after the release could wipe the next holder's record. The sync
  // likewise runs before the collected events leave.
  owner_.release_lock_holder();
  owner_.sync_file_stores();
  // The collection ends while the lock is held, so the next holder's starts
  // clean; what it gathered is delivered once guard_ has let the lock go.
  collecting_.stop();
}

std::expected<Kestrane::InnerGuard, FfiError> Kestrane::lock_inner(std::source_location site) {
  auto g = inner_.lock();
  if (g.was_poisoned()) return std::unexpected(poisoned_error(kInnerSlot));
  // `InnerGuard` can be neither copied nor moved, so it is built in place inside the expected. The
  // poison check comes first, so a refused call records no holder and collects no events.
  return std::expected<InnerGuard, FfiError>(std::in_place, *this, std::move(g), site);
}

Kestrane::InnerGuard Kestrane::lock_inner_recovering(std::source_location site) {
  return InnerGuard(*this, lock_recovering(inner_, kInnerSlot), site);
}

// The stamp is coarse: a precise clock reading would cost more than the rest
// of a trivial call, and the diagnostics report whole milliseconds.
void Kestrane::record_lock_holder(std::source_location site) {
  lock_telemetry_.set(current_thread_label(), site, env_->monotonic_coarse_ns());
}

void Kestrane::release_lock_holder() { lock_telemetry_.clear(); }

LockDiagnostics Kestrane::protocol_lock_diagnostics() const {
  const std::optional<LockHolder> h = lock_telemetry_.read();
  if (!h) return LockDiagnostics{false, "", "", 0};
  const std::uint64_t now = env_->monotonic_coarse_ns();
  // A stamp later than `now` gives 0 instead of wrapping round to a huge unsigned value. The
  // division below drops fractions: 2,700,000 ns held is reported as 2 ms.
  const std::uint64_t held_ns = now > h->acquired_at_ns ? now - h->acquired_at_ns : 0;
  return LockDiagnostics{true, fmt::format("{}:{}", h->file, h->line), h->thread,
                         held_ns / 1'000'000};
}

template <class Op>
std::expected<void, FfiError> Kestrane::transition(Op op, ProtocolState after, std::source_location site) {
  {
    auto inner = lock_inner(site);
    if (!inner) return std::unexpected(std::move(inner.error()));
    // A failed operation returns before the running flag and the state slot are touched, so both
    // keep their earlier values.
    if (auto done = op((*inner)->core()); !done) return std::unexpected(from_protocol_error(std::move(done.error())));
    core_running_.store(after == ProtocolState::Running, std::memory_order_release);
    // A lifecycle change stores the clock and the seen set as they stand:
    // they reach the disk with it.
    sync_file_stores(file_store::CommitScope::Everything);
    // The slot is written with the inner lock still held, so two lifecycle calls cannot store
    // their states in a different order from the core's own transitions.
    auto state = write_strict(state_, kStateSlot);
    if (!state) return std::unexpected(std::move(state.error()));
    **state = after;
  }
  return {};
}

std::expected<void, FfiError> Kestrane::start() {
  if (auto open = check_not_closed("start"); !open) return open;
  auto started = transition([](protocol::ProtocolCore& core) { return core.start(); }, ProtocolState::Running,
                            std::source_location::current());
  if (!started) return started;
  // Pushed after `transition` has returned, when the inner lock is free and the events collected
  // during the start have been handed on; a failed start pushes nothing.
  push_event_json(zero_network_metrics());
  return {};
}

std::expected<void, FfiError> Kestrane::stop() {
  return transition(
      [this](protocol::ProtocolCore& core) {
        // Nostr's part of the stop: the watermark written, every lookup answered.
        if (auto state = core.run_state(); state && *state != protocol::RunState::Stopped && nostr_discovery_) {
          // Runs before `core.stop()`, and not at all when the core is already stopped, its state
          // cannot be read or there is no Nostr module.
          nostr_discovery_->flush_watermark();
          nostr_discovery_->answer_lookups_at_stop();
        }
        return core.stop();
      },
      ProtocolState::Stopped, std::source_location::current());
}

std::expected<void, FfiError> Kestrane::pause() {
  return transition(
      [this](protocol::ProtocolCore& core) {
        // A pause writes only the watermark; unlike `stop`, it does not answer the open lookups.
        if (nostr_discovery_) nostr_discovery_->flush_watermark();
        return core.pause();
      },
      ProtocolState::Paused, std::source_location::current());
}

std::expected<void, FfiError> Kestrane::resume() {
  return transition([](protocol::ProtocolCore& core) { return core.resume(); }, ProtocolState::Running,
                    std::source_location::current());
}

// The acquire load of the flag pairs with the release stores in `transition` and the constructor.
// If the core stops just after the check, the tick merely finds nothing to do.
std::expected<void, FfiError> Kestrane::process() {
  // Not running: the tick would do nothing. A poisoned lock still reports.
  if (!core_running_.load(std::memory_order_acquire) && !inner_.is_poisoned()) return {};
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (auto admitted = (*inner)->admit_input(); !admitted) return admitted;
  if (auto ticked = (*inner)->core().process_tick(); !ticked)
    return std::unexpected(from_protocol_error(std::move(ticked.error())));
  return {};
}

std::optional<std::string> Kestrane::poll_event() {
  auto text = events_->poll();
  if (!text) return std::nullopt;
  return std::string(text->view());
}

KestraneByteBuffer Kestrane::poll_event_in_host_form() {
  // The text already carries its tag and length in front, so its buffer passes to the host as it
  // is, where `poll_event` makes a copy.
  if (auto text = events_->poll()) return text->release_to_host();
  return buffer_alloc(1);  // zeroed: the tag of an absent text
}

void Kestrane::set_event_callback(std::shared_ptr<EventCallback> callback) { events_->set_callback(std::move(callback)); }

void Kestrane::emit_test_event() { push_event_json(zero_network_metrics()); }

// Serves events the handle raises itself, which do not pass through the listener set in
// `from_core`; its two steps are therefore repeated here in the same order.
void Kestrane::push_event_json(const protocol::ProtocolEvent& event) {
  feed_visualizer(*visualizer_, event, env_->wall_clock_ms());
  events_->push(event);
}

template <class Callback, class Attach>
void Kestrane::set_transport_callback(std::shared_ptr<Callback> StoredTransportCallbacks::*member,
                                      std::shared_ptr<Callback> callback, Attach attach) {
  {
    // The slot's lock ends with this block, so it is not held together with the inner lock.
    // Storing comes first, so the callback is kept even when no transport of its kind is
    // registered yet.
    auto slot = write_recovering(transport_callbacks_, kTransportCallbacksSlot);
    (*slot).*member = callback;
  }
  auto inner = lock_inner_recovering();
  attach(inner->owners().transports, events_, std::move(callback));
}

void Kestrane::set_ble_transport_callback(std::shared_ptr<BleTransportCallback> callback) {
  set_transport_callback(&StoredTransportCallbacks::ble, std::move(callback), attach_ble_callback);
}

void Kestrane::set_wifi_direct_transport_callback(std::shared_ptr<WifiDirectTransportCallback> callback) {
  set_transport_callback(&StoredTransportCallbacks::wifi_direct, std::move(callback), attach_wifi_direct_callback);
}

void Kestrane::set_reticulum_transport_callback(std::shared_ptr<ReticulumTransportCallback> callback) {
  set_transport_callback(&StoredTransportCallbacks::reticulum, std::move(callback), attach_reticulum_callback);
}

void Kestrane::set_nostr_transport_callback(std::shared_ptr<NostrTransportCallback> callback) {
  set_transport_callback(&StoredTransportCallbacks::nostr, std::move(callback), attach_nostr_callback);
}

// Reads the slot that `transition` writes, not the core, so it does not wait for the inner lock.
ProtocolState Kestrane::get_state() const { return *read_recovering(state_, kStateSlot); }

// Taking the guard as a parameter makes the caller hold the inner lock. The loop ends when
// `receive_into_event` yields nothing; events raised on the way are delivered when that guard
// ends.
void Kestrane::drain_inbound(const InnerGuard& inner) {
  while (inner.core().receive_into_event()) {
  }
}

}  // namespace kestrane::ffi
