/* Three handles in one process, driven through the public header alone:
 * alice and bob are not linked, relay is linked to both over Wi-Fi Direct.
 * A message crosses the relay and its acknowledgement comes back; a sealed
 * message for a bob out of reach waits in the relay's custody until he
 * appears; the tunables refuse bad values with their texts; the statistics
 * and topology readers answer. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>


static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

static KestraneByteBuffer ack_config(uint64_t timeout, uint64_t max_pending) {
  return ack_config_record(timeout, max_pending);
}

static void put_f32(Enc *e, float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  put_u32(e, v);
}

static KestraneByteBuffer retry_config(uint64_t initial, uint64_t max, float backoff) {
  return retry_config_record(5, initial, max, backoff);
}

static uint64_t read_u64(const uint8_t *d) {
  return ((uint64_t)read_u32(d) << 32) | read_u32(d + 4);
}

static void expect_error(KestraneCallStatus *s, const char *wanted, const char *what) {
  char got[512];
  int code = s->code;
  error_text(s, got, sizeof got);
  CHECK(code == 1 && strcmp(got, wanted) == 0, "%s: code %d \"%s\", wanted \"%s\"", what, code, got, wanted);
}

/* A DorsConfig record: 87 bytes, with values the router only reads through
 * its "counts as" rules. */
static KestraneByteBuffer dors_config(uint64_t cooldown_secs, uint64_t history_window) {
  Enc e = {0};
  put_u8(&e, 1);
  put_f32(&e, 7.5f);
  put_u64(&e, cooldown_secs);
  put_u32(&e, 0);
  put_f32(&e, -0.25f);
  put_u64(&e, 3);
  put_u8(&e, 0xff); /* -90 dBm */
  put_u8(&e, 0xa6);
  put_u64(&e, 0);
  put_u64(&e, 4);
  put_u64(&e, 5);
  put_u8(&e, 6);
  put_u64(&e, 7);
  put_u64(&e, 8);
  put_u64(&e, history_window);
  put_f32(&e, 2.0f);
  put_u8(&e, 0);
  put_u8(&e, 255);
  put_u8(&e, 0);
  return done(&e);
}

static void test_dors_config(void) {
  uint64_t h = make_handle("alice", 0);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer got = hostbind_kestrane_hostbind_fn_method_kestrane_get_dors_config(clone_of(h), &s);
  /* The constructor's router settings: a 20 s cooldown, a 10-sample history. */
  CHECK(s.code == 0 && got.len == 87 && read_u64(got.data + 5) == 20 && read_u64(got.data + 72) == 10,
        "default DORS config (%d bytes)", (int)got.len);
  release(got);

  /* Any values are taken and read back unchanged, the cooldown to the second. */
  KestraneByteBuffer sent = dors_config(UINT64_MAX - 1, 0);
  uint8_t want[87];
  int sized = sent.len == 87;
  if (sized) memcpy(want, sent.data, 87);
  hostbind_kestrane_hostbind_fn_method_kestrane_update_dors_config(clone_of(h), sent, &s);
  CHECK(sized && s.code == 0, "update_dors_config takes any values");
  got = hostbind_kestrane_hostbind_fn_method_kestrane_get_dors_config(clone_of(h), &s);
  CHECK(got.len == 87 && memcmp(got.data, want, 87) == 0, "get_dors_config returns the values unchanged");
  release(got);
  free_handle(h);
}

