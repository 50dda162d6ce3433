/* Test-only entry points for the C test host's static build: they reach the
 * library's inside, which no host can. Not part of the shipped library. */
#ifndef KESTRANE_FFI_TEST_HOOKS_H
#define KESTRANE_FFI_TEST_HOOKS_H

#include <stdint.h>

#include <kestrane/kestrane.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raises the sample events through the protocol core of the handle (one
 * reference is borrowed, not consumed); returns how many. */
int32_t kestrane_test_raise_sample_events(uint64_t kestrane_handle);

/* Bounds the handle's poll queue to `events` events and `bytes` bytes of
 * event text (one reference is borrowed, not consumed), so that a test
 * reaches the bounds with a little traffic. */
void kestrane_test_bound_event_queue(uint64_t kestrane_handle, uint32_t events, uint64_t bytes);

/* Marks the handle's session with `peer` confirmed, as proof from the peer
 * would: its messages are sealed from now on, though the peer may not hold
 * the session yet. 0 when it is confirmed. */
int32_t kestrane_test_confirm_session(uint64_t kestrane_handle, const char *peer);

/* Runs an export body that fails with no text of its own. */
void kestrane_test_fail_without_text(KestraneCallStatus *status);

/* The test clock: one per process, shared by every handle built on it. Its
 * time moves only when the test advances it, and its random bytes come from
 * a seeded generator, so a seeded run replays exactly. */

/* Sets the clock's start and seed; only before the first handle is built on it. */
void kestrane_test_clock_reset(int64_t wall_ms, uint64_t seed);

/* As the exported constructor, on the test clock. */
uint64_t kestrane_test_new_on_test_clock(KestraneByteBuffer config, KestraneCallStatus *status);

/* Moves the test clock's wall and monotonic time forward. */
void kestrane_test_clock_advance_ms(int64_t ms);

/* The test clock's wall time, Unix milliseconds. */
int64_t kestrane_test_clock_now_ms(void);

/* A device whose own wall clock is wrong: a handle on the test clock whose
 * wall time is the test clock's plus the offset of skew slot `slot` (0 to 7,
 * 0 offset until set). Its monotonic time is the test clock's. A handle
 * built again on the same slot (a restart) keeps the offset. */
uint64_t kestrane_test_new_on_skewed_clock(KestraneByteBuffer config, int32_t slot, KestraneCallStatus *status);

/* Sets skew slot `slot`'s wall offset (negative: behind), as an NTP step or
 * a user putting the date right would; the monotonic time does not move. */
void kestrane_test_clock_skew_wall_ms(int32_t slot, int64_t offset_ms);

/* The journals' data syncs (file_store/journal_sync_faults.h). The next
 * `count` syncs in this process fail with EIO (UINT32_MAX: every one until
 * this is called again; 0: none); with `drop_unsynced` non-zero each failure
 * also loses from that journal's file what was written to it since its last
 * good sync, as Linux may after a failed fdatasync. A power loss at this
 * point: fail every sync with the pages dropped, then kill the process (or
 * free the handle: its closing sync fails too). */
void kestrane_test_fail_journal_syncs(uint32_t count, int32_t drop_unsynced);

/* Journal data syncs attempted in this process so far, failed ones included. */
uint64_t kestrane_test_journal_syncs_attempted(void);

/* A power loss at the `n`th journal data sync from now (0: none): that sync
 * does not happen, its journal loses what was written to it since its last
 * good sync, and the process SIGKILLs itself there, so nothing after it
 * reaches the files. */
void kestrane_test_lose_power_at_journal_sync(uint64_t n);

/* From here on the process SIGKILLs itself right after the `n`th change to
 * the stores' files (a journal write, a record file's rename, an unlink, a
 * directory made; file_store/store_change_kills.h); 0: never. */
void kestrane_test_kill_after_store_changes(uint64_t n);

/* Changes counted since the last kestrane_test_kill_after_store_changes. */
uint64_t kestrane_test_store_changes_counted(void);

#ifdef __cplusplus
}
#endif

#endif
