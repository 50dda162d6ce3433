/* A host written in plain C11 that uses nothing but the public header: the
 * calling contract as a binding generator's runtime sees it. */
#include <kestrane/kestrane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef KESTRANE_TEST_HOOKS
#include "test_hooks.h"
#endif

static int passed;
static int failed;

#define CHECK(cond, ...)                                           \
  do {                                                             \
    if (cond) {                                                    \
      ++passed;                                                    \
    } else {                                                       \
      ++failed;                                                    \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                \
      fputc('\n', stderr);                                         \
    }                                                              \
  } while (0)

static KestraneCallStatus fresh_status(void) {
  KestraneCallStatus s;
  memset(&s, 0, sizeof s);
  return s;
}

static void release(KestraneByteBuffer b) {
  KestraneCallStatus s = fresh_status();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  CHECK(s.code == 0, "free of a returned buffer failed");
}

static KestraneByteBuffer from_bytes(const void *data, size_t len) {
  KestraneCallStatus s = fresh_status();
  KestraneHostBytes hb;
  hb.len = (int32_t)len;
  hb.data = (const uint8_t *)data;
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_from_bytes(hb, &s);
  CHECK(s.code == 0, "from_bytes failed");
  return b;
}

/* Compares a status with an expected code and text; for code 1 the text is
 * the lowered error's display text and `index` its host index. */
static void expect_status(KestraneCallStatus *s, int code, int32_t index, const char *text, const char *what) {
  CHECK(s->code == code, "%s: code %d, wanted %d", what, s->code, code);
  const uint8_t *d = s->error_buf.data;
  size_t n = (size_t)s->error_buf.len;
  if (code == 1 && n >= 8) {
    int32_t got_index = (int32_t)(((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3]);
    uint32_t len = ((uint32_t)d[4] << 24) | ((uint32_t)d[5] << 16) | ((uint32_t)d[6] << 8) | d[7];
    CHECK(got_index == index, "%s: host index %d, wanted %d", what, got_index, index);
    CHECK(len == n - 8, "%s: text length %u of %zu", what, len, n - 8);
    d += 8;
    n -= 8;
  }
  CHECK(n == strlen(text) && memcmp(d, text, n) == 0, "%s: text \"%.*s\", wanted \"%s\"", what, (int)n, (const char *)d,
        text);
  if (s->code != 0) release(s->error_buf);
  *s = fresh_status();
}

static void test_contract_version(void) {
  CHECK(ffi_kestrane_hostbind_hostbind_contract_version() == 30u, "contract version");
  CHECK(KESTRANE_CONTRACT_VERSION == 30u, "header's contract version");
}

static void test_checksums(void) {
  CHECK(hostbind_kestrane_hostbind_checksum_func_derive_address() == KESTRANE_CHECKSUM_FUNC_DERIVE_ADDRESS,
        "derive_address checksum");
  CHECK(hostbind_kestrane_hostbind_checksum_method_eventcallback_on_event() ==
            KESTRANE_CHECKSUM_METHOD_EVENTCALLBACK_ON_EVENT,
        "on_event checksum");
  CHECK(hostbind_kestrane_hostbind_checksum_method_protocolstatestorageprovider_load() ==
            KESTRANE_CHECKSUM_METHOD_PROTOCOLSTATESTORAGEPROVIDER_LOAD,
        "load checksum");
}

static KestraneByteBuffer bytes_arg(const uint8_t *key, uint32_t n) {
  uint8_t buf[64];
  buf[0] = (uint8_t)(n >> 24);
  buf[1] = (uint8_t)(n >> 16);
  buf[2] = (uint8_t)(n >> 8);
  buf[3] = (uint8_t)n;
  memcpy(buf + 4, key, n);
  return from_bytes(buf, 4 + n);
}

static void test_derive_address(void) {
  uint8_t key[33];
  for (int i = 0; i < 33; ++i) key[i] = (uint8_t)(i * 7 + 1);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "a success leaves the status as it was");
  CHECK(a.len == 44 && memcmp(a.data, "kst1", 4) == 0, "a 44-character kst address");
  CHECK(a.len == b.len && memcmp(a.data, b.data, a.len) == 0, "the same key gives the same address");
  release(a);
  release(b);
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 31), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 31",
                "31-byte key");
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 33), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 33",
                "33-byte key");
}

