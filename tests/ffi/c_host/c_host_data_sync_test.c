/* Data sync through the public header alone: two handles with sealed file
 * stores and a confirmed one-to-one session over a simulated Wi-Fi Direct
 * link share a 1:1 space, named on Alice by Bob's address and on Bob by
 * Alice's. Concurrent edits of every kind converge; Bob leaves the link,
 * both edit, Alice writes enough to compact her document, he comes back and
 * both catch up; a removal reaches Bob as the peer's. The same runs once
 * with the two directly linked and once with every frame crossing a relay
 * that is linked to both. Last, Bob is away from every path while Alice
 * edits: a custodian she meets holds her frames, and Bob catches up from it
 * when he comes within its reach. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"

/* One run: with `relay_hop` every frame after the session is made crosses a
 * plain relay linked to both. */
static void run_scenario(int relay_hop) {
  char root[] = "/tmp/kestrane_c_sync_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  Node nodes[3];
  int n = relay_hop ? 3 : 2;
  make_node(&nodes[0], "alice", root, 0);
  make_node(&nodes[1], "bob", root, 1);
  if (relay_hop) make_node(&nodes[2], "relay", NULL, 0);
  Node *alice = &nodes[0], *bob = &nodes[1];
  const char *a = alice->name, *b = bob->name;
  const char *variant = relay_hop ? "over a relay" : "direct";
  static char events[262144];

  /* The session is made while the two meet: Bob offers his key package,
   * Alice establishes. */
  CHECK(confirm_session(nodes, n, alice, bob), "%s: the session is confirmed (%d, %d)", variant,
        readiness(alice->h, b), readiness(bob->h, a));
  if (relay_hop) {
    link_down(alice, bob);
    link_up(alice, &nodes[2]);
    link_up(bob, &nodes[2]);
    settle(nodes, n);
  }

  /* Concurrent edits of one document of every kind: on Alice in space b,
   * on Bob in space a. */
  uint64_t da = store_of(alice->h), db = store_of(bob->h);
  edit_text(da, b, 0, "alpha");
  bump(da, b, 3);
  KestraneCallStatus s = fresh_status();
  DS(map_set)(dsc(da), text(b), text("notes"), text("meta"), text("title"), text("{\"kind\":\"text\",\"value\":\"t\"}"), &s);
  ok(&s, "map_set");
  s = fresh_status();
  DS(list_push)(dsc(da), text(b), text("notes"), text("items"), text("[\"int\",7]"), &s);
  ok(&s, "list_push");
  edit_text(db, a, 0, "omega");
  bump(db, a, 2);
  s = fresh_status();
  DS(list_push)(dsc(db), text(a), text("notes"), text("items"), text("[\"int\",8]"), &s);
  ok(&s, "list_push");
  flush(da, b);
  flush(db, a);
  wait_converged(nodes, n, da, b, db, a);
  expect_converged(da, b, db, a, variant);
  CHECK(doc_has(da, b, "alpha") && doc_has(da, b, "omega") && doc_has(da, b, "\"hits\":5") &&
            doc_has(da, b, "\"title\""),
        "%s: both sides' edits", variant);
  drain_events(bob->h, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"data_changed\"") != NULL, "%s: Bob hears of Alice's change", variant);

  /* Bob leaves every link; both edit, Alice enough for her document to be
   * compacted; he comes back, and the quiet commits are offered once the
   * spaces settle. Each side's last edit comes just before his return: an
   * offer made while he is still away is lost, and a lost frame's retries
   * do not cross the relay for a while. */
  bob->away = 1;
  static char chunk[8193];
  for (int i = 0; i < 10; ++i) {
    memset(chunk, 'a' + i, 8192);
    chunk[8192] = '\0';
    edit_text(da, b, 0, chunk);
    flush(da, b);
  }
  settle(nodes, n);
  edit_text(db, a, 0, "while-away-b ");
  flush(db, a);
  edit_text(da, b, 0, "while-away-a ");
  flush(da, b);
  (void)shuttle(nodes, n);
  bob->away = 0;
  sleep_ms(3200);
  wait_converged(nodes, n, da, b, db, a);
  expect_converged(da, b, db, a, "after Bob came back");
  CHECK(doc_has(db, a, "while-away-a") && doc_has(da, b, "while-away-b") && doc_has(db, a, "jjjjjjjj"),
        "%s: both away edits", variant);

  /* Alice removes the document: it reaches Bob as the peer's removal. */
  drain_events(bob->h, events, sizeof events);
  s = fresh_status();
  DS(remove_doc)(dsc(da), text(b), text("notes"), &s);
  ok(&s, "remove_doc");
  wait_for_event(nodes, n, bob, "\"type\":\"data_doc_removed\"", events, sizeof events);
  CHECK(strstr(events, "\"type\":\"data_doc_removed\"") != NULL && strstr(events, "\"by\":\"peer\"") != NULL,
        "%s: Bob hears of the removal: %s", variant, events);
  s = fresh_status();
  KestraneByteBuffer listed = DS(list_docs)(dsc(db), text(a), &s);
  CHECK(s.code == 0 && listed.len == 4 && read_u32(listed.data) == 0, "%s: Bob's space is empty", variant);
  if (s.code == 0) release(listed);

  /* Alice asks Bob for an attachment's bytes: his application hears the
   * question and declines, and Alice's question ends as declined. */
  if (!relay_hop) {
    static const char kHash[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    drain_events(alice->h, events, sizeof events);
    s = fresh_status();
    DS(fetch_attachment)(dsc(da), text(b), text(kHash), &s);
    ok(&s, "fetch_attachment");
    wait_for_event(nodes, n, bob, "\"type\":\"data_attachment_requested\"", events, sizeof events);
    CHECK(strstr(events, kHash) != NULL, "Bob hears Alice's question: %s", events);
    s = fresh_status();
    DS(decline_attachment)(dsc(db), text(a), text(a), text(kHash), &s);
    ok(&s, "decline_attachment");
    wait_for_event(nodes, n, alice, "\"type\":\"data_attachment_unavailable\"", events, sizeof events);
    CHECK(strstr(events, "\"reason\":\"declined\"") != NULL, "Alice's question ends declined: %s", events);
    s = fresh_status();
    DS(fetch_attachment)(dsc(da), text(b), text("2CF2"), &s);
    char refusal[512];
    error_text(&s, refusal, sizeof refusal);
    CHECK(strstr(refusal, "invalid attachment: hash must be exactly 64 characters") != NULL,
          "a short hash: \"%s\"", refusal);
  }

  /* Interest refusals reach the call status with their text. */
  Enc many = {0};
  put_u32(&many, 33);
  for (int i = 0; i < 33; ++i) put_str(&many, "notes");
  s = fresh_status();
  DS(set_interest)(dsc(da), text(b), done(&many), &s);
  char err[512];
  error_text(&s, err, sizeof err);
  CHECK(strstr(err, "at most 32 interest patterns per space, got 33") != NULL, "33 patterns: \"%s\"", err);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(da, &s);
  hostbind_kestrane_hostbind_fn_free_datastore(db, &s);
  for (int i = 0; i < n; ++i) hostbind_kestrane_hostbind_fn_free_kestrane(nodes[i].h, &s);
  char cmd[700];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
}