static void test_tunables(void) {
  uint64_t h = make_handle("alice", 0);
  start(h);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(h), ack_config(30000, 0), &s);
  expect_error(&s, "Invalid configuration: ack.max_pending_acks must be greater than 0", "ack max_pending 0");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(h), ack_config(30000, 100), &s);
  CHECK(s.code == 0, "valid ack config");

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(h), retry_config(5000, 1000, 2.0f), &s);
  expect_error(&s, "Invalid configuration: retry.initial_delay_ms must be <= retry.max_delay_ms", "initial > max");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(h), retry_config(1000, 5000, 0.5f), &s);
  expect_error(&s, "Invalid configuration: retry.backoff_multiplier must be finite and >= 1.0", "backoff 0.5");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(h), retry_config(1000, 5000, 2.0f), &s);
  CHECK(s.code == 0, "valid retry config");

  /* A priority index outside 1..3 never reaches the handle: the caller's InvalidArgument. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_relay_priority(clone_of(h), priority(4), &s);
  CHECK(s.code == 1, "priority 4 refused with code 1, got %d", s.code);
  if (s.code != 0) release(s.error_buf);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_relay_priority(clone_of(h), priority(3), &s);
  CHECK(s.code == 0, "priority High");
  KestraneByteBuffer relay = hostbind_kestrane_hostbind_fn_method_kestrane_get_relay_config(clone_of(h), &s);
  CHECK(relay.len == 6 && read_u32(relay.data + 2) == 3, "relay config keeps its other bytes, priority High");
  release(relay);

  /* The battery: absent until reported, capped at 100. */
  KestraneByteBuffer level = hostbind_kestrane_hostbind_fn_method_kestrane_get_battery_level(clone_of(h), &s);
  CHECK(level.len == 1 && level.data[0] == 0, "no battery level yet");
  release(level);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_battery_level(clone_of(h), 150, &s);
  level = hostbind_kestrane_hostbind_fn_method_kestrane_get_battery_level(clone_of(h), &s);
  CHECK(level.len == 2 && level.data[0] == 1 && level.data[1] == 100, "battery capped at 100");
  release(level);
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_get_is_charging(clone_of(h), &s) == 0, "not charging");
  free_handle(h);
}

static void test_readers(void) {
  uint64_t h = make_handle("alice", 0);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer topo = hostbind_kestrane_hostbind_fn_method_kestrane_get_topology(clone_of(h), &s);
  CHECK(s.code == 0 && topo.len == 12 && read_u32(topo.data) == 0 && read_u32(topo.data + 4) == 0 &&
            read_u32(topo.data + 8) == 0,
        "three empty topology lists (%d bytes)", (int)topo.len);
  release(topo);
  KestraneByteBuffer hops = hostbind_kestrane_hostbind_fn_method_kestrane_get_median_hops(clone_of(h), &s);
  CHECK(hops.len == 1 && hops.data[0] == 0, "no median hops");
  release(hops);
  float rate = hostbind_kestrane_hostbind_fn_method_kestrane_get_delivery_success_rate(clone_of(h), &s);
  CHECK(rate == 0.0f, "success rate 0");
  hostbind_kestrane_hostbind_fn_method_kestrane_erase_custody(clone_of(h), &s);
  CHECK(s.code == 0, "erase_custody with nothing held");
  KestraneByteBuffer custody = hostbind_kestrane_hostbind_fn_method_kestrane_get_custody_stats(clone_of(h), &s);
  int zero = custody.len == 22 * 8;
  for (int i = 0; zero && i < 22; ++i) zero = read_u64(custody.data + 8 * i) == 0;
  CHECK(zero, "custody statistics at zero");
  release(custody);
  free_handle(h);
}

static void test_transport_control(void) {
  uint64_t h = make_handle("alice", 0);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer m = hostbind_kestrane_hostbind_fn_method_kestrane_get_transport_metrics(clone_of(h), priority(1), &s);
  int zero_reserved = (uint64_t)m.len > 17 && m.data[0] == 1;
  for (int i = 1; zero_reserved && i < 17; ++i) zero_reserved = m.data[i] == 0;
  CHECK(s.code == 0 && zero_reserved, "Internet metrics present with reserved fields at 0");
  release(m);

  hostbind_kestrane_hostbind_fn_method_kestrane_force_transport(clone_of(h), priority(2), &s);
  CHECK(s.code == 0, "force_transport BLE");
  hostbind_kestrane_hostbind_fn_method_kestrane_release_transport_lock(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_release_transport_lock(clone_of(h), &s);
  CHECK(s.code == 0, "release_transport_lock twice");

  hostbind_kestrane_hostbind_fn_method_kestrane_remove_transport(clone_of(h), priority(1), &s);
  CHECK(s.code == 0, "remove_transport Internet");
  hostbind_kestrane_hostbind_fn_method_kestrane_remove_transport(clone_of(h), priority(1), &s);
  CHECK(s.code == 0, "removing it again is fine");
  m = hostbind_kestrane_hostbind_fn_method_kestrane_get_transport_metrics(clone_of(h), priority(1), &s);
  CHECK(m.len == 1 && m.data[0] == 0, "no metrics for a removed transport");
  release(m);
  KestraneByteBuffer kinds = hostbind_kestrane_hostbind_fn_method_kestrane_get_active_transports(clone_of(h), &s);
  int listed = 0;
  for (uint64_t i = 0; i + 8 <= (uint64_t)kinds.len; ++i) listed |= memcmp(kinds.data + i, "Internet", 8) == 0;
  CHECK((uint64_t)kinds.len >= 4 && !listed, "Internet no longer listed");
  release(kinds);

  KestraneByteBuffer t = hostbind_kestrane_hostbind_fn_method_kestrane_get_mesh_relay_tunables(clone_of(h), &s);
  CHECK((uint64_t)t.len == 1 + 1 + 8 * 4 + 4 * 4 + 8 + 4 + 8 * 3 + 4, "mesh relay tunables are %d bytes", (int)t.len);
  release(t);
  free_handle(h);
}

/* Wi-Fi Direct as the host would run it: each frame a handle queues for a
 * peer is fed to that peer, then every handle ticks. */
typedef struct {
  const char *name;
  uint64_t h;
} Node;

static void link_up(uint64_t h, const char *peer) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(h), text(peer), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected %s", peer);
}

