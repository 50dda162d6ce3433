// The handle's MLS methods: lift the host's arguments, call the core, lower
// its outcome.

#include <fmt/format.h>

#include "ffi/handle_locks.h"
#include "ffi/host_storage.h"
#include "ffi/kestrane_handle.h"

namespace kestrane::ffi {
namespace {

constexpr std::string_view kStateSlot = "state";
constexpr const char* kInitializeMls = "initialize_mls";

std::string_view state_name(ProtocolState state) {
  switch (state) {
    case ProtocolState::Stopped: return "Stopped";
    case ProtocolState::Running: return "Running";
    case ProtocolState::Paused: return "Paused";
  }
  return "Stopped";
}

}  // namespace

std::expected<void, FfiError> Kestrane::initialize_mls(std::shared_ptr<MlsStorageProvider> mls_storage,
                                                       std::shared_ptr<ProtocolStateStorageProvider> state_storage) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  protocol::ProtocolCore& core = (*inner)->core();
  // Idempotent: the new providers are released without a call to them.
  if (core.has_mls()) return {};
  // The identity picked here replaces the address the transports run under.
  if (const ProtocolState state = *read_recovering(state_, kStateSlot); state != ProtocolState::Stopped)
    return std::unexpected(FfiError::invalid_state(
        fmt::format("{} must be called before start(): the protocol is {}, and deriving this device's address here "
                    "would replace transports the platform has already connected",
                    kInitializeMls, state_name(state))));
  auto initialised = core.initialize_mls(std::make_shared<HostMlsStorage>(std::move(mls_storage)),
                                         std::make_shared<HostProtocolStateStorage>(std::move(state_storage)));
  if (!initialised) return std::unexpected(FfiError::mls(initialised.error().display()));
  return {};
}

}  // namespace kestrane::ffi
