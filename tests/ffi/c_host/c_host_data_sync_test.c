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
#include "c_host_watch.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

static KestraneByteBuffer sync_config(const char *user, int sealed, int key_exchange, int data_layer) {
  ConfigFields c = {0};
  c.app_id = "com.example.sync";
  c.wifi_direct = 1;
  c.encryption = c.queue_until_session = c.require_encryption = (uint8_t)sealed;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, data_layer);
  return done(&e);
}

/* A plain custodian: no MLS, no data layer, custody on and taking frames
 * from depositors it holds no session with. */
static KestraneByteBuffer custodian_config(const char *user) {
  ConfigFields c = {0};
  c.app_id = "com.example.sync";
  c.wifi_direct = 1;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_custodian_tail(&e);
  return done(&e);
}

typedef struct {
  char name[64]; /* the address, or the plain relay's configured id */
  uint64_t h;
  int away;      /* off every link: frames to and from it are lost */
} Node;

/* A started handle on Wi-Fi Direct; with a store root, MLS over sealed file
 * stores there, the data layer on and its address as its name. */
static void make_node(Node *n, const char *user, const char *root, int key_exchange) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer config = strcmp(user, "custodian") == 0
                                  ? custodian_config(user)
                                  : sync_config(user, root != NULL, key_exchange, root != NULL);
  n->h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config, &s);
  CHECK(s.code == 0 && n->h != 0, "constructing %s", user);
  snprintf(n->name, sizeof n->name, "%s", user);
  n->away = 0;
  if (root) {
    initialize_file_store_mls(n->h, root, user, 0x5A);
    s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(n->h), &s);
    if (s.code == 0 && b.len >= 5 && b.data[0] == 1) {
      size_t len = read_u32(b.data + 1);
      if (len < sizeof n->name) {
        memcpy(n->name, b.data + 5, len);
        n->name[len] = '\0';
      }
    }
    if (s.code == 0) release(b);
    CHECK(strlen(n->name) == 44, "%s has an address: %s", user, n->name);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(n->h), &s);
  CHECK(s.code == 0, "start %s", user);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(n->h), 1, &s);
  CHECK(s.code == 0, "wifi_direct_status_changed %s", user);
}

static void link_up(Node *a, Node *b) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(a->h), text(b->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(b->h), text(a->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected");
}

static void link_down(Node *a, Node *b) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(a->h), text(b->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_disconnected");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(b->h), text(a->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_disconnected");
}

static const char kSecret[] = "alpha";

/* Every frame each handle queued for a peer goes to that peer (a frame to or
 * from a node that is away is lost), then every handle ticks. No frame may
 * carry document content in the clear. Returns the frames delivered. */
static int shuttle(Node *nodes, int n) {
  static uint8_t frame[65536 + 256];
  int moved = 0;
  for (int i = 0; i < n; ++i) {
    for (;;) {
      KestraneCallStatus s = fresh_status();
      KestraneByteBuffer b =
          hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(nodes[i].h), &s);
      if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
        if (s.code == 0) release(b);
        break;
      }
      size_t peer_len = read_u32(b.data + 1);
      char peer[64];
      snprintf(peer, sizeof peer, "%.*s", (int)peer_len, (const char *)b.data + 5);
      const uint8_t *p = b.data + 5 + peer_len;
      size_t len = read_u32(p);
      CHECK(len <= 65536, "a frame of %zu bytes from %s", len, nodes[i].name);
      CHECK(!holds_bytes(p + 4, len, kSecret), "a frame carries \"%s\" in the clear", kSecret);
      for (int j = 0; j < n && len <= 65536; ++j) {
        if (strcmp(nodes[j].name, peer) != 0 || nodes[i].away || nodes[j].away) continue;
        memcpy(frame, p + 4, len);
        s = fresh_status();
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            clone_of(nodes[j].h), text(nodes[i].name), bytes_value(frame, len), &s);
        CHECK(s.code == 0, "feeding a frame");
        if (s.code != 0) release(s.error_buf);
        ++moved;
      }
      release(b);
    }
  }
  for (int i = 0; i < n; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(nodes[i].h), &s);
  }
  return moved;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Shuttles until nothing moves for a few rounds (relays hold frames back
 * for a short jitter of real time). */
static void settle(Node *nodes, int n) {
  int quiet = 0;
  for (int round = 0; round < 300 && quiet < 8; ++round) {
    quiet = shuttle(nodes, n) == 0 ? quiet + 1 : 0;
    sleep_ms(20);
  }
}

/* Settles and collects `node`'s events until one holds `needle`, for at
 * most ten seconds (a frame a relay could not pass on at once waits for its
 * retry). */