/* Sees each frame on its way from one node to another and may change it in
 * place (within `cap`); returns its length. */
typedef size_t (*FrameHook)(const Node *from, const Node *to, uint8_t *frame, size_t len, size_t cap);

static int shuttle(Node *nodes, int n, FrameHook hook) {
  static uint8_t frame[65536 + 256];
  int moved = 0;
  for (int i = 0; i < n; ++i) {
    for (;;) {
      KestraneCallStatus s = fresh_status();
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(nodes[i].h), &s);
      if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
        release(b);
        break;
      }
      char peer[64];
      const uint8_t *p = read_text(b.data + 1, peer, sizeof peer);
      size_t len = read_u32(p);
      CHECK(len <= 65536, "a frame of %zu bytes from %s", len, nodes[i].name);
      for (int j = 0; j < n && len <= 65536; ++j) {
        if (strcmp(nodes[j].name, peer) != 0) continue;
        memcpy(frame, p + 4, len);
        size_t out = hook ? hook(&nodes[i], &nodes[j], frame, len, sizeof frame) : len;
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            clone_of(nodes[j].h), text(nodes[i].name), bytes_value(frame, out), &s);
        CHECK(s.code == 0, "feeding %s from %s", peer, nodes[i].name);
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

/* The first frame alice handed the relay, to feed it again. */
static uint8_t first_frame[65536];
static size_t first_frame_len;

static size_t capture_first_frame(const Node *from, const Node *to, uint8_t *frame, size_t len, size_t cap) {
  (void)to, (void)cap;
  if (first_frame_len == 0 && strcmp(from->name, "alice") == 0) {
    memcpy(first_frame, frame, len);
    first_frame_len = len;
  }
  return len;
}

static void test_relay_hop(void) {
  Node nodes[3] = {{"alice", 0}, {"relay", 0}, {"bob", 0}};
  for (int i = 0; i < 3; ++i) {
    nodes[i].h = make_handle(nodes[i].name, 0);
    start(nodes[i].h);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(nodes[i].h), 1, &s);
    CHECK(s.code == 0, "wifi_direct_status_changed");
  }
  link_up(nodes[0].h, "relay");
  link_up(nodes[1].h, "alice");
  link_up(nodes[1].h, "bob");
  link_up(nodes[2].h, "relay");
  static char ev[3][65536];
  for (int i = 0; i < 3; ++i) drain_events(nodes[i].h, ev[i], sizeof ev[i]);
  ev[0][0] = ev[1][0] = ev[2][0] = '\0';

  char id[64];
  CHECK(send_text(nodes[0].h, "bob", "over the relay", 14, id, sizeof id), "alice sends to bob: %s", id);
  /* New tunables while the message is in flight: its pending acknowledgement
   * and retry carry over, so its delivery is still reported below. */
  KestraneCallStatus tune = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(nodes[0].h), ack_config(45000, 200), &tune);
  CHECK(tune.code == 0, "ack config updated in flight");
  tune = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(nodes[0].h), retry_config(2000, 8000, 1.5f),
                                                                    &tune);
  CHECK(tune.code == 0, "retry config updated in flight");
  /* Relays hold a frame back for a short jitter of real time before forwarding it. */
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (int round = 0; round < 40; ++round) {
    shuttle(nodes, 3, capture_first_frame);
    nanosleep(&pause, NULL);
    for (int i = 0; i < 3; ++i) append_events(nodes[i].h, ev[i], sizeof ev[i]);
  }
  const char *got = strstr(ev[2], "\"type\":\"message_received\"");
  CHECK(got != NULL && strstr(ev[2], "over the relay") != NULL, "bob received it: %s", ev[2]);
  CHECK(got == NULL || strstr(got + 1, "\"type\":\"message_received\"") == NULL, "bob received it once");
  CHECK(strstr(ev[1], "\"type\":\"message_relayed\"") != NULL, "the relay reported message_relayed: %s", ev[1]);
  const char *delivered = strstr(ev[0], "\"type\":\"message_delivered\"");
  CHECK(delivered != NULL && strstr(delivered, "\"hop_count\":1") != NULL, "alice saw it delivered in one hop: %s",
        ev[0]);

  /* The message and its acknowledgement each crossed the relay once. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer stats = hostbind_kestrane_hostbind_fn_method_kestrane_get_mesh_relay_stats(clone_of(nodes[1].h), &s);
  CHECK(stats.len == 13 * 8 && read_u64(stats.data) == 2, "the relay relayed two frames (%llu)",
        stats.len >= 8 ? (unsigned long long)read_u64(stats.data) : 0ull);
  uint64_t seen_before = stats.len == 13 * 8 ? read_u64(stats.data + 32) : 0;
  release(stats);

  /* The visualizers answer from that traffic: alice's message was delivered
   * over one relay, and the relay knows both ends as its neighbours. */
  float rate = hostbind_kestrane_hostbind_fn_method_kestrane_get_delivery_success_rate(clone_of(nodes[0].h), &s);
  CHECK(rate == 1.0f, "alice's delivery success rate is 1 (%f)", (double)rate);
  KestraneByteBuffer hops = hostbind_kestrane_hostbind_fn_method_kestrane_get_median_hops(clone_of(nodes[0].h), &s);
  CHECK(hops.len == 2 && hops.data[0] == 1 && hops.data[1] == 1, "alice's median hops is 1");
  release(hops);
  KestraneByteBuffer topo = hostbind_kestrane_hostbind_fn_method_kestrane_get_topology(clone_of(nodes[1].h), &s);
  CHECK(s.code == 0 && topo.len > 12 && read_u32(topo.data) == 2, "the relay's topology holds alice and bob (%d bytes)",
        (int)topo.len);
  release(topo);

  /* The same frame fed to the relay again is not relayed a second time. */
  CHECK(first_frame_len > 0, "alice's frame was captured");
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
      clone_of(nodes[1].h), text("alice"), bytes_value(first_frame, first_frame_len), &s);
  CHECK(s.code == 0, "re-fed frame");
  for (int round = 0; round < 5; ++round) {
    shuttle(nodes, 3, capture_first_frame);
    nanosleep(&pause, NULL);
  }
  stats = hostbind_kestrane_hostbind_fn_method_kestrane_get_mesh_relay_stats(clone_of(nodes[1].h), &s);
  CHECK(stats.len == 13 * 8 && read_u64(stats.data) == 2 && read_u64(stats.data + 32) == seen_before + 1,
        "a frame fed twice is relayed once and counted as already seen");
  release(stats);
  ev[2][0] = '\0';
  append_events(nodes[2].h, ev[2], sizeof ev[2]);
  CHECK(strstr(ev[2], "\"type\":\"message_received\"") == NULL, "bob gets nothing more: %s", ev[2]);
  for (int i = 0; i < 3; ++i) free_handle(nodes[i].h);
}


