#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace kestrane::base {

// The only source of time, timed waits and randomness. Every object that
// needs one is handed an Env; tests hand it a FakeEnv and step time
// explicitly, worker threads included.
//
// Thread safety: every member may be called from any thread at once; an Env
// shared by the core, its transports and worker threads needs no lock of its
// callers.
class Env {
 public:
  virtual ~Env() = default;

  // Milliseconds since the Unix epoch (wall clock; may jump).
  virtual std::int64_t wall_clock_ms() const = 0;
  // Nanoseconds on a clock that never goes backwards; its origin is arbitrary.
  virtual std::uint64_t monotonic_ns() const = 0;
  // The same clock read cheaply, at the scheduler tick's resolution (a few
  // milliseconds late at most): for stamps taken on every call and read only
  // as whole milliseconds.
  virtual std::uint64_t monotonic_coarse_ns() const { return monotonic_ns(); }
  // Fills `out` from a cryptographically secure source.
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;
  // Waits on `cv` with `lock` held (and let go while waiting) until it is
  // notified or this Env's monotonic clock reaches `deadline_ns`. May return
  // early, as a condition variable may: callers re-check what they wait for.
  // False once the deadline has passed.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::uint64_t deadline_ns) = 0;

  std::uint64_t monotonic_ms() const { return monotonic_ns() / 1'000'000; }
  std::uint64_t random_u64();
};

// The real clocks and the kernel's random source (base/kernel_random.h).
class SystemEnv final : public Env {
 public:
  std::int64_t wall_clock_ms() const override;
  std::uint64_t monotonic_ns() const override;
  std::uint64_t monotonic_coarse_ns() const override;
  void random_bytes(std::span<std::uint8_t> out) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::uint64_t deadline_ns) override;
};

// A process-wide SystemEnv for code paths that are handed no Env of their own.
std::shared_ptr<Env> system_env();

}  // namespace kestrane::base
