/* Sealed file transfer through the public header alone. Each life is a child
 * process holding two handles, Alice (the sender) and Bob, on sealed file
 * stores with a confirmed session (set up in the first life):
 *   - 5 MiB of random bytes over BLE at a reported MTU, the host shuttling
 *     every fragment: Bob's host gets the file once, byte for byte and by
 *     SHA-256; no fragment holds a piece of it in the clear; progress never
 *     goes down and ends at 100 on both sides, and Bob's progress record
 *     agrees with his events mid-transfer; Alice hears `media_sent` once;
 *   - a third sealed transfer to Bob is refused while two run, and a stop
 *     and start of Alice reports neither as interrupted;
 *   - Bob cancels mid-transfer: Alice's transfer ends once, in
 *     `media_send_failed`, and takes its chunk messages with it; Bob's host
 *     hears nothing more of it;
 *   - Bob, in a process of his own, is killed (SIGKILL) mid-transfer and
 *     restarted while Alice lives on: her transfer ends once, in
 *     `media_send_failed`, and sent again under its file id it completes,
 *     Bob's host getting the file once;
 *   - Alice is killed (SIGKILL) mid-transfer; restarted on the same stores
 *     she hears `media_resend_required`, a resend with other bytes is
 *     refused, and the resend completes, over BLE again and over the
 *     Internet instead, and is not offered again; answered with send_file
 *     first, the file goes as a copy under a new id and the offer comes
 *     back at the next start. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_sha256.h"
#include "c_host_watch.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { CONTENT_TYPE_FILE = 7, BLE_MTU = 185 };
enum { LARGE_FILE = 5 * 1024 * 1024, SMALL_FILE = 256 * 1024 };

static const char *root_dir;

/* --- Events, kept as one growing text per handle. */

typedef struct {
  uint64_t h;
  char addr[128];
  Events ev;
} Peer;

static void collect(Peer *p) { collect_into(p->h, &p->ev); }

/* The percentage of the last file_progress event in the text, or -1. */
static int last_percentage(const char *events) {
  int last = -1;
  if (!events) return last;
  for (const char *at = strstr(events, "\"type\":\"file_progress\""); at; at = strstr(at + 1, "\"type\":\"file_progress\"")) {
    const char *pc = strstr(at, "\"percentage\":");
    if (pc) last = atoi(pc + strlen("\"percentage\":"));
  }
  return last;
}

/* Non-decreasing percentages ending at 100. */
static void check_progress(const char *events, const char *who) {
  int last = -1, seen = 0;
  for (const char *at = strstr(events, "\"type\":\"file_progress\""); at; at = strstr(at + 1, "\"type\":\"file_progress\"")) {
    const char *pc = strstr(at, "\"percentage\":");
    if (!pc) continue;
    int p = atoi(pc + strlen("\"percentage\":"));
    CHECK(p >= last, "%s: progress went from %d down to %d", who, last, p);
    last = p;
    ++seen;
  }
  CHECK(seen > 0 && last == 100, "%s: progress ends at 100 (%d events, last %d)", who, seen, last);
}

/* --- The file's bytes: made from a seed, found again in frames, checked on arrival. */

static void pseudo_random(uint8_t *out, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (uint8_t)x;
  }
}

/* Every 64-byte run of the file holds one of its 32-byte blocks at an offset
 * that is a multiple of 32, so a frame holds a run of the file in the clear
 * only if it holds one of those blocks. They are kept in an open-addressing
 * table by a polynomial hash that rolls along each frame. */
enum { BLOCK = 32 };
static const uint64_t kRollBase = 1099511628211ull;
static uint64_t roll_out; /* kRollBase^(BLOCK-1) */
static const uint8_t *plain;
static uint32_t *slots; /* block index + 1; 0 is empty */
static size_t slot_mask;
static int leaks;

static uint64_t block_hash(const uint8_t *p) {
  uint64_t h = 0;
  for (int i = 0; i < BLOCK; ++i) h = h * kRollBase + p[i];
  return h;
}

static void index_plaintext(const uint8_t *data, size_t n) {
  plain = data;
  roll_out = 1;
  for (int i = 1; i < BLOCK; ++i) roll_out *= kRollBase;
  size_t blocks = n / BLOCK, size = 1;
  while (size < blocks * 2) size <<= 1;
  free(slots);
  slots = (uint32_t *)calloc(size, sizeof *slots);
  slot_mask = size - 1;
  for (size_t b = 0; b < blocks; ++b) {
    size_t at = (size_t)(block_hash(data + b * BLOCK) >> 7) & slot_mask;
    while (slots[at]) at = (at + 1) & slot_mask;
    slots[at] = (uint32_t)b + 1;
  }
}

