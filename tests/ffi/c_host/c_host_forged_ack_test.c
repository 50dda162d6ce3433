/* An acknowledgement settles a message only when it is its recipient's,
 * through the public header on the test clock. Alice and Bob, sealed over
 * file stores, are linked only through a relay. Once their session is
 * confirmed Bob goes away and Alice writes to him again: the relay, which
 * carried her message and so knows its id, tells Alice it was delivered in
 * three ways: an acknowledgement it writes itself in Bob's name, one of
 * Bob's own acknowledgements of an earlier message with the id changed,
 * and the written one planted on the road back, where the relay hands it
 * to each later hand-off of the message. None of them settles it: Alice
 * hears of no delivery and goes on retrying, and when Bob is back his own
 * acknowledgement settles it, once. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_clock_rounds.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { DEVICES = 3, NAME = 64, FRAME_CAP = 1048577 };

typedef struct {
  char name[NAME]; /* the address */
  uint64_t h;
  int away; /* frames to and from it are lost */
} Device;

/* Alice, the relay and Bob, in a line: 0 - 1 - 2. */
static Device dev[DEVICES];
static Events ev[DEVICES];

/* The last acknowledgement Bob sent Alice that passed the relay, as it left it. */
static char bob_ack[8192];
/* The id of the acknowledgement planted on the relay's road back, and how
 * often the relay handed it to Alice. */
static const char kPlanted[] = "0f0f0f0f-0000-4000-8000-00000000a003";
static int planted_to_alice;

/* Every frame a device queued goes to its neighbour unless one end is away;
 * Bob's acknowledgements to Alice are noted on their way; each device ticks
 * and its events are collected. */
static void round_trip(void) {
  static uint8_t frame[FRAME_CAP];
  char peer[NAME];
  size_t len;
  for (int i = 0; i < DEVICES; ++i) {
    while (take_wifi_direct_frame(dev[i].h, frame, sizeof frame, &len, peer, sizeof peer)) {
      for (int j = 0; j < DEVICES && len > 0; ++j) {
        if (strcmp(dev[j].name, peer) != 0 || dev[i].away || dev[j].away) continue;
        const char *f = (const char *)frame;
        char sender[NAME];
        if (i == 1 && j == 0 && len < sizeof bob_ack && strstr(f, "\"ack_for\"") &&
            json_string_member(f, "sender", sender, sizeof sender) && strcmp(sender, dev[2].name) == 0)
          memcpy(bob_ack, frame, len + 1);
        if (i == 1 && j == 0 && strstr(f, kPlanted)) ++planted_to_alice;
        feed_wifi_direct_frame(dev[j].h, dev[i].name, frame, len);
      }
    }
  }
  for (int i = 0; i < DEVICES; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(dev[i].h), &s);
    collect_into(dev[i].h, &ev[i]);
  }
}

/* Rounds `step_ms` of the test clock apart until `done` holds or `limit_ms` passed. */
static int run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  return clock_rounds_until(round_trip, done, step_ms, limit_ms);
}

static char first_id[NAME], second_id[NAME];

/* How often Alice's host heard that the message `id` was delivered. */
static int delivered(const char *id) {
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"message_delivered\",\"message_id\":\"%s\"", id);
  return count_of(ev[0].text, want);
}

static int confirmed_and_hello_arrived(void) {
  return readiness(dev[0].h, dev[2].name) == SESSION_CONFIRMED && readiness(dev[2].h, dev[0].name) == SESSION_CONFIRMED &&
         count_of(ev[0].text, "\"content\":\"hello\"") > 0;
}
static int first_settled(void) { return delivered(first_id) > 0 && bob_ack[0] != '\0'; }
static int second_settled(void) { return delivered(second_id) > 0; }

/* Writes `value` over the `len` characters after `"name":"` in `frame`; 0
 * when the member is absent or of another length. */
