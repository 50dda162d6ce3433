/* How far a presence update reaches, through the public header on the test
 * clock: alice, bob and carol in a line over Wi-Fi Direct (alice - bob -
 * carol), MLS up and the proactive key exchange on. A presence update goes
 * only over a link that reaches its recipient itself: bob, alice's
 * neighbour, hears it; carol, two links away, hears nothing, and no key
 * package of hers comes back to alice for it. A message alice sends carol
 * is carried across bob, and carol's key package comes back: that is what
 * brings an invite a key package from a device beyond the neighbours. */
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

enum { REACH_DEVICES = 3, ALICE = 0, BOB = 1, CAROL = 2, PRESENCE_ONLINE = 1 };

static Node dev[REACH_DEVICES];
static Events ev[REACH_DEVICES];

static KestraneByteBuffer reach_config(const char *user) {
  ConfigFields c = {0};
  c.wifi_direct = 1;
  c.encryption = c.key_exchange = c.queue_until_session = 1;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

/* Rounds 100 ms of the test clock apart, for `ms`. */
static void reach_rounds(int ms) {
  for (int t = 0; t < ms; t += 100) {
    shuttle(dev, REACH_DEVICES);
    for (int i = 0; i < REACH_DEVICES; ++i) collect_into(dev[i].h, &ev[i]);
    kestrane_test_clock_advance_ms(100);
  }
}

static int holds_key_package_of(int at, int of) {
  KestraneCallStatus s = fresh_status();
  const int8_t held =
      hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(clone_of(dev[at].h), text(dev[of].name), &s);
  if (s.code != 0) release(s.error_buf);
  return s.code == 0 && held == 1;
}

static void presence_to(int to) {
  KestraneCallStatus s = fresh_status();
  Enc status = {0};
  put_u32(&status, PRESENCE_ONLINE);
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(dev[ALICE].h), text(dev[to].name), done(&status), &s);
  char err[256];
  error_text(&s, err, sizeof err);
  CHECK(s.code == 0, "presence to device %d: %s", to, err);
  if (s.code == 0) release(id);
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 78);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "presence-reach"), "mkdtemp");
  static const char *const users[REACH_DEVICES] = {"alice", "bob", "carol"};
  for (int i = 0; i < REACH_DEVICES; ++i)
    dev[i].h = open_on_test_clock(reach_config(users[i]), root, users[i], (uint8_t)(0x70 + i), HOST_LINK_WIFI_DIRECT,
                                  dev[i].name, sizeof dev[i].name);
  link_up(&dev[ALICE], &dev[BOB]);
  link_up(&dev[BOB], &dev[CAROL]);
  reach_rounds(5000);
  CHECK(!holds_key_package_of(ALICE, CAROL), "alice holds no key package of carol's to begin with");

  presence_to(BOB);
  presence_to(CAROL);
  reach_rounds(30000);
  CHECK(count_of(ev[BOB].text, "\"type\":\"presence_updated\"") == 1, "bob, alice's neighbour, hears her presence");
  CHECK(count_of(ev[CAROL].text, "\"type\":\"presence_updated\"") == 0, "carol, two links away, hears nothing");
  CHECK(!holds_key_package_of(ALICE, CAROL), "and no key package of carol's comes back for it");

  char id[128];
  CHECK(send_text(dev[ALICE].h, dev[CAROL].name, "hello", 5, id, sizeof id), "alice writes to carol: %s", id);
  reach_rounds(30000);
  CHECK(count_of(ev[CAROL].text, "\"content\":\"hello\"") == 1, "carol gets alice's message across bob");
  CHECK(holds_key_package_of(ALICE, CAROL), "and her key package comes back to alice");

  for (int i = 0; i < REACH_DEVICES; ++i) {
    close_device_handle(dev[i].h);
    free(ev[i].text);
  }
  return end_of_run(root, "presence reach");
}