static void check_frame(const uint8_t *f, size_t n) {
  if (!slots || n < BLOCK) return;
  uint64_t h = block_hash(f);
  for (size_t i = 0;; ++i) {
    for (size_t at = (size_t)(h >> 7) & slot_mask; slots[at]; at = (at + 1) & slot_mask) {
      if (memcmp(plain + (size_t)(slots[at] - 1) * BLOCK, f + i, BLOCK) == 0) {
        ++leaks;
        return;
      }
    }
    if (i + BLOCK >= n) return;
    h = (h - f[i] * roll_out) * kRollBase + f[i + BLOCK];
  }
}

static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* The file_data of the file_received event for `file_id`, decoded; NULL when
 * there is none. */
static uint8_t *received_bytes(const char *events, const char *file_id, size_t *n) {
  char wanted[160];
  snprintf(wanted, sizeof wanted, "\"file_id\":\"%s\"", file_id);
  for (const char *at = strstr(events, "\"type\":\"file_received\""); at;
       at = strstr(at + 1, "\"type\":\"file_received\"")) {
    const char *end = strchr(at, '\n');
    const char *id = strstr(at, wanted);
    const char *d = strstr(at, "\"file_data\":\"");
    if (!id || !d || (end && (id > end || d > end))) continue;
    d += strlen("\"file_data\":\"");
    const char *stop = strchr(d, '"');
    uint8_t *out = (uint8_t *)malloc((size_t)(stop - d) / 4 * 3 + 3);
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char *c = d; c < stop; ++c) {
      int v = b64_value(*c);
      if (v < 0) continue;
      acc = (acc << 6) | (uint32_t)v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (uint8_t)(acc >> bits);
      }
    }
    *n = o;
    return out;
  }
  return NULL;
}

static void check_received(const Peer *bob, const char *file_id, const uint8_t *data, size_t n, const char *what) {
  char wanted[160];
  snprintf(wanted, sizeof wanted, "\"file_id\":\"%s\"", file_id);
  CHECK(count_of(bob->ev.text, "\"type\":\"file_received\"") == 1, "%s: Bob's host gets one file", what);
  size_t got = 0;
  uint8_t *bytes = received_bytes(bob->ev.text, file_id, &got);
  CHECK(bytes != NULL, "%s: a file_received for %s", what, file_id);
  if (!bytes) return;
  uint8_t want_sum[32], got_sum[32];
  host_sha256(data, n, want_sum);
  host_sha256(bytes, got, got_sum);
  CHECK(got == n && memcmp(bytes, data, n) == 0, "%s: the bytes arrive as sent (%zu of %zu)", what, got, n);
  CHECK(memcmp(want_sum, got_sum, 32) == 0, "%s: the SHA-256 of what arrived is the file's", what);
  free(bytes);
}

/* --- Handles on sealed file stores. */

static void call_ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int ok = s->code == 0;
  error_text(s, err, sizeof err);
  CHECK(ok, "%s: %s", what, err);
}

static void open_peer(Peer *p, const char *user, int key_exchange) {
  ConfigFields c = {0};
  c.internet = c.ble = 1;
  c.encryption = c.queue_until_session = c.require_encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  KestraneCallStatus s = fresh_status();
  memset(p, 0, sizeof *p);
  p->h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(done(&e), &s);
  if (s.code != 0 || p->h == 0) _exit(4);
  initialize_file_store_mls(p->h, root_dir, user, 0x5A);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(p->h), &s);
  call_ok(&s, "start");
  s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(p->h), &s);
  if (s.code == 0 && b.len > 5 && b.data[0] == 1) {
    size_t n = read_u32(b.data + 1);
    if (n < sizeof p->addr) memcpy(p->addr, b.data + 5, n);
  }
  if (s.code == 0) release(b);
}

static void use_internet(Peer *p, int up) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(p->h), (int8_t)up, &s);
  call_ok(&s, "internet_status_changed");
}

static void use_ble(Peer *p, const Peer *other) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(clone_of(p->h), 1, &s);
  call_ok(&s, "ble_status_changed");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(p->h), text(other->addr), -50, &s);
  call_ok(&s, "ble_peer_discovered");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(clone_of(p->h), text(other->addr), BLE_MTU, &s);
  call_ok(&s, "ble_set_peer_mtu");
}

