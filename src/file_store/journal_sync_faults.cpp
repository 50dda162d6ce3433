/*
 * Makes chosen journal syncs fail or end in a power loss. Faults are armed in process-wide
 * atomics, and take_journal_sync_fault counts each attempt and says which fault, if any, it meets.
 */
#include "file_store/journal_sync_faults.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kestrane::file_store {
namespace {

std::atomic<std::uint32_t> g_failures_left{0};
std::atomic<bool> g_drop_unsynced{false};
std::atomic<std::uint64_t> g_attempts{0};
std::atomic<std::uint64_t> g_power_lost_at{0};

}  // namespace

void fail_journal_syncs(std::uint32_t count, bool drop_unsynced) {
  // Stored before the count, whose release order makes the flag visible to a thread that acquires
  // the new count.
  g_drop_unsynced.store(drop_unsynced, std::memory_order_relaxed);
  g_failures_left.store(count, std::memory_order_release);
}

std::uint64_t journal_syncs_attempted() { return g_attempts.load(std::memory_order_relaxed); }

void lose_power_at_journal_sync(std::uint64_t n) {
  // Counted from now: after 5 attempts, n = 2 picks attempt 7. Zero disarms, as attempts start at
  // 1.
  g_power_lost_at.store(n == 0 ? 0 : g_attempts.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void end_at_power_loss() { ::kill(::getpid(), SIGKILL); }

std::optional<JournalSyncFault> take_journal_sync_fault() {
  const std::uint64_t attempt = g_attempts.fetch_add(1, std::memory_order_relaxed) + 1;
  if (attempt == g_power_lost_at.load(std::memory_order_acquire)) return JournalSyncFault{true, true};
  std::uint32_t left = g_failures_left.load(std::memory_order_acquire);
  while (left != 0) {
    const std::uint32_t next = left == kEveryJournalSync ? left : left - 1;
    // A failed exchange reloads left, so concurrent syncs never use up the same failure twice.
    if (g_failures_left.compare_exchange_weak(left, next, std::memory_order_acq_rel))
      return JournalSyncFault{g_drop_unsynced.load(std::memory_order_relaxed)};
  }
  return std::nullopt;
}

}  // namespace kestrane::file_store
