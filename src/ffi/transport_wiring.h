#pragma once

// The host-fed transports of a handle: which ones the configuration switched
// on, building and registering them in the core's transport registry, and
// the host's transport callbacks, stored until their transport exists and
// attached to it as its outbound notifier.

#include <expected>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/sync.h"
#include "ffi/generated/kestrane_types.h"
#include "ffi/ffi_error.h"
#include "ffi/host_events.h"

namespace kestrane::protocol {
class TransportRegistry;
}  // namespace kestrane::protocol

namespace kestrane::transport {
class NostrTransport;
}  // namespace kestrane::transport

namespace kestrane::ffi {

// The transports the configuration switched on; fixed at construction.
struct TransportSwitches {
  bool ble = false;
  bool wifi_direct = false;
  bool internet = false;
  bool reticulum = false;
  bool nostr = false;
};

// Builds the enabled BLE, Wi-Fi Direct, Internet and Reticulum transports, in
// that order, each for its own copy of `local_id`, and registers them. The
// Nostr transport needs the MLS identity and is not built here.
void register_host_fed_transports(protocol::TransportRegistry& transports, const std::shared_ptr<base::Env>& env,
                                  const TransportSwitches& switches, const std::string& local_id);

// MLS initialisation's rebuild: every enabled transport afresh for the
// identity's address, registered in place of the constructor's, the Nostr
// transport included (it needs the address); a Nostr transport that cannot
// be built registers nothing. The Nostr transport built, or null when it is
// switched off.
std::expected<std::shared_ptr<transport::NostrTransport>, FfiError> build_transport_adapters(
    protocol::TransportRegistry& transports, const std::shared_ptr<base::Env>& env, const TransportSwitches& switches,
    const std::string& address);

// The four host transport callbacks the host has set, each replaced by a later one.
struct StoredTransportCallbacks {
  std::shared_ptr<BleTransportCallback> ble;
  std::shared_ptr<WifiDirectTransportCallback> wifi_direct;
  std::shared_ptr<ReticulumTransportCallback> reticulum;
  std::shared_ptr<NostrTransportCallback> nostr;
};

// Hands the transport of `kind`, when one is registered, a notifier that
// calls the host's callback. The call waits until the handle's inner lock is
// let go (events' deferral), so the host may pull from inside it; a failing
// callback is logged and costs only that notification.
void attach_ble_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                         std::shared_ptr<BleTransportCallback> callback);
void attach_wifi_direct_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                                 std::shared_ptr<WifiDirectTransportCallback> callback);
void attach_reticulum_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                               std::shared_ptr<ReticulumTransportCallback> callback);
void attach_nostr_callback(protocol::TransportRegistry& transports, const std::shared_ptr<HostEvents>& events,
                           std::shared_ptr<NostrTransportCallback> callback);

}  // namespace kestrane::ffi