/* ---------------------------------------------------------------- custody */

/* An FfiConfig over the four host-fed links; `sealed` turns encryption on and
 * requires it, `key_exchange` sends the key package to every neighbour;
 * custody is on and takes frames from depositors without a session. */
static KestraneByteBuffer custody_handle_config(const char *user, int sealed, int key_exchange) {
  Enc e = {0};
  put_config_head(&e, user, sealed, key_exchange, sealed);
  put_custodian_tail(&e);
  return done(&e);
}

/* A started handle on Wi-Fi Direct; with a store root, MLS over file stores
 * there and its address in `address`. */
static uint64_t custody_handle(const char *user, const char *root, int key_exchange, char *address, size_t cap) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(custody_handle_config(user, root != NULL, key_exchange), &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  snprintf(address, cap, "%s", user);
  if (root) {
    initialize_file_store_mls(h, root, user, 0x3C);
    s = fresh_status();
    KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
    CHECK(s.code == 0 && a.len > 5 && a.data[0] == 1, "%s has an address", user);
    if (s.code == 0 && a.len > 5 && a.data[0] == 1) read_text(a.data + 1, address, cap);
    if (s.code == 0) release(a);
  }
  start(h);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "wifi_direct_status_changed");
  return h;
}

static void link_down(uint64_t h, const char *peer) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(h), text(peer), &s);
  CHECK(s.code == 0, "wifi_direct_peer_disconnected %s", peer);
}

