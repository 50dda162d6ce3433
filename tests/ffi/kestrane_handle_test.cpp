// The protocol handle: construction, lifecycle, lock diagnostics and event
// delivery, through the bodies the exports call.
#include "ffi/kestrane_handle.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "ffi/config_mapping.h"
#include "ffi/handle_components.h"
#include "handle_fixture.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::ffi {
namespace {

using testing::valid_config;

// Throws rather than asserting, since gtest's fatal assertions work only in functions that return
// void. An exception leaving a test body fails that test with the handle's own error text.
ObjectRef<Kestrane> make(FfiConfig c = valid_config()) {
  auto h = Kestrane::construct_new(std::move(c));
  if (!h) throw std::runtime_error(h.error().display());
  return std::move(*h);
}

// Folds both outcomes into one string, so a case needs a single comparison: the error text when
// construction fails, or the marker "(built)" when it succeeds. A handle that was built is dropped
// on return.
std::string refusal(FfiConfig c) {
  auto h = Kestrane::construct_new(std::move(c));
  return h ? "(built)" : h.error().display();
}

// Each case makes its change to a valid configuration and expects the exact refusal text. A null
// text asks only that construction fails, whatever the wording.
TEST(KestraneConstruction, RefusesWhatValidationRefuses) {
  struct Case {
    const char* what;
    std::function<void(FfiConfig&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"no transport", [](FfiConfig& c) { c.enable_internet = false; },
       "Invalid configuration: At least one transport must be enabled"},
      {"ttl 0", [](FfiConfig& c) { c.initial_ttl = 0; }, "Invalid configuration: initial_ttl must be greater than 0"},
      {"require without enable", [](FfiConfig& c) { c.require_encryption = true; },
       "Invalid configuration: encryption.require_encryption requires encryption.enabled=true"},
      {"global under per peer", [](FfiConfig& c) { c.max_pending_global = 8; },
       "Invalid configuration: encryption.pending_queue.max_pending_global must be >= max_pending_per_peer"},
      {"jitter min over the default max",
       [](FfiConfig& c) {
         // The section is optional and has to exist before a field is set. Only the minimum
         // changes here, so 300 is compared with the default maximum, the 200ms in the message.
         c.mesh_relay = FfiMeshRelayConfig{};
         c.mesh_relay->jitter_min_ms = 300;
       },
       "Invalid configuration: mesh_relay.jitter_min (300ms) must not exceed mesh_relay.jitter_max (200ms)"},
      // Host durations past the core's range saturate before validation.
      {"jitter saturated at both ends",
       [](FfiConfig& c) {
         // Minimum and maximum saturate to the same value, so the minimum does not exceed the
         // maximum and the later check on the sum is the one that answers. The message shows the
         // largest 64-bit nanosecond count, 9,223,372,036,854,775,807, cut to whole milliseconds:
         // 9223372036854.
         c.mesh_relay = FfiMeshRelayConfig{};
         c.mesh_relay->jitter_min_ms = UINT64_MAX;
         c.mesh_relay->jitter_max_ms = UINT64_MAX;
       },
       "Invalid configuration: mesh_relay.jitter_max + mesh_relay.bias_max_handicap (9223372036854ms) must stay "
       "under the 5000ms overdue cut-off, or every biased forward is abandoned instead of sent"},
      {"jitter max that would wrap below a millisecond",
       [](FfiConfig& c) {
         c.mesh_relay = FfiMeshRelayConfig{};
         // In nanoseconds this is 18,446,744,073,710,000,000, which is 448,384 past 2^64.
         // Unchecked 64-bit arithmetic would leave about 0.45 ms, a harmless-looking jitter, so
         // the refusal shows that the value saturated instead.
         c.mesh_relay->jitter_max_ms = 18'446'744'073'710;
       },
       "Invalid configuration: mesh_relay.jitter_max + mesh_relay.bias_max_handicap (9223372036854ms) must stay "
       "under the 5000ms overdue cut-off, or every biased forward is abandoned instead of sent"},
      {"handicap at the first overflowing millisecond",
       [](FfiConfig& c) {
         c.mesh_relay = FfiMeshRelayConfig{};
         // One millisecond less still fits a signed 64-bit nanosecond count. This value gives
         // 9,223,372,036,855,000,000, just over the limit of 9,223,372,036,854,775,807.
         c.mesh_relay->bias_max_handicap_ms = 9'223'372'036'855;
       },
       "Invalid configuration: mesh_relay.jitter_max + mesh_relay.bias_max_handicap (9223372036854ms) must stay "
       "under the 5000ms overdue cut-off, or every biased forward is abandoned instead of sent"},
      {"bad user id", [](FfiConfig& c) { c.user_id = "a/b"; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one case's change from causing the next one's
    // refusal.
    FfiConfig config = valid_config();
    c.change(config);
    const std::string got = refusal(config);
    if (c.text)
      EXPECT_EQ(got, c.text) << c.what;
    else
      EXPECT_NE(got, "(built)") << c.what;
  }
}

TEST(KestraneConstruction, HostDurationsSaturate) {
  FfiConfig c = valid_config();
  c.mesh_relay = FfiMeshRelayConfig{};
  // The pairs sit on both sides of each edge: zero stays zero, 9'223'372'036'854 is the last value
  // converted exactly, the next one saturates, and 18'446'744'073'710 is where an unsigned 64-bit
  // product would wrap to a small number.
  const std::pair<std::uint64_t, protocol::Duration> cases[] = {
      {0, protocol::Duration::zero()},
      {9'223'372'036'854, std::chrono::milliseconds(9'223'372'036'854)},
      {9'223'372'036'855, protocol::Duration::max()},
      {18'446'744'073'710, protocol::Duration::max()},
      {UINT64_MAX, protocol::Duration::max()},
  };
  for (const auto& [ms, want] : cases) {
    c.mesh_relay->activity_window_ms = ms;
    EXPECT_EQ(to_protocol_config(c).mesh_relay.activity_window, want) << ms;
  }
  // Saturating is not itself a reason for refusal: a window of the maximum length still validates,
  // while the same host value as a jitter maximum is refused for breaking the cut-off.
  c.mesh_relay->activity_window_ms = UINT64_MAX;
  EXPECT_EQ(refusal(c), "(built)");
}

// The constructor's parking switch is the retry section's pacing switch.
TEST(KestraneConstruction, ParkUnreachableTurnsPacedRetriesOn) {
  FfiConfig c = valid_config();
  EXPECT_FALSE(to_protocol_config(c).retry.pacing_enabled);
  c.park_unreachable = true;
  EXPECT_TRUE(to_protocol_config(c).retry.pacing_enabled);
}

// Nostr alone meets the rule that at least one transport is enabled, and a custody section with
// nothing but its switch set passes validation on its defaults.
TEST(KestraneConstruction, AcceptsOnlyNostrAndCustodyWithDefaults) {
  FfiConfig nostr_only = valid_config();
  nostr_only.enable_internet = false;
  nostr_only.enable_nostr = true;
  EXPECT_EQ(refusal(nostr_only), "(built)");
  FfiConfig custody = valid_config();
  custody.custody = FfiCustodyConfig{};
  custody.custody->enabled = true;
  EXPECT_EQ(refusal(custody), "(built)");
}

// Construction is done in its two steps, first the core and then the handle around it, so that the
// shared lock can be poisoned in between.
TEST(KestraneConstruction, AListenerThatCannotBeRegisteredFailsTheConstruction) {
  auto config = to_protocol_config(valid_config());
  HandleComponentFactory factory(base::system_env());
  auto core = protocol::ProtocolCore::create(config, base::system_env(), factory);
  ASSERT_TRUE(core.has_value());
  // The exception unwinds through the scope that holds the guard, which is what marks the lock as
  // poisoned. Catching it here lets the test go on with the lock in that state.
  try {
    auto g = (*core)->owners().shared.lock();
    throw Panic("a failure while the shared state is held");
  } catch (const Panic&) {
  }
  // Installed after the poisoning, so the single line counted below comes from building the
  // handle.
  base::log::CaptureSink logs;
  auto h = Kestrane::from_core(std::move(*core), nullptr, base::system_env(), {});
  ASSERT_FALSE(h.has_value()) << "a handle that would never deliver an event is not built";
  EXPECT_EQ(h.error().display(), "Shared state mutex poisoned");
  EXPECT_EQ(logs.with_message("Failed to lock shared state in on_event").size(), 1u);
}

// Walks the whole cycle and, after a refused call, checks that the state has not moved: a second
// start gives an error and leaves the handle Running.
TEST(KestraneLifecycle, StateFollowsSuccessfulTransitionsOnly) {
  auto h = make();
  EXPECT_EQ(h->get_state(), ProtocolState::Stopped);
  EXPECT_TRUE(h->process().has_value()) << "process before start does nothing";
  EXPECT_EQ(h->pause().error().display(), "Protocol not started");
  ASSERT_TRUE(h->start().has_value());
  EXPECT_EQ(h->get_state(), ProtocolState::Running);
  EXPECT_EQ(h->start().error().display(), "Protocol already started");
  EXPECT_EQ(h->get_state(), ProtocolState::Running);
  EXPECT_EQ(h->resume().error().display(), "Invalid configuration: Protocol is not paused");
  ASSERT_TRUE(h->pause().has_value());
  EXPECT_EQ(h->get_state(), ProtocolState::Paused);
  ASSERT_TRUE(h->resume().has_value());
  EXPECT_EQ(h->get_state(), ProtocolState::Running);
  EXPECT_TRUE(h->process().has_value());
  ASSERT_TRUE(h->stop().has_value());
  EXPECT_EQ(h->get_state(), ProtocolState::Stopped);
  EXPECT_TRUE(h->stop().has_value()) << "stop on a stopped handle succeeds";
}

// The exact JSON fixes the field order and the ratio written as 0.0. The empty second poll shows
// that start raised one event and no more.
TEST(KestraneLifecycle, StartDeliversOneZeroNetworkMetricsEvent) {
  auto h = make();
  ASSERT_TRUE(h->start().has_value());
  EXPECT_EQ(h->poll_event(),
            "{\"type\":\"network_metrics\",\"neighbor_count\":0,\"relay_count\":0,\"delivery_ratio\":0.0,"
            "\"avg_latency_ms\":0}");
  EXPECT_EQ(h->poll_event(), std::nullopt);
}

TEST(KestraneLocks, DiagnosticsReportTheHolderWithoutWaiting) {
  auto h = make();
  EXPECT_EQ(h->protocol_lock_diagnostics(), (LockDiagnostics{false, "", "", 0}));

  // The two flags order the threads: holding is set only once the lock is owned, and release only
  // after both readings are taken, so both fall within a single hold.
  std::atomic<bool> holding{false}, release{false};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "worker");
    auto g = h->lock_inner();
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const LockDiagnostics first = h->protocol_lock_diagnostics();
  // The sleep lasts at least 25 ms while the check asks for a growth of 20, which leaves room for
  // rounding to whole milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const LockDiagnostics later = h->protocol_lock_diagnostics();
  // The worker is released and joined before the readings are judged, so a failed expectation
  // cannot leave it holding the lock.
  release = true;
  worker.join();
  EXPECT_TRUE(first.locked);
  EXPECT_EQ(first.holder_thread, "worker");
  // The recorded location is where lock_inner was called, in this file. Only the file name and
  // colon are matched, so edits that shift the lines do not break the test.
  EXPECT_NE(first.holder_location.find("kestrane_handle_test.cpp:"), std::string::npos) << first.holder_location;
  EXPECT_GE(later.held_for_ms, first.held_for_ms + 20);
  EXPECT_FALSE(h->protocol_lock_diagnostics().locked);
}

TEST(KestraneLocks, AnUnnamedThreadGetsAStableLabel) {
  auto h = make();
  std::string first, second;
  std::thread t([&] {
    {
      // The inner scope frees this guard before the lock is taken again, so the labels come from
      // two separate holds by one thread.
      auto g = h->lock_inner();
      first = h->protocol_lock_diagnostics().holder_thread;
    }
    auto again = h->lock_inner();
    second = h->protocol_lock_diagnostics().holder_thread;
  });
  t.join();
  EXPECT_TRUE(first.starts_with("unnamed-ThreadId(")) << first;
  EXPECT_EQ(first, second);
}

// The holder record is written without a lock: a reader racing holders that
// come and go on short-lived threads sees either no holder or one whole
// record, never a mix of two.
TEST(KestraneLocks, DiagnosticsNeverMixTwoHolders) {
  auto h = make();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // 200 threads, one after another, take the lock 20 times each, 4000 holds in all. Each guard
    // lives for one pass of the inner loop, and the join keeps holders from overlapping, so the
    // only race is with the reader.
    for (int i = 0; i < 200; ++i) {
      std::thread t([&, i] {
        pthread_setname_np(pthread_self(), i % 2 ? "odd-holder" : "even-holder");
        for (int k = 0; k < 20; ++k) auto g = h->lock_inner();
      });
      t.join();
    }
    done = true;
  });
  int seen = 0;
  while (!done) {
    const LockDiagnostics d = h->protocol_lock_diagnostics();
    if (!d.locked) {
      // The whole record is compared: a reading that says unlocked must not carry a name, place or
      // time left over from the last holder.
      EXPECT_EQ(d, (LockDiagnostics{false, "", "", 0}));
      continue;
    }
    ++seen;
    // A reading pieced together from the two names would match neither of them.
    EXPECT_TRUE(d.holder_thread == "odd-holder" || d.holder_thread == "even-holder") << d.holder_thread;
    EXPECT_NE(d.holder_location.find("kestrane_handle_test.cpp:"), std::string::npos) << d.holder_location;
  }
  churn.join();
  EXPECT_FALSE(h->protocol_lock_diagnostics().locked);
  (void)seen;  // how many holds were caught depends on scheduling
}

