/*
 * Backs Env with the system's clocks and the kernel's randomness. Timed waits measure their
 * deadline on monotonic_ns, so a jump of the wall clock does not move them. random_u64 draws
 * through the virtual random_bytes, so it follows whichever Env it is called on.
 */
#include "base/env.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "base/kernel_random.h"

namespace kestrane::base {

std::uint64_t Env::random_u64() {
  std::uint8_t b[8];
  random_bytes(b);
  std::uint64_t v = 0;
  // The first byte drawn ends up most significant, whatever the machine's byte order.
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::int64_t SystemEnv::wall_clock_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t SystemEnv::monotonic_ns() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t SystemEnv::monotonic_coarse_ns() const {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
#endif
  // Reached where the coarse clock is not defined or reading it fails.
  return monotonic_ns();
}

bool SystemEnv::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::uint64_t deadline_ns) {
  const std::uint64_t now = monotonic_ns();
  // Returning here also keeps the subtraction below from wrapping around.
  if (now >= deadline_ns) return false;
  // A far deadline is waited for an hour at a time: the callers loop, and a
  // duration near the top of the range would overflow the clock's arithmetic.
  constexpr std::uint64_t kMaxSliceNs = 3'600'000'000'000;
  cv.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(deadline_ns - now, kMaxSliceNs))));
  // The clock decides, not the wait's outcome: a notification, a spurious wake or the end of a
  // slice gives true while time is left.
  return monotonic_ns() < deadline_ns;
}

void SystemEnv::random_bytes(std::span<std::uint8_t> out) { draw_kernel_random(out); }

std::shared_ptr<Env> system_env() {
  static const std::shared_ptr<Env> env = std::make_shared<SystemEnv>();
  return env;
}

}  // namespace kestrane::base
