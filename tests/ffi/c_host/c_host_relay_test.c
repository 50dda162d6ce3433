/* Three handles in one process, driven through the public header alone:
 * alice and bob are not linked, relay is linked to both over Wi-Fi Direct.
 * A message crosses the relay and its acknowledgement comes back; the
 * tunables refuse bad values with their texts; the statistics and topology
 * readers answer. */
#define _POSIX_C_SOURCE 199309L
#include <kestrane/kestrane.h>

#include "c_host_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { PRIORITY_MEDIUM = 2 };

static void release(KestraneByteBuffer b) {
  KestraneCallStatus s = fresh_status();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
}

static KestraneByteBuffer raw(const void *data, size_t len) {
  KestraneCallStatus s = fresh_status();
  KestraneHostBytes hb;
  hb.len = (int32_t)len;
  hb.data = (const uint8_t *)data;
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(hb, &s);
}

static KestraneByteBuffer text(const char *t) { return raw(t, strlen(t)); }

/* A growable encoding buffer. */
typedef struct {
  uint8_t *data;
  size_t len, cap;
} Enc;

static void put(Enc *e, const void *p, size_t n) {
  if (e->len + n > e->cap) {
    e->cap = (e->len + n) * 2 + 64;
    e->data = (uint8_t *)realloc(e->data, e->cap);
  }
  memcpy(e->data + e->len, p, n);
  e->len += n;
}
static void put_u8(Enc *e, uint8_t v) { put(e, &v, 1); }
static void put_u32(Enc *e, uint32_t v) {
  for (int i = 3; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static void put_u64(Enc *e, uint64_t v) {
  for (int i = 7; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static void put_str(Enc *e, const char *s) {
  put_u32(e, (uint32_t)strlen(s));
  put(e, s, strlen(s));
}
static KestraneByteBuffer done(Enc *e) {
  KestraneByteBuffer b = raw(e->data, e->len);
  free(e->data);
  return b;
}

static KestraneByteBuffer bytes_value(const uint8_t *d, size_t n) {
  Enc e = {0};
  put_u32(&e, (uint32_t)n);
  put(&e, d, n);
  return done(&e);
}
static KestraneByteBuffer absent(void) {
  Enc e = {0};
  put_u8(&e, 0);
  return done(&e);
}
static KestraneByteBuffer priority(uint32_t index) {
  Enc e = {0};
  put_u32(&e, index);
  return done(&e);
}

static uint32_t read_u32(const uint8_t *d) {
  return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

/* An FfiConfig for `user` with Internet, Reticulum, BLE and Wi-Fi Direct on. */
static KestraneByteBuffer config(const char *user, int require_encryption) {
  Enc e = {0};
  put_str(&e, "com.example.chat");
  put_str(&e, user);
  put_u8(&e, 1); /* enable_ble */
  put_u8(&e, 1); /* enable_wifi_direct */
  put_u8(&e, 1); /* enable_internet */
  put_u8(&e, 1); /* enable_reticulum */
  put_u8(&e, 0); /* enable_nostr */
  put_u8(&e, 0); /* prefer_internet */
  put_u8(&e, 8); /* initial_ttl */
  put_u8(&e, (uint8_t)require_encryption); /* encryption_enabled */
  put_u8(&e, 0); /* proactive_key_exchange */
  put_u8(&e, 0); /* queue_until_session */
  put_u8(&e, (uint8_t)require_encryption);
  put_u64(&e, 32);
  put_u64(&e, 256);
  put_u64(&e, 60000);
  put_u32(&e, 1); /* DropOldest */
  put_u8(&e, 0);  /* park_unreachable */
  put_u32(&e, 64);
  for (int i = 0; i < 11; ++i) put_u8(&e, 0);
  put_u8(&e, 0); /* mesh_relay absent */
  put_u8(&e, 0); /* custody absent */
  put_u8(&e, 0); /* data_layer_enabled */
  put_u8(&e, 0); /* enforce_control_freshness */
  return done(&e);
}

static uint64_t clone_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
}

static uint64_t make_handle(const char *user, int require_encryption) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config(user, require_encryption), &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  return h;
}

static void start(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start");
}

/* The error's display text after code 1, or "" for a success. */
static void error_text(KestraneCallStatus *s, char *out, size_t cap) {
  out[0] = '\0';
  if (s->code == 1 && s->error_buf.len >= 8) {
    size_t n = read_u32(s->error_buf.data + 4);
    if (n > cap - 1) n = cap - 1;
    memcpy(out, s->error_buf.data + 8, n);
    out[n] = '\0';
  }
  if (s->code != 0) release(s->error_buf);
}

/* Sends; returns 1 and the id on success, else 0 and the error text in `out`. */
static int send_text(uint64_t h, const char *to, const char *content, size_t content_len, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      clone_of(h), text(to), raw(content, content_len), priority(PRIORITY_MEDIUM), absent(), &s);
  if (s.code != 0) {
    error_text(&s, out, cap);
    return 0;
  }
  size_t n = (size_t)id.len < cap - 1 ? (size_t)id.len : cap - 1;
  memcpy(out, id.data, n);
  out[n] = '\0';
  release(id);
  return 1;
}

/* Every queued event's JSON, concatenated with newlines. */
static void drain_events(uint64_t h, char *out, size_t cap) {
  size_t at = 0;
  out[0] = '\0';
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(h), &s);
    int present = s.code == 0 && b.len >= 1 && b.data[0] == 1;
    if (present) {
      size_t n = read_u32(b.data + 1);
      if (at + n + 2 < cap) {
        memcpy(out + at, b.data + 5, n);
        at += n;
        out[at++] = '\n';
        out[at] = '\0';
      }
    }
    release(b);
    if (!present) return;
  }
}

static const uint8_t *read_text(const uint8_t *p, char *out, size_t cap) {
  size_t n = read_u32(p);
  size_t copy = n < cap - 1 ? n : cap - 1;
  memcpy(out, p + 4, copy);
  out[copy] = '\0';
  return p + 4 + n;
}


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

static void expect_error(KestraneCallStatus *s, const char *wanted, const char *what) {
  char got[512];
  int code = s->code;
  error_text(s, got, sizeof got);
  CHECK(code == 1 && strcmp(got, wanted) == 0, "%s: code %d \"%s\", wanted \"%s\"", what, code, got, wanted);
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

static uint64_t read_u64(const uint8_t *d) {
  return ((uint64_t)read_u32(d) << 32) | read_u32(d + 4);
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
  test_readers();
  test_relay_hop();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