// A core that is not running has nothing to tick, so process answers without
// the inner lock: it returns while another thread holds that lock. The holder
// waits for the return, so a process that waited for the lock would find the
// holder giving up (after a long while) and the test fails instead of hanging.
TEST(KestraneLocks, ProcessOnACoreNotRunningReturnsWhileTheInnerLockIsHeld) {
  auto h = make();
  // Yields true only if process succeeded and returned before the holder's wait ran out. It is run
  // once for each state in which the core is not running.
  auto returns_while_held = [&] {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, returned = false, gave_up = false;
    std::thread holder([&] {
      auto g = h->lock_inner();
      std::unique_lock l(m);
      holding = true;
      cv.notify_all();
      // Waiting gives up m but keeps the inner lock, so the lock stays held for the whole call to
      // process. The wait yields false only if the 30 seconds pass with returned still unset, and
      // that becomes gave_up.
      gave_up = !cv.wait_for(l, std::chrono::seconds(30), [&] { return returned; });
    });
    {
      std::unique_lock l(m);
      // The predicate covers a holder that sent its notification before this wait began.
      cv.wait(l, [&] { return holding; });
    }
    // Called without m held: the holder needs m back to end its wait, even on a time-out, so
    // holding it here could turn a blocked process into a hang.
    const bool ok = h->process().has_value();
    {
      std::lock_guard l(m);
      returned = true;
    }
    cv.notify_all();
    // Joining first makes the holder's last write to gave_up visible to the read below.
    holder.join();
    return ok && !gave_up;
  };
  EXPECT_TRUE(returns_while_held()) << "never started";
  ASSERT_TRUE(h->start().has_value());
  ASSERT_TRUE(h->pause().has_value());
  EXPECT_TRUE(returns_while_held()) << "paused";
  ASSERT_TRUE(h->resume().has_value());
  ASSERT_TRUE(h->stop().has_value());
  EXPECT_TRUE(returns_while_held()) << "stopped after running";

  // Skipping the lock never hides a poisoned one: process takes it and reports.
  auto poisoned = make();
  try {
    auto g = poisoned->lock_inner();
    throw Panic("broken invariant");
  } catch (const Panic&) {
  }
  // Asked twice on purpose: the first report does not clear the poison, and the second call fails
  // as well.
  ASSERT_FALSE(poisoned->process().has_value());
  EXPECT_EQ(poisoned->process().error().display(),
            "Internal lock poisoned: inner: poisoned lock: another task failed inside");
}

