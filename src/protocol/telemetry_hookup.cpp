/*
 * Connects a telemetry pipeline to the protocol core and takes it off again. attach puts the
 * dispatch into the shared state, where event delivery finds it, then keeps the uploader and
 * recorder and hooks the transports; detach undoes this. MLS records bypass event delivery and go
 * straight to the recorder's sink.
 */
#include "protocol/telemetry_hookup.h"

#include "base/log.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kTelemetryHookupTarget = "kestrane::protocol";

}  // namespace

// Returns the uploader to the caller, or null with nothing else touched if none was attached. A
// poisoned lock is taken over here, so detaching still goes through.
std::shared_ptr<TelemetryUploader> TelemetryHookup::detach() {
  std::shared_ptr<TelemetryUploader> pipe = std::move(pipe_);
  pipe_.reset();
  if (!pipe) return nullptr;
  recorder_.reset();
  {
    auto g = links_.shared.lock_or_recover();
    g->telemetry.reset();
  }
  links_.transports.clear_telemetry_hook();
  return pipe;
}

std::expected<void, ProtocolError> TelemetryHookup::attach(std::shared_ptr<TelemetryUploader> pipe,
                                                           std::shared_ptr<TelemetryRecorder> recorder,
                                                           std::shared_ptr<TelemetryDispatch> dispatch,
                                                           bool routing_decisions) {
  {
    // The one step that can fail comes first, so on an error the members and the transport hook
    // are unchanged.
    auto g = links_.shared.lock();
    if (!g) {
      KLOG_ERROR(kTelemetryHookupTarget, "install_telemetry_sink: shared-state mutex poisoned; sink NOT installed",
                 {"error", g.error().display()});
      return std::unexpected(std::move(g.error()));
    }
    (*g)->telemetry = std::move(dispatch);
  }
  pipe_ = std::move(pipe);
  recorder_ = std::move(recorder);
  links_.transports.set_telemetry_hook(links_.events.routing_report_forwarder(), routing_decisions);
  // Start from the present state, so the first sample records no spurious change.
  const TransportSnapshot snap = links_.transports.metrics_snapshot();
  last_transport_statuses_ = snap.statuses;
  const BatteryReading reading = battery_reading_for(links_.transports.last_transport(), snap.metrics);
  const MeshCarrier* carrier = links_.modules.mesh_carrier();
  // Bit 24 carries the relay flag above the packed battery reading.
  last_power_state_ = reading.packed() | (carrier && carrier->is_relay() ? 1u << 24 : 0u);
  last_network_sample_at_ns_.reset();
  return {};
}

void TelemetryHookup::attach_store() {
  if (!pipe_) return;
  const Installation& install = links_.installation;
  // The store is passed on only together with its key; the install secret is set either way.
  if (install.protocol_state_store() && install.record_key())
    pipe_->attach_store(install.protocol_state_store(), *install.record_key());
  pipe_->set_install_secret(install.persistent_scrub_secret());
}

void TelemetryHookup::record_mls(MlsTelemetryRecord record) {
  // The local copy keeps the recorder alive through the dispatch, even if detach drops the member
  // meanwhile.
  std::shared_ptr<TelemetryRecorder> recorder = recorder_;
  if (!recorder || !recorder->mls_records || !recorder->sink || !recorder->enabled || !recorder->enabled->load()) return;
  dispatch_to_telemetry_sink(*recorder->sink, TelemetryRecord{std::move(record)});
}

void TelemetryHookup::record_initialized() {
  MlsTelemetryRecord record;
  record.kind = MlsRecordKind::Initialized;
  record.context = MlsContext::Initialize;
  record.ts_ms = links_.env.wall_clock_ms();
  record_mls(std::move(record));
}

}  // namespace kestrane::protocol
