/* A one-to-one session with a peer beyond the neighbours recovers, through
 * the public header on the test clock. Alice and Bob are linked only through
 * a relay, all three sealed over file stores with the proactive key
 * exchange on. Bob writes to Alice: his key package reaches her, she makes
 * the session, and Bob goes away before her Welcome gets to him. Her
 * Welcome runs out of retries and what she queued for him fails. When Bob
 * is back his next key package reaches her, no discovery of him ever can:
 * the session is confirmed on both sides, and a message goes each way.
 * Throughout, every message_delivered a host sees names a message it sent. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { RECOVERY_DEVICES = 3, RECOVERY_NAME = 64, RECOVERY_SENT = 16 };

/* Alice, the relay and Bob, in a line: 0 - 1 - 2. */
static Node dev[RECOVERY_DEVICES];
static Events ev[RECOVERY_DEVICES];
/* The ids each host was handed. */
static char sent_ids[RECOVERY_DEVICES][RECOVERY_SENT][RECOVERY_NAME];
static int sent_count[RECOVERY_DEVICES];

/* Every frame goes to its neighbour unless one end is away, each device
 * ticks, and its events are collected. */
static void recovery_round(void) {
  shuttle(dev, RECOVERY_DEVICES);
  for (int i = 0; i < RECOVERY_DEVICES; ++i) collect_into(dev[i].h, &ev[i]);
}

/* Rounds `step_ms` of the test clock apart until `done` holds or `limit_ms` passed. */
static int recovery_run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  for (int64_t t = 0; t <= limit_ms; t += step_ms) {
    recovery_round();
    if (done()) return 1;
    kestrane_test_clock_advance_ms(step_ms);
  }
  return done();
}

/* Sends; the index of the id the host was handed, or -1. */
static int recovery_send(int from, int to, const char *content) {
  char id[RECOVERY_NAME];
  const int ok = send_text(dev[from].h, dev[to].name, content, strlen(content), id, sizeof id);
  CHECK(ok, "%s: send_message: %s", content, id);
  if (!ok || sent_count[from] == RECOVERY_SENT) return -1;
  snprintf(sent_ids[from][sent_count[from]], RECOVERY_NAME, "%s", id);
  return sent_count[from]++;
}

/* How often the sender's host heard the outcome `type` of its `sent`-th message. */
static int recovery_outcomes(int from, int sent, const char *type) {
  if (sent < 0) return 0;
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"%s\",\"message_id\":\"%s\"", type, sent_ids[from][sent]);
  return count_of(ev[from].text, want);
}

static int alice_pending(void) { return readiness(dev[0].h, dev[2].name) == SESSION_PENDING; }
static int alice_welcome_expired(void) { return count_of(ev[0].text, "\"type\":\"welcome_send_expired\"") > 0; }
static int both_confirmed_and_hello_arrived(void) {
  return readiness(dev[0].h, dev[2].name) == SESSION_CONFIRMED && readiness(dev[2].h, dev[0].name) == SESSION_CONFIRMED &&
         count_of(ev[0].text, "\"content\":\"hello again\"") > 0;
}
static int bob_got_answer(void) { return count_of(ev[2].text, "\"content\":\"after recovery\"") > 0; }
static int answer_settled(void) { return count_of(ev[0].text, "\"type\":\"message_delivered\"") > 0; }

/* No host hears of a delivery of a message whose id it was never handed. */
static void recovery_check_deliveries(void) {
  for (int i = 0; i < RECOVERY_DEVICES; ++i) {
    const char *line = ev[i].text;
    int unknown = 0;
    for (const char *at = line ? strstr(line, "\"type\":\"message_delivered\"") : NULL; at;
         at = strstr(at + 1, "\"type\":\"message_delivered\"")) {
      char id[RECOVERY_NAME];
      if (!json_string_member(at, "message_id", id, sizeof id)) continue;
      int known = 0;
      for (int k = 0; k < sent_count[i]; ++k) known |= strcmp(sent_ids[i][k], id) == 0;
      unknown += !known;
    }
    CHECK(unknown == 0, "%s heard of %d deliveries of messages it never sent", dev[i].name, unknown);
  }
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 69);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "recovery"), "mkdtemp");
  const char *users[RECOVERY_DEVICES] = {"alice", "relay", "bob"};
  for (int i = 0; i < RECOVERY_DEVICES; ++i)
    dev[i].h = open_on_test_clock(sealed_link_config(users[i], HOST_LINK_WIFI_DIRECT, 1, 0), root, users[i],
                                  (uint8_t)(0x40 + i), HOST_LINK_WIFI_DIRECT, dev[i].name, sizeof dev[i].name);
  link_up(&dev[0], &dev[1]);
  link_up(&dev[1], &dev[2]);
  for (int i = 0; i < 300; ++i) {
    recovery_round();
    kestrane_test_clock_advance_ms(100);
  }

  /* Bob's key package crosses the relay; Alice makes the session and Bob
   * leaves before her Welcome reaches him. */
  recovery_send(2, 0, "hello");
  CHECK(recovery_run_until(alice_pending, 100, 120000), "Alice made a session from Bob's key package");
  dev[2].away = 1;
  const int queued = recovery_send(0, 2, "while he is away");
  CHECK(recovery_run_until(alice_welcome_expired, 1000, 1800000), "Alice's Welcome to Bob ran out");
  CHECK(recovery_outcomes(0, queued, "message_failed") == 1, "what Alice queued for Bob failed with her Welcome");
  CHECK(count_of(ev[0].text, "\"reason\":\"Welcome delivery failed: RETRY_EXHAUSTED\"") >= 1,
        "for that reason");
  CHECK(readiness(dev[0].h, dev[2].name) == SESSION_PENDING, "Alice's session is still pending");

  /* Back: his next key package brings the pair together again. */
  dev[2].away = 0;
  recovery_send(2, 0, "hello again");
  CHECK(recovery_run_until(both_confirmed_and_hello_arrived, 1000, 1800000),
        "both confirm the session and Bob's message arrives (Alice %d, Bob %d)", readiness(dev[0].h, dev[2].name),
        readiness(dev[2].h, dev[0].name));
  const int answer = recovery_send(0, 2, "after recovery");
  CHECK(recovery_run_until(bob_got_answer, 1000, 600000), "Alice's answer arrives");
  CHECK(recovery_run_until(answer_settled, 1000, 600000) && recovery_outcomes(0, answer, "message_delivered") == 1,
        "and is reported delivered");
  recovery_check_deliveries();

  for (int i = 0; i < RECOVERY_DEVICES; ++i) {
    close_device_handle(dev[i].h);
    free(ev[i].text);
  }
  return end_of_run(root, NULL);
}
