/* Small writers and readers of the records kestrane.h describes, for a C host.
 * Copy this one header next to your code; it is plain C11 over the public
 * header and needs nothing else. Every function is static inline.
 *
 *   KestraneConfig c = kestrane_config_defaults("com.example.app", "alice");
 *   c.enable_internet = 1;
 *   uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
 *
 * Writers build a buffer for an argument (it becomes the library's when
 * passed); readers walk a buffer the library returned (it stays the
 * caller's: release it with kestrane_release). Allocation failures abort. */
#ifndef KESTRANE_RECORDS_H
#define KESTRANE_RECORDS_H

#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- calls and buffers ---- */

/* Another reference to a handle: every method call consumes the one it is given. */
static inline uint64_t kestrane_ref(uint64_t handle) {
  KestraneCallStatus s = {0};
  return hostbind_kestrane_hostbind_fn_clone_kestrane(handle, &s);
}

static inline void kestrane_release(KestraneByteBuffer b) {
  KestraneCallStatus s = {0};
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
}

/* A library buffer holding a copy of `len` bytes. */
static inline KestraneByteBuffer kestrane_bytes(const void *data, size_t len) {
  KestraneCallStatus s = {0};
  KestraneHostBytes hb = {(int32_t)len, (const uint8_t *)data};
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(hb, &s);
}

/* A top-level `string` argument: its UTF-8 bytes, no length prefix. */
static inline KestraneByteBuffer kestrane_text(const char *text) { return kestrane_bytes(text, strlen(text)); }

/* The text of a failed call into `out` ("" on success), releasing the error
 * buffer and zeroing the status for the next call. Returns the status code. */
static inline int kestrane_failure(KestraneCallStatus *s, char *out, size_t cap) {
  int code = s->code;
  out[0] = '\0';
  if (code != KESTRANE_CALL_SUCCESS) {
    /* Code 1: i32 error index, i32 length, text. Code 2: the text alone. */
    size_t at = code == KESTRANE_CALL_ERROR && s->error_buf.len >= 8 ? 8 : 0;
    size_t n = (size_t)s->error_buf.len - at;
    if (n > cap - 1) n = cap - 1;
    if (n) memcpy(out, s->error_buf.data + at, n);
    out[n] = '\0';
    kestrane_release(s->error_buf);
  }
  memset(s, 0, sizeof *s);
  return code;
}

/* ---- writing records ---- */

typedef struct {
  uint8_t *data;
  size_t len, cap;
} KestraneWriter;

static inline void kestrane_put(KestraneWriter *w, const void *p, size_t n) {
  if (w->len + n > w->cap) {
    w->cap = (w->len + n) * 2 + 64;
    w->data = (uint8_t *)realloc(w->data, w->cap);
    if (!w->data) abort();
  }
  if (n) memcpy(w->data + w->len, p, n);
  w->len += n;
}
static inline void kestrane_put_u8(KestraneWriter *w, uint8_t v) { kestrane_put(w, &v, 1); }
static inline void kestrane_put_bool(KestraneWriter *w, int v) { kestrane_put_u8(w, v ? 1 : 0); }
static inline void kestrane_put_u32(KestraneWriter *w, uint32_t v) {
  for (int i = 3; i >= 0; --i) kestrane_put_u8(w, (uint8_t)(v >> (8 * i)));
}
static inline void kestrane_put_u64(KestraneWriter *w, uint64_t v) {
  for (int i = 7; i >= 0; --i) kestrane_put_u8(w, (uint8_t)(v >> (8 * i)));
}
/* `bytes` inside a record: i32 length, then the bytes. */
static inline void kestrane_put_bytes(KestraneWriter *w, const void *p, size_t n) {
  kestrane_put_u32(w, (uint32_t)n);
  kestrane_put(w, p, n);
}
/* `string` inside a record: i32 length, then UTF-8. */
static inline void kestrane_put_string(KestraneWriter *w, const char *s) { kestrane_put_bytes(w, s, strlen(s)); }
/* An optional value: kestrane_put_absent, or kestrane_put_present then the value. */
static inline void kestrane_put_absent(KestraneWriter *w) { kestrane_put_u8(w, 0); }
static inline void kestrane_put_present(KestraneWriter *w) { kestrane_put_u8(w, 1); }
/* A list: its count, then each element. */
static inline void kestrane_put_count(KestraneWriter *w, uint32_t n) { kestrane_put_u32(w, n); }

/* Hands what was written to the library as one buffer, and frees the writer. */
static inline KestraneByteBuffer kestrane_writer_buffer(KestraneWriter *w) {
  KestraneByteBuffer b = kestrane_bytes(w->data, w->len);
  free(w->data);
  memset(w, 0, sizeof *w);
  return b;
}

