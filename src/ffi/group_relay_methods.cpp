// The host's side of group delivery through the Internet relay: the relay's
// capabilities and delivery reports, registration and its state. Each takes
// the inner lock and calls the relay delivery module; the rules live there.

#include <source_location>
#include <utility>

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "group_delivery/group_delivery_module.h"

namespace kestrane::ffi {
namespace {

// Runs the call on the handle's relay delivery module under the inner lock.
template <class T, class Call>
std::expected<T, FfiError> with_group_delivery(Kestrane& handle, Call&& call,
                                               std::source_location site = std::source_location::current()) {
  // The guard stays in scope until the function returns, so the module lookup and the call both
  // run under the lock. If locking fails, its error is returned and the module is never looked up.
  auto inner = handle.lock_inner(site);
  if (!inner) return std::unexpected(std::move(inner.error()));
  group_delivery::GroupDeliveryModule* module = handle.group_delivery_module();
  if (module == nullptr) return std::unexpected(FfiError::internal("group delivery is not wired into this handle"));
  return call(*module);
}

// The relay module's states are translated one by one, Synced becoming Registered. Unregistered
// leaves the switch for the shared return below, so a value outside the enumerators would also be
// reported as NotRegistered.
GroupRelaySyncState host_sync_state(group_delivery::GroupRelaySyncState s) {
  switch (s) {
    case group_delivery::GroupRelaySyncState::Synced: return GroupRelaySyncState::Registered;
    case group_delivery::GroupRelaySyncState::Pending: return GroupRelaySyncState::Pending;
    case group_delivery::GroupRelaySyncState::Unregistered: break;
  }
  return GroupRelaySyncState::NotRegistered;
}

}  // namespace

std::expected<void, FfiError> Kestrane::internet_relay_capabilities(std::vector<std::string> capabilities) {
  // Capturing by reference is sound here because the helper runs the lambda before it returns,
  // while the parameter is still alive.
  return with_group_delivery<void>(
      *this, [&](group_delivery::GroupDeliveryModule& m) -> std::expected<void, FfiError> {
        // This call yields nothing to check, so an error from this method can come only from the
        // helper: a failed lock or a missing module.
        m.internet_relay_capabilities(capabilities);
        return {};
      });
}

std::expected<void, FfiError> Kestrane::internet_group_report_received(std::string report_json) {
  return with_group_delivery<void>(
      *this,
      [&](group_delivery::GroupDeliveryModule& m) -> std::expected<void, FfiError> {
        auto handled = m.internet_group_report_received(report_json);
        // The module reports failures as protocol errors, which are converted here because the
        // host's signature carries only FfiError.
        if (!handled) return std::unexpected(from_protocol_error(std::move(handled.error())));
        return {};
      });
}

std::expected<GroupRelaySyncState, FfiError> Kestrane::group_relay_sync_state(std::string group_id) {
  return with_group_delivery<GroupRelaySyncState>(
      *this,
      [&](group_delivery::GroupDeliveryModule& m) -> std::expected<GroupRelaySyncState, FfiError> {
        return host_sync_state(m.group_relay_sync_state(group_id));
      });
}

std::expected<bool, FfiError> Kestrane::request_group_relay_registration(std::string group_id) {
  return with_group_delivery<bool>(
      *this, [&](group_delivery::GroupDeliveryModule& m) -> std::expected<bool, FfiError> {
        auto sent = m.request_group_relay_registration(group_id);
        if (!sent) return std::unexpected(from_protocol_error(std::move(sent.error())));
        // A false result is still a success and reaches the host as a value, apart from the error
        // path above.
        return *sent;
      });
}

}  // namespace kestrane::ffi