/* --- The host's carrying of frames. */

static int move_internet(Peer *from, Peer *to) {
  int moved = 0;
  InternetFrame f;
  while (next_internet_frame(from->h, &f)) {
    check_frame(f.data, f.len);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from->h), text(f.id), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to->h), text(from->addr),
                                                                             bytes_value(f.data, f.len), &s);
    release(f.buffer);
    ++moved;
  }
  return moved;
}

static int move_ble(Peer *from, Peer *to) {
  int moved = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(clone_of(from->h), &s);
    if (s.code != 0) return moved;
    if (b.len < 1 || b.data[0] != 1) {
      release(b);
      return moved;
    }
    const uint8_t *p = b.data + 1;
    p += 4 + read_u32(p); /* the peer it is for */
    size_t len = read_u32(p);
    CHECK(len <= BLE_MTU, "a fragment of %zu bytes at an MTU of %d", len, BLE_MTU);
    check_frame(p + 4, len);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(clone_of(to->h), text(from->addr),
                                                                         bytes_value(p + 4, len), &s);
    release(b);
    ++moved;
  }
}

/* One round: both process, every frame moves both ways, events are taken. */
static int shuttle(Peer *a, Peer *b, int ble) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(a->h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(b->h), &s);
  int moved = ble ? move_ble(a, b) + move_ble(b, a) : move_internet(a, b) + move_internet(b, a);
  collect(a);
  collect(b);
  return moved;
}

static void open_both(Peer *alice, Peer *bob) {
  open_peer(alice, "alice", 0);
  open_peer(bob, "bob", 1);
}

static void close_peer(Peer *p) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(p->h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(p->h, &s);
  free(p->ev.text);
}

/* --- Sending and looking. */

/* Returns 1 and the file id, or 0 and the error text. `resume_id` sends
 * through send_media_rich under that file id. */
static int send_file(Peer *from, const Peer *to, const uint8_t *data, size_t n, const char *resume_id, char *out,
                     size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id;
  if (resume_id) {
    Enc type = {0};
    put_u32(&type, CONTENT_TYPE_FILE);
    Enc o = {0};
    for (int i = 0; i < 5; ++i) put_u8(&o, 0); /* metadata, caption, reply, reply context, forward */
    put_u8(&o, 1);
    put_str(&o, resume_id);
    put_u8(&o, 0); /* app_id */
    id = hostbind_kestrane_hostbind_fn_method_kestrane_send_media_rich(
        clone_of(from->h), text(to->addr), bytes_value(data, n), text("photo.bin"), done(&type), done(&o), &s);
  } else {
    id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(clone_of(from->h), text(to->addr),
                                                                 bytes_value(data, n), text("photo.bin"), &s);
  }
  if (s.code != 0) {
    error_text(&s, out, cap);
    return 0;
  }
  size_t len = (size_t)id.len < cap - 1 ? (size_t)id.len : cap - 1;
  memcpy(out, id.data, len);
  out[len] = '\0';
  release(id);
  return 1;
}

/* Bob's progress record: 1 with its counts, 0 when there is none. */
static int file_progress(const Peer *p, const char *file_id, uint32_t *received, uint32_t *total, uint8_t *percent) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_file_progress(clone_of(p->h), text(file_id), &s);
  if (s.code != 0 || b.len < 1) return 0;
  int present = b.data[0] == 1;
  if (present) {
    const uint8_t *q = b.data + 1;
    q += 4 + read_u32(q);
    *received = read_u32(q);
    *total = read_u32(q + 4);
    *percent = q[8];
  }
  release(b);
  return present;
}

static void leave(const char *life) {
  printf("%s: %d passed, %d failed\n", life, passed, failed);
  fflush(stdout);
  fflush(stderr);
  _exit(failed == 0 ? 0 : 1);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* --- The lives. */

static void life_setup(void) {
  Peer alice, bob;
  open_both(&alice, &bob);
  use_internet(&alice, 1);
  use_internet(&bob, 1);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(alice.h), text(bob.addr), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  for (int i = 0; i < 4; ++i) shuttle(&alice, &bob, 0);
  s = fresh_status();
  KestraneByteBuffer w =
      hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice.h), text(bob.addr), &s);
  if (s.code == 0) release(w);
  for (int i = 0; i < 12 && readiness(alice.h, bob.addr) != SESSION_CONFIRMED; ++i) shuttle(&alice, &bob, 0);
  for (int i = 0; i < 4; ++i) shuttle(&alice, &bob, 0);
  CHECK(readiness(alice.h, bob.addr) == SESSION_CONFIRMED && readiness(bob.h, alice.addr) == SESSION_CONFIRMED,
        "the session is confirmed both ways");
  close_peer(&alice);
  close_peer(&bob);
  leave("setup");
}