static void wait_for_event(Node *nodes, int n, Node *node, const char *needle, char *events, size_t cap) {
  events[0] = '\0';
  for (int round = 0; round < 20 && !strstr(events, needle); ++round) {
    settle(nodes, n);
    append_events(node->h, events, cap);
    if (!strstr(events, needle)) sleep_ms(500);
  }
}

static uint64_t store_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(h), &s);
  CHECK(s.code == 0 && d != 0, "datastore_new");
  return d;
}

static uint64_t dsc(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
}

static void ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int good = s->code == 0;
  error_text(s, err, sizeof err);
  CHECK(good, "%s: %s", what, err);
}

static void edit_text(uint64_t d, const char *space, uint32_t pos, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(dsc(d), text(space), text("notes"), text("body"), pos, text(content), &s);
  ok(&s, "text_insert");
}

static void bump(uint64_t d, const char *space, double delta) {
  KestraneCallStatus s = fresh_status();
  DS(counter_increment)(dsc(d), text(space), text("notes"), text("hits"), delta, &s);
  ok(&s, "counter_increment");
}

static void flush(uint64_t d, const char *space) {
  KestraneCallStatus s = fresh_status();
  DS(flush)(dsc(d), text(space), text("notes"), &s);
  ok(&s, "flush");
}

/* A text result (doc_json, doc_version) into `out`, or the error text. */
typedef KestraneByteBuffer (*DocRead)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *);

static void read_doc(DocRead fn, uint64_t d, const char *space, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = fn(dsc(d), text(space), text("notes"), &s);
  out[0] = '\0';
  if (s.code != 0) {
    error_text(&s, out, cap);
    return;
  }
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
}

/* Both replicas hold the same document: byte-equal JSON and equal versions. */
static void expect_converged(uint64_t da, const char *space_a, uint64_t db, const char *space_b, const char *what) {
  static char ja[262144], jb[262144];
  char va[4096], vb[4096];
  read_doc(DS(doc_json), da, space_a, ja, sizeof ja);
  read_doc(DS(doc_json), db, space_b, jb, sizeof jb);
  CHECK(strcmp(ja, jb) == 0, "%s: the documents differ (%zu and %zu bytes)", what, strlen(ja), strlen(jb));
  read_doc(DS(doc_version), da, space_a, va, sizeof va);
  read_doc(DS(doc_version), db, space_b, vb, sizeof vb);
  CHECK(strcmp(va, vb) == 0, "%s: versions \"%s\" and \"%s\"", what, va, vb);
}

/* Settles until both replicas show the same document, for at most twenty
 * seconds (a relay holds frames back for a while, and a frame it could not
 * pass on waits for its retry). */
static void wait_converged(Node *nodes, int n, uint64_t da, const char *space_a, uint64_t db, const char *space_b) {
  static char ja[262144], jb[262144];
  for (int round = 0; round < 40; ++round) {
    settle(nodes, n);
    read_doc(DS(doc_json), da, space_a, ja, sizeof ja);
    read_doc(DS(doc_json), db, space_b, jb, sizeof jb);
    if (strcmp(ja, jb) == 0) return;
    sleep_ms(500);
  }
}

static int doc_has(uint64_t d, const char *space, const char *needle) {
  static char j[262144];
  read_doc(DS(doc_json), d, space, j, sizeof j);
  return strstr(j, needle) != NULL;
}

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
  link_up(alice, bob);
  settle(nodes, n);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer w =
      hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice->h), text(b), &s);
  ok(&s, "establish_secure_session");
  if (s.code == 0) release(w);
  settle(nodes, n);
  CHECK(readiness(alice->h, b) == SESSION_CONFIRMED && readiness(bob->h, a) == SESSION_CONFIRMED,
        "%s: the session is confirmed (%d, %d)", variant, readiness(alice->h, b), readiness(bob->h, a));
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
  s = fresh_status();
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
   * spaces settle. */
  bob->away = 1;
  edit_text(db, a, 0, "while-away-b ");
  flush(db, a);
  static char chunk[8193];
  for (int i = 0; i < 10; ++i) {
    memset(chunk, 'a' + i, 8192);
    chunk[8192] = '\0';
    edit_text(da, b, 0, chunk);
    flush(da, b);
  }
  edit_text(da, b, 0, "while-away-a ");
  flush(da, b);
  settle(nodes, n);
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
  link_up(alice, bob);
  settle(nodes, 3);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer w =
      hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice->h), text(bob->name), &s);
  ok(&s, "establish_secure_session");
  if (s.code == 0) release(w);
  settle(nodes, 3);
  CHECK(readiness(alice->h, bob->name) == SESSION_CONFIRMED, "custody: the session is confirmed");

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

  s = fresh_status();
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
