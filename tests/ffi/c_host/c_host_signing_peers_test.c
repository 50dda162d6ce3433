/* What a session peer announced, that it signs its acknowledgements, stays
 * in force whoever else sends key packages, and across a restart, through
 * the public header on the test clock. Alice and Bob, sealed over file
 * stores on Wi-Fi Direct, confirm their session, and Bob's signed
 * acknowledgement settles Alice's first message. Then 1,001 fresh devices
 * each hand Alice their key package, and her host makes a session with every
 * one of them, so that she holds more session peers than the 1,000 capability
 * records a restore keeps, Bob's address sorting after all of theirs. Bob
 * goes away and Alice writes again: an unsigned acknowledgement in Bob's
 * name settles nothing, nor after Alice starts again on her stores; Bob's
 * own does, once, when he is back. (Before, the key packages pushed Bob out
 * of the table of signing peers, and the restore pruned his record.)
 *
 * Each stranger's key package is built once, by a device of its own that is
 * freed as soon as its frame is out, and fed to Alice as it came; her host
 * makes the sessions (she has no key exchange of her own, so she sends the
 * strangers nothing that would wait in her outbox). About 4 s, nearly all of
 * it the strangers' devices and Alice's sessions with them.
 * `ffi_c_host_signing_peers N` floods with N strangers by hand. */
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

enum { SIGNING_NAME = 64, SIGNING_FRAME_CAP = 1048576, BOB_CANDIDATES = 16 };
/* More than a restore keeps capability records of. */
static int strangers = 1001;

static char root[256];
static uint64_t alice, bob;
static char alice_name[SIGNING_NAME], bob_name[SIGNING_NAME];
static Events alice_ev, bob_ev;
static int bob_away;
static char first_id[SIGNING_NAME], awaited_id[SIGNING_NAME];

/* Alice's and Bob's frames go to each other unless Bob is away; both tick. */
static void signing_round(void) {
  wifi_direct_pair_round(alice, alice_name, bob, bob_name, bob_away);
  collect_into(alice, &alice_ev);
  collect_into(bob, &bob_ev);
}

static int signing_run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  return clock_rounds_until(signing_round, done, step_ms, limit_ms);
}

static int signing_delivered(const char *id) {
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"message_delivered\",\"message_id\":\"%s\"", id);
  return count_of(alice_ev.text, want);
}
static int confirmed_and_hello_arrived(void) {
  return readiness(alice, bob_name) == SESSION_CONFIRMED && readiness(bob, alice_name) == SESSION_CONFIRMED &&
         count_of(alice_ev.text, "\"content\":\"hello\"") > 0;
}
static int first_settled(void) { return signing_delivered(first_id) > 0; }
static int awaited_settled(void) { return signing_delivered(awaited_id) > 0; }

/* Alice makes her sessions when her host says so (no key exchange of her
 * own): the strangers' sessions are hers to make, and she sends them
 * nothing. The others send their key package to each neighbour. */
static uint64_t open_device(const char *user, uint8_t key_byte, char *name) {
  const int key_exchange = strcmp(user, "alice") != 0;
  return open_on_test_clock(sealed_link_config(user, HOST_LINK_WIFI_DIRECT, key_exchange, 0), root, user, key_byte,
                            HOST_LINK_WIFI_DIRECT, name, SIGNING_NAME);
}

/* The key package a key-package frame carries, its bytes into `out`; how
 * many (0 when there is none). */
static size_t carried_key_package(const char *frame, uint8_t *out, size_t cap) {
  const char *at = strstr(frame, "key_package_data\\\":[");
  if (!at) return 0;
  at = strchr(at, '[') + 1;
  size_t n = 0;
  while (n < cap && *at >= '0' && *at <= '9') {
    out[n++] = (uint8_t)strtoul(at, (char **)&at, 10);
    if (*at == ',') ++at;
  }
  return *at == ']' ? n : 0;
}

/* Alice's host makes her session with `peer` from its key package; the
 * Welcome goes nowhere. */
static void make_session(const char *peer, const uint8_t *package, size_t len) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(clone_of(alice), text(peer),
                                                                       bytes_value(package, len), &s);
  CHECK(s.code == 0, "importing the key package of %s", peer);
  if (s.code != 0) release(s.error_buf);
  s = fresh_status();
  KestraneByteBuffer welcome =
      hostbind_kestrane_hostbind_fn_method_kestrane_mls_create_session(clone_of(alice), text(peer), &s);
  CHECK(s.code == 0, "a session with %s", peer);
  if (s.code == 0) release(welcome);
  else release(s.error_buf);
  /* As if the stranger had joined it and shown so: a session still waiting
   * for that is probed for, at every start, and those probes would crowd
   * Alice's retries for minutes. */
  CHECK(kestrane_test_confirm_session(alice, peer) == 0, "the session with %s confirmed", peer);
}

/* Strangers, each a device of its own whose address sorts before Bob's,
 * hand Alice their key packages, and her host makes a session with each.
 * How many of them did. */
