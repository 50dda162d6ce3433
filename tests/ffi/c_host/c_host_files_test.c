/* File and media transfer through the public header alone: two handles in
 * the plaintext configuration send files over the Internet feed and over
 * BLE (shuttled fragments), with progress on both sides and the file handed
 * to the receiver once, byte for byte; the send refusals with their texts;
 * chunks fed by hand in shuffled order, then finalised, and every refusal
 * prefix of the inbound methods. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { CONTENT_TYPE_FILE = 7 };

static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* Fills the buffer from a xorshift generator, so the same seed gives the same bytes on every run.
   The added 1 matters because a zero state would stay zero for ever: the even seeds used here,
   600000 and 50000, make the product even and the starting state odd. */
static void pseudo_random(uint8_t *out, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (uint8_t)x;
  }
}

/* Encodes three bytes into four characters at a time and returns a heap string that the caller
   frees. The size rounds up to whole groups plus the terminator: 4 bytes need 2 * 4 + 1 = 9. The
   bytes "abc" become "YWJj". */
static char *base64_of(const uint8_t *d, size_t n) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char *out = (char *)malloc((n + 2) / 3 * 4 + 1);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)d[i] << 16;
    /* In a short last group the missing bytes stay zero in v, and the tests below write '=' in
       their place. 50000 bytes leave two over, so that text ends in a single '='. */
    if (i + 1 < n) v |= (uint32_t)d[i + 1] << 8;
    if (i + 2 < n) v |= d[i + 2];
    out[o++] = a[(v >> 18) & 63];
    out[o++] = a[(v >> 12) & 63];
    out[o++] = i + 1 < n ? a[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? a[v & 63] : '=';
  }
  out[o] = '\0';
  return out;
}

/* Returns 1 and the file id, or 0 and the error text. */
static int send_file(uint64_t h, const char *to, const uint8_t *data, size_t n, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  /* The returned buffer is the id itself, with no presence byte or length prefix, unlike the
     buffers that the progress and queue calls return. */
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
      clone_of(h), text(to), bytes_value(data, n), text("photo.bin"), &s);
  if (s.code != 0) {
    error_text(&s, out, cap);
    return 0;
  }
  /* Truncates to leave room for the terminator. The copy has to happen before the release, since
     callers go on using the id afterwards. */
  size_t len = (size_t)id.len < cap - 1 ? (size_t)id.len : cap - 1;
  memcpy(out, id.data, len);
  out[len] = '\0';
  release(id);
  return 1;
}

/* The inbound transfer's progress: 1 with its counts, 0 when there is none. */
static int file_progress(uint64_t h, const char *file_id, uint32_t *received, uint32_t *total, uint8_t *percent) {
  /* Decodes an optional record: a presence byte, the file id as text, two 32-bit counts and a
     one-byte percentage. The three outputs are written only when the record is present, so callers
     must test the result before they read them. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_file_progress(clone_of(h), text(file_id), &s);
  CHECK(s.code == 0 && b.len >= 1, "get_file_progress");
  /* The length is tested again here so that the presence byte of an empty buffer is not read,
     whatever the check above reported. */
  int present = b.len >= 1 && b.data[0] == 1;
  if (present) {
    char id[256];
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    CHECK(strcmp(id, file_id) == 0, "progress of %s names %s", file_id, id);
    *received = read_u32(p);
    *total = read_u32(p + 4);
    *percent = p[8];
  }
  release(b);
  return present;
}

/* --- The Internet feed. */

static int move_internet(uint64_t from, const char *from_name, uint64_t to) {
  /* Drains the whole outgoing queue of one handle into the other and returns how many messages
     crossed. A first byte other than 1 means the queue is empty and ends the loop. */
  int n = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(from), &s);
    CHECK(s.code == 0 && b.len >= 1, "internet_get_next_message");
    if (b.len < 1 || b.data[0] != 1) {
      release(b);
      return n;
    }
    char id[64], recipient[64];
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    /* The recipient is read only to step past it, because a test has just two handles and the
       caller has already named the destination. After it come a 32-bit length and the payload. */
    p = read_text(p, recipient, sizeof recipient);
    size_t len = read_u32(p);
    /* The sender is told by message id that this one went out. The payload pointer still points
       into b, so b is released only after the other handle has been given the bytes. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(id), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_name),
                                                                             bytes_value(p + 4, len), &s);
    CHECK(s.code == 0, "internet_message_received");
    release(b);
    ++n;
  }
}

static void set_internet(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "internet_status_changed");
}

/* --- BLE. */