TEST(KestraneLocks, AFailureInsideTheCorePoisonsTheInnerLock) {
  auto h = make();
  try {
    auto g = h->lock_inner();
    throw Panic("broken invariant");
  } catch (const Panic&) {
  }
  base::log::CaptureSink logs;
  // The state can still be read after this refusal, and it stays Stopped because the start did not
  // take effect.
  EXPECT_EQ(h->start().error().display(), "Internal lock poisoned: inner: poisoned lock: another task failed inside");
  EXPECT_EQ(h->get_state(), ProtocolState::Stopped);
  // The recovering form still works, and says so each time.
  h->lock_inner_recovering();
  // One warning for the one recovering call: the start refused above does not log a recovery.
  const auto warned = logs.with_message("Mutex poisoned — recovering with inner value");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("lock"), "inner");
  EXPECT_EQ(warned[0].target, "kestrane_hostbind");
}

class KestraneEvents : public ::testing::Test {
 protected:
  // Handlers set by these tests capture locals of the test body by reference. Clearing the handler
  // here keeps a later event from reaching variables that are gone.
  void TearDown() override { testing::set_event_handler(nullptr); }
};

TEST_F(KestraneEvents, TheQueueKeepsTheNewestThousand) {
  auto h = make();
  // One event more than the queue holds, so exactly one has to go.
  for (int i = 0; i < 1001; ++i) h->emit_test_event();
  EXPECT_EQ(h->events()->queued(), 1000u);
  int polled = 0;
  while (h->poll_event()) ++polled;
  EXPECT_EQ(polled, 1000);
}

