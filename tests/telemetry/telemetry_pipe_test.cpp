/*
 * Drives a running TelemetryPipe from outside: starting, flushing, app state changes, session ends
 * and shutdown, with uploads answered by a script instead of a network. A worker thread runs the
 * passes, so tests wait for it through flush_blocking, shutdown or polling with a limit. Several
 * tests hold the shared upload lock to keep a pass from finishing, which makes timeouts and
 * pending requests visible. That lock has to be released before a test expects a pass to complete.
 */
#include "telemetry/telemetry_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>

#include "base/fake_env.h"
#include "base/log.h"
#include "base/panic.h"
#include "telemetry/flush_reason.h"
#include "telemetry/pipe_worker.h"
#include "telemetry/upload_transport.h"

#include <deque>
#include <mutex>
#include <vector>

#include "telemetry/test_config.h"

namespace kestrane::telemetry {
namespace {

// Answers each request from its script (204 once the script runs out) and
// keeps what it was sent. Never touches the network.
struct ScriptedUpload final : HttpUploadTransport {
  UploadResult send(const UploadRequest& request) override {
    std::lock_guard l(mu);
    requests.push_back(request);
    if (script.empty()) return UploadResponse{204, std::nullopt, ""};
    UploadResult r = script.front();
    script.pop_front();
    return r;
  }
  std::mutex mu;
  std::deque<UploadResult> script;
  std::vector<UploadRequest> requests;
};

// Gives each test its own clock and upload script. start() fails the test on a refused
// configuration and then returns nullptr, so a test that expects a refusal has to call
// TelemetryPipe::start itself.
struct TelemetryPipeTest : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::shared_ptr<ScriptedUpload> upload = std::make_shared<ScriptedUpload>();

  std::shared_ptr<TelemetryPipe> start(AppState state = AppState::Foreground, TelemetryConfig c = testing::valid_config()) {
    auto pipe = TelemetryPipe::start(std::move(c), state, env, std::nullopt, ScrubSecret{}, UploadService{upload, "https://ingest.test/v1/events"});
    EXPECT_TRUE(pipe.has_value());
    return pipe ? *pipe : nullptr;
  }
};

TEST_F(TelemetryPipeTest, StatsRightAfterStartingAreEmpty) {
  auto pipe = start();
  const TelemetryStats s = pipe->stats();
  EXPECT_EQ(s.buffered_events, 0u);
  EXPECT_EQ(s.sent_events, 0u);
  EXPECT_EQ(s.accepted_events, 0u);
  EXPECT_EQ(s.dropped_events, 0u);
  EXPECT_EQ(s.session_id.size(), 36u);
  EXPECT_EQ(base::Uuid::parse(s.session_id)->version(), 4u);
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_FALSE(s.last_success_ms.has_value());
}

TEST_F(TelemetryPipeTest, StartRefusesAnInvalidConfiguration) {
  TelemetryConfig c = testing::valid_config();
  c.max_batch_bytes = 0;
  auto pipe = TelemetryPipe::start(c, AppState::Foreground, env, std::nullopt, ScrubSecret{}, UploadService{upload, "https://ingest.test/v1/events"});
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().display(), "telemetry config invalid: max_batch_bytes");
}

