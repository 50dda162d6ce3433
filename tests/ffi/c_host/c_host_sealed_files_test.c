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
 *   - Bob cancels mid-transfer: Alice ends with `media_send_failed`;
 *   - Alice is killed (SIGKILL) mid-transfer; restarted on the same stores
 *     she hears `media_resend_required`, a resend with other bytes is
 *     refused, and the resend completes, over BLE again and over the
 *     Internet instead. */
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
  CHECK(count_of(alice.ev.text, "\"type\":\"media_sent\"") == 0, "and not with media_sent");
  CHECK(count_of(bob.ev.text, "\"type\":\"file_received\"") == 0, "Bob's host gets nothing");
  CHECK(!file_progress(&bob, id, &got, &total, &percent), "Bob holds nothing of the cancelled transfer");
  free(data);
  close_peer(&alice);
  close_peer(&bob);
  leave("limits and a receiver's cancel");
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

static void life_resumed(uint32_t seed, int ble) {
  char path[600], id[256] = {0};
  snprintf(path, sizeof path, "%s/file_id", root_dir);
  FILE *f = fopen(path, "r");
  if (!f || !fgets(id, sizeof id, f)) _exit(8);
  fclose(f);
  Peer alice, bob;
  open_both(&alice, &bob);
  collect(&alice);
  char wanted[300];
  snprintf(wanted, sizeof wanted, "\"file_id\":\"%s\"", id);
  const char *resend = strstr(alice.ev.text ? alice.ev.text : "", "\"type\":\"media_resend_required\"");
  CHECK(count_of(alice.ev.text, "\"type\":\"media_resend_required\"") == 1 && resend && strstr(resend, wanted),
        "Alice hears that %s needs resending", id);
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
    for (int ble = 1; ble >= 0; --ble) {
      const uint32_t seed = 20u + (uint32_t)ble;
      status = run_life(NULL, killed_life, seed, ble);
      CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "Alice was killed mid-transfer (status %d)", status);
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
