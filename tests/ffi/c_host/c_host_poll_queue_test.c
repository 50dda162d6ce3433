/* Every event the library keeps for its host reaches the host within the
 * run, once and in order, however full the poll queue is: two sealed
 * devices on the test clock over the Internet link, Alice sending, Bob's
 * queue bounded (the test hooks) to 40 events and 96 KiB of text, so that
 * each row passes a bound with a little traffic. Rows:
 *   - files two at a time, Bob's host polling after every round of frames;
 *   - texts acknowledged to Alice, then two files, before Bob's host polls;
 *   - more messages than the queue holds while Bob's host polls nothing;
 *   - texts acknowledged, then frames in Alice's name that do not open (as
 *     anyone who knows the two addresses can make them), each a notice.
 * In each, what Bob's host polls holds every message_received and
 * file_received of the row once, in the order sent, its bytes whole; the
 * notices nothing keeps may be dropped for them. No restart happens. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_dirs.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

enum { ALICE = 0, BOB = 1, QUEUE_EVENTS = 40, QUEUE_BYTES = 96 * 1024 };
/* One chunk each; two files' texts pass the byte bound. */
enum { FILE_BYTES = 48 * 1024 + 3 };

typedef struct {
  uint64_t h;
  char addr[128];
} QueueDevice;

static QueueDevice dev[2];

/* What Bob's host took that the library keeps, in the order polled: "m:" and
 * the text, or "f:", the file's name and whether its bytes were the file's. */
enum { MAX_TAKEN = 256 };
static char taken[MAX_TAKEN][64];
static int taken_count;
static int notices; /* message_decryption_failed polled */

/* File `k`'s bytes: three bytes repeated, so their base64 is four characters repeated. */
static void file_bytes(int k, uint8_t *out) {
  for (size_t i = 0; i < FILE_BYTES; ++i) out[i] = (uint8_t)(i % 3 == 0 ? 'a' + k : i % 3 == 1 ? 'x' : 'y');
}

static int holds_file(const char *json, int k) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint32_t v = (uint32_t)('a' + k) << 16 | (uint32_t)'x' << 8 | 'y';
  const char group[4] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  const char *data = strstr(json, "\"file_data\":\"");
  if (!data) return 0;
  data += 13;
  for (size_t i = 0; i < FILE_BYTES / 3; ++i)
    if (memcmp(data + 4 * i, group, 4) != 0) return 0;
  return data[4 * (FILE_BYTES / 3)] == '"';
}

static void take_event(const char *json) {
  char type[64], detail[48];
  if (!json_string_member(json, "type", type, sizeof type)) return;
  if (strcmp(type, "message_decryption_failed") == 0) ++notices;
  if (taken_count >= MAX_TAKEN) return;
  if (strcmp(type, "message_received") == 0 && json_string_member(json, "content", detail, sizeof detail)) {
    snprintf(taken[taken_count++], sizeof taken[0], "m:%s", detail);
  } else if (strcmp(type, "file_received") == 0 && json_string_member(json, "file_name", detail, sizeof detail)) {
    const int k = detail[5] - '0';
    snprintf(taken[taken_count++], sizeof taken[0], "f:%s:%s", detail, holds_file(json, k) ? "ok" : "bad");
  }
}

static void poll_bob(void) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(dev[BOB].h), &s);
    const int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) {
      char *json = strndup((const char *)b.data + 5, read_u32(b.data + 1));
      take_event(json);
      free(json);
    }
    if (s.code == 0) release(b);
    if (!present) return;
  }
}

/* What Alice's host heard. */
static Events alice_events;

/* Frames both ways, each device ticking first when `tick`; Alice's host
 * takes her events, Bob's too when `bob_polls`. The frames moved. */
static int queue_round(int tick, int bob_polls) {
  int moved = 0;
  for (int from = 0; from < 2; ++from) {
    KestraneCallStatus s = fresh_status();
    if (tick) hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(dev[from].h), &s);
    moved += move_internet_frames(dev[from].h, dev[from].addr, dev[1 - from].h);
  }
  collect_into(dev[ALICE].h, &alice_events);
  if (bob_polls) poll_bob();
  return moved;
}

/* Rounds until nothing moves, the clock moving on a second at a time. */
static void queue_settle(int bob_polls) {
  for (int i = 0, still = 0; i < 200 && still < 3; ++i) {
    kestrane_test_clock_advance_ms(1000);
    still = queue_round(1, bob_polls) > 0 ? 0 : still + 1;
  }
}

static void open_pair(const char *root) {
  const char *names[2] = {"alice", "bob"};
  for (int d = 0; d < 2; ++d)
    dev[d].h = open_on_test_clock(sealed_internet_config(names[d], d == BOB), root, names[d], (uint8_t)(0x50 + d),
                                  HOST_LINK_INTERNET, dev[d].addr, sizeof dev[d].addr);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  queue_settle(1);
  s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), &s);
  if (s.code == 0) release(w);
  for (int i = 0; i < 30 && (readiness(dev[ALICE].h, dev[BOB].addr) != SESSION_CONFIRMED ||
                             readiness(dev[BOB].h, dev[ALICE].addr) != SESSION_CONFIRMED);
       ++i) {
    kestrane_test_clock_advance_ms(2000);
    queue_round(1, 1);
  }
  CHECK(readiness(dev[ALICE].h, dev[BOB].addr) == SESSION_CONFIRMED, "Alice's session confirmed");
  CHECK(readiness(dev[BOB].h, dev[ALICE].addr) == SESSION_CONFIRMED, "Bob's session confirmed");
  queue_settle(1);
  kestrane_test_bound_event_queue(dev[BOB].h, QUEUE_EVENTS, QUEUE_BYTES);
}

