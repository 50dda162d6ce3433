// A device's wall clock stepped while a message waits (an NTP correction, a
// user putting a wrong date right): the waits of a run are measured on the
// monotonic clock, so a lost frame is still tried again on its schedule and
// the outbox lifetime ends a message after the same time it always would.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"

namespace kestrane::ffi {
namespace {

constexpr std::int64_t kTwoHoursMs = 2 * 3'600'000ll;
constexpr std::int64_t kTenYearsMs = 3'650ll * 86'400'000ll;
constexpr std::int64_t kWeekMs = 7 * 86'400'000ll;

struct ClockStep {
  const char* name;
  std::vector<std::int64_t> steps_ms;  // wall-clock steps, one after another, the monotonic clock still
};

const ClockStep kClockSteps[] = {
    {"no step", {}},
    {"back 2 h", {-kTwoHoursMs}},
    {"forward 10 years", {kTenYearsMs}},
    {"forward 10 years, then back", {kTenYearsMs, -kTenYearsMs}},
};

struct SteppedSender {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  ObjectRef<Kestrane> alice = make();

  ObjectRef<Kestrane> make() {
    FfiConfig c = testing::valid_config();
    auto h = Kestrane::construct_new(c, env);
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    EXPECT_TRUE((*h)->start());
    EXPECT_TRUE((*h)->internet_status_changed(true));
    return std::move(*h);
  }
  void step(const ClockStep& c) {
    for (std::int64_t s : c.steps_ms) env->set_wall_clock_ms(env->wall_clock_ms() + s);
  }
  // Ticks every `tick_ms` for `for_ms` of monotonic time, losing every frame;
  // the monotonic ms (from the start of the wait) at which the first one left.
  std::optional<std::int64_t> first_frame_within(std::int64_t for_ms, std::int64_t tick_ms = 250) {
    for (std::int64_t waited = 0; waited <= for_ms; waited += tick_ms) {
      EXPECT_TRUE(alice->process());
      if (alice->internet_get_next_message()) return waited;
      env->advance_ns(static_cast<std::uint64_t>(tick_ms) * 1'000'000);
    }
    return std::nullopt;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = alice->poll_event()) out.push_back(*e);
    return out;
  }
  static int count(const std::vector<std::string>& events, const std::string& needle) {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.find(needle) != std::string::npos; }));
  }
};

// Each step between a lost frame and its retry: the retry leaves once the
// acknowledgement time-out (10 s) and the first backoff (1 s) have passed on
// the monotonic clock, as with no step.
TEST(DeliveryClockStep, ALostFrameIsTriedAgainOnItsScheduleAfterEachStep) {
  for (const ClockStep& c : kClockSteps) {
    SteppedSender s;
    auto id = s.alice->send_message("bob", "still there?", MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id) << c.name;
    ASSERT_TRUE(s.alice->internet_get_next_message()) << c.name;
    s.step(c);
    const std::optional<std::int64_t> at = s.first_frame_within(20'000);
    ASSERT_TRUE(at) << c.name << ": no retry within 20 s";
    EXPECT_GE(*at, 10'000) << c.name << ": tried again before its acknowledgement was overdue";
    EXPECT_LE(*at, 12'000) << c.name;
    EXPECT_EQ(SteppedSender::count(s.events(), "\"type\":\"message_failed\""), 0) << c.name;
  }
}

// With retries unbounded and the recipient away, the message ends at the
// outbox lifetime (7 days after it was sent, a retry pending or not), and a
// step of the wall clock neither brings that forward nor puts it off.
TEST(DeliveryClockStep, TheOutboxLifetimeEndsAMessageAwaitingItsAcknowledgementAfterSevenDays) {
  for (const ClockStep& c : kClockSteps) {
    SteppedSender s;
    RetryConfig retry{UINT32_MAX, 1'000, 300'000, 2.0f, static_cast<std::uint64_t>(kWeekMs),
                      static_cast<std::uint64_t>(kWeekMs), false};
    ASSERT_TRUE(s.alice->update_retry_config(retry)) << c.name;
    auto id = s.alice->send_message("bob", "a week away", MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id) << c.name;
    s.events();
    s.step(c);
    const std::string failed = "\"type\":\"message_failed\",\"message_id\":\"" + *id + "\"";
    std::int64_t ended_at = -1;
    // A tick every quarter of an hour: every retry (at most 300 s apart) is
    // due at each, so one always waits.
    const std::int64_t tick_ms = 15 * 60'000;
    for (std::int64_t t = 0; t <= kWeekMs + 3'600'000 && ended_at < 0; t += tick_ms) {
      ASSERT_TRUE(s.alice->process()) << c.name;
      while (s.alice->internet_get_next_message()) {
      }
      const auto seen = s.events();
      if (SteppedSender::count(seen, failed) > 0) {
        EXPECT_EQ(SteppedSender::count(seen, "Outbox lifetime exceeded"), 1) << c.name;
        ended_at = t;
      }
      s.env->advance_ns(static_cast<std::uint64_t>(tick_ms) * 1'000'000);
    }
    ASSERT_GE(ended_at, 0) << c.name << ": still open an hour past its lifetime";
    EXPECT_GE(ended_at, kWeekMs - tick_ms) << c.name << ": ended before its lifetime";
    EXPECT_LE(ended_at, kWeekMs + 2 * tick_ms) << c.name;
  }
}

}  // namespace
}  // namespace kestrane::ffi
