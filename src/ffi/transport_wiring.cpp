/*
 * Builds the transports that the switches enable, registers them, and connects their outbound
 * notifiers to host callbacks. Both registration paths share build_host_fed;
 * build_transport_adapters adds Nostr, whose creation can fail. The attach functions look their
 * transport up in the registry, so they take effect only once that kind is registered. When a
 * transport signals, its notifier passes a job to HostEvents, or runs it directly if HostEvents is
 * gone.
 */
#include "ffi/transport_wiring.h"

#include <exception>

#include "base/log.h"
#include "ffi/handle_locks.h"
#include "protocol_api/transport/transport_registry.h"
#include "transport/ble_transport.h"
#include "transport/internet_transport.h"
#include "transport/nostr_transport.h"
#include "transport/reticulum_transport.h"
#include "transport/transport_defaults.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::ffi {
namespace {


// Calls the host; a failure is the host's and ends only this notification.
template <class Call>
void notify_host(const char* callback_name, Call call) {
  // Both handlers are needed: the first can log what(), the second catches thrown types not
  // derived from std::exception, which would otherwise escape into whatever ran the notification.
  try {
    call();
  } catch (const std::exception& e) {
    KLOG_WARN(kHostbindTarget, "Transport callback failed; continuing", {"callback", callback_name},
              {"error", e.what()});
  } catch (...) {
    KLOG_WARN(kHostbindTarget, "Transport callback failed; continuing", {"callback", callback_name});
  }
}

// Common body of the attach functions: call selects the method to invoke on the callback, and
// callback_name serves only the log.
template <class Callback, class Call>
void attach(protocol::TransportRegistry& transports, core::TransportType kind, const std::shared_ptr<HostEvents>& events,
            std::shared_ptr<Callback> callback, const char* callback_name, Call call) {
  auto registered = transports.get_transport(kind);
  auto* link = transport::transport_as<transport::Transport>(registered.get());
  // Returning here leaves the link as it was, so a null callback does not clear a notifier set
  // earlier.
  if (link == nullptr || !callback) return;
  // Weak: the notifier lives in a transport of the core, which the handle owns.
  std::weak_ptr<HostEvents> weak_events = events;
  // The notifier shares ownership of the callback but keeps callback_name as a bare pointer, so
  // the name has to outlive it; the string literals passed below do.
  link->set_on_messages_available(std::make_shared<transport::OutboundNotifier>(
      [weak_events, callback = std::move(callback), callback_name, call] {
        // The job takes its own copy of the shared callback instead of referring to the notifier,
        // so it stays valid if it runs after the notifier has been replaced or destroyed.
        auto run = [callback, callback_name, call] { notify_host(callback_name, [&] { call(*callback); }); };
        // lock() also keeps HostEvents alive until call_host returns. Otherwise the job runs at
        // once on the signalling thread.
        if (auto e = weak_events.lock())
          e->call_host(std::move(run));
        else
          run();
      }));
}

}  // namespace

namespace {

using BuiltTransports = std::vector<std::pair<core::TransportType, std::shared_ptr<protocol::TransportLink>>>;

// Builds without touching the registry, which lets a caller still back out. Switches for ble and
// internet alone give two pairs, BLE first; the nostr switch is not read here.
BuiltTransports build_host_fed(const std::shared_ptr<base::Env>& env, const TransportSwitches& switches,
                               const std::string& local_id) {
  BuiltTransports built;
  if (switches.ble) built.emplace_back(core::TransportType::Ble, std::make_shared<transport::BleTransport>(env, local_id));
  if (switches.wifi_direct)
    built.emplace_back(core::TransportType::WifiDirect, std::make_shared<transport::WifiDirectTransport>(
                                                      local_id, transport::default_wifi_direct_config()));
  if (switches.internet)
    built.emplace_back(core::TransportType::Internet, std::make_shared<transport::InternetTransport>(
                                                    env, local_id, transport::default_internet_relay_url()));
  if (switches.reticulum)
    built.emplace_back(core::TransportType::Reticulum, std::make_shared<transport::ReticulumTransport>(env, local_id));
  return built;
}

}  // namespace

// Cannot report a failure, and leaves Nostr out even when its switch is on.
void register_host_fed_transports(protocol::TransportRegistry& transports, const std::shared_ptr<base::Env>& env,
                                  const TransportSwitches& switches, const std::string& local_id) {
  for (auto& [kind, link] : build_host_fed(env, switches, local_id)) transports.add_transport(kind, std::move(link));
}

std::expected<std::shared_ptr<transport::NostrTransport>, FfiError> build_transport_adapters(
    protocol::TransportRegistry& transports, const std::shared_ptr<base::Env>& env, const TransportSwitches& switches,
    const std::string& address) {
  BuiltTransports built = build_host_fed(env, switches, address);
  // Nothing is registered unless every enabled transport could be built, so
  // a refusal leaves the constructor's transports in place.
  std::shared_ptr<transport::NostrTransport> nostr;
  if (switches.nostr) {
    // This step can refuse, and by then the other transports exist only in built, which is
    // destroyed on the early return.
    auto created = transport::NostrTransport::create(env, address);
    if (!created)
      return std::unexpected(
          FfiError::invalid_configuration("Failed to create Nostr keypair: " + created.error().display()));
    nostr = std::move(*created);
    // Copied, not moved: the registry and the caller share one transport, and nostr is still
    // needed for the return value.
    built.emplace_back(core::TransportType::Nostr, nostr);
  }
  for (auto& [kind, link] : built) transports.add_transport(kind, std::move(link));
  // Null means that Nostr is switched off, which is a success; a failed creation has already
  // returned its error.
  return nostr;
}

// BLE signals fragments where the other attach functions signal messages, hence the different
// callback method.
void attach_ble_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                         std::shared_ptr<BleTransportCallback> callback) {
  attach(transports, core::TransportType::Ble, events, std::move(callback), "BleTransportCallback",
         [](const BleTransportCallback& cb) { cb.on_fragments_available(); });
}

void attach_wifi_direct_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                                 std::shared_ptr<WifiDirectTransportCallback> callback) {
  attach(transports, core::TransportType::WifiDirect, events, std::move(callback), "WifiDirectTransportCallback",
         [](const WifiDirectTransportCallback& cb) { cb.on_messages_available(); });
}

void attach_reticulum_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                               std::shared_ptr<ReticulumTransportCallback> callback) {
  attach(transports, core::TransportType::Reticulum, events, std::move(callback), "ReticulumTransportCallback",
         [](const ReticulumTransportCallback& cb) { cb.on_messages_available(); });
}

// In this file only build_transport_adapters adds the Nostr kind, and only with its switch on.
// Attached before that, the callback is dropped without an error.
void attach_nostr_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                           std::shared_ptr<NostrTransportCallback> callback) {
  attach(transports, core::TransportType::Nostr, events, std::move(callback), "NostrTransportCallback",
         [](const NostrTransportCallback& cb) { cb.on_messages_available(); });
}

}  // namespace kestrane::ffi
