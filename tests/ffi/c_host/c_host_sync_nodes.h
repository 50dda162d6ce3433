/* What the plain-C data-sync tests share: handles with sealed file stores
 * and the data layer on, over simulated Wi-Fi Direct links the test raises
 * and drops; a shuttle that carries every queued frame (none may hold the
 * documents' secret text in the clear) and ticks each handle; and reads of
 * one document, "notes", through a DataStore. The including file defines
 * _POSIX_C_SOURCE 200809L first (mkdtemp, nanosleep). */
#ifndef KESTRANE_TESTS_C_HOST_SYNC_NODES_H
#define KESTRANE_TESTS_C_HOST_SYNC_NODES_H

#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_docs.h"
#include "c_host_encoding.h"
#include "c_host_watch.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

static inline KestraneByteBuffer sync_config(const char *user, int sealed, int key_exchange, int data_layer) {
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
static inline KestraneByteBuffer custodian_config(const char *user) {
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
static inline void make_node(Node *n, const char *user, const char *root, int key_exchange) {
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

static inline void link_up(Node *a, Node *b) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(a->h), text(b->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(b->h), text(a->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected");
}

static inline void link_down(Node *a, Node *b) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(a->h), text(b->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_disconnected");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(b->h), text(a->name), &s);
  CHECK(s.code == 0, "wifi_direct_peer_disconnected");
}

static const char kSecret[] = "alpha";

/* Frames the shuttle lost to or from a node that was away. */
static int shuttle_lost;
/* When set, a frame it says yes to is lost on the way too (counted with the rest). */
static int (*shuttle_drops)(const uint8_t *frame, size_t len);

/* Every frame each handle queued for a peer goes to that peer (a frame to or
 * from a node that is away is lost), then every handle ticks. No frame may
 * carry document content in the clear. Returns the frames delivered. */
static inline int shuttle(Node *nodes, int n) {
  /* A receiver takes inbound frames of up to 1 MiB; media chunks are far
   * over a sync frame. */
  enum { kMaxFrame = 1048576 };
  static uint8_t frame[kMaxFrame];
  int moved = 0;
  for (int i = 0; i < n; ++i) {
    WifiDirectFrame f;
    while (next_wifi_direct_frame(nodes[i].h, &f)) {
      const size_t len = f.len;
      CHECK(len <= kMaxFrame, "a frame of %zu bytes from %s", len, nodes[i].name);
      CHECK(!holds_bytes(f.data, len, kSecret), "a frame carries \"%s\" in the clear", kSecret);
      for (int j = 0; j < n && len <= kMaxFrame; ++j) {
        if (strcmp(nodes[j].name, f.peer) != 0) continue;
        if (nodes[i].away || nodes[j].away || (shuttle_drops && shuttle_drops(f.data, len))) {
          ++shuttle_lost;
          continue;
        }
        memcpy(frame, f.data, len);
        KestraneCallStatus s = fresh_status();
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            clone_of(nodes[j].h), text(nodes[i].name), bytes_value(frame, len), &s);
        CHECK(s.code == 0, "feeding a frame");
        if (s.code != 0) release(s.error_buf);
        ++moved;
      }
      release(f.buffer);
    }
  }
  for (int i = 0; i < n; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(nodes[i].h), &s);
  }
  return moved;
}

static inline void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Shuttles until nothing moves for a few rounds (relays hold frames back
 * for a short jitter of real time). */
static inline void settle(Node *nodes, int n) {
  int quiet = 0;
  for (int round = 0; round < 300 && quiet < 8; ++round) {
    quiet = shuttle(nodes, n) == 0 ? quiet + 1 : 0;
    sleep_ms(20);
  }
}

/* Settles and collects `node`'s events until one holds `needle`, for at
 * most ten seconds (a frame a relay could not pass on at once waits for its
 * retry). */
static inline void wait_for_event(Node *nodes, int n, Node *node, const char *needle, char *events, size_t cap) {
  events[0] = '\0';
  for (int round = 0; round < 20 && !strstr(events, needle); ++round) {
    settle(nodes, n);
    append_events(node->h, events, cap);
    if (!strstr(events, needle)) sleep_ms(500);
  }
}

/* Links the two, lets the second's key package reach the first, which
 * establishes; settles. Returns whether both see the session confirmed. */
static inline int confirm_session(Node *nodes, int n, Node *from, Node *to) {
  link_up(from, to);
  settle(nodes, n);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer w =
      hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(from->h), text(to->name), &s);
  if (s.code != 0) {
    release(s.error_buf);
    return 0;
  }
  release(w);
  settle(nodes, n);
  return readiness(from->h, to->name) == SESSION_CONFIRMED && readiness(to->h, from->name) == SESSION_CONFIRMED;
}

static inline uint64_t store_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(h), &s);
  CHECK(s.code == 0 && d != 0, "datastore_new");
  return d;
}

static inline uint64_t dsc(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
}

static inline void ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int good = s->code == 0;
  error_text(s, err, sizeof err);
  CHECK(good, "%s: %s", what, err);
}

static inline void edit_text(uint64_t d, const char *space, uint32_t pos, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(dsc(d), text(space), text("notes"), text("body"), pos, text(content), &s);
  ok(&s, "text_insert");
}

static inline void bump(uint64_t d, const char *space, double delta) {
  KestraneCallStatus s = fresh_status();
  DS(counter_increment)(dsc(d), text(space), text("notes"), text("hits"), delta, &s);
  ok(&s, "counter_increment");
}

static inline void flush(uint64_t d, const char *space) {
  KestraneCallStatus s = fresh_status();
  DS(flush)(dsc(d), text(space), text("notes"), &s);
  ok(&s, "flush");
}

/* Both replicas hold the same document: byte-equal JSON and equal versions. */
static inline void expect_converged(uint64_t da, const char *space_a, uint64_t db, const char *space_b, const char *what) {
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
static inline void wait_converged(Node *nodes, int n, uint64_t da, const char *space_a, uint64_t db, const char *space_b) {
  static char ja[262144], jb[262144];
  for (int round = 0; round < 40; ++round) {
    settle(nodes, n);
    read_doc(DS(doc_json), da, space_a, ja, sizeof ja);
    read_doc(DS(doc_json), db, space_b, jb, sizeof jb);
    if (strcmp(ja, jb) == 0) return;
    sleep_ms(500);
  }
}

static inline int doc_has(uint64_t d, const char *space, const char *needle) {
  static char j[262144];
  read_doc(DS(doc_json), d, space, j, sizeof j);
  return strstr(j, needle) != NULL;
}

#endif
