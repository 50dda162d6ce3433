/* Two handles in one process, driven through the public header alone, in
 * the plaintext configuration: sending, the carriers' pull and verdicts, the
 * feeds, and the send refusals with their exact texts. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static void expect_refusal(uint64_t h, const char *to, const char *content, size_t len, const char *wanted,
                           const char *what) {
  char got[1024];
  int ok = send_text(h, to, content, len, got, sizeof got);
  CHECK(!ok && strcmp(got, wanted) == 0, "%s: \"%s\", wanted \"%s\"", what, got, wanted);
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

static void set_connected(uint64_t h, int up) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), (int8_t)up, &s);
  CHECK(s.code == 0, "internet_status_changed");
}

/* A pulled Internet frame: its id, recipient and bytes. */
typedef struct {
  int present;
  char id[64];
  char recipient[64];
  uint8_t *data;
  size_t len;
} Frame;

static const uint8_t *read_text(const uint8_t *p, char *out, size_t cap) {
  size_t n = read_u32(p);
  size_t copy = n < cap - 1 ? n : cap - 1;
  memcpy(out, p + 4, copy);
  out[copy] = '\0';
  return p + 4 + n;
}

static Frame pull_internet(uint64_t h) {
  Frame f;
  memset(&f, 0, sizeof f);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "internet_get_next_message");
  if (b.len >= 1 && b.data[0] == 1) {
    f.present = 1;
    const uint8_t *p = read_text(b.data + 1, f.id, sizeof f.id);
    p = read_text(p, f.recipient, sizeof f.recipient);
    f.len = read_u32(p);
    f.data = (uint8_t *)malloc(f.len);
    memcpy(f.data, p + 4, f.len);
  }
  release(b);
  return f;
}

static void test_refusals(void) {
  uint64_t alice = make_handle("alice", 0);
  expect_refusal(alice, "bob", "hi", 2, "Protocol not started", "before start");
  start(alice);
  expect_refusal(alice, "", "hi", 2, "Invalid argument: Invalid recipient user ID: Invalid user ID: User ID cannot be empty",
                 "bad recipient");
  char *big = (char *)malloc(262145);
  memset(big, 'x', 262145);
  expect_refusal(alice, "bob", big, 262145,
                 "Invalid argument: Message content too large: 262145 bytes (max 262144); use send_media for large "
                 "payloads",
                 "262,145-byte content");
  free(big);
  expect_refusal(alice, "bob", "__CONN_REQ__x", 13,
                 "Invalid argument: Message content must not start with a reserved internal prefix", "reserved marker");

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text("bob"), &s);
  CHECK(s.code == 0, "block_user");
  expect_refusal(alice, "bob", "hi", 2, "User is blocked: bob", "blocked recipient");
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text("alice"), &s);
  char got[256];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid configuration: Cannot block own user ID") == 0, "blocking oneself: \"%s\"", got);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_unblock_user(clone_of(alice), text(""), &s);
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid configuration: Invalid user ID: User ID cannot be empty") == 0,
        "unblocking a malformed id: \"%s\"", got);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);

  uint64_t strict = make_handle("carol", 1);
  start(strict);
  expect_refusal(strict, "bob", "hi", 2,
                 "Failed to encrypt message: MLS encryption is required (the default) but MLS is not initialized — "
                 "call initialize_mls() with secure and protocol-state storage, or explicitly opt out with "
                 "require_encryption=false to send plaintext",
                 "require_encryption without MLS");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(strict, &s);
}

static void test_internet_send_and_feed(void) {
  uint64_t alice = make_handle("alice", 0);
  uint64_t bob = make_handle("bob", 0);
  start(alice);
  start(bob);
  char events[16384];
  drain_events(alice, events, sizeof events);
  drain_events(bob, events, sizeof events);

  /* Carrier down: the frame waits in the transport. */
  char id[64];
  CHECK(send_text(alice, "bob", "hello bob", 9, id, sizeof id) && strlen(id) == 36, "send_message id \"%s\"", id);
  Frame none = pull_internet(alice);
  CHECK(!none.present, "nothing leaves while the relay is down");

  /* The carrier edge hands the frame out. */
  set_connected(alice, 1);
  set_connected(bob, 1);
  Frame f = pull_internet(alice);
  CHECK(f.present && strcmp(f.id, id) == 0 && strcmp(f.recipient, "bob") == 0, "the frame for bob (\"%s\")", f.id);
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_deferred\"") != NULL, "the send while down deferred: %s", events);
  free(f.data);

  /* With the relay up, a send goes straight out. */
  CHECK(send_text(alice, "bob", "hello again", 11, id, sizeof id), "second send");
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_sent\"") != NULL, "message_sent raised: %s", events);
  f = pull_internet(alice);
  CHECK(f.present && strcmp(f.id, id) == 0, "the second frame");

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(alice), text(f.id), &s);
  CHECK(s.code == 0, "internet_confirm_sent");

  if (f.present) {
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                             bytes_value(f.data, f.len), &s);
    CHECK(s.code == 0, "internet_message_received");
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"neighbor_discovered\"") != NULL && strstr(events, "\"transport\":\"Internet\""),
          "neighbor_discovered over Internet: %s", events);
    CHECK(strstr(events, "\"type\":\"message_received\"") != NULL, "bob received the message: %s", events);

    /* The same frame again: acknowledged again, surfaced no second time. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                             bytes_value(f.data, f.len), &s);
    CHECK(s.code == 0, "re-fed frame");
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"message_received\"") == NULL, "a re-fed frame is surfaced once: %s", events);

    /* Both acknowledgements go back; the message is delivered once. */
    int acks = 0;
    for (Frame ack = pull_internet(bob); ack.present; ack = pull_internet(bob)) {
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(alice), text("bob"),
                                                                               bytes_value(ack.data, ack.len), &s);
      CHECK(s.code == 0, "ack to alice");
      free(ack.data);
      ++acks;
    }
    CHECK(acks == 2, "two acknowledgements, got %d", acks);
    drain_events(alice, events, sizeof events);
    const char *first = strstr(events, "\"type\":\"message_delivered\"");
    CHECK(first != NULL && strstr(first + 1, "\"type\":\"message_delivered\"") == NULL, "delivered once: %s", events);
  }
  free(f.data);

  /* A frame over the size limit is refused with the transport's text. */
  uint8_t *huge = (uint8_t *)calloc(1048577, 1);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                           bytes_value(huge, 1048577), &s);
  char got[512];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got,
               "Transport error: Failed to process internet message: Message too large: 1048577 bytes exceeds limit "
               "of 1048576 bytes") == 0,
        "oversized frame: \"%s\"", got);
  free(huge);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

static void test_ble_peers(void) {
  uint64_t bob = make_handle("bob", 0);
  start(bob);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(bob), text("alice"), -60, &s);
  CHECK(s.code == 0, "ble_peer_discovered");
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_peer_count(clone_of(bob), &s) == 1, "one BLE peer");
  char events[8192];
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"transport\":\"BLE\"") && strstr(events, "\"rssi\":-60"), "BLE neighbour: %s", events);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_lost(clone_of(bob), text("alice"), &s);
  CHECK(s.code == 0, "ble_peer_lost");
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"neighbor_lost\"") != NULL, "neighbor_lost: %s", events);
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_peer_count(clone_of(bob), &s) == 0, "no BLE peer");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

int main(void) {
  test_refusals();
  test_internet_send_and_feed();
  test_ble_peers();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