enum { HELD_ENTRIES = 0, ACCEPTED = 2, DELIVERED = 3, RECEIPTS_NOT_SENT = 9, CUSTODY_FIELDS = 22 };

/* All 22 fields of get_custody_stats; 0 when the call failed. */
static int custody_stats(uint64_t h, uint64_t out[CUSTODY_FIELDS]) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_custody_stats(clone_of(h), &s);
  int ok = s.code == 0 && b.len == CUSTODY_FIELDS * 8;
  for (int i = 0; i < CUSTODY_FIELDS; ++i) out[i] = ok ? read_u64(b.data + 8 * i) : 0;
  if (s.code == 0) release(b);
  return ok;
}

static const char kCustodySecret[] = "meet me by the old mill";
static char custody_depositor[64];
static int plaintext_on_a_link, custody_requests;

/* Every frame is checked for the plaintext. The library asks for custody
 * only for the sealed data-sync frames it hands to neighbours, and no data
 * layer runs here: the host adds that request to alice's sealed frame for
 * the relay, standing in for it. */
static size_t ask_for_custody(const Node *from, const Node *to, uint8_t *frame, size_t len, size_t cap) {
  if (holds_bytes(frame, len, kCustodySecret)) plaintext_on_a_link = 1;
  if (strcmp(from->name, custody_depositor) != 0 || strcmp(to->name, "relay") != 0) return len;
  if (len == 0 || frame[0] != '{' || !holds_bytes(frame, len, "\"__MLS_ENC__")) return len;
  static const char member[] = "\"metadata\":{";
  static const char request[] = "\"__custody\":\"data\"";
  for (size_t i = 0; i + sizeof member - 1 < len; ++i) {
    if (memcmp(frame + i, member, sizeof member - 1) != 0) continue;
    size_t at = i + sizeof member - 1;
    int empty = frame[at] == '}';
    size_t add = sizeof request - 1 + (empty ? 0 : 1);
    if (len + add > cap) return len;
    memmove(frame + at + add, frame + at, len - at);
    memcpy(frame + at, request, sizeof request - 1);
    if (!empty) frame[at + sizeof request - 1] = ',';
    ++custody_requests;
    return len + add;
  }
  return len;
}

