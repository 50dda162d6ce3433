#pragma once

// The host log bridge: once telemetry is turned on, the telemetry pipe's own
// log records reach the process's standard error as plain lines, so upload
// problems show without any logging set up on the host side.

#include <functional>
#include <string_view>

#include "base/log.h"

namespace kestrane::ffi {

inline constexpr std::string_view kHostLogTarget = "kestrane::telemetry::pipe";

// Passes the telemetry pipe's records (its target and every longer one) at
// Error, Warn and Info, Debug while the debug switch is on, never Trace; each
// as "[kestrane] LEVEL target: message" and a line feed, in one write.
class HostLogSink final : public base::log::Sink {
 public:
  using LineWriter = std::function<void(std::string_view line)>;
  explicit HostLogSink(LineWriter writer) : writer_(std::move(writer)) {}

  static bool enabled(base::log::Level level, std::string_view target);
  void write(const base::log::Record& record) override;

 private:
  LineWriter writer_;
};

// The process-wide debug switch, false at load.
void set_host_log_debug(bool on);
bool host_log_debug();

// Installs the bridge writing to standard error; runs once per process, later
// calls do nothing. Raises the facade's level for the pipe's target to Debug
// so that its debug records are produced for the switch to pass.
void install_host_log_bridge();

}  // namespace kestrane::ffi