static int move_ble(uint64_t from, const char *from_name, uint64_t to) {
  /* Works like move_internet, but a fragment record carries no message id, only the peer, a length
     and the bytes, so there is nothing to confirm to the sender. */
  int n = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(clone_of(from), &s);
    CHECK(s.code == 0 && b.len >= 1, "ble_get_next_fragment");
    if (b.len < 1 || b.data[0] != 1) {
      release(b);
      return n;
    }
    char peer[64];
    const uint8_t *p = read_text(b.data + 1, peer, sizeof peer);
    size_t len = read_u32(p);
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(clone_of(to), text(from_name),
                                                                         bytes_value(p + 4, len), &s);
    CHECK(s.code == 0, "ble_fragment_received");
    release(b);
    ++n;
  }
}

/* Unlike the Internet feed, where a status change is enough, BLE also needs the peer to be
   announced, so each handle is told the other's name. */
static void set_ble(uint64_t h, const char *peer) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(clone_of(h), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(h), text(peer), -50, &s);
  CHECK(s.code == 0, "ble up");
}

static void tick(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(h), &s);
  CHECK(s.code == 0, "process");
}

/* Non-decreasing percentages ending at 100. */
static void check_progress(const char *events, const char *who) {
  /* Starting at -1 lets a first event of 0 percent pass. Equal neighbours pass too, as several
     chunks can share one whole percentage. */
  int last = -1, seen = 0;
  for (const char *at = strstr(events, "\"type\":\"file_progress\""); at; at = strstr(at + 1, "\"type\":\"file_progress\"")) {
    /* Takes the first percentage after the event's type, which relies on that member following the
       type within the same event. atoi then stops at the character after the digits. */
    const char *pc = strstr(at, "\"percentage\":");
    CHECK(pc != NULL, "%s: a progress event without its percentage", who);
    if (!pc) return;
    int p = atoi(pc + strlen("\"percentage\":"));
    CHECK(p >= last, "%s: progress went from %d down to %d", who, last, p);
    last = p;
    ++seen;
  }
  CHECK(seen > 0 && last == 100, "%s: progress ends at 100 (%d events, last %d)", who, seen, last);
}

/* Runs one complete transfer from alice to bob over the chosen link. It shuttles messages by hand,
   ticks both handles and gathers their events, then judges the outcome from the collected event
   text. */
static void transfer(int ble, size_t size, const char *what) {
  uint64_t alice = make_handle("alice", 0);
  uint64_t bob = make_handle("bob", 0);
  start(alice);
  start(bob);
  if (ble) {
    set_ble(alice, "bob");
    set_ble(bob, "alice");
  } else {
    set_internet(alice);
    set_internet(bob);
  }
  Events ea = {0}, eb = {0};
  collect_into(alice, &ea);
  collect_into(bob, &eb);
  /* Events raised by starting up and linking are dropped, so the exact counts further down cover
     the transfer alone. */
  events_reset(&ea);
  events_reset(&eb);

  uint8_t *data = (uint8_t *)malloc(size);
  pseudo_random(data, size, (uint32_t)size);
  char id[128];
  CHECK(send_file(alice, "bob", data, size, id, sizeof id), "%s: send_file: %s", what, id);
  /* The prefix takes 5 characters and leaves 36 for the rest of the id, 41 in all. */
  CHECK(strncmp(id, "file_", 5) == 0 && strlen(id) == 41, "%s: file id \"%s\"", what, id);
  int checked_midway = 0;
  /* The limit turns a stalled transfer into failed checks instead of an endless loop. */
  for (int round = 0; round < 100000; ++round) {
    /* Both directions move in every round, so whatever bob sends back reaches alice as well. */
    int moved = ble ? move_ble(alice, "alice", bob) + move_ble(bob, "bob", alice)
                    : move_internet(alice, "alice", bob) + move_internet(bob, "bob", alice);
    tick(alice);
    tick(bob);
    collect_into(alice, &ea);
    collect_into(bob, &eb);
    uint32_t got = 0, total = 0;
    uint8_t percent = 0;
    /* Looks once, at the first round that ends with some but not all chunks in. The order of the
       conditions matters: file_progress must succeed before got and total are compared. */
    if (!checked_midway && file_progress(bob, id, &got, &total, &percent) && got > 0 && got < total) {
      /* The receiver's progress record agrees with the last event it raised. */
      char wanted[160];
      /* The match depends on these three members standing next to each other in this order in the
         event. Bob's events were collected just above, so the one for the current count is already
         in the text. */
      snprintf(wanted, sizeof wanted, "\"chunks_sent\":%u,\"total_chunks\":%u,\"percentage\":%u", got, total, percent);
      /* The percentage is rounded down: 2 of 3 chunks give 200 / 3 = 66. */
      CHECK(percent == (uint8_t)(got * 100u / total), "%s: percentage %u of %u/%u", what, percent, got, total);
      CHECK(strstr(eb.text, wanted) != NULL, "%s: get_file_progress %s matches an event", what, wanted);
      checked_midway = 1;
    }
    /* Leaves only after a round in which nothing moved, even if media_sent has been heard. Late
       traffic is thus still delivered, and a duplicate event it caused would show in the counts
       below. */
    if (!moved && count_of(ea.text, "\"type\":\"media_sent\"") > 0) break;
  }
  /* Required for BLE only. One Internet round empties the sender's queue, so that transfer can be
     over before the first look at its progress. */
  CHECK(checked_midway || !ble, "%s: progress was looked at mid-transfer", what);
  CHECK(count_of(eb.text, "\"type\":\"file_received\"") == 1, "%s: one file_received", what);
  /* The event carries the file as base64, so finding the complete encoding in bob's events proves
     every byte and its position. */
  char *b64 = base64_of(data, size);
  CHECK(strstr(eb.text, b64) != NULL, "%s: the received bytes are the sent bytes", what);
  free(b64);
  CHECK(count_of(ea.text, "\"type\":\"media_sent\"") == 1, "%s: exactly one media_sent", what);
  CHECK(count_of(ea.text, "\"type\":\"media_send_failed\"") == 0, "%s: no failure", what);
  check_progress(ea.text, "sender");
  check_progress(eb.text, "receiver");
  uint32_t got, total;
  uint8_t percent;
  CHECK(!file_progress(bob, id, &got, &total, &percent), "%s: a finished transfer has no progress", what);
  free(data);
  free(ea.text);
  free(eb.text);
  free_handle(alice);
  free_handle(bob);
}