static void over_ble(Peer *alice, Peer *bob) {
  use_internet(alice, 0);
  use_internet(bob, 0);
  use_ble(alice, bob);
  use_ble(bob, alice);
}

static void life_large_over_ble(void) {
  Peer alice, bob;
  open_both(&alice, &bob);
  over_ble(&alice, &bob);
  uint8_t *data = (uint8_t *)malloc(LARGE_FILE);
  pseudo_random(data, LARGE_FILE, 1);
  index_plaintext(data, LARGE_FILE);
  check_frame(data + 1000, 100); /* the detector finds a run of the file placed in a frame */
  CHECK(leaks == 1, "a run of the file in a frame is found (%d)", leaks);
  leaks = 0;
  collect(&alice);
  collect(&bob);
  alice.ev.len = bob.ev.len = 0;
  char id[256];
  CHECK(send_file(&alice, &bob, data, LARGE_FILE, NULL, id, sizeof id), "send_file: %s", id);
  int checked_midway = 0;
  for (int round = 0; round < 20000; ++round) {
    int moved = shuttle(&alice, &bob, 1);
    uint32_t got = 0, total = 0;
    uint8_t percent = 0;
    if (!checked_midway && file_progress(&bob, id, &got, &total, &percent) && got > total / 3) {
      CHECK(percent == (uint8_t)((uint64_t)got * 100u / total), "percentage %u of %u/%u", percent, got, total);
      CHECK(percent == last_percentage(bob.ev.text), "Bob's record says %u%%, his last event %d%%", percent,
            last_percentage(bob.ev.text));
      checked_midway = 1;
    }
    if (!moved && count_of(alice.ev.text, "\"type\":\"media_sent\"") > 0) break;
  }
  CHECK(checked_midway, "Bob's progress was looked at mid-transfer");
  check_received(&bob, id, data, LARGE_FILE, "5 MiB over BLE");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 1, "exactly one media_sent");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 0, "no failure");
  check_progress(alice.ev.text, "Alice");
  check_progress(bob.ev.text, "Bob");
  CHECK(leaks == 0, "%d fragments hold 32 bytes of the file in the clear", leaks);
  uint32_t got, total;
  uint8_t percent;
  CHECK(!file_progress(&bob, id, &got, &total, &percent), "a finished transfer has no progress record");
  free(data);
  close_peer(&alice);
  close_peer(&bob);
  leave("5 MiB over BLE");
}

static void retry_quickly(Peer *p) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(p->h), ack_config_record(150, 1000), &s);
  call_ok(&s, "update_ack_config");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(p->h),
                                                                    retry_config_record(2, 20, 100, 1.0f), &s);
  call_ok(&s, "update_retry_config");
}

/* Once a transfer ended, none of its chunk messages waits for an
 * acknowledgement or a retry. */
static void check_nothing_left(Peer *p, const char *what) {
  KestraneCallStatus s = fresh_status();
  const uint64_t acks = hostbind_kestrane_hostbind_fn_method_kestrane_get_pending_ack_count(clone_of(p->h), &s);
  s = fresh_status();
  const uint64_t retries = hostbind_kestrane_hostbind_fn_method_kestrane_get_retry_queue_size(clone_of(p->h), &s);
  CHECK(acks == 0 && retries == 0, "%s: %llu acknowledgements awaited, %llu retries queued", what,
        (unsigned long long)acks, (unsigned long long)retries);
}