/* ------------------------------------------------------------ encoding */

typedef struct {
  uint8_t data[512];
  size_t len;
} Enc;

static void put_u8(Enc *e, uint8_t v) { e->data[e->len++] = v; }
static void put_u32(Enc *e, uint32_t v) {
  for (int i = 3; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static void put_u64(Enc *e, uint64_t v) {
  for (int i = 7; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static void put_str(Enc *e, const char *s) {
  size_t n = strlen(s);
  put_u32(e, (uint32_t)n);
  memcpy(e->data + e->len, s, n);
  e->len += n;
}

/* Where the fields sit in an encoded configuration, for the tests that spoil one. */
typedef struct {
  size_t enable_ble;
  size_t overflow_policy;
  size_t mesh_relay_tag;
} ConfigOffsets;

/* An FfiConfig: app "com.example.chat", user "alice", Internet only. */
static Enc config(int internet, ConfigOffsets *at) {
  Enc e;
  memset(&e, 0, sizeof e);
  put_str(&e, "com.example.chat");
  put_str(&e, "alice");
  if (at) at->enable_ble = e.len;
  put_u8(&e, 0);                   /* enable_ble */
  put_u8(&e, 0);                   /* enable_wifi_direct */
  put_u8(&e, (uint8_t)internet);   /* enable_internet */
  put_u8(&e, 0);                   /* enable_reticulum */
  put_u8(&e, 0);                   /* enable_nostr */
  put_u8(&e, 0);                   /* prefer_internet */
  put_u8(&e, 8);                   /* initial_ttl */
  for (int i = 0; i < 4; ++i) put_u8(&e, 0); /* encryption switches */
  put_u64(&e, 32);                 /* max_pending_per_peer */
  put_u64(&e, 256);                /* max_pending_global */
  put_u64(&e, 60000);              /* pending_ttl_ms */
  if (at) at->overflow_policy = e.len;
  put_u32(&e, 1);                  /* pending_overflow_policy: DropOldest */
  put_u8(&e, 0);                   /* park_unreachable */
  put_u32(&e, 64);                 /* max_group_members */
  for (int i = 0; i < 11; ++i) put_u8(&e, 0); /* group, identity, wire, Nostr, envelope, rich, strict */
  if (at) at->mesh_relay_tag = e.len;
  put_u8(&e, 0);                   /* mesh_relay: absent */
  put_u8(&e, 0);                   /* custody: absent */
  put_u8(&e, 0);                   /* data_layer_enabled */
  put_u8(&e, 0);                   /* enforce_control_freshness */
  return e;
}

static uint64_t new_handle(Enc e, KestraneCallStatus *s) {
  return hostbind_kestrane_hostbind_fn_constructor_kestrane_new(from_bytes(e.data, e.len), s);
}

static uint64_t must_new(void) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = new_handle(config(1, NULL), &s);
  CHECK(s.code == 0 && h != 0, "constructing a handle");
  return h;
}

static uint64_t clone_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
}

static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
  CHECK(s.code == 0, "free");
}

/* ------------------------------------------------------------ the call contract in one table */

/* Which export a case goes through. */
typedef enum {
  ALLOC_EMPTY,     /* bytebuffer_alloc(0) */
  RESERVE_EMPTY,   /* bytebuffer_reserve of an empty buffer by 10 */
  FREE,            /* bytebuffer_free(buf) */
  FROM_BYTES,      /* bytebuffer_from_bytes(host) */
  DERIVE_BYTES,    /* derive_address with the case's bytes as its argument */
  DERIVE_BUFFER,   /* derive_address with the case's buffer as it stands */
  DERIVE_OVERLONG, /* derive_address with a buffer whose len exceeds its capacity */
  NEW_CONFIG,      /* the constructor with a configuration spoiled by `spoil` */
  NULL_RECEIVER,   /* a method called on the handle 0 */
#ifdef KESTRANE_TEST_HOOKS
  FAIL_NO_TEXT,    /* an export whose body fails with no text */
#endif
} Road;

enum { SPOIL_BOOL = 1, SPOIL_TAG, SPOIL_ENUM, SPOIL_EXTRA, SPOIL_SHORT, SPOIL_UTF8 };

typedef struct {
  const char *what;
  Road road;
  KestraneByteBuffer buf;
  KestraneHostBytes host;
  uint8_t bytes[8];
  size_t len;
  int spoil;
  const char *arg;  /* the argument named in the lift text, or NULL */
  int code;
  const char *text; /* for code 0: nothing written */
} ContractCase;

static const uint8_t kOne = 1;

static void run_contract_case(const ContractCase *c) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer r = {0, 0, NULL};
  switch (c->road) {
    case ALLOC_EMPTY:
      r = ffi_kestrane_hostbind_bytebuffer_alloc(0, &s);
      CHECK(r.len == 0 && r.capacity == 0, "%s: an empty buffer", c->what);
      break;
    case RESERVE_EMPTY:
      r = ffi_kestrane_hostbind_bytebuffer_alloc(0, &s);
      r = ffi_kestrane_hostbind_bytebuffer_reserve(r, 10, &s);
      CHECK(r.len == 0 && r.capacity >= 10, "%s: room for 10", c->what);
      break;
    case FREE:
      ffi_kestrane_hostbind_bytebuffer_free(c->buf, &s);
      break;
    case FROM_BYTES:
      r = ffi_kestrane_hostbind_bytebuffer_from_bytes(c->host, &s);
      break;
    case DERIVE_BYTES: {
      KestraneByteBuffer arg = c->len ? from_bytes(c->bytes, c->len) : (KestraneByteBuffer){0, 0, NULL};
      r = hostbind_kestrane_hostbind_fn_func_derive_address(arg, &s);
      break;
    }
    case DERIVE_BUFFER:
      r = hostbind_kestrane_hostbind_fn_func_derive_address(c->buf, &s);
      break;
    case DERIVE_OVERLONG: {
      KestraneByteBuffer over = ffi_kestrane_hostbind_bytebuffer_alloc(2, &s);
      over.len = 3; /* the library still takes it over and releases it */
      r = hostbind_kestrane_hostbind_fn_func_derive_address(over, &s);
      break;
    }
    case NEW_CONFIG: {
      ConfigOffsets at;
      Enc e = config(1, &at);
      switch (c->spoil) {
        case SPOIL_BOOL: e.data[at.enable_ble] = 2; break;
        case SPOIL_TAG: e.data[at.mesh_relay_tag] = 2; break;
        case SPOIL_ENUM: e.data[at.overflow_policy + 3] = 3; break;
        case SPOIL_EXTRA: put_u8(&e, 0); break;
        case SPOIL_SHORT: e.len -= 1; break;
        case SPOIL_UTF8: e.data[4] = 0xff; break;
      }
      CHECK(new_handle(e, &s) == 0, "%s: no handle", c->what);
      break;
    }
    case NULL_RECEIVER:
      r = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(0, &s);
      break;
#ifdef KESTRANE_TEST_HOOKS
    case FAIL_NO_TEXT:
      kestrane_test_fail_without_text(&s);
      break;
#endif
  }
  if (c->code == 0) {
    CHECK(s.code == 0 && s.error_buf.data == NULL, "%s: succeeds and writes no error", c->what);
    release(r);
    return;
  }
  CHECK(r.data == NULL && r.len == 0, "%s: the zero value is returned", c->what);
  char want[256];
  if (c->arg)
    snprintf(want, sizeof want, "Failed to convert arg '%s':\n%s", c->arg, c->text);
  else
    snprintf(want, sizeof want, "%s", c->text);
  expect_status(&s, c->code, 0, want, c->what);
}

