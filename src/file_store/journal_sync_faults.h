#pragma once

// Faults injected into the journals' data syncs, for tests: a sync that
// fails, and optionally the kernel's answer to it on Linux, which may drop
// the dirty pages so that what was written since the last good sync never
// reaches the disk. One setting per process, shared by every journal.
// Reached from GoogleTest code through this header and from the statically
// linked C hosts through tests/ffi/support/test_hooks.h.
//
// Power loss in-process: `fail_journal_syncs(kEveryJournalSync, true)`, then
// drop the stores. Their closing sync fails and drops what it would have
// written, so the files stay as the last good sync left them.

#include <cstdint>
#include <optional>

namespace kestrane::file_store {

inline constexpr std::uint32_t kEveryJournalSync = UINT32_MAX;

// The next `count` journal data syncs in this process fail with EIO
// (`kEveryJournalSync`: every one until this is called again; 0: none).
// With `drop_unsynced`, each failure also loses from that journal's file
// every byte written to it since its last good sync.
void fail_journal_syncs(std::uint32_t count, bool drop_unsynced);

// Journal data syncs attempted in this process so far, failed ones included.
std::uint64_t journal_syncs_attempted();

// A power loss at the `n`th sync from now (0: none): the journal drops what
// it wrote since its last good sync and the process is killed right there.
void lose_power_at_journal_sync(std::uint64_t n);

struct JournalSyncFault {
  bool drop_unsynced = false;
  bool power_loss = false;
};
// For the journal, once it dropped what the power loss takes: SIGKILL.
void end_at_power_loss();
// For the journal: counts one sync attempt and says whether it is to fail.
std::optional<JournalSyncFault> take_journal_sync_fault();

}  // namespace kestrane::file_store