/* What each row expects Bob's host to take, in order. */
static char expected[MAX_TAKEN][64];
static int expected_count;

static void send_a_text(const char *content) {
  char id[256];
  CHECK(send_text(dev[ALICE].h, dev[BOB].addr, content, strlen(content), id, sizeof id), "sending %s", content);
  snprintf(expected[expected_count++], sizeof expected[0], "m:%s", content);
}

/* `n` texts, "`prefix` 0" and on. */
static void send_texts(const char *prefix, int n) {
  for (int i = 0; i < n; ++i) {
    char content[48];
    snprintf(content, sizeof content, "%s %d", prefix, i);
    send_a_text(content);
  }
}

static void send_a_file(int k) {
  static uint8_t bytes[FILE_BYTES];
  file_bytes(k, bytes);
  char name[32];
  snprintf(name, sizeof name, "file-%d.bin", k);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), bytes_value(bytes, FILE_BYTES), text(name), &s);
  CHECK(s.code == 0, "sending %s", name);
  if (s.code == 0) release(id);
  snprintf(expected[expected_count++], sizeof expected[0], "f:%s:ok", name);
}

/* A digit of a byte well inside the ciphertext of a sealed text frame (its
 * JSON form), in a number of one or two digits, so that changing it leaves
 * the frame well formed; null when there is none. */
static uint8_t *sealed_digit(uint8_t *frame, size_t len) {
  char *json = strndup((const char *)frame, len);
  const char *at = strstr(json, "\\\"ciphertext\\\":[");
  uint8_t *found = NULL;
  for (int commas = 0; at && *at && *at != ']'; ++at) {
    if (*at != ',' || ++commas < 150) continue;
    const char *end = at + 1;
    while (*end >= '0' && *end <= '9') ++end;
    if (end - at - 1 >= 1 && end - at - 1 <= 2) {
      found = frame + (end - 1 - json);
      break;
    }
  }
  free(json);
  return found;
}

static void row_begins(void) {
  poll_bob();
  taken_count = expected_count = notices = 0;
}

static void row_ends(const char *row) {
  poll_bob();
  CHECK(taken_count == expected_count, "%s: %d kept events taken, %d sent", row, taken_count, expected_count);
  for (int i = 0; i < expected_count && i < taken_count; ++i)
    CHECK(strcmp(taken[i], expected[i]) == 0, "%s: kept event %d is %s, sent %s", row, i, taken[i], expected[i]);
}

int main(void) {
  char root[256];
  if (!make_store_root(root, sizeof root, "poll-queue")) return 2;
  kestrane_test_clock_reset(1700000000000ll, 97);
  open_pair(root);

  row_begins();
  for (int pair = 0; pair < 4; ++pair) {
    send_a_file(2 * pair);
    send_a_file(2 * pair + 1);
    queue_settle(1);
  }
  row_ends("files two at a time, polled every round");

  row_begins();
  send_texts("before the files", 5);
  queue_settle(0);
  CHECK(count_of(alice_events.text, "\"type\":\"message_delivered\"") >= 5, "the texts acknowledged to Alice");
  send_a_file(8);
  send_a_file(9);
  queue_settle(0);
  row_ends("texts, then files before a poll");

  row_begins();
  for (int batch = 0; batch < 6; ++batch) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "unpolled %d", batch);
    send_texts(prefix, 10);
    queue_settle(0);
  }
  row_ends("more messages than the queue holds, no poll");

  row_begins();
  send_texts("before the forgeries", 5);
  queue_settle(0);
  CHECK(count_of(alice_events.text, "\"type\":\"message_delivered\"") >= 5 + 5 + 60, "the texts acknowledged to Alice");
  /* A sixth text's frame, held back to forge from: copies of it with its
   * sealed bytes changed do not open; the text itself arrives with Alice's
   * retry once they are done. */
  send_a_text("after the forgeries");
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(dev[ALICE].h), &s);
  InternetFrame f;
  uint8_t *forged = NULL;
  size_t forged_len = 0;
  if (next_internet_frame(dev[ALICE].h, &f)) {
    forged = (uint8_t *)calloc(f.len + 1, 1);
    memcpy(forged, f.data, f.len);
    forged_len = f.len;
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(dev[ALICE].h), text(f.id), &s);
    release(f.buffer);
  }
  CHECK(forged != NULL, "a frame of Alice's to forge from");
  uint8_t *digit = forged ? sealed_digit(forged, forged_len) : NULL;
  CHECK(digit != NULL, "the sealed bytes of Alice's frame");
  if (digit) *digit = (uint8_t)('0' + (*digit - '0' + 1) % 10);
  /* Each under an id of its own: the last four digits of the frame's. */
  char *id_end = forged ? strstr((char *)forged, "\",\"sender\"") : NULL;
  CHECK(id_end != NULL, "the id of Alice's frame");
  for (int i = 0; digit && id_end && i < 3 * QUEUE_EVENTS; ++i) {
    char counter[5];
    snprintf(counter, sizeof counter, "%04x", i);
    memcpy(id_end - 4, counter, 4);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
        clone_of(dev[BOB].h), text(dev[ALICE].addr), bytes_value(forged, forged_len), &s);
    if (s.code != 0) release(s.error_buf);
  }
  free(forged);
  for (int i = 0; i < 30 && count_of(alice_events.text, "\"type\":\"message_delivered\"") < 5 + 5 + 60 + 6; ++i) {
    kestrane_test_clock_advance_ms(4000);
    queue_round(1, 0);
  }
  row_ends("texts, then frames in the sender's name");
  CHECK(notices > 0, "the forged frames raised notices (%d polled)", notices);

  for (int d = 0; d < 2; ++d) close_device_handle(dev[d].h);
  free(alice_events.text);
  return end_of_run(root, NULL);
}