/* The buffer service's edge cases and every lift failure text. */
static void test_call_contract(void) {
  static const ContractCase cases[] = {
      {.what = "alloc(0)", .road = ALLOC_EMPTY},
      {.what = "reserve of an empty buffer", .road = RESERVE_EMPTY},
      {.what = "free of a null empty buffer", .road = FREE},
      {.what = "free of null data with a capacity", .road = FREE, .buf = {8, 0, NULL}, .code = 2,
       .text = "null ByteBuffer had non-zero capacity"},
      {.what = "free of null data with a length", .road = FREE, .buf = {0, 8, NULL}, .code = 2,
       .text = "null ByteBuffer had non-zero length"},
      {.what = "from_bytes of a null empty HostBytes", .road = FROM_BYTES, .host = {0, NULL}},
      {.what = "from_bytes of a negative length", .road = FROM_BYTES, .host = {-1, &kOne}, .code = 2,
       .text = "bytes length negative or overflowed"},
      {.what = "from_bytes of null data with a length", .road = FROM_BYTES, .host = {3, NULL}, .code = 2,
       .text = "null HostBytes had non-zero length"},
      {.what = "argument: null data with a capacity", .road = DERIVE_BUFFER, .buf = {4, 0, NULL}, .arg = "public_key",
       .code = 2, .text = "null ByteBuffer had non-zero capacity"},
      {.what = "argument: null data with a length", .road = DERIVE_BUFFER, .buf = {0, 4, NULL}, .arg = "public_key",
       .code = 2, .text = "null ByteBuffer had non-zero length"},
      {.what = "argument: length beyond capacity", .road = DERIVE_OVERLONG, .arg = "public_key", .code = 2,
       .text = "ByteBuffer length exceeds capacity"},
      {.what = "argument: empty bytes", .road = DERIVE_BYTES, .arg = "public_key", .code = 2,
       .text = "not enough bytes remaining in buffer (0 < 4)"},
      {.what = "argument: bytes shorter than their length", .road = DERIVE_BYTES, .bytes = {0, 0, 0, 3, 9}, .len = 5,
       .arg = "public_key", .code = 2, .text = "not enough bytes remaining in buffer (0 < 1)"},
      {.what = "argument: bytes followed by junk", .road = DERIVE_BYTES, .bytes = {0, 0, 0, 0, 9}, .len = 5,
       .arg = "public_key", .code = 2, .text = "junk data left in buffer after lifting (count: 1)"},
      {.what = "argument: negative length", .road = DERIVE_BYTES, .bytes = {0xff, 0xff, 0xff, 0xff}, .len = 4,
       .arg = "public_key", .code = 2, .text = "unexpected negative length or count: -1"},
      {.what = "record: bool byte 2", .road = NEW_CONFIG, .spoil = SPOIL_BOOL, .arg = "config", .code = 2,
       .text = "unexpected byte for Boolean"},
      {.what = "record: option tag 2", .road = NEW_CONFIG, .spoil = SPOIL_TAG, .arg = "config", .code = 2,
       .text = "unexpected tag byte for Option"},
      {.what = "record: enum index 3", .road = NEW_CONFIG, .spoil = SPOIL_ENUM, .arg = "config", .code = 2,
       .text = "Invalid OverflowPolicy enum value: 3"},
      {.what = "record: one byte too many", .road = NEW_CONFIG, .spoil = SPOIL_EXTRA, .arg = "config", .code = 2,
       .text = "junk data left in buffer after lifting (count: 1)"},
      {.what = "record: cut short", .road = NEW_CONFIG, .spoil = SPOIL_SHORT, .arg = "config", .code = 2,
       .text = "not enough bytes remaining in buffer (0 < 1)"},
      {.what = "record: invalid UTF-8", .road = NEW_CONFIG, .spoil = SPOIL_UTF8, .arg = "config", .code = 2,
       .text = "invalid UTF-8 in string"},
      {.what = "receiver: the handle 0", .road = NULL_RECEIVER, .arg = "self", .code = 2, .text = "null object handle"},
#ifdef KESTRANE_TEST_HOOKS
      {.what = "a failure with no text", .road = FAIL_NO_TEXT, .code = 2, .text = "Unknown panic!"},
#endif
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) run_contract_case(&cases[i]);
}

