#pragma once

// Telemetry's hookup inside the core: the upload pipe, the recorder the
// samples and MLS records go to, and what the sampler last saw (transport
// statuses, the packed power state, the last network sample's time), so
// that only changes are recorded (telemetry_sampling.cpp).
//
// One per core; used under the handle's inner lock.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "base/env.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/event_road.h"
#include "protocol/installation.h"
#include "protocol/seen_set.h"
#include "protocol/shared_state.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {

// The not-recorded marker of the last power state (low byte 2).
inline constexpr std::uint32_t kPowerStateNotRecorded = 2;

class TelemetryHookup {
 public:
  struct TelemetryLinks {
    base::Env& env;
    SharedStateCell& shared;
    TransportRegistry& transports;
    EventRoad& events;
    const ModuleRegistry& modules;
    const Installation& installation;
    const delivery::SendRoad& send_road;
    const SeenSet& seen;
    const peers::PeerDirectory& peers;
  };

  explicit TelemetryHookup(TelemetryLinks links) : links_(links) {}
  TelemetryHookup(const TelemetryHookup&) = delete;
  TelemetryHookup& operator=(const TelemetryHookup&) = delete;

  // Installs the hookup in the shared state and the transport manager; a
  // poisoned shared-state lock installs nothing and is the error.
  std::expected<void, ProtocolError> attach(std::shared_ptr<TelemetryUploader> pipe,
                                            std::shared_ptr<TelemetryRecorder> recorder,
                                            std::shared_ptr<TelemetryDispatch> dispatch,
                                            bool routing_decisions = true);
  // Removes the hookup; returns the pipe, which the caller shuts down.
  std::shared_ptr<TelemetryUploader> detach();
  const std::shared_ptr<TelemetryUploader>& pipe() const { return pipe_; }
  // Hands the pipe the protocol-state store when one and its record key are
  // held, and refreshes the pipe's install id.
  void attach_store();
  // What changed since the last call: transport statuses, the power state,
  // and a network sample once its interval has passed.
  void sample();
  // Hands an MLS record to telemetry while it records, at any MLS verbosity
  // but the lowest; identifiers come scrubbed.
  void record_mls(MlsTelemetryRecord record);
  void record_initialized();

 private:
  TelemetryLinks links_;
  std::shared_ptr<TelemetryUploader> pipe_;
  std::shared_ptr<TelemetryRecorder> recorder_;
  std::map<TransportType, TransportStatus> last_transport_statuses_;
  std::uint32_t last_power_state_ = kPowerStateNotRecorded;
  std::optional<std::uint64_t> last_network_sample_at_ns_;
};

}  // namespace kestrane::protocol
