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

/* Marks the handle's session with `peer` confirmed, as proof from the peer
 * would: its messages are sealed from now on, though the peer may not hold
 * the session yet. 0 when it is confirmed. */
int32_t kestrane_test_confirm_session(uint64_t kestrane_handle, const char *peer);

/* Runs an export body that fails with no text of its own. */
void kestrane_test_fail_without_text(KestraneCallStatus *status);

#ifdef __cplusplus
}
#endif

#endif
