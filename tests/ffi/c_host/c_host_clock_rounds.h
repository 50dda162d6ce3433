/* What the plain-C host tests on the test clock use to move frames by hand:
 * a handle's next Wi-Fi Direct frame, a frame handed to a handle, a round
 * of two handles' frames to each other, and rounds of the test's own, the
 * clock moved on between them, until a condition holds. The including file
 * defines _POSIX_C_SOURCE 200809L first. */
#ifndef KESTRANE_TESTS_C_HOST_CLOCK_ROUNDS_H
#define KESTRANE_TESTS_C_HOST_CLOCK_ROUNDS_H

#include <kestrane/kestrane.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "test_hooks.h"

/* Takes the next frame `h` queued for Wi-Fi Direct as a copy: its bytes
 * into `frame` (NUL ended, so `cap` is one more than the longest frame kept)
 * and their count into `len`, the peer it is for into `peer`; 0 when none is
 * left. A longer frame is taken with a `len` of 0, and an empty `frame`. */
static inline int take_wifi_direct_frame(uint64_t h, uint8_t *frame, size_t cap, size_t *len, char *peer,
                                         size_t peer_cap) {
  WifiDirectFrame f;
  if (!next_wifi_direct_frame(h, &f)) return 0;
  size_t peer_len = strnlen(f.peer, sizeof f.peer);
  if (peer_len >= peer_cap) peer_len = peer_cap - 1;
  memcpy(peer, f.peer, peer_len);
  peer[peer_len] = '\0';
  *len = f.len < cap ? f.len : 0;
  memcpy(frame, f.data, *len);
  frame[*len] = '\0';
  release(f.buffer);
  return 1;
}

/* Hands `to` a frame its Wi-Fi Direct link took from `from`; whether it
 * took it (a failure is a failed check). */
static inline int feed_wifi_direct_frame(uint64_t to, const char *from, const uint8_t *frame, size_t len) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(clone_of(to), text(from),
                                                                             bytes_value(frame, len), &s);
  CHECK(s.code == 0, "feeding a frame from %s", from);
  if (s.code != 0) release(s.error_buf);
  return s.code == 0;
}

/* One round between two handles on Wi-Fi Direct: each is handed the frames
 * the other queued for it (up to 1 MiB each), unless `cut`, when they are
 * dropped as those for anyone else always are; then both tick. */
static inline void wifi_direct_pair_round(uint64_t a, const char *a_name, uint64_t b, const char *b_name, int cut) {
  static uint8_t frame[1048577];
  char peer[128];
  size_t len;
  while (take_wifi_direct_frame(a, frame, sizeof frame, &len, peer, sizeof peer))
    if (len > 0 && !cut && strcmp(peer, b_name) == 0) feed_wifi_direct_frame(b, a_name, frame, len);
  while (take_wifi_direct_frame(b, frame, sizeof frame, &len, peer, sizeof peer))
    if (len > 0 && !cut && strcmp(peer, a_name) == 0) feed_wifi_direct_frame(a, b_name, frame, len);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(a), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(b), &s);
}

/* `round` until `done` holds (checked after each) or `limit_ms` of the test
 * clock passed, the clock moved on by `step_ms` between rounds; whether
 * `done` held. Without `done`, the rounds for the whole time. */
static inline int clock_rounds_until(void (*round)(void), int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  for (int64_t t = 0; t <= limit_ms; t += step_ms) {
    round();
    if (done && done()) return 1;
    kestrane_test_clock_advance_ms(step_ms);
  }
  return done ? done() : 1;
}

#endif
