#pragma once

// The pipe's telemetry sink: hands the core's records and events to the
// pipe's recording side and asks the worker for a flush when it says so.
// Called on the host's threads, several at once.

#include <memory>

#include "protocol_api/ports/telemetry.h"
#include "telemetry/pipe_shared.h"

namespace kestrane::telemetry {

class PipeSink final : public protocol::TelemetrySink {
 public:
  explicit PipeSink(std::shared_ptr<PipeShared> shared) : shared_(std::move(shared)) {}

  void record(const protocol::TelemetryRecord& record) override;
  // The pipe keeps what it needs of an event itself; it never asks for a copy.
  bool record_event(const protocol::ProtocolEvent& event) override;

 private:
  std::shared_ptr<PipeShared> shared_;
};

}  // namespace kestrane::telemetry
