/* The library's own frames never push a host's message out of the outbox,
 * nor hold its retries back, through the public header on the test clock.
 * Alice and Bob, sealed over file stores on Wi-Fi Direct, confirm their
 * session. Twice Bob goes away, Alice writes to him and her message is
 * retried for half a minute, and then more strangers than her outbox
 * holds (500) make her send frames of her own that nobody answers:
 *   - key-package answers: her key exchange on, each stranger hands her its
 *     key package, and she answers every one with hers (and makes a session
 *     with it, which the stranger never joins);
 *   - probes after a restart: Alice starts again on her stores with her key
 *     exchange off, and probes every one of those sessions.
 * Each time Bob comes back at once: her message is not failed, and it
 * arrives as soon after his return as it does without the strangers, at
 * its next retry, not once the strangers' frames due before it have had
 * their turns. (Before, the strangers' frames pushed it out with "Outbox
 * capacity exceeded"; with fewer of them than fill the outbox, each of its
 * retries waited for theirs, 20 a tick, and it arrived 3 s later.)
 *
 * Each stranger is a device of its own, built for its key-package frame to
 * Alice and freed. About 4 s, 25 s under the sanitizers, nearly all of it
 * the strangers' devices and Alice's sessions with them.
 * `ffi_c_host_own_traffic N AWAY_S` floods with N strangers, Bob away
 * AWAY_S more seconds after each flood, by hand. */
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

enum { OWN_NAME = 64, OWN_FRAME_CAP = 1048576, OWN_MAX_STRANGERS = 4096 };
/* More than the outbox holds. */
static int strangers = 510;
static int64_t away_after_flood_ms = 0;

/* A stranger's address and the frame of its key package to Alice. */
typedef struct {
  char name[OWN_NAME];
  uint8_t *frame;
  size_t frame_len;
} Stranger;
static Stranger crowd[OWN_MAX_STRANGERS];

static char root[256];
static uint64_t alice, bob;
static char alice_name[OWN_NAME], bob_name[OWN_NAME];
static Events alice_ev, bob_ev;
static int bob_away;
static char awaited_id[OWN_NAME];

/* Alice's and Bob's frames go to each other unless Bob is away; both tick. */
static void own_round(void) {
  wifi_direct_pair_round(alice, alice_name, bob, bob_name, bob_away);
  collect_into(alice, &alice_ev);
  collect_into(bob, &bob_ev);
}

static int own_run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  return clock_rounds_until(own_round, done, step_ms, limit_ms);
}

/* Alice's frames taken and dropped, and both tick; the clock stays. */
static void drain_alice(void) {
  const int away = bob_away;
  bob_away = 1;
  own_round();
  bob_away = away;
}

/* How often Alice's events hold `type` for the awaited message. */
static int awaited_events(const char *type) {
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"%s\",\"message_id\":\"%s\"", type, awaited_id);
  return count_of(alice_ev.text, want);
}
static int awaited_settled(void) { return awaited_events("message_delivered") > 0; }
static int confirmed(void) {
  return readiness(alice, bob_name) == SESSION_CONFIRMED && readiness(bob, alice_name) == SESSION_CONFIRMED;
}

static uint64_t open_own_device(const char *user, uint8_t key_byte, int key_exchange, char *name) {
  return open_on_test_clock(sealed_link_config(user, HOST_LINK_WIFI_DIRECT, key_exchange, 0), root, user, key_byte,
                            HOST_LINK_WIFI_DIRECT, name, OWN_NAME);
}

static void link_pair(void) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(alice), text(bob_name), &s);
  CHECK(s.code == 0, "alice links to bob");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(bob), text(alice_name), &s);
  CHECK(s.code == 0, "bob links to alice");
}

/* Alice (`user`, her key exchange on) and Bob, their session confirmed
 * and a first message through. */
static void open_pair(const char *user) {
  events_reset(&alice_ev);
  events_reset(&bob_ev);
  bob_away = 0;
  char bob_user[48];
  snprintf(bob_user, sizeof bob_user, "%s-bob", user);
  alice = open_own_device(user, 0x50, 1, alice_name);
  bob = open_own_device(bob_user, 0x60, 1, bob_name);
  link_pair();
  CHECK(own_run_until(confirmed, 100, 300000), "%s: the session is confirmed", user);
  CHECK(send_text(alice, bob_name, "first", 5, awaited_id, sizeof awaited_id), "%s: alice sends: %s", user,
        awaited_id);
  CHECK(own_run_until(awaited_settled, 100, 60000), "%s: the first message is delivered", user);
}

/* Bob goes away, Alice writes `content` to him, and her message is retried
 * for half a minute. */
static void write_to_absent_bob(const char *user, const char *content) {
  bob_away = 1;
  CHECK(send_text(alice, bob_name, content, strlen(content), awaited_id, sizeof awaited_id), "%s: alice sends: %s",
        user, awaited_id);
  own_run_until(NULL, 1000, 30000);
}

