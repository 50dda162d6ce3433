// The handle's telemetry methods: the switch with its locks, and the pipe's
// methods, which never wait for the inner lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/fake_env.h"
#include "ffi/host_log.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"

namespace kestrane::ffi {
namespace {


// Exercises the telemetry switch and the pipe's methods on a handle built over a fake environment.
// Each test enables telemetry from one sample configuration, then reads the effect through the
// handle's methods, the debug log switch or the owners behind the inner lock. Enabling and
// disabling take that lock, so they fail once it is poisoned; flushing, statistics and the
// app-state notice must work even while another thread holds it.
ObjectRef<Kestrane> make_fake_time_handle() {
  // On fake time: the telemetry worker waits for its interval on the test's clock.
  auto h = Kestrane::construct_new(testing::valid_config(), std::make_shared<base::FakeEnv>());
  // Throws because ASSERT macros need a function returning void; GoogleTest reports the exception
  // as a failure of the calling test.
  if (!h) throw std::runtime_error(h.error().display());
  return std::move(*h);
}

FfiTelemetryConfig telemetry_config() {
  FfiTelemetryConfig c;
  c.api_key = "key-123";
  c.app_id = "com.example.chat";
  c.os = TelemetryOs::Linux;
  c.os_major = 6;
  return c;
}

TEST(TelemetryMethods, PipeMethodsAnswerWhileAnotherCallHoldsTheInnerLock) {
  auto h = make_fake_time_handle();
  ASSERT_TRUE(h->enable_telemetry(telemetry_config(), AppState::Foreground).has_value());
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    auto inner = h->lock_inner();
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait the calls could finish before the holder has the lock, and the test would
  // pass with no contention at all.
  locked.get_future().wait();
  auto answered = std::async(std::launch::async, [&] {
    h->flush_telemetry();
    h->set_telemetry_enabled(true);
    h->notify_app_state(AppState::Background);
    const bool flushed = h->flush_telemetry_blocking(10'000);
    return flushed && h->telemetry_stats().has_value();
  });
  const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The verdict is already stored, so the lock can go. Releasing and joining come before the
  // ASSERT, since an early return with a joinable thread would terminate the process, and a
  // blocked async task would hang its future's destructor.
  release.set_value();
  holder.join();
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(h->disable_telemetry().has_value());
}

TEST(TelemetryMethods, SwitchSetsTheDebugLogSwitchAndTheRoutingFlag) {
  auto h = make_fake_time_handle();
  FfiTelemetryConfig c = telemetry_config();
  c.debug_logging = true;
  c.routing_decisions = true;
  ASSERT_TRUE(h->enable_telemetry(c, AppState::Foreground).has_value());
  EXPECT_TRUE(host_log_debug());
  {
    // Scoped so that the guard is gone before the next enable_telemetry, which takes the same
    // lock.
    auto inner = h->lock_inner();
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE((*inner)->owners().transports.telemetry_attached());
    EXPECT_NE((*inner)->owners().telemetry.pipe(), nullptr);
  }
  c.debug_logging.reset();
  c.routing_decisions.reset();
  ASSERT_TRUE(h->enable_telemetry(c, AppState::Foreground).has_value());
  EXPECT_FALSE(host_log_debug());
  {
    auto inner = h->lock_inner();
    EXPECT_FALSE((*inner)->owners().transports.telemetry_attached())
        << "routing decisions off by default";
  }
  // The second enable already left the switch off, so it is turned on by hand: otherwise the check
  // after disabling would prove nothing.
  set_host_log_debug(true);
  ASSERT_TRUE(h->disable_telemetry().has_value());
  EXPECT_FALSE(host_log_debug());
  auto inner = h->lock_inner();
  EXPECT_EQ((*inner)->owners().telemetry.pipe(), nullptr);
}

TEST(TelemetryMethods, RefusedConfigurationLeavesTheRunningPipe) {
  auto h = make_fake_time_handle();
  ASSERT_TRUE(h->enable_telemetry(telemetry_config(), AppState::Foreground).has_value());
  // The session id identifies the pipe: finding it unchanged after the refusal shows that the pipe
  // was not replaced.
  const std::string session = h->telemetry_stats()->session_id;
  FfiTelemetryConfig bad = telemetry_config();
  bad.max_buffered_records = 0;
  auto refused = h->enable_telemetry(bad, AppState::Foreground);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "telemetry config invalid: max_buffered_records");
  ASSERT_TRUE(h->telemetry_stats().has_value());
  EXPECT_EQ(h->telemetry_stats()->session_id, session);
}

TEST(TelemetryMethods, PoisonedInnerLockFailsTheSwitchOnly) {
  auto h = make_fake_time_handle();
  ASSERT_TRUE(h->enable_telemetry(telemetry_config(), AppState::Foreground).has_value());
  try {
    auto inner = h->lock_inner();
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const char* poisoned = "Internal lock poisoned: inner: poisoned lock: another task failed inside";
  auto disabled = h->disable_telemetry();
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().display(), poisoned);
  auto enabled = h->enable_telemetry(telemetry_config(), AppState::Foreground);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().display(), poisoned);
  EXPECT_TRUE(h->telemetry_stats().has_value()) << "the pipe's methods keep working";
  EXPECT_TRUE(h->flush_telemetry_blocking(10'000));
  EXPECT_FALSE(h->telemetry_install_id().has_value());
}

}  // namespace
}  // namespace kestrane::ffi
