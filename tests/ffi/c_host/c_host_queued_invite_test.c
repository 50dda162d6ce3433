/* An invite after a queued message finds the invitee's key package, through
 * the public header on the test clock. Alice, a relay and Carol are in a
 * line over Wi-Fi Direct, sealed over file stores with the proactive key
 * exchange on. Alice queues a message for Carol, whom no link of hers
 * reaches: her key package crosses the relay, Carol answers with hers, and
 * each makes a session from the other's at once; the tie-break keeps one,
 * and the other side's key package went into the one dropped. Once Alice
 * reads the session confirmed, each side holds a key package of the other
 * within ten seconds of the test clock, and Alice's invite of Carol to a
 * group goes through. Every run in both orders of the two addresses (which
 * the tie-break goes by), each on fresh identities. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_address_order.h"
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

enum { INVITE_NAME = 64, INVITE_RUNS = 16 };
enum { INVITE_STEP_MS = 50, INVITE_CONFIRM_LIMIT_MS = 300000, INVITE_KEY_PACKAGE_WAIT_MS = 10000 };

/* Alice (0), the relay (1) and Carol (2), in a line, and their accounts. */
static Node station[3];
static char station_account[3][INVITE_NAME];
static char invite_root[256];
static int invite_run;

static void open_station(int i) {
  const char *account = station_account[i];
  /* The relay only carries: it sends its key package to nobody. */
  station[i].h = open_on_test_clock(sealed_link_config(account, HOST_LINK_WIFI_DIRECT, i != 1, 0), invite_root, account,
                                    (uint8_t)account[strlen(account) - 1], HOST_LINK_WIFI_DIRECT, station[i].name,
                                    sizeof station[i].name);
  station[i].away = 0;
}

/* Every queued frame to the neighbour it names, then each ticks; events are dropped. */
static void invite_round(void) {
  shuttle(station, 3);
  for (int i = 0; i < 3; ++i) {
    Events dropped = {0};
    collect_into(station[i].h, &dropped);
    free(dropped.text);
  }
}

static int holds_key_package_of(int i, int of) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(clone_of(station[i].h),
                                                                              text(station[of].name), &s) == 1;
}

static int alice_reads_confirmed(void) { return readiness(station[0].h, station[2].name) == SESSION_CONFIRMED; }
static int both_hold_key_packages(void) { return holds_key_package_of(0, 2) && holds_key_package_of(2, 0); }

static int invite_run_until(int (*done)(void), int64_t limit_ms) {
  for (int64_t t = 0; t <= limit_ms; t += INVITE_STEP_MS) {
    if (done()) return 1;
    invite_round();
    kestrane_test_clock_advance_ms(INVITE_STEP_MS);
  }
  return done();
}

/* Alice invites Carol to a new group; the error text, empty on success. */
static void invite_carol(char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer made =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(station[0].h), text("after a message"), &s);
  error_text(&s, err, cap);
  if (s.code != 0) return;
  char group[256];
  read_text(made.data, group, sizeof group);
  release(made);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(station[0].h), text(group),
                                                                text(station[2].name), &s);
  error_text(&s, err, cap);
}

/* One run on fresh identities for Alice and Carol, Alice's address the
 * smaller when `alice_smaller`; the relay stays. */
static int run_queued_invite(int alice_smaller) {
  ++invite_run;
  for (int i = 0; i < 3; i += 2) {
    snprintf(station_account[i], INVITE_NAME, "run%d-%c", invite_run, "arc"[i]);
    open_station(i);
  }
  /* The two ends of the line are alike: the one with the wanted address plays Alice. */
  if (address_below(station[0].name, station[2].name) != alice_smaller) {
    const Node end = station[0];
    station[0] = station[2];
    station[2] = end;
  }
  link_up(&station[0], &station[1]);
  link_up(&station[1], &station[2]);
  for (int k = 0; k < 12; ++k) {
    invite_round();
    kestrane_test_clock_advance_ms(INVITE_STEP_MS);
  }
  char id[INVITE_NAME];
  CHECK(send_text(station[0].h, station[2].name, "queued for carol", strlen("queued for carol"), id, sizeof id),
        "run %d: alice queues a message for carol: %s", invite_run, id);
  const int confirmed = invite_run_until(alice_reads_confirmed, INVITE_CONFIRM_LIMIT_MS);
  CHECK(confirmed, "run %d: alice reads the session with carol confirmed", invite_run);
  const int held = invite_run_until(both_hold_key_packages, INVITE_KEY_PACKAGE_WAIT_MS);
  char err[512] = "";
  if (confirmed) invite_carol(err, sizeof err);
  const int ok = confirmed && held && err[0] == '\0';
  CHECK(held, "run %d (alice's address the %s): within 10 s of the confirmation, alice holds carol's key package (%d) "
        "and carol alice's (%d)",
        invite_run, alice_smaller ? "smaller" : "greater", holds_key_package_of(0, 2), holds_key_package_of(2, 0));
  CHECK(confirmed && err[0] == '\0', "run %d (alice's address the %s): the invite goes through: \"%s\"", invite_run,
        alice_smaller ? "smaller" : "greater", err);
  for (int i = 0; i < 3; i += 2) close_device_handle(station[i].h);
  return ok;
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 99);
  CHECK(make_store_root(invite_root, sizeof invite_root, "queued-invite"), "mkdtemp");
  snprintf(station_account[1], INVITE_NAME, "relay");
  open_station(1);
  for (int smaller = 0; smaller < 2; ++smaller) {
    int good = 0;
    for (int run = 0; run < INVITE_RUNS; ++run) good += run_queued_invite(smaller);
    printf("alice's address the %-7s: %d of %d invites after a queued message went through\n",
           smaller ? "smaller" : "greater", good, INVITE_RUNS);
  }
  close_device_handle(station[1].h);
  return end_of_run(invite_root, NULL);
}