TEST_F(KestraneEvents, TheQueueIsBoundedByBytesAndLogsWhatItDrops) {
  HostEvents events;
  base::log::CaptureSink logs;
  protocol::event::FileReceived big;
  // Base64 turns 3 bytes into 4 characters, so 4,718,592 raw bytes become 6,291,456 characters,
  // the 6 MiB that count against the bound.
  big.file_data = protocol::event::FileData({base::Bytes(6 * 1024 * 1024 / 4 * 3, 'A')});  // 6 MiB of base64
  // The third push would bring the queue to 18 MiB, so one event is dropped and 12 MiB stay; the
  // fourth does the same. Hence two queued events and two log records, each reporting one drop.
  for (int i = 0; i < 4; ++i) events.push(big);
  EXPECT_EQ(events.queued(), 2u) << "two 6 MiB events fit in 16 MiB, a third does not";
  events.push(protocol::event::MediaSent{"f", "file", "bob"});
  EXPECT_EQ(events.queued(), 3u) << "a small event still fits beside them";
  const auto dropped = logs.with_message(kEventQueueDropped);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(*dropped[0].field("dropped"), "1");
  // One event larger than the bound alone stays: a polling host still gets it.
  HostEvents alone;
  // The byte added to three quarters of the bound starts another base64 group, so the encoded data
  // alone is 4 characters over it.
  big.file_data = protocol::event::FileData({base::Bytes(kEventQueueByteCap / 4 * 3 + 1, 'B')});
  alone.push(big);
  EXPECT_EQ(alone.queued(), 1u);
}