static void life_limits_and_cancel(void) {
  Peer alice, bob;
  open_both(&alice, &bob);
  use_internet(&alice, 1);
  use_internet(&bob, 1);
  uint8_t *data = (uint8_t *)malloc(SMALL_FILE);
  pseudo_random(data, SMALL_FILE, 4);
  char first[256], second[256], err[512];
  CHECK(send_file(&alice, &bob, data, SMALL_FILE, NULL, first, sizeof first), "first transfer: %s", first);
  CHECK(send_file(&alice, &bob, data, SMALL_FILE, NULL, second, sizeof second), "second transfer: %s", second);
  char wanted[256];
  snprintf(wanted, sizeof wanted, "Too many concurrent media transfers to %s; retry after an active transfer completes",
           bob.addr);
  CHECK(!send_file(&alice, &bob, data, SMALL_FILE, NULL, err, sizeof err) && strcmp(err, wanted) == 0,
        "a third sealed transfer to one peer: \"%s\"", err);

  /* A stop and start in one process: both transfers still run. */
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(alice.h), &s);
  call_ok(&s, "stop");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(alice.h), &s);
  call_ok(&s, "start again");
  use_internet(&alice, 1);
  for (int round = 0; round < 400 && count_of(alice.ev.text, "\"type\":\"media_sent\"") < 2; ++round)
    shuttle(&alice, &bob, 0);
  CHECK(count_of(alice.ev.text, "\"type\":\"media_resend_required\"") == 0,
        "live transfers are not reported as interrupted");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 2, "both transfers end in media_sent");
  CHECK(count_of(bob.ev.text, "\"type\":\"file_received\"") == 2, "Bob's host gets both files");

  /* Bob cancels a transfer under way: Alice must not call it sent. */
  over_ble(&alice, &bob);
  retry_quickly(&alice);
  alice.ev.len = bob.ev.len = 0;
  char id[256];
  CHECK(send_file(&alice, &bob, data, SMALL_FILE, NULL, id, sizeof id), "the transfer Bob cancels: %s", id);
  uint32_t got = 0, total = 0;
  uint8_t percent = 0;
  for (int round = 0; round < 200 && !(file_progress(&bob, id, &got, &total, &percent) && got >= 4); ++round)
    shuttle(&alice, &bob, 1);
  CHECK(got >= 4 && got < total, "Bob holds part of the file (%u of %u)", got, total);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_cancel_file_transfer(clone_of(bob.h), text(id), &s);
  call_ok(&s, "cancel_file_transfer");
  for (int round = 0; round < 600 && count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 0; ++round) {
    shuttle(&alice, &bob, 1);
    sleep_ms(10);
  }
  CHECK(count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 1, "Alice ends with media_send_failed");
  check_nothing_left(&alice, "the cancelled transfer's end");
  /* Nothing of it goes to Bob again, and it stays one outcome on each side. */
  int after = 0;
  for (int round = 0; round < 60; ++round) {
    after += shuttle(&alice, &bob, 1);
    sleep_ms(10);
  }
  CHECK(after == 0, "%d fragments crossed after the transfer ended", after);
  CHECK(count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 1, "Alice's one media_send_failed");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 0, "and not media_sent");
  CHECK(count_of(alice.ev.text, "\"type\":\"message_failed\"") == 0, "no chunk reported failed as a message");
  CHECK(count_of(bob.ev.text, "\"type\":\"file_received\"") == 0, "Bob's host gets nothing");
  CHECK(count_of(bob.ev.text, "\"type\":\"file_receive_failed\"") == 0, "Bob's cancel is his end of it");
  CHECK(!file_progress(&bob, id, &got, &total, &percent), "Bob holds nothing of the cancelled transfer");
  free(data);
  close_peer(&alice);
  close_peer(&bob);
  leave("limits and a receiver's cancel");
}

/* --- Bob in a process of his own, so that he can be killed while Alice
 * lives on. Each round Alice's side writes her Internet frames to him (a
 * length, then the bytes; a zero length ends them), he takes them in,
 * processes, and answers with his frames the same way and what his host saw:
 * how many file_received and file_receive_failed, and the SHA-256 of the
 * file last received (zeros before). */

enum { RESTART_FILE = 4 * 1024 * 1024 }; /* 16 Internet chunks, a window of 8 */

typedef struct {
  pid_t pid;
  int to, from;
  char addr[128];
  uint32_t received, failed;
  uint8_t sum[32];
} Remote;

static int write_all(int fd, const void *p, size_t n) {
  const uint8_t *b = (const uint8_t *)p;
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return 0;
    b += w;
    n -= (size_t)w;
  }
  return 1;
}

static int read_all(int fd, void *p, size_t n) {
  uint8_t *b = (uint8_t *)p;
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return 0;
    b += r;
    n -= (size_t)r;
  }
  return 1;
}

static void send_frame(int fd, const uint8_t *data, uint32_t n) {
  if (!write_all(fd, &n, 4) || (n && !write_all(fd, data, n))) _exit(0);
}

/* Feeds `to` the frames read from `fd` up to the zero length, as from
 * `from_addr`; 0 when the pipe ended first. */
static int take_frames(int fd, uint64_t to, const char *from_addr) {
  for (;;) {
    uint32_t n = 0;
    if (!read_all(fd, &n, 4)) return 0;
    if (n == 0) return 1;
    uint8_t *frame = (uint8_t *)malloc(n);
    if (!read_all(fd, frame, n)) return 0;
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_addr),
                                                                             bytes_value(frame, n), &s);
    free(frame);
  }
}