/* The small values arguments take on their own. */
static inline KestraneByteBuffer kestrane_absent(void) {
  KestraneWriter w = {0};
  kestrane_put_absent(&w);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_priority(uint32_t index /* KESTRANE_MESSAGE_PRIORITY_* */) {
  KestraneWriter w = {0};
  kestrane_put_u32(&w, index);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_bytes_value(const void *data, size_t n) {
  KestraneWriter w = {0};
  kestrane_put_bytes(&w, data, n);
  return kestrane_writer_buffer(&w);
}

/* ---- the configuration ---- */

/* FfiConfig, field by field; kestrane.h gives each field's meaning and default. */
typedef struct {
  const char *app_id, *user_id;
  int enable_ble, enable_wifi_direct, enable_internet, enable_reticulum, enable_nostr, prefer_internet;
  uint8_t initial_ttl;
  int encryption_enabled, proactive_key_exchange, queue_until_session, require_encryption;
  uint64_t max_pending_per_peer, max_pending_global, pending_ttl_ms;
  uint32_t pending_overflow_policy;
  int park_unreachable;
  uint32_t max_group_members;
  int group_relay_registration, group_relay_delivery, group_init_flag, require_transport_identity, wire_v1_enabled,
      nostr_transport_flag, nostr_cold_contact_enabled, nostr_username_discovery_enabled, sealed_envelope_enabled,
      rich_messages_enabled, strict_encryption_policy;
  /* mesh_relay and custody are written absent: their defaults. */
  int data_layer_enabled, enforce_control_freshness;
} KestraneConfig;

/* Every field at its default: a plaintext handle with no link turned on. */
static inline KestraneConfig kestrane_config_defaults(const char *app_id, const char *user_id) {
  KestraneConfig c;
  memset(&c, 0, sizeof c);
  c.app_id = app_id;
  c.user_id = user_id;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 32;
  c.max_pending_global = 256;
  c.pending_ttl_ms = 60000;
  c.pending_overflow_policy = KESTRANE_OVERFLOW_POLICY_DROP_OLDEST;
  c.max_group_members = 64;
  return c;
}

static inline KestraneByteBuffer kestrane_config_buffer(const KestraneConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_string(&w, c->app_id);
  kestrane_put_string(&w, c->user_id);
  const int links[] = {c->enable_ble, c->enable_wifi_direct, c->enable_internet, c->enable_reticulum,
                       c->enable_nostr, c->prefer_internet};
  for (size_t i = 0; i < sizeof links / sizeof links[0]; ++i) kestrane_put_bool(&w, links[i]);
  kestrane_put_u8(&w, c->initial_ttl);
  kestrane_put_bool(&w, c->encryption_enabled);
  kestrane_put_bool(&w, c->proactive_key_exchange);
  kestrane_put_bool(&w, c->queue_until_session);
  kestrane_put_bool(&w, c->require_encryption);
  kestrane_put_u64(&w, c->max_pending_per_peer);
  kestrane_put_u64(&w, c->max_pending_global);
  kestrane_put_u64(&w, c->pending_ttl_ms);
  kestrane_put_u32(&w, c->pending_overflow_policy);
  kestrane_put_bool(&w, c->park_unreachable);
  kestrane_put_u32(&w, c->max_group_members);
  const int switches[] = {c->group_relay_registration, c->group_relay_delivery, c->group_init_flag,
                          c->require_transport_identity, c->wire_v1_enabled, c->nostr_transport_flag,
                          c->nostr_cold_contact_enabled, c->nostr_username_discovery_enabled,
                          c->sealed_envelope_enabled, c->rich_messages_enabled, c->strict_encryption_policy};
  for (size_t i = 0; i < sizeof switches / sizeof switches[0]; ++i) kestrane_put_bool(&w, switches[i]);
  kestrane_put_absent(&w); /* mesh_relay */
  kestrane_put_absent(&w); /* custody */
  kestrane_put_bool(&w, c->data_layer_enabled);
  kestrane_put_bool(&w, c->enforce_control_freshness);
  return kestrane_writer_buffer(&w);
}

/* ---- reading records ---- */

/* A cursor over a returned buffer; `bad` is set, and reads yield zero,
 * once a read would run past its end. */
typedef struct {
  const uint8_t *data;
  size_t len, at;
  int bad;
} KestraneReader;

static inline KestraneReader kestrane_reader(KestraneByteBuffer b) {
  KestraneReader r = {b.data, (size_t)b.len, 0, 0};
  return r;
}
static inline uint64_t kestrane_get_uint(KestraneReader *r, size_t width) {
  uint64_t v = 0;
  if (r->bad || r->len - r->at < width) {
    r->bad = 1;
    return 0;
  }
  for (size_t i = 0; i < width; ++i) v = (v << 8) | r->data[r->at++];
  return v;
}
static inline int kestrane_get_bool(KestraneReader *r) { return kestrane_get_uint(r, 1) != 0; }
static inline uint32_t kestrane_get_u32(KestraneReader *r) { return (uint32_t)kestrane_get_uint(r, 4); }
static inline uint64_t kestrane_get_u64(KestraneReader *r) { return kestrane_get_uint(r, 8); }
/* An optional value's presence byte: 1 when the value follows. */
static inline int kestrane_get_present(KestraneReader *r) { return kestrane_get_bool(r); }
/* A list's count. */
static inline uint32_t kestrane_get_count(KestraneReader *r) { return kestrane_get_u32(r); }
/* `bytes` or `string` in place: a pointer into the buffer and its length. */
static inline const uint8_t *kestrane_get_bytes(KestraneReader *r, size_t *n) {
  *n = (size_t)kestrane_get_u32(r);
  if (r->bad || r->len - r->at < *n) {
    r->bad = 1;
    *n = 0;
    return NULL;
  }
  const uint8_t *p = r->data + r->at;
  r->at += *n;
  return p;
}
/* A `string` copied into `out` (cut to fit, always terminated). */
static inline void kestrane_get_string(KestraneReader *r, char *out, size_t cap) {
  size_t n = 0;
  const uint8_t *p = kestrane_get_bytes(r, &n);
  if (n > cap - 1) n = cap - 1;
  if (n) memcpy(out, p, n);
  out[n] = '\0';
}

/* ---- events ---- */

/* The oldest queued event's JSON into `out`; 0 when the queue is empty. */
static inline int kestrane_next_event(uint64_t handle, char *out, size_t cap) {
  KestraneCallStatus s = {0};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(kestrane_ref(handle), &s);
  if (s.code != KESTRANE_CALL_SUCCESS) {
    kestrane_failure(&s, out, cap);
    return 0;
  }
  KestraneReader r = kestrane_reader(b); /* string?: presence, then the text */
  int present = kestrane_get_present(&r);
  if (present) kestrane_get_string(&r, out, cap);
  kestrane_release(b);
  return present && !r.bad;
}

/* Where member `name` of the event's top-level object starts its value, or NULL. */
static inline const char *kestrane_json_member(const char *json, const char *name) {
  size_t n = strlen(name);
  int depth = 0, in_string = 0;
  for (const char *p = json; *p; ++p) {
    if (in_string) {
      if (*p == '\\' && p[1]) ++p;
      else if (*p == '"') in_string = 0;
      continue;
    }
    if (*p == '{' || *p == '[') ++depth;
    else if (*p == '}' || *p == ']') --depth;
    else if (*p == '"') {
      if (depth == 1 && strncmp(p + 1, name, n) == 0 && p[n + 1] == '"' && p[n + 2] == ':') return p + n + 3;
      in_string = 1;
    }
  }
  return NULL;
}

/* A string member, unescaped into `out`; 0 when the member is absent or not a string. */
static inline int kestrane_json_string(const char *json, const char *name, char *out, size_t cap) {
  const char *p = kestrane_json_member(json, name);
  size_t at = 0;
  out[0] = '\0';
  if (!p || *p != '"') return 0;
  for (++p; *p && *p != '"'; ++p) {
    char c = *p;
    if (c == '\\' && p[1]) {
      c = *++p;
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
      else if (c == 'r') c = '\r';
      else if (c == 'b') c = '\b';
      else if (c == 'f') c = '\f';
      else if (c == 'u') { /* \u00XX: the control characters the library escapes */
        unsigned v = 0;
        if (sscanf(p + 1, "%4x", &v) == 1) p += 4;
        c = (char)v;
      }
    }
    if (at + 1 < cap) out[at++] = c;
  }
  out[at] = '\0';
  return 1;
}

/* A number member; `fallback` when absent or null. */
static inline long long kestrane_json_integer(const char *json, const char *name, long long fallback) {
  const char *p = kestrane_json_member(json, name);
  if (!p || (*p != '-' && (*p < '0' || *p > '9'))) return fallback;
  return strtoll(p, NULL, 10);
}

/* A bool member; `fallback` when absent. */
static inline int kestrane_json_bool(const char *json, const char *name, int fallback) {
  const char *p = kestrane_json_member(json, name);
  if (!p) return fallback;
  return strncmp(p, "true", 4) == 0 ? 1 : strncmp(p, "false", 5) == 0 ? 0 : fallback;
}

#endif