static void test_send_refusals(void) {
  uint64_t alice = make_handle("alice", 0);
  start(alice);
  set_internet(alice);
  char got[1024];
  uint8_t one = 1;
  /* The pointer is valid and only the length is zero, so the refusal is about the size and not
     about missing data. */
  CHECK(!send_file(alice, "bob", &one, 0, got, sizeof got) && strcmp(got, "Invalid argument: File is empty") == 0,
        "empty file: \"%s\"", got);
  /* 100 * 1024 * 1024 is 104857600, the largest size accepted, and this is one byte more. The
     contents don't matter, so zeroed memory will do. */
  size_t big = 104857601;
  uint8_t *huge = (uint8_t *)calloc(big, 1);
  CHECK(!send_file(alice, "bob", huge, big, got, sizeof got) &&
            strcmp(got, "Invalid argument: File size 104857601 exceeds maximum 104857600") == 0,
        "100 MiB and a byte: \"%s\"", got);
  free(huge);
  free_handle(alice);

  /* The second argument 1 asks for a handle that requires encryption, where the other tests pass 0
     for plaintext. Even a one-byte file must then be refused. */
  uint64_t strict = make_handle("carol", 1);
  start(strict);
  set_internet(strict);
  CHECK(!send_file(strict, "dave", &one, 1, got, sizeof got) &&
            strstr(got, "MLS encryption is required (the default) but MLS is not initialized") != NULL,
        "require_encryption without MLS: \"%s\"", got);
  free_handle(strict);
}

/* --- Chunks fed by hand. */

static int feed_chunk(uint64_t h, const char *id, uint32_t index, uint32_t total, uint64_t size, const char *sum,
                      const void *data, size_t n, char *err, size_t cap) {
  /* The file name is fixed, while size and sum describe the whole file and not this chunk. Returns
     1 when the chunk is accepted; err is written only on a refusal. */
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process_file_chunk(clone_of(h), text(id), index, total, size,
                                                                   text("abc.txt"), text(sum), bytes_value(data, n), &s);
  if (s.code != 0) {
    error_text(&s, err, cap);
    return 0;
  }
  return 1;
}

/* Finalize and cancel share one signature, a handle, a file id and a status, so one helper calls
   either through a pointer and turns its status into 1 or 0 with the error text. */
static int call_status(void (*fn)(uint64_t, KestraneByteBuffer, KestraneCallStatus *), uint64_t h, const char *id,
                       char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  fn(clone_of(h), text(id), &s);
  if (s.code != 0) {
    error_text(&s, err, cap);
    return 0;
  }
  return 1;
}

