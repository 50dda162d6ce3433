/* Three handles in one process, driven through the public header alone:
 * alice and bob are not linked, relay is linked to both over Wi-Fi Direct.
 * A message crosses the relay and its acknowledgement comes back; the
 * tunables refuse bad values with their texts; the statistics and topology
 * readers answer. */
#define _POSIX_C_SOURCE 199309L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>


static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

static KestraneByteBuffer ack_config(uint64_t timeout, uint64_t max_pending) {
  Enc e = {0};
  put_u64(&e, timeout);
  put_u64(&e, max_pending);
  return done(&e);
}

static void put_f32(Enc *e, float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  put_u32(e, v);
}

static KestraneByteBuffer retry_config(uint64_t initial, uint64_t max, float backoff) {
  Enc e = {0};
  put_u32(&e, 5);
  put_u64(&e, initial);
  put_u64(&e, max);
  put_f32(&e, backoff);
  put_u64(&e, 604800000ull);
  put_u64(&e, 3600000ull);
  put_u8(&e, 0);
  return done(&e);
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

  /* A priority index outside 1..3 never reaches the handle. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_relay_priority(clone_of(h), priority(4), &s);
  CHECK(s.code == 2, "priority 4 refused with code 2, got %d", s.code);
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

/* The first frame alice handed the relay, to feed it again. */
static uint8_t first_frame[65536];
static size_t first_frame_len;

static int shuttle(Node *nodes, int n) {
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
      for (int j = 0; j < n; ++j) {
        if (strcmp(nodes[j].name, peer) != 0) continue;
        if (i == 0 && first_frame_len == 0 && len <= sizeof first_frame) {
          memcpy(first_frame, p + 4, len);
          first_frame_len = len;
        }
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            clone_of(nodes[j].h), text(nodes[i].name), bytes_value(p + 4, len), &s);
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

static void append_events(uint64_t h, char *all, size_t cap) {
  size_t at = strlen(all);
  drain_events(h, all + at, cap - at);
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
  /* Relays hold a frame back for a short jitter of real time before forwarding it. */
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (int round = 0; round < 40; ++round) {
    shuttle(nodes, 3);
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
    shuttle(nodes, 3);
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

int main(void) {
  test_tunables();
  test_dors_config();
  test_readers();
  test_transport_control();
  test_relay_hop();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