/* ------------------------------------------------------------ the host's event callback */

static int events_seen;
static uint64_t released[8];
static int released_count;
static int fail_callback;

static void cb_release(uint64_t handle) {
  if (released_count < 8) released[released_count] = handle;
  ++released_count;
}
static uint64_t cb_clone(uint64_t handle) { return handle; }
static void cb_on_event(uint64_t handle, KestraneByteBuffer json, void *out, KestraneCallStatus *status) {
  (void)handle;
  (void)out;
  ++events_seen;
  release(json);
  if (fail_callback) {
    status->code = 2;
    status->error_buf = from_bytes("host failed", 11);
  }
}
static const KestraneVTableEventCallback kEventTable = {cb_release, cb_clone, cb_on_event};

static void set_callback(uint64_t h, uint64_t callback_handle) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_event_callback(h, callback_handle, &s);
  CHECK(s.code == 0, "set_event_callback");
}

/* poll_event: an optional string. Returns 1 and copies the text when there was one. */
static int poll_text(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "poll_event");
  int present = b.data[0] == 1;
  if (present) {
    uint32_t n = ((uint32_t)b.data[1] << 24) | ((uint32_t)b.data[2] << 16) | ((uint32_t)b.data[3] << 8) | b.data[4];
    CHECK(n + 5 == b.len, "poll_event text length");
    size_t copy = n < cap - 1 ? n : cap - 1;
    memcpy(out, b.data + 5, copy);
    out[copy] = '\0';
  } else {
    CHECK(b.len == 1, "an absent event is the single byte 0");
  }
  release(b);
  return present;
}