static int flood_of_key_packages(void) {
  static uint8_t frame[SIGNING_FRAME_CAP];
  char peer[SIGNING_NAME];
  int fed = 0;
  for (int n = 0; fed < strangers && n < 4 * strangers; ++n) {
    char user[32], name[SIGNING_NAME];
    snprintf(user, sizeof user, "stranger%d", n);
    const uint64_t h = open_device(user, 0x70, name);
    if (strcmp(name, bob_name) < 0) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(h), text(alice_name), &s);
      size_t len;
      int sent = 0;
      while (take_wifi_direct_frame(h, frame, sizeof frame, &len, peer, sizeof peer))
        if (strstr((const char *)frame, "__MLS_KEY_PKG__")) {
          feed_wifi_direct_frame(alice, name, frame, len);
          static uint8_t package[16384];
          const size_t package_len = carried_key_package((const char *)frame, package, sizeof package);
          CHECK(package_len > 0, "%s's frame carries its key package", user);
          if (package_len > 0) make_session(name, package, package_len);
          sent = 1;
        }
      fed += sent;
    }
    close_device_handle(h);
    if (n % 64 == 0) collect_into(alice, &alice_ev);
  }
  collect_into(alice, &alice_ev);
  return fed;
}

/* An acknowledgement of the awaited message in Bob's name that anyone
 * could write: unsigned, with an id of its own. */
static void forge_bobs_acknowledgement(const char *id) {
  static char forged[2048];
  const int len =
      snprintf(forged, sizeof forged,
               "{\"id\":\"%s\",\"sender\":\"%s\",\"recipient\":\"%s\",\"app_id\":\"com.example.chat\","
               "\"priority\":\"low\",\"ttl\":8,\"hop_count\":1,\"timestamp\":%lld,\"content\":\"\","
               "\"metadata\":{\"ack_for\":\"%s\",\"ack_hop_count\":\"1\",\"ack_transport\":\"wifiDirect\"},"
               "\"requires_ack\":false}",
               id, bob_name, alice_name, (long long)kestrane_test_clock_now_ms(), awaited_id);
  feed_wifi_direct_frame(alice, bob_name, (const uint8_t *)forged, (size_t)len);
  signing_round();
}

/* Bob away, Alice writes `content`: the forged acknowledgement `forged_id`
 * settles nothing, Bob's own does, once, when he is back. */
static void awaited_message(const char *label, const char *content, const char *forged_id) {
  bob_away = 1;
  CHECK(send_text(alice, bob_name, content, strlen(content), awaited_id, sizeof awaited_id), "%s: alice sends: %s",
        label, awaited_id);
  signing_round();
  forge_bobs_acknowledgement(forged_id);
  CHECK(signing_delivered(awaited_id) == 0, "%s: no unsigned acknowledgement in Bob's name settles it", label);
  bob_away = 0;
  CHECK(signing_run_until(awaited_settled, 1000, 600000), "%s: Bob's own acknowledgement settles it", label);
  CHECK(signing_delivered(awaited_id) == 1, "%s: once (%d)", label, signing_delivered(awaited_id));
  char want[64];
  snprintf(want, sizeof want, "\"content\":\"%s\"", content);
  CHECK(count_of(bob_ev.text, want) == 1, "%s: Bob received it once", label);
  CHECK(count_of(alice_ev.text, "\"type\":\"message_failed\"") == 0, "%s: nothing failed", label);
}

int main(int argc, char **argv) {
  if (argc > 1) strangers = atoi(argv[1]);
  kestrane_test_clock_reset(1700000000000ll, 99);
  CHECK(make_store_root(root, sizeof root, "signing-peers"), "mkdtemp");
  alice = open_device("alice", 0x50, alice_name);
  /* Bob is the candidate whose address sorts last, so that every stranger's
   * record comes before his on a restore. */
  for (int i = 0; i < BOB_CANDIDATES; ++i) {
    char user[32], name[SIGNING_NAME];
    snprintf(user, sizeof user, "bob%d", i);
    const uint64_t h = open_device(user, 0x60, name);
    if (bob == 0 || strcmp(name, bob_name) > 0) {
      if (bob) close_device_handle(bob);
      bob = h;
      snprintf(bob_name, sizeof bob_name, "%s", name);
    } else {
      close_device_handle(h);
    }
  }
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(alice), text(bob_name), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(bob), text(alice_name), &s);
  CHECK(s.code == 0, "linking alice and bob");
  signing_run_until(NULL, 100, 10000);

  /* Bob's key package came with the link: Alice's host sets the session up. */
  s = fresh_status();
  KestraneByteBuffer welcome =
      hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(bob_name), &s);
  CHECK(s.code == 0, "alice sets up her session with bob");
  if (s.code == 0) release(welcome);
  char id[SIGNING_NAME];
  CHECK(send_text(bob, alice_name, "hello", 5, id, sizeof id), "bob sends: %s", id);
  CHECK(signing_run_until(confirmed_and_hello_arrived, 100, 300000), "the session is confirmed");
  CHECK(send_text(alice, bob_name, "first", 5, first_id, sizeof first_id), "alice sends: %s", first_id);
  CHECK(signing_run_until(first_settled, 100, 60000), "Bob's signed acknowledgement settles the first message");

  const int fed = flood_of_key_packages();
  CHECK(fed == strangers, "%d strangers handed Alice their key packages", fed);
  awaited_message("after the flood", "second", "0f0f0f0f-0000-4000-8000-00000000b001");

  /* Alice starts again on her stores. */
  close_device_handle(alice);
  alice = open_device("alice", 0x50, alice_name);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(alice), text(bob_name), &s);
  CHECK(s.code == 0, "linking alice and bob again");
  awaited_message("after the restart", "third", "0f0f0f0f-0000-4000-8000-00000000b002");

  close_device_handle(alice);
  close_device_handle(bob);
  free(alice_ev.text);
  free(bob_ev.text);
  return end_of_run(root, NULL);
}
