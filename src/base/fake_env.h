#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "base/env.h"

namespace kestrane::base {

// A controllable Env for tests: time moves only when the test says so, and
// random bytes come from a seeded generator (or from bytes the test queues).
class FakeEnv final : public Env {
 public:
  explicit FakeEnv(std::int64_t wall_ms = 1'700'000'000'000, std::uint64_t seed = 1)
      : wall_ms_(wall_ms), state_(seed ? seed : 1) {}

  std::int64_t wall_clock_ms() const override { return wall_ms_.load(); }
  std::uint64_t monotonic_ns() const override { return mono_ns_.load(); }
  void random_bytes(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    for (auto& b : out) {
      if (!queued_.empty()) {
        b = queued_.front();
        queued_.pop_front();
      } else {
        b = static_cast<std::uint8_t>(next() >> 56);
      }
    }
  }

  // Moves both clocks forward by `ms`.
  void advance_ms(std::int64_t ms) {
    wall_ms_ += ms;
    mono_ns_ += static_cast<std::uint64_t>(ms) * 1'000'000;
  }
  void advance_ns(std::uint64_t ns) {
    wall_ms_ += static_cast<std::int64_t>(ns / 1'000'000);
    mono_ns_ += ns;
  }
  // Sets the wall clock alone (a clock jump); the monotonic clock is unchanged.
  void set_wall_clock_ms(std::int64_t ms) { wall_ms_ = ms; }
  // The next random bytes handed out are exactly these.
  void queue_random(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::uint64_t> mono_ns_{1'000'000'000};
  std::mutex mu_;
  std::uint64_t state_;
  std::deque<std::uint8_t> queued_;
};

}  // namespace kestrane::base
