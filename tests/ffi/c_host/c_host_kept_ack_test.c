/* A relay answers a sender's later hand-offs with the acknowledgement its
 * recipient sent, whoever else acknowledges the same id, through the public
 * header on the test clock. Alice - relay - Bob over Wi-Fi Direct, with a
 * stranger beside the relay. Bob's acknowledgement of Alice's message
 * reaches the relay but is lost on its way to her; then Bob is out of reach
 * and the stranger, handed a copy of the message's id addressed to itself,
 * acknowledges it under its own signature. Alice's next hand-offs are
 * answered with Bob's kept one, which settles the message once (before,
 * the stranger's took its place on the road back and Alice, rightly
 * ignoring it, never heard that Bob had her message). Twice: sealed, where
 * Bob signs his acknowledgements, and plain, where Bob has no identity and
 * Alice never took a key package of his, so his unsigned acknowledgement is
 * taken on its word. */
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

enum { KEPT_DEVICES = 4, KEPT_NAME = 64, KEPT_FRAME_CAP = 1048577 };
enum { ALICE, RELAY, BOB, STRANGER };

typedef struct {
  char name[KEPT_NAME];
  uint64_t h;
  int away;
} KeptDevice;

static KeptDevice kept[KEPT_DEVICES];
static Events kept_ev[KEPT_DEVICES];
/* Which devices are linked: the relay to each of the others. */
static int kept_linked(int a, int b) { return a != b && (a == RELAY || b == RELAY); }

/* While set, Bob's acknowledgements are lost between the relay and Alice. */
static int losing_bobs_acks;
static int bobs_acks_lost;
/* The stranger's acknowledgements of the message, as they reached the relay. */
static int strangers_acks_at_relay;
static char kept_message_id[KEPT_NAME];

static int acknowledges_from(const char *frame, const char *id, const char *sender) {
  char ack_for[KEPT_NAME * 2], from[KEPT_NAME];
  snprintf(ack_for, sizeof ack_for, "\"ack_for\":\"%s\"", id);
  return id[0] != '\0' && strstr(frame, ack_for) && json_string_member(frame, "sender", from, sizeof from) &&
         strcmp(from, sender) == 0;
}

/* Every queued frame goes to its neighbour unless one end is away; each
 * device ticks and its events are collected. */
static void kept_round(void) {
  static uint8_t frame[KEPT_FRAME_CAP];
  char peer[KEPT_NAME];
  size_t len;
  for (int i = 0; i < KEPT_DEVICES; ++i) {
    while (take_wifi_direct_frame(kept[i].h, frame, sizeof frame, &len, peer, sizeof peer)) {
      for (int j = 0; j < KEPT_DEVICES && len > 0; ++j) {
        if (strcmp(kept[j].name, peer) != 0 || !kept_linked(i, j) || kept[i].away || kept[j].away) continue;
        const char *f = (const char *)frame;
        if (i == RELAY && j == ALICE && losing_bobs_acks && acknowledges_from(f, kept_message_id, kept[BOB].name)) {
          ++bobs_acks_lost;
          continue;
        }
        if (i == STRANGER && j == RELAY && acknowledges_from(f, kept_message_id, kept[STRANGER].name))
          ++strangers_acks_at_relay;
        feed_wifi_direct_frame(kept[j].h, kept[i].name, frame, len);
      }
    }
  }
  for (int i = 0; i < KEPT_DEVICES; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(kept[i].h), &s);
    collect_into(kept[i].h, &kept_ev[i]);
  }
}

static int kept_run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  return clock_rounds_until(kept_round, done, step_ms, limit_ms);
}

static int kept_delivered(void) {
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"message_delivered\",\"message_id\":\"%s\"", kept_message_id);
  return count_of(kept_ev[ALICE].text, want);
}
static int kept_settled_or_failed(void) {
  return kept_delivered() > 0 || count_of(kept_ev[ALICE].text, "\"type\":\"message_failed\"") > 0;
}
static int session_confirmed_and_hello_arrived(void) {
  return readiness(kept[ALICE].h, kept[BOB].name) == SESSION_CONFIRMED &&
         readiness(kept[BOB].h, kept[ALICE].name) == SESSION_CONFIRMED &&
         count_of(kept_ev[ALICE].text, "\"content\":\"hello\"") > 0;
}
static int bob_has_it_and_his_ack_was_lost(void) {
  return count_of(kept_ev[BOB].text, "\"content\":\"kept\"") > 0 && bobs_acks_lost > 0;
}