static int32_t state_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(clone_of(h), &s);
  CHECK(s.code == 0 && b.len == 4, "get_state is one enum index");
  int32_t v = b.len == 4 ? (int32_t)(((uint32_t)b.data[0] << 24) | ((uint32_t)b.data[1] << 16) |
                                     ((uint32_t)b.data[2] << 8) | b.data[3])
                         : -1;
  release(b);
  return v;
}

/* ------------------------------------------------------------ the handle */

static void test_construction_refused(void) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = new_handle(config(0, NULL), &s);
  CHECK(h == 0, "no handle without a transport");
  expect_status(&s, 1, KESTRANE_FFI_ERROR_INVALID_CONFIGURATION,
                "Invalid configuration: At least one transport must be enabled", "no transport");
}

static void test_error_lowering_bytes(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_pause(clone_of(h), &s);
  static const uint8_t want[] = {0, 0, 0, 1, 0, 0, 0, 20, 'P', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', 'n',
                                 'o', 't', ' ', 's', 't', 'a', 'r', 't', 'e', 'd'};
  CHECK(s.code == 1 && s.error_buf.len == sizeof want && memcmp(s.error_buf.data, want, sizeof want) == 0,
        "ProtocolNotStarted lowers to its index and text");
  release(s.error_buf);
  free_handle(h);
}

static void test_clone_and_free_counting(void) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventTable);
  released_count = 0;
  uint64_t h = must_new();
  set_callback(clone_of(h), 77); /* the handle keeps the host object until it is destroyed */
  CHECK(clone_of(h) == h, "clone returns the same value");
  free_handle(h);
  CHECK(released_count == 0, "one reference left: nothing destroyed");
  free_handle(h);
  CHECK(released_count == 1 && released[0] == 77, "the second free destroys the handle and releases its callback");

  /* A method called with the only reference destroys the object when it returns. */
  uint64_t once = must_new();
  set_callback(clone_of(once), 78);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer st = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(once, &s);
  release(st);
  CHECK(released_count == 2 && released[1] == 78, "a call without a clone consumes the last reference");
}