enum { HELD_ENTRIES = 0, CUSTODY_FIELDS = 22 };

static uint64_t custody_held(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_custody_stats(clone_of(h), &s);
  uint64_t held = 0;
  if (s.code == 0 && b.len == CUSTODY_FIELDS * 8) held = ((uint64_t)read_u32(b.data) << 32) | read_u32(b.data + 4);
  if (s.code == 0) release(b);
  return held;
}

static void run_custody(void) {
  char root[] = "/tmp/kestrane_c_sync_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  Node nodes[3];
  make_node(&nodes[0], "alice", root, 0);
  make_node(&nodes[1], "bob", root, 1);
  make_node(&nodes[2], "custodian", NULL, 0);
  Node *alice = &nodes[0], *bob = &nodes[1], *custodian = &nodes[2];
  CHECK(confirm_session(nodes, 3, alice, bob), "custody: the session is confirmed");

  /* Bob goes; Alice meets only the custodian and edits. The custodian waits
   * for a way to Bob, then holds what she handed it. */
  link_down(alice, bob);
  link_up(alice, custodian);
  settle(nodes, 3);
  uint64_t da = store_of(alice->h), db = store_of(bob->h);
  edit_text(da, bob->name, 0, "held-for-bob");
  flush(da, bob->name);
  for (int round = 0; round < 120 && custody_held(custodian->h) == 0; ++round) {
    shuttle(nodes, 3);
    sleep_ms(100);
  }
  CHECK(custody_held(custodian->h) > 0, "the custodian holds Alice's frames");

  /* Alice leaves; Bob comes within the custodian's reach and catches up. */
  link_down(alice, custodian);
  link_up(bob, custodian);
  for (int round = 0; round < 100 && !doc_has(db, alice->name, "held-for-bob"); ++round) {
    shuttle(nodes, 3);
    sleep_ms(100);
  }
  CHECK(doc_has(db, alice->name, "held-for-bob"), "Bob caught up through the custodian");

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(da, &s);
  hostbind_kestrane_hostbind_fn_free_datastore(db, &s);
  for (int i = 0; i < 3; ++i) hostbind_kestrane_hostbind_fn_free_kestrane(nodes[i].h, &s);
  char cmd[700];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
}

int main(void) {
  run_scenario(0);
  run_scenario(1);
  run_custody();
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