/* The strangers, each a device of its own linked to `to`: their addresses
 * and their key-package frames to it. */
static void gather_crowd(const char *to) {
  static uint8_t frame[OWN_FRAME_CAP];
  char peer[OWN_NAME];
  for (int n = 0; n < strangers; ++n) {
    char user[32];
    snprintf(user, sizeof user, "stranger%d", n);
    const uint64_t h = open_own_device(user, 0x70, 1, crowd[n].name);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(h), text(to), &s);
    size_t len;
    while (take_wifi_direct_frame(h, frame, sizeof frame, &len, peer, sizeof peer))
      if (!crowd[n].frame && len > 0 && strstr((const char *)frame, "__MLS_KEY_PKG__")) {
        crowd[n].frame = (uint8_t *)malloc(len + 1);
        memcpy(crowd[n].frame, frame, len + 1);
        crowd[n].frame_len = len;
      }
    CHECK(crowd[n].frame != NULL, "%s sent its key package", user);
    close_device_handle(h);
  }
}

/* Alice, her key exchange on, answers `count` strangers' key packages. */
static void answer_key_packages(const char *user, int count) {
  (void)user;
  for (int n = 0; n < count; ++n) {
    feed_wifi_direct_frame(alice, crowd[n].name, crowd[n].frame, crowd[n].frame_len);
    if (n % 32 == 31) drain_alice();
  }
  drain_alice();
}

/* Alice starts again on her stores, her key exchange off: the sessions the
 * strangers never joined are probed. */
static void restart_without_key_exchange(const char *user, int count) {
  (void)count;
  close_device_handle(alice);
  alice = open_own_device(user, 0x50, 0, alice_name);
  link_pair();
  drain_alice();
}

/* What the strangers make Alice send, one after the other, each while a
 * message of hers waits for Bob. */
static const struct {
  const char *label;
  const char *content;
  void (*flood)(const char *user, int count);
} own_floods[] = {
    {"key-package answers", "waiting", answer_key_packages},
    {"probes after a restart", "waiting again", restart_without_key_exchange},
};
enum { OWN_FLOODS = sizeof own_floods / sizeof own_floods[0] };

/* The scene with `count` strangers, as `user`: how long after Bob's return
 * Alice's message was delivered after each flood (ms, -1 when it was not). */
static void run_scene(const char *user, int count, int64_t *after) {
  open_pair(user);
  for (int f = 0; f < OWN_FLOODS; ++f) {
    const char *label = own_floods[f].label;
    write_to_absent_bob(user, own_floods[f].content);
    own_floods[f].flood(user, count);
    own_run_until(NULL, 1000, away_after_flood_ms);
    CHECK(awaited_events("message_failed") == 0, "%s, %s: the message is not failed while Bob is away", user, label);
    bob_away = 0;
    const int64_t back = kestrane_test_clock_now_ms();
    const int delivered = own_run_until(awaited_settled, 1000, 1800000);
    after[f] = delivered ? kestrane_test_clock_now_ms() - back : -1;
    char want[64];
    snprintf(want, sizeof want, "\"content\":\"%s\"", own_floods[f].content);
    CHECK(delivered && awaited_events("message_delivered") == 1, "%s, %s: delivered once", user, label);
    CHECK(count_of(bob_ev.text, want) == 1, "%s, %s: Bob received it once", user, label);
  }
  CHECK(count_of(alice_ev.text, "\"type\":\"message_failed\"") == 0, "%s: nothing of the host's failed", user);
  close_device_handle(alice);
  close_device_handle(bob);
}

int main(int argc, char **argv) {
  if (argc > 1) strangers = atoi(argv[1]);
  if (argc > 2) away_after_flood_ms = atoll(argv[2]) * 1000;
  if (strangers > OWN_MAX_STRANGERS) strangers = OWN_MAX_STRANGERS;
  kestrane_test_clock_reset(1700000000000ll, 99);
  CHECK(make_store_root(root, sizeof root, "own-traffic"), "mkdtemp");
  /* The key-package frames name the Alice they are for. */
  alice = open_own_device("crowded", 0x50, 1, alice_name);
  gather_crowd(alice_name);
  close_device_handle(alice);
  int64_t with[OWN_FLOODS], without[OWN_FLOODS];
  run_scene("crowded", strangers, with);
  run_scene("alone", 0, without);
  for (int f = 0; f < OWN_FLOODS; ++f) {
    printf("%s: delivered %lld ms after Bob was back with %d strangers, %lld ms without\n", own_floods[f].label,
           (long long)with[f], strangers, (long long)without[f]);
    CHECK(with[f] >= 0 && without[f] >= 0 && with[f] <= without[f] + 1000,
          "%s: the strangers' frames hold the message back no longer than a tick: %lld ms against %lld ms",
          own_floods[f].label, (long long)with[f], (long long)without[f]);
  }
  for (int n = 0; n < strangers; ++n) free(crowd[n].frame);
  free(alice_ev.text);
  free(bob_ev.text);
  return end_of_run(root, NULL);
}