/* Runs Bob until his pipe closes or he is killed. */
static void remote_bob(const char *alice_addr, int in, int out) {
  alarm(120);
  Peer bob;
  open_peer(&bob, "bob", 1);
  use_internet(&bob, 1);
  send_frame(out, (const uint8_t *)bob.addr, (uint32_t)strlen(bob.addr));
  for (;;) {
    if (!take_frames(in, bob.h, alice_addr)) _exit(0);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(bob.h), &s);
    InternetFrame f;
    while (next_internet_frame(bob.h, &f)) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(bob.h), text(f.id), &s);
      send_frame(out, f.data, (uint32_t)f.len);
      release(f.buffer);
    }
    send_frame(out, NULL, 0);
    collect(&bob);
    uint32_t counts[2] = {(uint32_t)count_of(bob.ev.text, "\"type\":\"file_received\""),
                          (uint32_t)count_of(bob.ev.text, "\"type\":\"file_receive_failed\"")};
    uint8_t sum[32] = {0};
    const char *last = bob.ev.text ? strstr(bob.ev.text, "\"type\":\"file_received\"") : NULL;
    char id[160] = {0};
    if (last && json_string_member(last, "file_id", id, sizeof id)) {
      size_t got = 0;
      uint8_t *bytes = received_bytes(bob.ev.text, id, &got);
      if (bytes) host_sha256(bytes, got, sum);
      free(bytes);
    }
    if (!write_all(out, counts, sizeof counts) || !write_all(out, sum, sizeof sum)) _exit(0);
  }
}

static void start_remote_bob(Remote *r, const Peer *alice) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) _exit(7);
  fflush(stdout);
  r->pid = fork();
  if (r->pid < 0) _exit(7);
  if (r->pid == 0) {
    close(down[1]);
    close(up[0]);
    remote_bob(alice->addr, down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  r->to = down[1];
  r->from = up[0];
  uint32_t n = 0;
  if (!read_all(r->from, &n, 4) || n >= sizeof r->addr || !read_all(r->from, r->addr, n)) _exit(7);
  r->addr[n] = '\0';
}

static void kill_remote_bob(Remote *r) {
  kill(r->pid, SIGKILL);
  waitpid(r->pid, NULL, 0);
  close(r->to);
  close(r->from);
  r->pid = -1;
}

/* One round between Alice and Bob, or Alice alone while Bob is down (her
 * frames are lost on the way). */
static void remote_round(Peer *alice, Remote *r) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(alice->h), &s);
  InternetFrame f;
  while (next_internet_frame(alice->h, &f)) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(alice->h), text(f.id), &s);
    if (r->pid > 0) send_frame(r->to, f.data, (uint32_t)f.len);
    release(f.buffer);
  }
  if (r->pid > 0) {
    send_frame(r->to, NULL, 0);
    if (!take_frames(r->from, alice->h, r->addr)) _exit(8);
    uint32_t counts[2];
    if (!read_all(r->from, counts, sizeof counts) || !read_all(r->from, r->sum, sizeof r->sum)) _exit(8);
    r->received = counts[0];
    r->failed = counts[1];
  }
  collect(alice);
  sleep_ms(5);
}