static void test_lifecycle(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  CHECK(state_of(h) == 1, "a new handle is Stopped");
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "start succeeds and leaves the status untouched");
  CHECK(state_of(h) == 2, "Running after start");
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_PROTOCOL_ALREADY_STARTED, "Protocol already started", "start twice");
  hostbind_kestrane_hostbind_fn_method_kestrane_resume(clone_of(h), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_INVALID_CONFIGURATION, "Invalid configuration: Protocol is not paused",
                "resume while running");
  hostbind_kestrane_hostbind_fn_method_kestrane_pause(clone_of(h), &s);
  CHECK(state_of(h) == 3, "Paused");
  hostbind_kestrane_hostbind_fn_method_kestrane_resume(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  CHECK(s.code == 0 && state_of(h) == 1, "Stopped after stop");

  KestraneByteBuffer d = hostbind_kestrane_hostbind_fn_method_kestrane_protocol_lock_diagnostics(clone_of(h), &s);
  static const uint8_t idle[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CHECK(s.code == 0 && d.len == sizeof idle && memcmp(d.data, idle, sizeof idle) == 0,
        "no holder: false, two empty texts, 0");
  release(d);
  char text[1024];
  CHECK(poll_text(h, text, sizeof text) == 1 && strstr(text, "\"type\":\"network_metrics\"") != NULL,
        "start raised network_metrics");
  CHECK(poll_text(h, text, sizeof text) == 0, "then nothing");
  free_handle(h);
}

static void test_event_delivery(void) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventTable);
  uint64_t h = must_new();
  set_callback(clone_of(h), 5);
  events_seen = 0;
  KestraneCallStatus s = fresh_status();
  for (int i = 0; i < 1001; ++i) hostbind_kestrane_hostbind_fn_method_kestrane_emit_test_event(clone_of(h), &s);
  CHECK(events_seen == 1001, "the callback got every event (%d)", events_seen);
  char text[1024];
  int queued = 0;
  while (poll_text(h, text, sizeof text)) ++queued;
  CHECK(queued == 1000, "the queue kept the newest 1000 (%d)", queued);

  fail_callback = 1;
  hostbind_kestrane_hostbind_fn_method_kestrane_emit_test_event(clone_of(h), &s);
  CHECK(s.code == 0, "a failing callback does not fail the call");
  CHECK(poll_text(h, text, sizeof text) == 1, "and the event is still queued");
  fail_callback = 0;
  free_handle(h);
}

/* ------------------------------------------------------------ telemetry */

static void put_u16(Enc *e, uint16_t v) {
  put_u8(e, (uint8_t)(v >> 8));
  put_u8(e, (uint8_t)v);
}

/* A telemetry configuration; a field left 0 or NULL is absent where it may be. */
typedef struct {
  const char *api_key;
  const char *app_id;
  uint32_t os;
  const char *app_version;
  uint64_t flush_interval_ms;
  uint64_t max_batch_bytes;
  uint32_t mls_verbosity;
} TelemetryCfg;

static const TelemetryCfg kTelemetryOk = {"key-123", "com.example.chat", 2, NULL, 0, 0, 0};

static void put_opt_u64(Enc *e, uint64_t v) {
  put_u8(e, v != 0);
  if (v != 0) put_u64(e, v);
}

static Enc telemetry_config(const TelemetryCfg *c) {
  Enc e;
  memset(&e, 0, sizeof e);
  put_str(&e, c->api_key);
  put_str(&e, c->app_id);
  put_u32(&e, c->os);
  put_u16(&e, 14);                 /* os_major */
  put_u8(&e, c->app_version != NULL);
  if (c->app_version) put_str(&e, c->app_version);
  put_u8(&e, 0);                   /* debug_logging */
  put_opt_u64(&e, c->flush_interval_ms);
  put_opt_u64(&e, c->max_batch_bytes);
  put_u8(&e, 0);                   /* max_buffered_records */
  put_u8(&e, 0);                   /* include_device_id */
  put_u8(&e, 0);                   /* scrub_identifiers */
  put_u8(&e, c->mls_verbosity != 0);
  if (c->mls_verbosity) put_u32(&e, c->mls_verbosity);
  for (int i = 0; i < 3; ++i) put_u8(&e, 0); /* metrics interval, routing, unthrottled */
  return e;
}

static KestraneByteBuffer enum_arg(uint32_t index) {
  Enc e;
  e.len = 0;
  put_u32(&e, index);
  return from_bytes(e.data, e.len);
}

static void enable_telemetry(uint64_t h, const TelemetryCfg *c, uint32_t app_state, KestraneCallStatus *s) {
  Enc e = telemetry_config(c);
  hostbind_kestrane_hostbind_fn_method_kestrane_enable_telemetry(clone_of(h), from_bytes(e.data, e.len),
                                                                  enum_arg(app_state), s);
}