/* A device on Wi-Fi Direct alone, without encryption. */
static KestraneByteBuffer plain_link_config(const char *user) {
  ConfigFields c = {0};
  c.wifi_direct = 1;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

/* `user` on the test clock: sealed with MLS over file stores, plain without
 * (its address its user id), or plain with an identity (`identity`), as the
 * stranger is in both cases. */
static void kept_open(int i, const char *root, const char *user, int sealed, int identity) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer c =
      sealed && !identity ? sealed_link_config(user, HOST_LINK_WIFI_DIRECT, 1, 0) : plain_link_config(user);
  kept[i].h = kestrane_test_new_on_test_clock(c, &s);
  CHECK(s.code == 0 && kept[i].h != 0, "constructing %s", user);
  kept[i].away = 0;
  if (sealed || identity) {
    start_sealed_device(kept[i].h, root, user, (uint8_t)(0x40 + i), HOST_LINK_WIFI_DIRECT, kept[i].name, KEPT_NAME);
    return;
  }
  snprintf(kept[i].name, KEPT_NAME, "%s", user);
  start(kept[i].h);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(kept[i].h), 1, &s);
  CHECK(s.code == 0, "the link up for %s", user);
}

static void kept_case(const char *label, int sealed) {
  char root[256];
  CHECK(make_store_root(root, sizeof root, "kept-ack"), "mkdtemp");
  const char *users[KEPT_DEVICES] = {"alice", "relay", "bob", "stranger"};
  for (int i = 0; i < KEPT_DEVICES; ++i) kept_open(i, root, users[i], sealed, i == STRANGER);
  for (int i = 0; i < KEPT_DEVICES; ++i)
    for (int j = 0; j < KEPT_DEVICES; ++j) {
      if (!kept_linked(i, j)) continue;
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(kept[i].h),
                                                                               text(kept[j].name), &s);
      CHECK(s.code == 0, "%s: linking %s to %s", label, users[i], users[j]);
    }
  kept_message_id[0] = '\0';
  losing_bobs_acks = bobs_acks_lost = strangers_acks_at_relay = 0;
  kept_run_until(NULL, 100, 30000);
  if (sealed) {
    char hello[KEPT_NAME];
    CHECK(send_text(kept[BOB].h, kept[ALICE].name, "hello", 5, hello, sizeof hello), "%s: bob sends: %s", label, hello);
    CHECK(kept_run_until(session_confirmed_and_hello_arrived, 100, 300000), "%s: the session is confirmed", label);
  }

  losing_bobs_acks = 1;
  CHECK(send_text(kept[ALICE].h, kept[BOB].name, "kept", 4, kept_message_id, sizeof kept_message_id),
        "%s: alice sends: %s", label, kept_message_id);
  CHECK(kept_run_until(bob_has_it_and_his_ack_was_lost, 100, 60000),
        "%s: bob received it and his acknowledgement reached the relay (%d lost after it)", label, bobs_acks_lost);
  kept[BOB].away = 1;

  /* The stranger is handed the message's id as a message to itself, and
   * acknowledges it as any device would: signed, in its own name. */
  static char copy[2048];
  const int copy_len =
      snprintf(copy, sizeof copy,
               "{\"id\":\"%s\",\"sender\":\"%s\",\"recipient\":\"%s\",\"app_id\":\"com.example.chat\","
               "\"priority\":\"medium\",\"ttl\":8,\"hop_count\":1,\"timestamp\":%lld,\"content\":\"kept\","
               "\"metadata\":{},\"requires_ack\":true}",
               kept_message_id, kept[ALICE].name, kept[STRANGER].name, (long long)kestrane_test_clock_now_ms());
  feed_wifi_direct_frame(kept[STRANGER].h, kept[RELAY].name, (const uint8_t *)copy, (size_t)copy_len);
  kept_run_until(NULL, 100, 1000);
  CHECK(strangers_acks_at_relay > 0, "%s: the stranger's acknowledgement reached the relay", label);
  losing_bobs_acks = 0;

  CHECK(kept_run_until(kept_settled_or_failed, 1000, 600000), "%s: the message ends", label);
  CHECK(kept_delivered() == 1, "%s: Bob's kept acknowledgement settles it, once (%d): %s", label, kept_delivered(),
        kept_ev[ALICE].text);
  CHECK(count_of(kept_ev[ALICE].text, "\"type\":\"message_failed\"") == 0, "%s: it does not fail", label);

  for (int i = 0; i < KEPT_DEVICES; ++i) {
    close_device_handle(kept[i].h);
    free(kept_ev[i].text);
    kept_ev[i] = (Events){0};
  }
  remove_tree(root);
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 99);
  kept_case("sealed", 1);
  kept_case("plain", 0);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