static void life_receiver_restarted(void) {
  signal(SIGPIPE, SIG_IGN);
  Peer alice;
  open_peer(&alice, "alice", 0);
  use_internet(&alice, 1);
  retry_quickly(&alice);
  Remote bob = {0};
  start_remote_bob(&bob, &alice);
  uint8_t *data = (uint8_t *)malloc(RESTART_FILE);
  pseudo_random(data, RESTART_FILE, 31);
  uint8_t want[32];
  host_sha256(data, RESTART_FILE, want);
  collect(&alice);
  alice.ev.len = 0;
  char id[256], out[512];
  Peer to = {0};
  snprintf(to.addr, sizeof to.addr, "%s", bob.addr);
  CHECK(send_file(&alice, &to, data, RESTART_FILE, NULL, id, sizeof id), "send_file: %s", id);
  /* Bob holds the first window, acknowledged, when his process is killed. */
  for (int round = 0; round < 20 && last_percentage(alice.ev.text) < 25; ++round) remote_round(&alice, &bob);
  CHECK(last_percentage(alice.ev.text) >= 25 && last_percentage(alice.ev.text) < 100,
        "a part of the file is acknowledged (%d%%)", last_percentage(alice.ev.text));
  kill_remote_bob(&bob);
  for (int round = 0; round < 5; ++round) remote_round(&alice, &bob);
  start_remote_bob(&bob, &alice);
  for (int round = 0; round < 600 && count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 0; ++round)
    remote_round(&alice, &bob);
  CHECK(count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 1,
        "what Bob no longer holds is not acknowledged: the transfer fails");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 0, "and is not reported sent");
  check_nothing_left(&alice, "the interrupted transfer's end");
  CHECK(bob.received == 0 && bob.failed == 0, "Bob's host has no outcome yet (%u received, %u failed)", bob.received,
        bob.failed);

  /* Sent again under its id, it starts over and completes. */
  CHECK(send_file(&alice, &to, data, RESTART_FILE, id, out, sizeof out) && strcmp(out, id) == 0,
        "the file sent again under %s: %s", id, out);
  for (int round = 0; round < 600 && count_of(alice.ev.text, "\"type\":\"media_sent\"") == 0; ++round)
    remote_round(&alice, &bob);
  for (int round = 0; round < 5; ++round) remote_round(&alice, &bob);
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 1, "the second run ends in one media_sent");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_send_failed\"") == 1, "and the first in its one failure");
  CHECK(count_of(alice.ev.text, "\"type\":\"message_failed\"") == 0, "no chunk reported failed as a message");
  CHECK(bob.received == 1 && bob.failed == 0, "Bob's host gets the file once and no failure (%u, %u)", bob.received,
        bob.failed);
  CHECK(memcmp(bob.sum, want, 32) == 0, "the SHA-256 of what Bob got is the file's");
  check_nothing_left(&alice, "after the file arrived");
  kill_remote_bob(&bob);
  free(data);
  close_peer(&alice);
  leave("a receiver killed and restarted");
}

/* Sends the small file over BLE and dies once a quarter of it is acknowledged. */
static void life_killed_mid_transfer(uint32_t seed) {
  Peer alice, bob;
  open_both(&alice, &bob);
  collect(&alice);
  CHECK(count_of(alice.ev.text, "\"type\":\"media_resend_required\"") == 0,
        "no transfer is left over from an earlier life");
  over_ble(&alice, &bob);
  uint8_t *data = (uint8_t *)malloc(SMALL_FILE);
  pseudo_random(data, SMALL_FILE, seed);
  char id[256];
  if (!send_file(&alice, &bob, data, SMALL_FILE, NULL, id, sizeof id)) leave("killed mid-transfer");
  char path[600];
  snprintf(path, sizeof path, "%s/file_id", root_dir);
  FILE *f = fopen(path, "w");
  if (!f) _exit(7);
  fputs(id, f);
  fclose(f);
  for (int round = 0; round < 2000; ++round) {
    shuttle(&alice, &bob, 1);
    if (last_percentage(alice.ev.text) >= 25) kill(getpid(), SIGKILL);
  }
  leave("killed mid-transfer (never got to a quarter)");
}

/* Both open again after Alice was killed mid-transfer; Alice hears, once,
 * that the interrupted transfer (its id in `id`) needs resending. */
static void open_after_interruption(Peer *alice, Peer *bob, char *id, size_t cap) {
  char path[600];
  snprintf(path, sizeof path, "%s/file_id", root_dir);
  FILE *f = fopen(path, "r");
  if (!f || !fgets(id, (int)cap, f)) _exit(8);
  fclose(f);
  open_both(alice, bob);
  collect(alice);
  char wanted[300];
  snprintf(wanted, sizeof wanted, "\"file_id\":\"%s\"", id);
  const char *resend = strstr(alice->ev.text ? alice->ev.text : "", "\"type\":\"media_resend_required\"");
  CHECK(count_of(alice->ev.text, "\"type\":\"media_resend_required\"") == 1 && resend && strstr(resend, wanted),
        "Alice hears that %s needs resending", id);
}

/* Answers the offer with send_file: a second copy under a new id, which Bob
 * gets as such; the interrupted id is offered again at the next start. */