// Events withheld while the stores cannot sync reach the host in order
// once they can, ahead of what the releasing call raised itself.
TEST_F(KestraneEvents, WithheldEventsComeOutInOrderWhenReleased) {
  auto h = make();
  // Withheld events are kept apart from the queue: both the queued count and a poll see nothing
  // until the release.
  h->events()->withhold(true);
  h->events()->push(protocol::event::NeighborLost{"p1"});
  h->events()->push(protocol::event::NeighborLost{"p2"});
  EXPECT_EQ(h->events()->queued(), 0u);
  EXPECT_FALSE(h->poll_event());
  {
    auto g = h->lock_inner();
    ASSERT_TRUE(g);
    (*g)->owners().events.emit(protocol::event::NeighborLost{"p3"});
    // Released while the inner lock is held, so delivery waits until the guard goes. p3 was
    // emitted before this line and still comes out after p1 and p2.
    h->events()->withhold(false);
    EXPECT_EQ(h->events()->queued(), 0u) << "nothing reaches the host while the inner lock is held";
  }
  for (const char* peer : {"p1", "p2", "p3"})
    EXPECT_EQ(h->poll_event(), std::string("{\"type\":\"neighbor_lost\",\"peer_id\":\"") + peer + "\"}");
  EXPECT_FALSE(h->poll_event());
}

