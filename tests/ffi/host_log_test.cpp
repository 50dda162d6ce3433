/*
 * Checks which log records reach the host and the exact line each becomes. Two tests write to a
 * sink whose callback collects lines; the last emits through the process's logger and reads
 * stderr. The debug switch is shared by the whole process, so the test that turns it on turns it
 * off again.
 */
#include "ffi/host_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::ffi {
namespace {

using base::log::Level;

struct Lines {
  std::vector<std::string> lines;
  // The callback holds this, so a Lines must stay where it was built.
  HostLogSink sink{[this](std::string_view l) { lines.emplace_back(l); }};
  void log(Level level, std::string target, std::string message) {
    sink.write(base::log::Record{level, std::move(target), std::move(message), {}});
  }
};

TEST(HostLogBridge, PassesOnlyThePipesTargetAndFormatsOneLine) {
  Lines l;
  l.log(Level::Info, "kestrane::telemetry::pipe", "batch uploaded");
  l.log(Level::Warn, "kestrane::telemetry::pipe::uploader", "retrying");
  l.log(Level::Info, "kestrane::protocol::send", "not for the host");
  // A prefix of the pipe's target does not pass; the target itself and one below it do.
  l.log(Level::Error, "kestrane::telemetry", "shorter target");
  EXPECT_EQ(l.lines, (std::vector<std::string>{"[kestrane] INFO kestrane::telemetry::pipe: batch uploaded\n",
                                               "[kestrane] WARN kestrane::telemetry::pipe::uploader: retrying\n"}));
}

TEST(HostLogBridge, DebugFollowsTheSwitchAndTraceNeverPasses) {
  Lines l;
  set_host_log_debug(false);
  l.log(Level::Debug, "kestrane::telemetry::pipe", "hidden");
  set_host_log_debug(true);
  l.log(Level::Debug, "kestrane::telemetry::pipe", "shown");
  l.log(Level::Trace, "kestrane::telemetry::pipe", "never");
  set_host_log_debug(false);
  l.log(Level::Debug, "kestrane::telemetry::pipe", "hidden again");
  EXPECT_EQ(l.lines, (std::vector<std::string>{"[kestrane] DEBUG kestrane::telemetry::pipe: shown\n"}));
}

TEST(HostLogBridge, InstallsOnce) {
  install_host_log_bridge();
  // A sink installed twice would print the line twice and fail the exact comparison.
  install_host_log_bridge();
  ::testing::internal::CaptureStderr();
  base::log::emit(Level::Info, kHostLogTarget, "once");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[kestrane] INFO kestrane::telemetry::pipe: once\n");
}

}  // namespace
}  // namespace kestrane::ffi