static void life_answered_with_send_file(uint32_t seed, int ble) {
  (void)ble;
  char id[256] = {0};
  Peer alice, bob;
  open_after_interruption(&alice, &bob, id, sizeof id);
  use_internet(&alice, 1);
  use_internet(&bob, 1);
  uint8_t *data = (uint8_t *)malloc(SMALL_FILE);
  pseudo_random(data, SMALL_FILE, seed);
  index_plaintext(data, SMALL_FILE);
  char copy[256];
  CHECK(send_file(&alice, &bob, data, SMALL_FILE, NULL, copy, sizeof copy) && strcmp(copy, id) != 0,
        "send_file sends it under a new id: %s", copy);
  for (int round = 0; round < 4000; ++round) {
    int moved = shuttle(&alice, &bob, 0);
    if (!moved && count_of(alice.ev.text, "\"type\":\"media_sent\"") > 0) break;
  }
  check_received(&bob, copy, data, SMALL_FILE, "the copy under a new id");
  free(data);
  close_peer(&alice);
  close_peer(&bob);
  leave("answered with send_file");
}

static void life_resumed(uint32_t seed, int ble) {
  char id[256] = {0};
  Peer alice, bob;
  open_after_interruption(&alice, &bob, id, sizeof id);
  if (ble) {
    over_ble(&alice, &bob);
  } else {
    use_internet(&alice, 1);
    use_internet(&bob, 1);
  }
  uint8_t *data = (uint8_t *)malloc(SMALL_FILE);
  pseudo_random(data, SMALL_FILE, seed + 100);
  char out[512];
  CHECK(!send_file(&alice, &bob, data, SMALL_FILE, id, out, sizeof out) &&
            strstr(out, "resend bytes do not match the interrupted transfer's checksum") != NULL,
        "a resend with other bytes: \"%s\"", out);
  pseudo_random(data, SMALL_FILE, seed);
  index_plaintext(data, SMALL_FILE);
  CHECK(send_file(&alice, &bob, data, SMALL_FILE, id, out, sizeof out) && strcmp(out, id) == 0,
        "the resend keeps its id: %s", out);
  for (int round = 0; round < 4000; ++round) {
    int moved = shuttle(&alice, &bob, ble);
    if (!moved && count_of(alice.ev.text, "\"type\":\"media_sent\"") > 0) break;
  }
  check_received(&bob, id, data, SMALL_FILE, ble ? "resumed over BLE" : "resumed over the Internet");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 1, "the resend ends in one media_sent");
  CHECK(leaks == 0, "%d frames hold 32 bytes of the file in the clear", leaks);
  free(data);
  close_peer(&alice);
  close_peer(&bob);
  leave(ble ? "resumed over BLE" : "resumed over the Internet");
}

typedef void (*Life)(uint32_t, int);

/* Runs one life in a child; its wait status. */
static int run_life(void (*fn)(void), Life with, uint32_t seed, int ble) {
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    alarm(120);
    if (fn)
      fn();
    else
      with(seed, ble);
    _exit(9);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

static void killed_life(uint32_t seed, int ble) {
  (void)ble;
  life_killed_mid_transfer(seed);
}

static int exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int main(void) {
  char shm_root[] = "/dev/shm/kestrane-c-files-XXXXXX";
  char disk_root[] = "/tmp/kestrane-c-files-XXXXXX";
  root_dir = mkdtemp(shm_root);
  if (!root_dir) root_dir = mkdtemp(disk_root);
  if (!root_dir) return 2;
  int status = run_life(life_setup, NULL, 0, 0);
  CHECK(exited_cleanly(status), "setup (status %d)", status);
  if (exited_cleanly(status)) {
    status = run_life(life_large_over_ble, NULL, 0, 0);
    CHECK(exited_cleanly(status), "5 MiB over BLE (status %d)", status);
    status = run_life(life_limits_and_cancel, NULL, 0, 0);
    CHECK(exited_cleanly(status), "limits and cancel (status %d)", status);
    status = run_life(life_receiver_restarted, NULL, 0, 0);
    CHECK(exited_cleanly(status), "a receiver killed and restarted (status %d)", status);
    for (int ble = 1; ble >= 0; --ble) {
      const uint32_t seed = 20u + (uint32_t)ble;
      status = run_life(NULL, killed_life, seed, ble);
      CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "Alice was killed mid-transfer (status %d)", status);
      if (!ble) {
        status = run_life(NULL, life_answered_with_send_file, seed, ble);
        CHECK(exited_cleanly(status), "the offer answered with send_file (status %d)", status);
      }
      status = run_life(NULL, life_resumed, seed, ble);
      CHECK(exited_cleanly(status), "the resume (%s) completes (status %d)", ble ? "BLE" : "Internet", status);
    }
  }
  printf("sealed files: %d passed, %d failed\n", passed, failed);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root_dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root_dir);
  return failed == 0 ? 0 : 1;
}
