/*
 * Counts store changes while a kill point is set, and sends SIGKILL from the call that reaches it.
 */
#include "file_store/store_change_kills.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kestrane::file_store {
namespace {

std::atomic<std::uint64_t> g_kill_at{0};
std::atomic<std::uint64_t> g_changes{0};

}  // namespace

void kill_after_store_changes(std::uint64_t n) {
  g_changes.store(0, std::memory_order_relaxed);
  g_kill_at.store(n, std::memory_order_release);
}

std::uint64_t store_changes_counted() { return g_changes.load(std::memory_order_relaxed); }

void note_store_change() {
  const std::uint64_t at = g_kill_at.load(std::memory_order_acquire);
  if (at == 0) return;
  // `fetch_add` returns the count before this change: with a setting of 3, the third call sees 2 +
  // 1 and kills.
  if (g_changes.fetch_add(1, std::memory_order_relaxed) + 1 == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace kestrane::file_store