static int overwrite_member(char *frame, const char *name, const char *value) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  char *at = strstr(frame, key);
  if (!at) return 0;
  at += strlen(key);
  char *end = strchr(at, '"');
  if (!end || (size_t)(end - at) != strlen(value)) return 0;
  memcpy(at, value, strlen(value));
  return 1;
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 94);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "forged-ack"), "mkdtemp");
  const char *users[DEVICES] = {"alice", "relay", "bob"};
  for (int i = 0; i < DEVICES; ++i)
    dev[i].h = open_on_test_clock(sealed_link_config(users[i], HOST_LINK_WIFI_DIRECT, 1, 0), root, users[i],
                                  (uint8_t)(0x50 + i), HOST_LINK_WIFI_DIRECT, dev[i].name, sizeof dev[i].name);
  for (int i = 0; i + 1 < DEVICES; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(dev[i].h), text(dev[i + 1].name), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(dev[i + 1].h), text(dev[i].name), &s);
    CHECK(s.code == 0, "linking %s and %s", users[i], users[i + 1]);
  }
  run_until(NULL, 100, 30000);

  /* Bob writes first: his key package reaches Alice, who makes the session. */
  char id[NAME];
  CHECK(send_text(dev[2].h, dev[0].name, "hello", 5, id, sizeof id), "bob sends: %s", id);
  CHECK(run_until(confirmed_and_hello_arrived, 100, 300000), "the session is confirmed and Bob's message arrived");
  CHECK(send_text(dev[0].h, dev[2].name, "first", 5, first_id, sizeof first_id), "alice sends: %s", first_id);
  CHECK(run_until(first_settled, 100, 120000), "Bob's acknowledgement of the first message settles it");
  CHECK(strstr(bob_ack, "\"__ctrl_sig\"") != NULL, "Bob signed it: %s", bob_ack);

  /* Bob goes away; the relay carries Alice's second message and knows its id. */
  dev[2].away = 1;
  CHECK(send_text(dev[0].h, dev[2].name, "second", 6, second_id, sizeof second_id), "alice sends: %s", second_id);
  run_until(NULL, 100, 3000);

  /* One it writes in Bob's name. */
  static char forged[4096];
  const int forged_len =
      snprintf(forged, sizeof forged,
               "{\"id\":\"0f0f0f0f-0000-4000-8000-00000000a001\",\"sender\":\"%s\",\"recipient\":\"%s\","
               "\"app_id\":\"com.example.chat\",\"priority\":\"low\",\"ttl\":8,\"hop_count\":1,\"timestamp\":%lld,"
               "\"content\":\"\",\"metadata\":{\"ack_for\":\"%s\",\"ack_hop_count\":\"1\",\"ack_transport\":\"wifiDirect\"},"
               "\"requires_ack\":false}",
               dev[2].name, dev[0].name, (long long)kestrane_test_clock_now_ms(), second_id);
  feed_wifi_direct_frame(dev[0].h, dev[1].name, (const uint8_t *)forged, (size_t)forged_len);
  /* Bob's own, of the first message, naming the second. */
  static char rewritten[sizeof bob_ack];
  memcpy(rewritten, bob_ack, sizeof bob_ack);
  CHECK(overwrite_member(rewritten, "ack_for", second_id) && overwrite_member(rewritten, "id", "0f0f0f0f-0000-4000-8000-00000000a002"),
        "Bob's acknowledgement names the message it acknowledges: %s", bob_ack);
  feed_wifi_direct_frame(dev[0].h, dev[1].name, (const uint8_t *)rewritten, strlen(rewritten));
  /* The written one again, planted on the relay's road back as if Bob had sent it. */
  CHECK(overwrite_member(forged, "id", kPlanted), "a fresh id");
  feed_wifi_direct_frame(dev[1].h, dev[2].name, (const uint8_t *)forged, (size_t)forged_len);
  run_until(NULL, 1000, 90000);
  CHECK(planted_to_alice >= 2, "the relay carried the planted one to Alice and handed it back (%d)", planted_to_alice);
  CHECK(delivered(second_id) == 0, "no forged acknowledgement settles the second message: %s", ev[0].text);
  CHECK(count_of(ev[0].text, "\"type\":\"message_failed\"") == 0, "nor does it fail while Alice still tries");

  /* Bob is back: his own acknowledgement settles it. */
  dev[2].away = 0;
  CHECK(run_until(second_settled, 1000, 600000), "Bob's acknowledgement settles the second message");
  CHECK(delivered(second_id) == 1, "once (%d)", delivered(second_id));
  CHECK(count_of(ev[2].text, "\"content\":\"second\"") == 1, "Bob received it once");

  for (int i = 0; i < DEVICES; ++i) {
    close_device_handle(dev[i].h);
    free(ev[i].text);
  }
  return end_of_run(root, NULL);
}