TEST_F(TelemetryPipeTest, BlockingFlushWaitsForItsPass) {
  auto pipe = start();
  {
    // While a pass cannot finish, a zero timeout gives up at once.
    auto held = pipe->shared()->upload.lock();
    EXPECT_FALSE(pipe->flush_blocking(0));
  }
  EXPECT_TRUE(pipe->flush_blocking(10'000));
  EXPECT_TRUE(pipe->flush_blocking(10'000));
}

// Counts how often the clock is read, to tell an idle worker from a spinning one.
struct CountingEnv final : base::Env {
  std::int64_t wall_clock_ms() const override { return inner.wall_clock_ms(); }
  std::uint64_t monotonic_ns() const override {
    ++reads;
    return inner.monotonic_ns();
  }
  void random_bytes(std::span<std::uint8_t> out) override { inner.random_bytes(out); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadline_ns) override {
    return inner.wait_until(cv, lock, deadline_ns);
  }
  base::FakeEnv inner;
  mutable std::atomic<std::uint64_t> reads{0};
};

// Turning milliseconds into nanoseconds overflows 64 bits for large values. 18'446'744'073'710 ms
// is 448'385 ns more than UINT64_MAX and would wrap to 448'384 ns, under half a millisecond, so a
// flush that did not saturate would give up almost at once. 9'223'372'036'854 ms still fits, just
// below the signed limit.
TEST(TelemetryPipeDeadlines, FarDeadlinesSaturateInsteadOfSpinningOrGivingUp) {
  auto env = std::make_shared<CountingEnv>();
  auto upload = std::make_shared<ScriptedUpload>();
  TelemetryConfig c = testing::valid_config();
  c.flush_interval_ms = UINT64_MAX;
  auto pipe = TelemetryPipe::start(c, AppState::Foreground, env, std::nullopt, ScrubSecret{},
                                   UploadService{upload, "https://ingest.test/v1/events"});
  ASSERT_TRUE(pipe.has_value());
  // An idle worker waits: it reads the clock a handful of times, not in a loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t before = env->reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(env->reads.load() - before, 20u);
  // Timeouts past what nanoseconds hold still wait for the pass.
  for (std::uint64_t timeout_ms : {std::uint64_t{9'223'372'036'854}, std::uint64_t{18'446'744'073'710}, UINT64_MAX})
    EXPECT_TRUE((*pipe)->flush_blocking(timeout_ms)) << timeout_ms;
  EXPECT_TRUE((*pipe)->shutdown(std::chrono::seconds(3)));
}

// A host storage provider whose every answer is an internal failure, as a
// callback answering status 2 becomes.
struct PanickingStore final : protocol::ProtocolStateStorageProvider {
  protocol::StateResult<void> store(std::string_view, std::string_view, base::ByteView) override { fail(); }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view, std::string_view) override { fail(); }
  protocol::StateResult<void> remove(std::string_view, std::string_view) override { fail(); }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view) override { fail(); }
  // [[noreturn]] lets the overrides end without returning a result. The thrown Panic travels up
  // into the pass that called the store.
  [[noreturn]] void fail() {
    ++calls;
    throw Panic("host storage callback failed");
  }
  std::atomic<int> calls{0};
};

TEST_F(TelemetryPipeTest, APanickingPassFailsAloneAndTheWorkerGoesOn) {
  base::log::CaptureSink logs;
  auto pipe = start();
  auto store = std::make_shared<PanickingStore>();
  protocol::RecordKey key;
  key.fill(7);
  pipe->attach_store(store, key);
  // The store throws on every call, yet the flush returns true: the result says that the pass
  // ended, not that its work succeeded.
  EXPECT_TRUE(pipe->flush_blocking(10'000));
  EXPECT_GT(store->calls.load(), 0);
  const auto failed = logs.with_message(kWorkerPassFailed);
  ASSERT_FALSE(failed.empty());
  ASSERT_NE(failed[0].field("error"), nullptr);
  EXPECT_EQ(*failed[0].field("error"), "host storage callback failed");
  // Later passes still run and the pipe still stops in time.
  EXPECT_TRUE(pipe->flush_blocking(10'000));
  EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(3)));
}

TEST_F(TelemetryPipeTest, ShutdownTwiceAndFlushAfterShutdown) {
  auto pipe = start();
  EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(3)));
  // The worker has already ended, so a zero bound is enough. A flush after that returns false, as
  // no worker is left to run its pass.
  EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(0)));
  EXPECT_FALSE(pipe->flush_blocking(1'000));
  std::lock_guard l(pipe->shared()->worker_mu);
  EXPECT_TRUE(pipe->shared()->worker.ended);
}

TEST_F(TelemetryPipeTest, ShutdownThatTimesOutLeavesTheWorkerToFinish) {
  auto pipe = start();
  auto shared = pipe->shared();
  {
    auto held = shared->upload.lock();
    // The bound runs on the pipe's Env: real time passing does not end it,
    // the test's clock passing it does.
    std::atomic<bool> returned{false};
    // Starts as true so that the false checked below must come from shutdown. The stopper writes
    // it before setting returned, and the test reads it after join.
    bool result = true;
    std::thread stopper([&] {
      result = pipe->shutdown(std::chrono::milliseconds(20));
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // EXPECT and not ASSERT: leaving the test early would destroy a thread that is still joinable,
    // which calls std::terminate.
    EXPECT_FALSE(returned.load());
    // The clock moves in steps of 10 ms until shutdown gives up. Repeating the step, instead of
    // jumping once past 20 ms, also covers a stopper that reads its start time late.
    while (!returned.load()) {
      env->advance_ms(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopper.join();
    EXPECT_FALSE(result);
  }
  // The worker finishes its Shutdown pass on its own.
  std::unique_lock l(shared->worker_mu);
  // The upload lock is free again, so the pass can end. This wait uses real time, and the
  // predicate also covers a worker that ended before the wait began.
  EXPECT_TRUE(shared->worker_cv.wait_for(l, std::chrono::seconds(10), [&] { return shared->worker.ended; }));
}

TEST_F(TelemetryPipeTest, DroppingThePipeDoesNotWaitForTheWorker) {
  auto pipe = start();
  // A weak pointer, since a shared one held by the test would keep the state alive and it could
  // never expire. The poll below allows about five seconds.
  std::weak_ptr<PipeShared> shared = pipe->shared();
  pipe.reset();
  // The worker still holds the shared state until it has ended.
  for (int i = 0; i < 1000 && !shared.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(shared.expired());
}

TEST_F(TelemetryPipeTest, AppStateTransitions) {
  auto pipe = start();
  const std::string first = pipe->stats().session_id;
  pipe->notify_app_state(AppState::Foreground);
  EXPECT_EQ(pipe->stats().session_id, first) << "Foreground without Background keeps the session";
  pipe->notify_app_state(AppState::Background);
  pipe->notify_app_state(AppState::Background);
  EXPECT_EQ(pipe->stats().session_id, first) << "going to the background only pauses the session";
  // Inactive does not clear the background flag that Background set. The Foreground after it does,
  // and it also starts the new session.
  pipe->notify_app_state(AppState::Inactive);
  EXPECT_TRUE(base::lock_or_recover(pipe->shared()->recording)->background());
  pipe->notify_app_state(AppState::Foreground);
  const std::string second = pipe->stats().session_id;
  EXPECT_NE(second, first) << "back in the foreground a new session starts";
  EXPECT_FALSE(base::lock_or_recover(pipe->shared()->recording)->background());
}

TEST_F(TelemetryPipeTest, BackgroundTwiceRequestsOnePass) {
  auto pipe = start();
  auto shared = pipe->shared();
  std::uint8_t pending = 0;
  {
    // Keep the worker inside a pass so the request bits stay visible.
    auto held = shared->upload.lock();
    // This first request gets the worker into a pass, where the held upload lock stops it. Once
    // pending is 0 the worker has taken the request, and bits set from then on stay visible.
    // Without this wait the explicit flush could still be pending and mix with the background bit.
    pipe->request_flush();
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(shared->worker_mu);
        if (shared->worker.pending == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pipe->notify_app_state(AppState::Background);
    pipe->notify_app_state(AppState::Background);
    std::lock_guard l(shared->worker_mu);
    pending = shared->worker.pending;
  }
  EXPECT_EQ(pending, flush_reason::kWentBackground);
}

TEST_F(TelemetryPipeTest, StartingInTheBackgroundAndWhileDisabled) {
  auto pipe = start(AppState::Background);
  EXPECT_TRUE(base::lock_or_recover(pipe->shared()->recording)->background());
  // While disabled, a return to the foreground clears the background flag but keeps the session
  // id; the same step with telemetry enabled starts a new session.
  pipe->set_enabled(false);
  const std::string id = pipe->stats().session_id;
  pipe->notify_app_state(AppState::Foreground);
  EXPECT_FALSE(base::lock_or_recover(pipe->shared()->recording)->background());
  EXPECT_EQ(pipe->stats().session_id, id) << "disabled: only the flag moves";
  pipe->end_session();
  EXPECT_EQ(pipe->stats().session_id, id) << "ending a session while disabled does nothing";
  pipe->set_enabled(true);
  pipe->end_session();
  EXPECT_NE(pipe->stats().session_id, id);
}

TEST_F(TelemetryPipeTest, EndingASessionCutsAndUploadsItsSummary) {
  auto pipe = start();
  const std::string session = pipe->stats().session_id;
  // The request is checked as soon as end_session returns, so the test relies on the upload having
  // been made by then.
  pipe->end_session();
  ASSERT_EQ(upload->requests.size(), 1u);
  const UploadRequest& r = upload->requests[0];
  EXPECT_EQ(r.url, "https://ingest.test/v1/events");
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer key-123"}));
  EXPECT_EQ(r.headers[4].second, "kestrane-sdk/0.28.0 (android/14)");
  EXPECT_NE(r.body.find(session), std::string::npos) << "the batch carries the ended session";
  const TelemetryStats s = pipe->stats();
  // The one event is the session summary. The default 204 answer carries no count, and the whole
  // batch is then taken as accepted.
  EXPECT_EQ(s.sent_events, 1u);
  EXPECT_EQ(s.accepted_events, 1u);
  EXPECT_EQ(s.last_success_ms, env->wall_clock_ms());
  EXPECT_NE(s.session_id, session);
}

TEST_F(TelemetryPipeTest, FailuresShowInTheStatisticsAndSwitchedOffDropsTheQueue) {
  auto pipe = start();
  // The failed connection leaves the summary queued with nothing counted as sent. The 403 further
  // down then drops that same event, which makes dropped_events 1.
  upload->script.push_back(std::unexpected(std::string("could not connect")));
  pipe->end_session();
  EXPECT_EQ(pipe->stats().last_error, "could not connect");
  EXPECT_EQ(pipe->stats().sent_events, 0u);
  {
    auto u = base::lock_or_recover(pipe->shared()->upload);
    EXPECT_TRUE(u->backoff_active);
    u->backoff_active = false;  // let the next pass try at once
  }
  upload->script.push_back(UploadResponse{403, std::nullopt, R"({"error":"telemetry_disabled"})"});
  EXPECT_TRUE(pipe->flush_blocking(10'000));
  TelemetryStats s = pipe->stats();
  EXPECT_EQ(s.last_error, "ingest responded 403 (telemetry_disabled)");
  EXPECT_EQ(s.dropped_events, 1u);
  EXPECT_TRUE(pipe->shared()->switched_off.load());
  pipe->end_session();  // its summary is dropped unsent
  // Still two requests, the failed connection and the 403: once switched off, ending a session
  // adds a drop but sends nothing.
  EXPECT_EQ(upload->requests.size(), 2u);
  EXPECT_EQ(pipe->stats().dropped_events, 2u);
}

TEST(TelemetryPipeTexts, InstallId) {
  EXPECT_FALSE(install_id_for(std::nullopt).has_value());
  std::array<std::uint8_t, 16> secret{};
  secret[0] = 7;
  // The id is 32 lowercase hex digits. The same secret gives the same id again, and changing one
  // byte of it gives another.
  const auto a = install_id_for(secret);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(install_id_for(secret), a);
  secret[0] = 8;
  EXPECT_NE(install_id_for(secret), a);
}

}  // namespace
}  // namespace kestrane::telemetry