TEST_F(KestraneEvents, CoreEventsReachTheHostAfterTheInnerLockIsFree) {
  auto h = make();
  std::vector<std::string> seen;
  // Starts as true so that the final check also fails if the callback never runs.
  bool locked_during_callback = true;
  testing::set_event_handler([&](std::uint64_t, const std::string& json) {
    seen.push_back(json);
    locked_during_callback = h->protocol_lock_diagnostics().locked;
    // Calling back into the handle from the callback does not deadlock.
    EXPECT_TRUE(h->process().has_value());
  });
  h->set_event_callback(EventCallback::wrap(1));
  {
    auto g = h->lock_inner();
    ASSERT_TRUE(g);
    (*g)->owners().events.emit(protocol::event::NeighborLost{"p1"});
    // The emitted event is in neither place yet, callback or queue. Both receive it when the
    // guard's scope ends.
    EXPECT_TRUE(seen.empty()) << "nothing reaches the host while the inner lock is held";
    EXPECT_EQ(h->events()->queued(), 0u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"type\":\"neighbor_lost\",\"peer_id\":\"p1\"}"}));
  EXPECT_FALSE(locked_during_callback);
  EXPECT_EQ(h->poll_event(), seen[0]) << "the callback and the queue both get it";
}

// Takes three routes to the callback, the event raised by start, the test event and one emitted by
// the core. Each time the handler throws, the event can still be polled, and one warning is
// logged, three in all.
TEST_F(KestraneEvents, AFailingCallbackKeepsTheEventQueuedAndTheCallSucceeds) {
  auto h = make();
  testing::set_event_handler([](std::uint64_t, const std::string&) { throw std::runtime_error("host is unhappy"); });
  h->set_event_callback(EventCallback::wrap(1));
  base::log::CaptureSink logs;
  ASSERT_TRUE(h->start().has_value());
  EXPECT_TRUE(h->poll_event().has_value());
  h->emit_test_event();
  EXPECT_TRUE(h->poll_event().has_value());
  {
    auto g = h->lock_inner();
    ASSERT_TRUE(g);
    (*g)->owners().events.emit(protocol::event::NeighborLost{"p1"});
  }
  EXPECT_EQ(h->poll_event(), "{\"type\":\"neighbor_lost\",\"peer_id\":\"p1\"}") << "an event of the core too";
  const auto warned = logs.with_message(kEventCallbackFailed);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(*warned[0].field("error"), "Callback interface failure: host is unhappy");
}

TEST_F(KestraneEvents, ASecondCallbackReplacesTheFirst) {
  auto h = make();
  std::vector<std::uint64_t> calls;
  // The handler receives the number its callback was wrapped with, so the list shows which
  // callback took each event. Had the first one stayed registered, the second event would have
  // added another 1.
  testing::set_event_handler([&](std::uint64_t handle, const std::string&) { calls.push_back(handle); });
  h->set_event_callback(EventCallback::wrap(1));
  h->emit_test_event();
  h->set_event_callback(EventCallback::wrap(2));
  h->emit_test_event();
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace kestrane::ffi