/* telemetry_stats: 1 and the session id when present; checks the zero counters. */
static int stats_of(uint64_t h, char *session, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_telemetry_stats(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "telemetry_stats");
  int present = b.data[0] == 1;
  if (!present) {
    CHECK(b.len == 1, "absent statistics are the single byte 0");
  } else {
    static const uint8_t zeros[32] = {0};
    CHECK(b.len >= 1 + 32 + 4 && memcmp(b.data + 1, zeros, 32) == 0, "four zero counters");
    uint32_t n = ((uint32_t)b.data[33] << 24) | ((uint32_t)b.data[34] << 16) | ((uint32_t)b.data[35] << 8) | b.data[36];
    CHECK(n == 36 && b.len == 37 + n + 2, "a 36-character session id, no error, no success time");
    CHECK(b.data[37 + n] == 0 && b.data[38 + n] == 0, "last_error and last_success_ms absent");
    size_t copy = n < cap - 1 ? n : cap - 1;
    memcpy(session, b.data + 37, copy);
    session[copy] = '\0';
  }
  release(b);
  return present;
}

static int8_t flush_blocking(uint64_t h, uint64_t timeout_ms) {
  KestraneCallStatus s = fresh_status();
  int8_t r = hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry_blocking(clone_of(h), timeout_ms, &s);
  CHECK(s.code == 0, "flush_telemetry_blocking");
  return r;
}

static void test_telemetry_off(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  char session[64];
  CHECK(flush_blocking(h, 1000) == 0, "no pipe: a blocking flush is false at once");
  CHECK(stats_of(h, session, sizeof session) == 0, "no pipe: no statistics");
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_telemetry_install_id(clone_of(h), &s);
  CHECK(s.code == 0 && id.len == 1 && id.data[0] == 0, "no persistent secret: no install id");
  release(id);
  hostbind_kestrane_hostbind_fn_method_kestrane_end_telemetry_session(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(2), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "every telemetry method is a no-op without a pipe");
  free_handle(h);
}

