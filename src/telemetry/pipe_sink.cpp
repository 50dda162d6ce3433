#include "telemetry/pipe_sink.h"

#include "telemetry/flush_reason.h"
#include "telemetry/pipe_recording.h"

namespace kestrane::telemetry {
namespace {

PipeRecording parts_of(PipeShared& p) { return PipeRecording{*p.enabled, p.recording, p.power, *p.env}; }

}  // namespace

void PipeSink::record(const protocol::TelemetryRecord& record) {
  // The recording mutex is free again when the worker is asked.
  if (pipe_record(parts_of(*shared_), record)) shared_->request(flush_reason::kRecorderRequest);
}

bool PipeSink::record_event(const protocol::ProtocolEvent& event) {
  if (pipe_on_protocol_event(parts_of(*shared_), event)) shared_->request(flush_reason::kRecorderRequest);
  return true;
}

}  // namespace kestrane::telemetry
