#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace kestrane::base {

// The only source of time and randomness. Every object that needs either is
// handed an Env; tests hand it a FakeEnv and step time explicitly.
class Env {
 public:
  virtual ~Env() = default;

  // Milliseconds since the Unix epoch (wall clock; may jump).
  virtual std::int64_t wall_clock_ms() const = 0;
  // Nanoseconds on a clock that never goes backwards; its origin is arbitrary.
  virtual std::uint64_t monotonic_ns() const = 0;
  // Fills `out` from a cryptographically secure source.
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;

  std::uint64_t monotonic_ms() const { return monotonic_ns() / 1'000'000; }
  std::uint64_t random_u64();
};

// The real clocks and the kernel's random source.
class SystemEnv final : public Env {
 public:
  std::int64_t wall_clock_ms() const override;
  std::uint64_t monotonic_ns() const override;
  void random_bytes(std::span<std::uint8_t> out) override;
};

// A process-wide SystemEnv for code paths that are handed no Env of their own.
std::shared_ptr<Env> system_env();

}  // namespace kestrane::base
