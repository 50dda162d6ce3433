#pragma once

// Who holds the handle's inner lock: the thread, the call site that took it
// and when, for protocol_lock_diagnostics to report without waiting.
//
// Every exported call that reaches the core sets and clears this record, so
// it is written without a lock: only the inner lock's holder writes it (the
// inner lock orders the writers), and a reader takes a consistent copy by
// retrying while a write is under way. The thread label is copied into the
// record, so a reader never touches memory of a thread that may have ended.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kestrane::ffi {

// A thread's label in fixed words: its own name (at most 15 characters) or
// "unnamed-ThreadId(n)" (at most 38).
struct ThreadLabel {
  static constexpr std::size_t kWords = 5;
  std::array<std::uint64_t, kWords> words{};
  std::uint8_t size = 0;

  std::string text() const;
};

// The calling thread's label: its own name when it was given one, else
// "unnamed-ThreadId(n)" with a number unique in the process. Computed once
// per thread.
const ThreadLabel& current_thread_label();

struct LockHolder {
  std::string thread;
  // The call site; the file name is the static string the compiler gave.
  const char* file = "";
  std::uint32_t line = 0;
  std::uint64_t acquired_at_ns = 0;  // monotonic, coarse
};

class LockHolderRecord {
 public:
  // By the inner lock's holder only.
  void set(const ThreadLabel& thread, std::source_location site, std::uint64_t acquired_at_ns) noexcept;
  void clear() noexcept;

  // From any thread; never waits for a holder.
  std::optional<LockHolder> read() const;

 private:
  template <class Write>
  void write(Write&& fields) noexcept;

  // Odd while a write is under way.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> held_{false};
  std::array<std::atomic<std::uint64_t>, ThreadLabel::kWords> thread_{};
  std::atomic<std::uint8_t> thread_size_{0};
  // The site in word-sized parts: a whole source_location is not always
  // lock-free, and would then need the atomic library.
  std::atomic<const char*> file_{""};
  std::atomic<std::uint32_t> line_{0};
  std::atomic<std::uint64_t> acquired_at_ns_{0};
};

}  // namespace kestrane::ffi