static void test_hand_fed_chunks(void) {
  static const char kSum[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; /* SHA-256("abc") */
  uint64_t h = make_handle("bob", 0);
  start(h);
  Events ev = {0};
  collect_into(h, &ev);
  events_reset(&ev);
  char err[512];
  const char *parts = "abc";
  /* Starts with the last chunk, so nothing may depend on arrival in order. Each chunk is one byte
     long, which makes its index its offset in parts as well. */
  const uint32_t order[3] = {2, 0, 1};
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      /* By now chunks 2 and 0 are in and 1 is missing. The refused finalize must leave the
         transfer as it was, because the last chunk and the real finalize follow. */
      CHECK(!call_status(hostbind_kestrane_hostbind_fn_method_kestrane_finalize_file, h, "abc", err, sizeof err) &&
                strcmp(err, "Invalid state: File not found or incomplete") == 0,
            "finalize before the last chunk: \"%s\"", err);
      uint32_t got, total;
      uint8_t percent;
      CHECK(file_progress(h, "abc", &got, &total, &percent) && got == 2 && total == 3 && percent == 66,
            "two of three chunks: %u/%u %u%%", got, total, percent);
    }
    CHECK(feed_chunk(h, "abc", order[i], 3, 3, kSum, parts + order[i], 1, err, sizeof err), "chunk %u: %s", order[i],
          err);
  }
  CHECK(call_status(hostbind_kestrane_hostbind_fn_method_kestrane_finalize_file, h, "abc", err, sizeof err),
        "finalize: %s", err);
  collect_into(h, &ev);
  /* "YWJj" is the base64 of "abc", so the shuffled chunks were put back in order. Chunks fed by
     hand have no real peer behind them and are attributed to "manual:ffi". */
  CHECK(count_of(ev.text, "\"type\":\"file_received\"") == 1 && strstr(ev.text, "\"file_data\":\"YWJj\"") != NULL &&
            strstr(ev.text, "\"sender\":\"manual:ffi\"") != NULL,
        "finalize hands the bytes over: %s", ev.text);
  /* A successful finalize uses the transfer up, so a repeat gets the same answer as an unknown or
     incomplete file. */
  CHECK(!call_status(hostbind_kestrane_hostbind_fn_method_kestrane_finalize_file, h, "abc", err, sizeof err) &&
            strcmp(err, "Invalid state: File not found or incomplete") == 0,
        "a second finalize: \"%s\"", err);

  /* Each row gives one chunk and the exact text that refuses it. The first breaks the range, since
     a total of 3 allows indexes 0 to 2; the other two need the state set up just below. */
  struct {
    const char *name;
    const char *id;
    uint32_t index, total;
    const char *wanted;
  } refusals[] = {
      {"index past the total", "x1", 3, 3, "Invalid argument: File chunk rejected: invalid_chunk"},
      {"another total for an open transfer", "open", 0, 2, "Invalid argument: File chunk rejected: metadata_mismatch"},
      {"a chunk of a cancelled transfer", "gone", 1, 3, "Invalid state: File chunk rejected: previously_failed"},
  };
  /* Opens "open" with a total of 3, which the table's row then contradicts with 2. "gone" is begun
     and cancelled, so a later chunk must not bring it back to life. */
  CHECK(feed_chunk(h, "open", 1, 3, 3, kSum, "b", 1, err, sizeof err), "open: %s", err);
  CHECK(feed_chunk(h, "gone", 0, 3, 3, kSum, "a", 1, err, sizeof err), "gone: %s", err);
  CHECK(call_status(hostbind_kestrane_hostbind_fn_method_kestrane_cancel_file_transfer, h, "gone", err, sizeof err),
        "cancel: %s", err);
  CHECK(!call_status(hostbind_kestrane_hostbind_fn_method_kestrane_cancel_file_transfer, h, "gone", err, sizeof err) &&
            strcmp(err, "Invalid state: File transfer not found") == 0,
        "a second cancel: \"%s\"", err);
  for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
    CHECK(!feed_chunk(h, refusals[i].id, refusals[i].index, refusals[i].total, 3, kSum, "a", 1, err, sizeof err) &&
              strcmp(err, refusals[i].wanted) == 0,
          "%s: \"%s\"", refusals[i].name, err);
  }
  /* One sender ("manual:ffi") holds at most 16 transfers; "open" is one. */
  for (int i = 0; i < 15; ++i) {
    /* Runs from q0 to q14, which with "open" makes 16. The count works out only if the finalised
       "abc", the cancelled "gone" and the refused "x1" no longer take up a place. */
    char id[16];
    snprintf(id, sizeof id, "q%d", i);
    CHECK(feed_chunk(h, id, 0, 3, 3, kSum, "a", 1, err, sizeof err), "transfer %d: %s", i, err);
  }
  CHECK(!feed_chunk(h, "q15", 0, 3, 3, kSum, "a", 1, err, sizeof err) &&
            strcmp(err, "Invalid state: File chunk rejected: sender_quota_exceeded") == 0,
        "the seventeenth transfer: \"%s\"", err);
  free(ev.text);
  free_handle(h);
}

int main(void) {
  transfer(0, 600000, "Internet");
  /* The BLE file is much smaller but still spans several chunks, which the look at progress in
     mid-transfer depends on. */
  transfer(1, 50000, "BLE");
  test_send_refusals();
  test_hand_fed_chunks();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