/* Lift failures and the configuration's refusals, in one table. */
static void test_telemetry_refusals(void) {
  enum { ENABLE, SET_ENABLED, NOTIFY };
  typedef struct {
    const char *what;
    int road;
    TelemetryCfg cfg;
    uint32_t index; /* app_state, state or the enabled byte */
    int code;
    const char *text;
  } Case;
  static const Case cases[] = {
      {"enabled byte 2", SET_ENABLED, {0}, 2, 2, "Failed to convert arg 'enabled':\nunexpected byte for Boolean"},
      {"TelemetryOs 7", ENABLE, {"k", "a", 7, NULL, 0, 0, 0}, 1, 2,
       "Failed to convert arg 'config':\nInvalid TelemetryOs enum value: 7"},
      {"TelemetryOs 0", ENABLE, {"k", "a", 0, NULL, 0, 0, 0}, 1, 2,
       "Failed to convert arg 'config':\nInvalid TelemetryOs enum value: 0"},
      {"MlsVerbosity 4", ENABLE, {"k", "a", 1, NULL, 0, 0, 4}, 1, 2,
       "Failed to convert arg 'config':\nInvalid MlsVerbosity enum value: 4"},
      {"AppState 4", ENABLE, {"k", "a", 1, NULL, 0, 0, 0}, 4, 2,
       "Failed to convert arg 'app_state':\nInvalid AppState enum value: 4"},
      {"notify AppState 0", NOTIFY, {0}, 0, 2, "Failed to convert arg 'state':\nInvalid AppState enum value: 0"},
      {"empty api_key", ENABLE, {"", "a", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"empty api_key and app_id", ENABLE, {"", "", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"api_key with a tab", ENABLE, {"a\tb", "a", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"empty app_id", ENABLE, {"k", "", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: app_id"},
      {"empty app_version", ENABLE, {"k", "a", 1, "", 0, 0, 0}, 1, 1, "telemetry config invalid: app_version"},
      {"max_batch_bytes 1048577", ENABLE, {"k", "a", 1, NULL, 0, 1048577, 0}, 1, 1,
       "telemetry config invalid: max_batch_bytes"},
      {"flush_interval_ms 999", ENABLE, {"k", "a", 1, NULL, 999, 0, 0}, 1, 1,
       "telemetry config invalid: flush_interval_ms"},
  };
  uint64_t h = must_new();
  char session[64];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case *c = &cases[i];
    KestraneCallStatus s = fresh_status();
    switch (c->road) {
      case ENABLE: enable_telemetry(h, &c->cfg, c->index, &s); break;
      case SET_ENABLED:
        hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), (int8_t)c->index, &s);
        break;
      case NOTIFY:
        hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(c->index), &s);
        break;
    }
    expect_status(&s, c->code, KESTRANE_FFI_ERROR_TELEMETRY_CONFIG_INVALID, c->text, c->what);
    CHECK(stats_of(h, session, sizeof session) == 0, "%s: telemetry stays off", c->what);
  }
  free_handle(h);
}

static void test_telemetry_on(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  char first[64];
  char second[64];
  TelemetryCfg widest = kTelemetryOk;
  widest.max_batch_bytes = 1048576;
  widest.flush_interval_ms = 1000;
  widest.mls_verbosity = 1;
  enable_telemetry(h, &widest, 1, &s);
  CHECK(s.code == 0, "enable_telemetry with the widest accepted values");
  CHECK(stats_of(h, first, sizeof first) == 1 && strlen(first) == 36, "statistics right after enabling");
  CHECK(flush_blocking(h, 10000) == 1, "a blocking flush completes");
  hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry(clone_of(h), &s);
  /* Nothing here records an event: with nothing queued no pass uploads. */
  hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(1), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 0, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 1, &s);
  CHECK(s.code == 0, "the pipe's methods succeed");
  enable_telemetry(h, &kTelemetryOk, 1, &s);
  CHECK(s.code == 0, "enabling again replaces the pipe");
  CHECK(stats_of(h, second, sizeof second) == 1 && strcmp(first, second) != 0, "the new pipe has a new session");
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  CHECK(s.code == 0 && stats_of(h, first, sizeof first) == 0, "disabled: no statistics");
  CHECK(flush_blocking(h, 1000) == 0, "disabled: a blocking flush is false");
  enable_telemetry(h, &kTelemetryOk, 3, &s);
  CHECK(s.code == 0, "enable again after disabling");
  free_handle(h); /* the last reference stops the pipe without waiting */
}

#ifdef KESTRANE_TEST_HOOKS
static void test_event_json_goldens(const char *path) {
  FILE *f = fopen(path, "r");
  CHECK(f != NULL, "goldens at %s", path);
  if (!f) return;
  uint64_t h = must_new();
  int32_t raised = kestrane_test_raise_sample_events(h);
  CHECK(raised >= 75, "every kind raised (%d)", raised);
  static char want[4096];
  static char got[4096];
  int compared = 0;
  while (fgets(want, sizeof want, f)) {
    size_t n = strlen(want);
    if (n && want[n - 1] == '\n') want[--n] = '\0';
    if (n == 0) continue;
    CHECK(poll_text(h, got, sizeof got) == 1, "event %d polled", compared);
    CHECK(strcmp(got, want) == 0, "event %d:\n  got  %s\n  want %s", compared, got, want);
    ++compared;
  }
  fclose(f);
  CHECK(compared == raised, "one golden per raised event (%d of %d)", compared, raised);
  free_handle(h);
}
#endif

int main(int argc, char **argv) {
  test_contract_version();
  test_checksums();
  test_call_contract();
  test_derive_address();
  test_construction_refused();
  test_error_lowering_bytes();
  test_clone_and_free_counting();
  test_lifecycle();
  test_event_delivery();
  test_telemetry_off();
  test_telemetry_refusals();
  test_telemetry_on();
#ifdef KESTRANE_TEST_HOOKS
  CHECK(argc > 1, "the goldens' path is the first argument");
  if (argc > 1) test_event_json_goldens(argv[1]);
#else
  (void)argc;
  (void)argv;
#endif
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
