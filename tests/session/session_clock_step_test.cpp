#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;

constexpr std::int64_t kClockStepHourMs = 3'600'000;
constexpr std::int64_t kClockStepTenYearsMs = 3'650LL * 24 * kClockStepHourMs;

// Steps of the device's wall clock, by the second of the run they come at;
// the monotonic clock goes on untouched.
struct ClockSteps {
  const char* name;
  std::map<int, std::int64_t> steps_ms;
};

const ClockSteps kClockStepRows[] = {
    {"no step", {}},
    {"back 2 h", {{3, -2 * kClockStepHourMs}}},
    {"forward 10 years", {{3, kClockStepTenYearsMs}}},
    {"forward 10 years then back", {{3, kClockStepTenYearsMs}, {8, -kClockStepTenYearsMs}}},
};

// A pass once a second for `seconds`, the row's steps in between: the
// seconds at which `count` grew.
std::vector<int> clock_step_run(base::FakeEnv& env, const ClockSteps& row, int seconds,
                                const std::function<void()>& pass, const std::function<std::size_t()>& count) {
  std::vector<int> grew;
  for (int t = 0; t <= seconds; ++t) {
    if (auto step = row.steps_ms.find(t); step != row.steps_ms.end())
      env.set_wall_clock_ms(env.wall_clock_ms() + step->second);
    const std::size_t before = count();
    pass();
    if (count() > before) grew.push_back(t);
    env.advance_ms(1'000);
  }
  return grew;
}

// B's Welcome to A is lost: it times out 15 s after each hand-off and is
// handed off again 1 s, then 2 s later. A step of the wall clock neither
// stalls that schedule nor runs it out at once.
TEST(SessionClockSteps, ALostWelcomeIsRetriedOnItsScheduleWhateverTheWallClockDoes) {
  for (const ClockSteps& row : kClockStepRows) {
    SCOPED_TRACE(row.name);
    Node a{1}, b{2};
    b.sessions->set_settings(SessionSettings{.auto_key_exchange = false, .max_retries = 3});
    ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
    (void)b.sessions->create_session_from_key_package(a.id());
    const auto welcomes = [&] { return b.sent_with("__MLS_WELCOME__").size(); };
    ASSERT_EQ(welcomes(), 1u);
    const std::vector<int> handed_off = clock_step_run(
        b.env, row, 40, [&] { ASSERT_TRUE(b.sessions->process_welcome_retries()); }, welcomes);
    EXPECT_EQ(handed_off, (std::vector<int>{16, 33}));
    EXPECT_EQ(b.sessions->welcomes().find(a.id())->state, WelcomeLifecycleState::SendAttempted);
  }
}

// A holds a session B never confirms: probes 5, 10 and 20 s apart, the wall
// clock stepping or not.
TEST(SessionClockSteps, AnUnansweredPeerIsProbedOnItsScheduleWhateverTheWallClockDoes) {
  for (const ClockSteps& row : kClockStepRows) {
    SCOPED_TRACE(row.name);
    Node a{1}, b{2};
    testing::open_session(a, b);
    const std::vector<int> probed = clock_step_run(
        a.env, row, 40, [&] { a.sessions->scan_confirmation_probes("process_tick"); },
        [&] { return a.sent_with("__MLS_CONFIRM_PROBE__").size(); });
    EXPECT_EQ(probed, (std::vector<int>{0, 5, 15, 35}));
  }
}

}  // namespace
}  // namespace kestrane::session