static void test_custody_hop(void) {
  char root[] = "/tmp/kestrane-c-custody-XXXXXX";
  CHECK(mkdtemp(root) != NULL, "a store root");
  static char names[3][64];
  Node nodes[3];
  nodes[0].h = custody_handle("alice", root, 0, names[0], sizeof names[0]);
  nodes[1].h = custody_handle("relay", NULL, 0, names[1], sizeof names[1]);
  nodes[2].h = custody_handle("bob", root, 1, names[2], sizeof names[2]);
  for (int i = 0; i < 3; ++i) nodes[i].name = names[i];
  Node *alice = &nodes[0], *relay = &nodes[1], *bob = &nodes[2];
  snprintf(custody_depositor, sizeof custody_depositor, "%s", alice->name);
  static char ev[3][65536];

  /* The session is made while alice and bob meet; bob offers his key
   * package, alice establishes. */
  link_up(alice->h, bob->name);
  link_up(bob->h, alice->name);
  for (int round = 0; round < 3; ++round) shuttle(nodes, 3, NULL);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      clone_of(alice->h), text(bob->name), &s);
  CHECK(s.code == 0, "alice establishes the session with bob");
  if (s.code == 0) release(w); else release(s.error_buf);
  for (int round = 0; round < 6; ++round) shuttle(nodes, 3, NULL);
  CHECK(readiness(alice->h, bob->name) == SESSION_CONFIRMED && readiness(bob->h, alice->name) == SESSION_CONFIRMED,
        "the session is confirmed on both sides (%d, %d)", readiness(alice->h, bob->name),
        readiness(bob->h, alice->name));

  /* bob leaves; alice meets the relay, which has never seen bob. */
  link_down(alice->h, bob->name);
  link_down(bob->h, alice->name);
  link_up(alice->h, relay->name);
  link_up(relay->h, alice->name);
  shuttle(nodes, 3, ask_for_custody);
  for (int i = 0; i < 3; ++i) drain_events(nodes[i].h, ev[i], sizeof ev[i]);

  char id[64];
  CHECK(send_text(alice->h, bob->name, kCustodySecret, strlen(kCustodySecret), id, sizeof id), "alice sends to bob: %s",
        id);
  /* The relay waits its forwarding delay and five seconds more for a way to
   * bob, then takes the frame into custody. */
  uint64_t stats[CUSTODY_FIELDS] = {0};
  const struct timespec pause = {0, 100 * 1000 * 1000};
  for (int round = 0; round < 120 && stats[HELD_ENTRIES] == 0; ++round) {
    shuttle(nodes, 3, ask_for_custody);
    nanosleep(&pause, NULL);
    custody_stats(relay->h, stats);
  }
  CHECK(custody_requests == 1, "alice's sealed frame reached the relay once (%d)", custody_requests);
  CHECK(stats[HELD_ENTRIES] == 1 && stats[ACCEPTED] == 1, "the relay holds the frame (%llu held)",
        (unsigned long long)stats[HELD_ENTRIES]);
  /* The relay has no identity to sign a receipt with. */
  CHECK(stats[RECEIPTS_NOT_SENT] == 1, "the receipt is counted as not sent");

  /* bob comes within reach of the relay: the held frame goes to him. */
  ev[2][0] = '\0';
  link_up(relay->h, bob->name);
  link_up(bob->h, relay->name);
  for (int round = 0; round < 20 && !strstr(ev[2], "\"type\":\"message_received\""); ++round) {
    shuttle(nodes, 3, ask_for_custody);
    nanosleep(&pause, NULL);
    append_events(bob->h, ev[2], sizeof ev[2]);
  }
  const char *got = strstr(ev[2], "\"type\":\"message_received\"");
  CHECK(got != NULL && strstr(ev[2], kCustodySecret) != NULL, "bob received the held message: %s", ev[2]);
  CHECK(got == NULL || strstr(got + 1, "\"type\":\"message_received\"") == NULL, "bob received it once");
  CHECK(!plaintext_on_a_link, "no frame on any link carried the plaintext");
  /* bob's acknowledgement finds its way back over the relay. */
  ev[0][0] = '\0';
  for (int round = 0; round < 30 && !strstr(ev[0], "\"type\":\"message_delivered\""); ++round) {
    shuttle(nodes, 3, ask_for_custody);
    nanosleep(&pause, NULL);
    append_events(alice->h, ev[0], sizeof ev[0]);
  }
  const char *delivered = strstr(ev[0], "\"type\":\"message_delivered\"");
  CHECK(delivered != NULL && strstr(delivered, id) != NULL && strstr(delivered, "\"hop_count\":1") != NULL,
        "alice saw it delivered in one hop: %s", ev[0]);
  custody_stats(relay->h, stats);
  CHECK(stats[HELD_ENTRIES] == 0 && stats[DELIVERED] == 1, "custody delivered it and holds nothing (%llu delivered)",
        (unsigned long long)stats[DELIVERED]);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_erase_custody(clone_of(relay->h), &s);
  CHECK(s.code == 0, "erase_custody");
  int zero = custody_stats(relay->h, stats);
  for (int i = 0; zero && i < CUSTODY_FIELDS; ++i) zero = stats[i] == 0;
  CHECK(zero, "erase_custody leaves the custody statistics at zero");

  for (int i = 0; i < 3; ++i) free_handle(nodes[i].h);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
}

int main(void) {
  test_tunables();
  test_dors_config();
  test_readers();
  test_transport_control();
  test_relay_hop();
  test_custody_hop();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
