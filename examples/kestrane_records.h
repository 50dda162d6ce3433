/* Small writers and readers of the records kestrane.h describes, for a C host.
 * It is installed beside the public header (#include
 * <kestrane/kestrane_records.h>); plain C11 over it, needing nothing else.
 * Every function is static inline.
 *
 *   KestraneConfig c = kestrane_config_defaults("com.example.app", "alice");
 *   c.enable_internet = 1;
 *   c.mesh_relay.jitter_max_ms = kestrane_u64(20);
 *   uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
 *
 *   char *event;
 *   while ((event = kestrane_next_event(h, NULL, 0)) != NULL) { ...; free(event); }
 *
 *   KestraneFrame f;
 *   while (kestrane_next_frame(h, KESTRANE_LINK_INTERNET, &f, NULL, 0)) { ...; kestrane_release(f.buffer); }
 *
 * Writers build a buffer for an argument (it becomes the library's when
 * passed): the configuration, every record a host sets later (the
 * tunables, the relay and router settings, telemetry, the rich-message and
 * media options) and the optional arguments. Readers walk a buffer the
 * library returned (it stays the caller's: release it with
 * kestrane_release): the records a host reads, events of any size and the
 * frames a link's queue gives. kestrane_initialize_file_stores brings MLS
 * up over the library's file stores. Allocation failures abort. The
 * examples beside this file use it. */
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
/* Integers are big-endian, `width` bytes. */
static inline void kestrane_put_uint(KestraneWriter *w, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) kestrane_put_u8(w, (uint8_t)(v >> (8 * i)));
}
static inline void kestrane_put_u32(KestraneWriter *w, uint32_t v) { kestrane_put_uint(w, v, 4); }
static inline void kestrane_put_u64(KestraneWriter *w, uint64_t v) { kestrane_put_uint(w, v, 8); }
static inline void kestrane_put_i16(KestraneWriter *w, int16_t v) { kestrane_put_uint(w, (uint16_t)v, 2); }
static inline void kestrane_put_u16(KestraneWriter *w, uint16_t v) { kestrane_put_uint(w, v, 2); }
static inline void kestrane_put_i64(KestraneWriter *w, int64_t v) { kestrane_put_u64(w, (uint64_t)v); }
static inline void kestrane_put_f32(KestraneWriter *w, float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  kestrane_put_u32(w, bits);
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

/* Optional record fields: `set` 0 leaves the field absent (its default). */
typedef struct { int set; uint8_t value; } KestraneOptU8;
typedef struct { int set; uint32_t value; } KestraneOptU32;
typedef struct { int set; uint64_t value; } KestraneOptU64;
typedef struct { int set; int64_t value; } KestraneOptI64;
typedef struct { int set; float value; } KestraneOptF32;
typedef struct { int set; int value; } KestraneOptBool;
/* An enumeration index from 1 (KESTRANE_*); 0 leaves it absent. */
typedef uint32_t KestraneOptEnum;
static inline KestraneOptU8 kestrane_u8(uint8_t v) { KestraneOptU8 o = {1, v}; return o; }
static inline KestraneOptU32 kestrane_u32(uint32_t v) { KestraneOptU32 o = {1, v}; return o; }
static inline KestraneOptU64 kestrane_u64(uint64_t v) { KestraneOptU64 o = {1, v}; return o; }
static inline KestraneOptI64 kestrane_i64(int64_t v) { KestraneOptI64 o = {1, v}; return o; }
static inline KestraneOptF32 kestrane_f32(float v) { KestraneOptF32 o = {1, v}; return o; }
static inline KestraneOptBool kestrane_bool(int v) { KestraneOptBool o = {1, v ? 1 : 0}; return o; }

static inline void kestrane_put_opt_u8(KestraneWriter *w, KestraneOptU8 o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_u8(w, o.value);
}
static inline void kestrane_put_opt_u32(KestraneWriter *w, KestraneOptU32 o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_u32(w, o.value);
}
static inline void kestrane_put_opt_u64(KestraneWriter *w, KestraneOptU64 o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_u64(w, o.value);
}
static inline void kestrane_put_opt_i64(KestraneWriter *w, KestraneOptI64 o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_i64(w, o.value);
}
static inline void kestrane_put_opt_f32(KestraneWriter *w, KestraneOptF32 o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_f32(w, o.value);
}
static inline void kestrane_put_opt_bool(KestraneWriter *w, KestraneOptBool o) {
  kestrane_put_u8(w, o.set ? 1 : 0);
  if (o.set) kestrane_put_bool(w, o.value);
}
static inline void kestrane_put_opt_enum(KestraneWriter *w, KestraneOptEnum index) {
  kestrane_put_u8(w, index ? 1 : 0);
  if (index) kestrane_put_u32(w, index);
}
/* An optional `string`: NULL leaves it absent. */
static inline void kestrane_put_opt_string(KestraneWriter *w, const char *text) {
  kestrane_put_u8(w, text ? 1 : 0);
  if (text) kestrane_put_string(w, text);
}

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
/* An enumeration argument: its index from 1 (KESTRANE_APP_STATE_*, ...). */
static inline KestraneByteBuffer kestrane_enum(uint32_t index) {
  KestraneWriter w = {0};
  kestrane_put_u32(&w, index);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_priority(uint32_t index /* KESTRANE_MESSAGE_PRIORITY_* */) {
  return kestrane_enum(index);
}
static inline KestraneByteBuffer kestrane_bytes_value(const void *data, size_t n) {
  KestraneWriter w = {0};
  kestrane_put_bytes(&w, data, n);
  return kestrane_writer_buffer(&w);
}
/* Optional arguments (`string?`, `bytes?`, `MessagePriority?`, `u64?`, an
 * enumeration's `?`): NULL, 0 or an unset value is absent. send_group_message
 * takes its priority so: kestrane_optional_enum(KESTRANE_MESSAGE_PRIORITY_HIGH). */
static inline KestraneByteBuffer kestrane_optional_text(const char *text) {
  KestraneWriter w = {0};
  kestrane_put_opt_string(&w, text);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_optional_bytes(const void *data, size_t n) {
  KestraneWriter w = {0};
  kestrane_put_u8(&w, data ? 1 : 0);
  if (data) kestrane_put_bytes(&w, data, n);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_optional_enum(KestraneOptEnum index) {
  KestraneWriter w = {0};
  kestrane_put_opt_enum(&w, index);
  return kestrane_writer_buffer(&w);
}
static inline KestraneByteBuffer kestrane_optional_u64(KestraneOptU64 value) {
  KestraneWriter w = {0};
  kestrane_put_opt_u64(&w, value);
  return kestrane_writer_buffer(&w);
}

/* ---- the configuration ---- */

/* FfiMeshRelayConfig: how this device relays others' frames. Every field is
 * optional; an unset one keeps its default (kestrane.h gives them). The
 * default jitter delays each relayed frame by 20 to 200 ms a hop; a
 * latency-bound host sets both jitter fields lower. */
typedef struct {
  KestraneOptU8 max_ttl, dense_max_ttl;
  KestraneOptU64 dense_threshold, fanout, jitter_min_ms, jitter_max_ms;
  KestraneOptF32 rate_per_sec, burst, peer_rate_per_sec, peer_burst;
  KestraneOptU64 queue_capacity;
  KestraneOptF32 bias_min_scale;
  KestraneOptU64 bias_max_handicap_ms, activity_window_ms, activity_min_forwards;
  KestraneOptU32 activity_idle_windows;
} KestraneMeshRelayConfig;

/* FfiCustodyConfig: holding frames for peers out of reach; unset fields keep
 * their defaults (custody off). */
typedef struct {
  KestraneOptBool enabled;
  KestraneOptU64 hold_ms, max_entries_per_depositor, max_bytes_per_depositor, max_entries, max_bytes,
      stranger_max_entries, stranger_max_bytes;
  KestraneOptEnum overflow_policy; /* KESTRANE_OVERFLOW_POLICY_* */
} KestraneCustodyConfig;

static inline int kestrane_mesh_relay_set(const KestraneMeshRelayConfig *m) {
  return m->max_ttl.set || m->dense_max_ttl.set || m->dense_threshold.set || m->fanout.set || m->jitter_min_ms.set ||
         m->jitter_max_ms.set || m->rate_per_sec.set || m->burst.set || m->peer_rate_per_sec.set ||
         m->peer_burst.set || m->queue_capacity.set || m->bias_min_scale.set || m->bias_max_handicap_ms.set ||
         m->activity_window_ms.set || m->activity_min_forwards.set || m->activity_idle_windows.set;
}
static inline void kestrane_put_mesh_relay_config(KestraneWriter *w, const KestraneMeshRelayConfig *m) {
  kestrane_put_opt_u8(w, m->max_ttl);
  kestrane_put_opt_u8(w, m->dense_max_ttl);
  kestrane_put_opt_u64(w, m->dense_threshold);
  kestrane_put_opt_u64(w, m->fanout);
  kestrane_put_opt_u64(w, m->jitter_min_ms);
  kestrane_put_opt_u64(w, m->jitter_max_ms);
  kestrane_put_opt_f32(w, m->rate_per_sec);
  kestrane_put_opt_f32(w, m->burst);
  kestrane_put_opt_f32(w, m->peer_rate_per_sec);
  kestrane_put_opt_f32(w, m->peer_burst);
  kestrane_put_opt_u64(w, m->queue_capacity);
  kestrane_put_opt_f32(w, m->bias_min_scale);
  kestrane_put_opt_u64(w, m->bias_max_handicap_ms);
  kestrane_put_opt_u64(w, m->activity_window_ms);
  kestrane_put_opt_u64(w, m->activity_min_forwards);
  kestrane_put_opt_u32(w, m->activity_idle_windows);
}

static inline int kestrane_custody_set(const KestraneCustodyConfig *c) {
  return c->enabled.set || c->hold_ms.set || c->max_entries_per_depositor.set || c->max_bytes_per_depositor.set ||
         c->max_entries.set || c->max_bytes.set || c->stranger_max_entries.set || c->stranger_max_bytes.set ||
         c->overflow_policy != 0;
}
static inline void kestrane_put_custody_config(KestraneWriter *w, const KestraneCustodyConfig *c) {
  kestrane_put_opt_bool(w, c->enabled);
  kestrane_put_opt_u64(w, c->hold_ms);
  kestrane_put_opt_u64(w, c->max_entries_per_depositor);
  kestrane_put_opt_u64(w, c->max_bytes_per_depositor);
  kestrane_put_opt_u64(w, c->max_entries);
  kestrane_put_opt_u64(w, c->max_bytes);
  kestrane_put_opt_u64(w, c->stranger_max_entries);
  kestrane_put_opt_u64(w, c->stranger_max_bytes);
  kestrane_put_opt_enum(w, c->overflow_policy);
}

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
  /* Written absent (their defaults) while none of their fields is set. */
  KestraneMeshRelayConfig mesh_relay;
  KestraneCustodyConfig custody;
  int data_layer_enabled, enforce_control_freshness;
} KestraneConfig;

/* Every field at its default: a plaintext handle with no link turned on,
 * speaking the compact wire frame to peers that announce it (kestrane.h
 * says what it costs off). */
static inline KestraneConfig kestrane_config_defaults(const char *app_id, const char *user_id) {
  KestraneConfig c;
  memset(&c, 0, sizeof c);
  c.app_id = app_id;
  c.user_id = user_id;
  c.wire_v1_enabled = 1;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 32;
  c.max_pending_global = 256;
  c.pending_ttl_ms = 60000;
  c.pending_overflow_policy = KESTRANE_OVERFLOW_POLICY_DROP_OLDEST;
  c.max_group_members = 64;
  c.nostr_transport_flag = 1;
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
  kestrane_put_u8(&w, kestrane_mesh_relay_set(&c->mesh_relay) ? 1 : 0);
  if (kestrane_mesh_relay_set(&c->mesh_relay)) kestrane_put_mesh_relay_config(&w, &c->mesh_relay);
  kestrane_put_u8(&w, kestrane_custody_set(&c->custody) ? 1 : 0);
  if (kestrane_custody_set(&c->custody)) kestrane_put_custody_config(&w, &c->custody);
  kestrane_put_bool(&w, c->data_layer_enabled);
  kestrane_put_bool(&w, c->enforce_control_freshness);
  return kestrane_writer_buffer(&w);
}

/* ---- the records a host sets later ---- */

/* AckConfig, for update_ack_config. */
typedef struct {
  uint64_t default_timeout_ms, max_pending_acks;
} KestraneAckConfig;
static inline KestraneByteBuffer kestrane_ack_config_buffer(const KestraneAckConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_u64(&w, c->default_timeout_ms);
  kestrane_put_u64(&w, c->max_pending_acks);
  return kestrane_writer_buffer(&w);
}

/* The acknowledgement settings a handle starts with (no call reads them
 * back): change a field, then write them. */
static inline KestraneAckConfig kestrane_ack_config_defaults(void) {
  KestraneAckConfig c = {10000, 1000};
  return c;
}

/* DedupConfig, for update_dedup_config. */
typedef struct {
  uint64_t max_tracked_messages, retention_time_secs;
} KestraneDedupConfig;
static inline KestraneByteBuffer kestrane_dedup_config_buffer(const KestraneDedupConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_u64(&w, c->max_tracked_messages);
  kestrane_put_u64(&w, c->retention_time_secs);
  return kestrane_writer_buffer(&w);
}

/* RetryConfig, for update_retry_config. */
typedef struct {
  uint32_t max_retries;
  uint64_t initial_delay_ms, max_delay_ms;
  float backoff_multiplier;
  uint64_t outbox_max_lifetime_ms, pending_message_max_lifetime_ms;
  int rate_limit_retries;
} KestraneRetryConfig;
/* The retry settings a handle starts with (no call reads them back). */
static inline KestraneRetryConfig kestrane_retry_config_defaults(void) {
  KestraneRetryConfig c = {10, 1000, 300000, 2.0f, 604800000, 604800000, 0};
  return c;
}
static inline KestraneByteBuffer kestrane_retry_config_buffer(const KestraneRetryConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_u32(&w, c->max_retries);
  kestrane_put_u64(&w, c->initial_delay_ms);
  kestrane_put_u64(&w, c->max_delay_ms);
  kestrane_put_f32(&w, c->backoff_multiplier);
  kestrane_put_u64(&w, c->outbox_max_lifetime_ms);
  kestrane_put_u64(&w, c->pending_message_max_lifetime_ms);
  kestrane_put_bool(&w, c->rate_limit_retries);
  return kestrane_writer_buffer(&w);
}

/* RelayConfig, for update_relay_config (get_relay_config gives the current one). */
typedef struct {
  uint8_t battery_threshold;
  int relay_enabled;
  uint32_t priority; /* KESTRANE_RELAY_PRIORITY_* */
} KestraneRelayConfig;
static inline KestraneByteBuffer kestrane_relay_config_buffer(const KestraneRelayConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_u8(&w, c->battery_threshold);
  kestrane_put_bool(&w, c->relay_enabled);
  kestrane_put_u32(&w, c->priority);
  return kestrane_writer_buffer(&w);
}

/* DorsConfig, for update_dors_config, which replaces it whole: read the
 * current one with kestrane_read_dors_config, change a field, write it. */
typedef struct {
  int prefer_online;
  float hysteresis_margin;
  uint64_t cooldown_secs;
  uint32_t max_consecutive_failures;
  float min_delivery_ratio;
  uint64_t min_delivery_samples;
  int16_t poor_signal_rssi_dbm;
  uint64_t congestion_backlog, stability_window_secs, poor_signal_secs;
  uint8_t low_ttl_threshold;
  uint64_t congestion_secs, low_ttl_window_secs, history_window;
  float congestion_clear_ratio;
  uint8_t battery_reference_pct, escalation_min_battery_pct, link_capacity;
} KestraneDorsConfig;
static inline KestraneByteBuffer kestrane_dors_config_buffer(const KestraneDorsConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_bool(&w, c->prefer_online);
  kestrane_put_f32(&w, c->hysteresis_margin);
  kestrane_put_u64(&w, c->cooldown_secs);
  kestrane_put_u32(&w, c->max_consecutive_failures);
  kestrane_put_f32(&w, c->min_delivery_ratio);
  kestrane_put_u64(&w, c->min_delivery_samples);
  kestrane_put_i16(&w, c->poor_signal_rssi_dbm);
  kestrane_put_u64(&w, c->congestion_backlog);
  kestrane_put_u64(&w, c->stability_window_secs);
  kestrane_put_u64(&w, c->poor_signal_secs);
  kestrane_put_u8(&w, c->low_ttl_threshold);
  kestrane_put_u64(&w, c->congestion_secs);
  kestrane_put_u64(&w, c->low_ttl_window_secs);
  kestrane_put_u64(&w, c->history_window);
  kestrane_put_f32(&w, c->congestion_clear_ratio);
  kestrane_put_u8(&w, c->battery_reference_pct);
  kestrane_put_u8(&w, c->escalation_min_battery_pct);
  kestrane_put_u8(&w, c->link_capacity);
  return kestrane_writer_buffer(&w);
}

/* FfiTelemetryConfig, for enable_telemetry; unset fields take the defaults. */
typedef struct {
  const char *api_key, *app_id;
  uint32_t os; /* KESTRANE_TELEMETRY_OS_* */
  uint16_t os_major;
  const char *app_version; /* NULL: absent */
  KestraneOptBool debug_logging;
  KestraneOptU64 flush_interval_ms, max_batch_bytes;
  KestraneOptU32 max_buffered_records;
  KestraneOptBool include_device_id, scrub_identifiers;
  KestraneOptEnum mls_verbosity; /* KESTRANE_MLS_VERBOSITY_* */
  KestraneOptU64 metrics_interval_ms;
  KestraneOptBool routing_decisions, mls_events_unthrottled;
} KestraneTelemetryConfig;
static inline KestraneByteBuffer kestrane_telemetry_config_buffer(const KestraneTelemetryConfig *c) {
  KestraneWriter w = {0};
  kestrane_put_string(&w, c->api_key);
  kestrane_put_string(&w, c->app_id);
  kestrane_put_u32(&w, c->os);
  kestrane_put_u16(&w, c->os_major);
  kestrane_put_opt_string(&w, c->app_version);
  kestrane_put_opt_bool(&w, c->debug_logging);
  kestrane_put_opt_u64(&w, c->flush_interval_ms);
  kestrane_put_opt_u64(&w, c->max_batch_bytes);
  kestrane_put_opt_u32(&w, c->max_buffered_records);
  kestrane_put_opt_bool(&w, c->include_device_id);
  kestrane_put_opt_bool(&w, c->scrub_identifiers);
  kestrane_put_opt_enum(&w, c->mls_verbosity);
  kestrane_put_opt_u64(&w, c->metrics_interval_ms);
  kestrane_put_opt_bool(&w, c->routing_decisions);
  kestrane_put_opt_bool(&w, c->mls_events_unthrottled);
  return kestrane_writer_buffer(&w);
}

/* MediaMetadata; NULL texts are absent. */
typedef struct {
  const char *mime_type, *file_name;
  uint64_t file_size;
  KestraneOptU64 duration_ms;
  KestraneOptU32 width, height;
  const char *thumbnail_base64, *media_id, *download_url, *thumbnail_url, *encryption_key, *iv, *ciphertext_hash,
      *sticker_provider, *sticker_remote_id, *sticker_kind;
} KestraneMediaMetadata;
static inline void kestrane_put_media_metadata(KestraneWriter *w, const KestraneMediaMetadata *m) {
  kestrane_put_string(w, m->mime_type);
  kestrane_put_string(w, m->file_name);
  kestrane_put_u64(w, m->file_size);
  kestrane_put_opt_u64(w, m->duration_ms);
  kestrane_put_opt_u32(w, m->width);
  kestrane_put_opt_u32(w, m->height);
  const char *texts[] = {m->thumbnail_base64, m->media_id,        m->download_url,     m->thumbnail_url,
                         m->encryption_key,   m->iv,              m->ciphertext_hash,  m->sticker_provider,
                         m->sticker_remote_id, m->sticker_kind};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) kestrane_put_opt_string(w, texts[i]);
}
/* A `MediaMetadata?` argument (send_media): NULL is absent. */
static inline KestraneByteBuffer kestrane_optional_media_metadata(const KestraneMediaMetadata *m) {
  KestraneWriter w = {0};
  kestrane_put_u8(&w, m ? 1 : 0);
  if (m) kestrane_put_media_metadata(&w, m);
  return kestrane_writer_buffer(&w);
}

/* ReplyContext; NULL texts are absent. */
typedef struct {
  const char *sender, *text;
  KestraneOptI64 timestamp;
  const char *reply_media_label, *reply_content_type;
} KestraneReplyContext;
static inline void kestrane_put_reply_context(KestraneWriter *w, const KestraneReplyContext *r) {
  kestrane_put_string(w, r->sender);
  kestrane_put_string(w, r->text);
  kestrane_put_opt_i64(w, r->timestamp);
  kestrane_put_opt_string(w, r->reply_media_label);
  kestrane_put_opt_string(w, r->reply_content_type);
}

/* ForwardInfo. */
typedef struct {
  const char *original_sender, *original_message_id;
  int64_t original_timestamp;
  uint32_t forward_count;
} KestraneForwardInfo;
static inline void kestrane_put_forward_info(KestraneWriter *w, const KestraneForwardInfo *f) {
  kestrane_put_string(w, f->original_sender);
  kestrane_put_string(w, f->original_message_id);
  kestrane_put_i64(w, f->original_timestamp);
  kestrane_put_u32(w, f->forward_count);
}

#define KESTRANE_PUT_OPT_RECORD(w, p, put) \
  do {                                     \
    kestrane_put_u8((w), (p) ? 1 : 0);     \
    if (p) put((w), (p));                  \
  } while (0)

/* RichMessageOptions, for send_message_rich; NULL and 0 are absent. */
typedef struct {
  KestraneOptEnum priority; /* KESTRANE_MESSAGE_PRIORITY_* */
  const char *reply_to_msg;
  KestraneOptEnum content_type; /* KESTRANE_CONTENT_TYPE_* */
  const KestraneReplyContext *reply_context;
  const KestraneMediaMetadata *media_metadata;
  const KestraneForwardInfo *forward_info;
  const char *app_id;
} KestraneRichMessageOptions;
static inline KestraneByteBuffer kestrane_rich_message_options_buffer(const KestraneRichMessageOptions *o) {
  KestraneWriter w = {0};
  kestrane_put_opt_enum(&w, o->priority);
  kestrane_put_opt_string(&w, o->reply_to_msg);
  kestrane_put_opt_enum(&w, o->content_type);
  KESTRANE_PUT_OPT_RECORD(&w, o->reply_context, kestrane_put_reply_context);
  KESTRANE_PUT_OPT_RECORD(&w, o->media_metadata, kestrane_put_media_metadata);
  KESTRANE_PUT_OPT_RECORD(&w, o->forward_info, kestrane_put_forward_info);
  kestrane_put_opt_string(&w, o->app_id);
  return kestrane_writer_buffer(&w);
}

/* RichMediaOptions, for send_media_rich; NULL is absent. */
typedef struct {
  const KestraneMediaMetadata *media_metadata;
  const char *caption, *reply_to_msg;
  const KestraneReplyContext *reply_context;
  const KestraneForwardInfo *forward_info;
  const char *file_id, *app_id;
} KestraneRichMediaOptions;
static inline KestraneByteBuffer kestrane_rich_media_options_buffer(const KestraneRichMediaOptions *o) {
  KestraneWriter w = {0};
  KESTRANE_PUT_OPT_RECORD(&w, o->media_metadata, kestrane_put_media_metadata);
  kestrane_put_opt_string(&w, o->caption);
  kestrane_put_opt_string(&w, o->reply_to_msg);
  KESTRANE_PUT_OPT_RECORD(&w, o->reply_context, kestrane_put_reply_context);
  KESTRANE_PUT_OPT_RECORD(&w, o->forward_info, kestrane_put_forward_info);
  kestrane_put_opt_string(&w, o->file_id);
  kestrane_put_opt_string(&w, o->app_id);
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
static inline uint8_t kestrane_get_u8(KestraneReader *r) { return (uint8_t)kestrane_get_uint(r, 1); }
static inline int16_t kestrane_get_i16(KestraneReader *r) { return (int16_t)(uint16_t)kestrane_get_uint(r, 2); }
static inline float kestrane_get_f32(KestraneReader *r) {
  uint32_t bits = (uint32_t)kestrane_get_uint(r, 4);
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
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

/* The records get_relay_config and get_dors_config return; 0 when the
 * buffer is short. */
static inline int kestrane_read_relay_config(KestraneByteBuffer b, KestraneRelayConfig *c) {
  KestraneReader r = kestrane_reader(b);
  c->battery_threshold = kestrane_get_u8(&r);
  c->relay_enabled = kestrane_get_bool(&r);
  c->priority = kestrane_get_u32(&r);
  return !r.bad;
}
static inline int kestrane_read_dors_config(KestraneByteBuffer b, KestraneDorsConfig *c) {
  KestraneReader r = kestrane_reader(b);
  c->prefer_online = kestrane_get_bool(&r);
  c->hysteresis_margin = kestrane_get_f32(&r);
  c->cooldown_secs = kestrane_get_u64(&r);
  c->max_consecutive_failures = kestrane_get_u32(&r);
  c->min_delivery_ratio = kestrane_get_f32(&r);
  c->min_delivery_samples = kestrane_get_u64(&r);
  c->poor_signal_rssi_dbm = kestrane_get_i16(&r);
  c->congestion_backlog = kestrane_get_u64(&r);
  c->stability_window_secs = kestrane_get_u64(&r);
  c->poor_signal_secs = kestrane_get_u64(&r);
  c->low_ttl_threshold = kestrane_get_u8(&r);
  c->congestion_secs = kestrane_get_u64(&r);
  c->low_ttl_window_secs = kestrane_get_u64(&r);
  c->history_window = kestrane_get_u64(&r);
  c->congestion_clear_ratio = kestrane_get_f32(&r);
  c->battery_reference_pct = kestrane_get_u8(&r);
  c->escalation_min_battery_pct = kestrane_get_u8(&r);
  c->link_capacity = kestrane_get_u8(&r);
  return !r.bad;
}

/* ---- bringing MLS up ---- */

/* Brings MLS up on a stopped handle over the library's sealed file stores
 * (initialize_mls_with_file_stores), in <root>/<account>-mls and
 * <root>/<account>-state, sealed with the host's 32-byte store key (a real
 * app keeps it in the platform's key store; the same stores and key give the
 * same identity back after a restart), and writes the device's kst1...
 * address, by which peers and events know it from now on, into `address`.
 * The status code, with the failure's text in `failure` ("" on success). */
static inline int kestrane_initialize_file_stores(uint64_t handle, const char *root, const char *account,
                                                  const uint8_t key[32], char *address, size_t address_cap,
                                                  char *failure, size_t cap) {
  char mls_root[512], state_root[512];
  snprintf(mls_root, sizeof mls_root, "%s/%s-mls", root, account);
  snprintf(state_root, sizeof state_root, "%s/%s-state", root, account);
  KestraneCallStatus s = {0};
  address[0] = '\0';
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
      kestrane_ref(handle), kestrane_text(mls_root), kestrane_text(state_root), kestrane_bytes_value(key, 32), &s);
  int code = kestrane_failure(&s, failure, cap);
  if (code != KESTRANE_CALL_SUCCESS) return code;
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(kestrane_ref(handle), &s);
  code = kestrane_failure(&s, failure, cap);
  if (code != KESTRANE_CALL_SUCCESS) return code;
  KestraneReader r = kestrane_reader(b); /* string?: absent only before MLS is up */
  if (kestrane_get_present(&r)) kestrane_get_string(&r, address, address_cap);
  kestrane_release(b);
  return KESTRANE_CALL_SUCCESS;
}

/* A device's last step: stops the handle, then lets it go (free_kestrane),
 * freeing it even when the stop fails. The status code of the first
 * failure, its text in `failure` ("" on success). */
static inline int kestrane_close(uint64_t handle, char *failure, size_t cap) {
  KestraneCallStatus s = {0}, f = {0};
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(kestrane_ref(handle), &s);
  int code = kestrane_failure(&s, failure, cap);
  hostbind_kestrane_hostbind_fn_free_kestrane(handle, &f);
  char later[256];
  int freed = kestrane_failure(&f, code ? later : failure, code ? sizeof later : cap);
  return code ? code : freed;
}

/* ---- events ---- */

/* The oldest queued event's JSON, whole (a received file's event runs to
 * megabytes), NUL-terminated, in memory from malloc: free() it. NULL when
 * none is queued, or when the call failed; then, when `failure` is given,
 * the failure's text goes there (cut to `cap`). Without an event callback,
 * an event the library keeps until its host has it (a received message,
 * group message or file, the outcome of a message or transfer: see the
 * event list in kestrane.h) counts as the host's only at the next call of
 * this (or of poll_event): keep what it says before asking for the next
 * one, since a process that ends before then raises it again after its
 * restart (deduplicate by its message_id or file_id). */
static inline char *kestrane_next_event(uint64_t handle, char *failure, size_t cap) {
  KestraneCallStatus s = {0};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(kestrane_ref(handle), &s);
  if (failure && cap) failure[0] = '\0';
  if (s.code != KESTRANE_CALL_SUCCESS) {
    char dropped[1];
    if (failure && cap) kestrane_failure(&s, failure, cap);
    else kestrane_failure(&s, dropped, sizeof dropped);
    return NULL;
  }
  KestraneReader r = kestrane_reader(b); /* string?: presence, then the text */
  char *event = NULL;
  if (kestrane_get_present(&r)) {
    size_t n = 0;
    const uint8_t *text = kestrane_get_bytes(&r, &n);
    if (!r.bad) {
      event = (char *)malloc(n + 1);
      if (!event) abort();
      if (n) memcpy(event, text, n);
      event[n] = '\0';
    }
  }
  kestrane_release(b);
  return event;
}

/* ---- frames the host carries ---- */

/* One outbound frame a link's queue gave: whom it is for and its bytes.
 * `data` points into `buffer`, which stays the caller's: hand the bytes on,
 * then kestrane_release(f.buffer). The Internet, Reticulum and Nostr queues
 * give a message id to report back (internet_confirm_sent or
 * internet_send_failed, and their like); BLE fragments and Wi-Fi Direct
 * frames have none (message_id is ""). A Nostr frame is the relay frame
 * text (["EVENT", {...}], not NUL-terminated) for every relay: its
 * recipient is "" and event_id the id a relay's OK names. */
typedef struct {
  KestraneByteBuffer buffer;
  char message_id[64];
  char recipient[128]; /* the peer id or address the frame is for */
  char event_id[80];   /* Nostr only */
  const uint8_t *data;
  size_t len;
} KestraneFrame;

/* The links whose outbound queues the host drains. */
typedef enum {
  KESTRANE_LINK_INTERNET,
  KESTRANE_LINK_RETICULUM,
  KESTRANE_LINK_BLE,
  KESTRANE_LINK_WIFI_DIRECT,
  KESTRANE_LINK_NOSTR
} KestraneLink;

/* Pulls the next frame of the link's queue. 1 with the frame; 0 when the
 * queue is empty, or when the call failed, with the failure's text in
 * `failure` when given ("" otherwise). */
static inline int kestrane_next_frame(uint64_t handle, KestraneLink link, KestraneFrame *f, char *failure, size_t cap) {
  KestraneCallStatus s = {0};
  uint64_t h = kestrane_ref(handle);
  KestraneByteBuffer b =
      link == KESTRANE_LINK_INTERNET    ? hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(h, &s)
      : link == KESTRANE_LINK_RETICULUM ? hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_get_next_message(h, &s)
      : link == KESTRANE_LINK_BLE       ? hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(h, &s)
      : link == KESTRANE_LINK_NOSTR     ? hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_message(h, &s)
                                        : hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(h, &s);
  char dropped[1];
  memset(f, 0, sizeof *f);
  if (kestrane_failure(&s, failure && cap ? failure : dropped, failure && cap ? cap : sizeof dropped)) return 0;
  KestraneReader r = kestrane_reader(b);
  if (!kestrane_get_present(&r)) {
    kestrane_release(b);
    return 0;
  }
  /* InternetOutboundFrame and ReticulumOutboundFrame: message_id, recipient,
   * data, ...; OutboundPacket: peer_id, data; NostrOutbound: message_id,
   * event_id, frame. */
  if (link == KESTRANE_LINK_INTERNET || link == KESTRANE_LINK_RETICULUM || link == KESTRANE_LINK_NOSTR)
    kestrane_get_string(&r, f->message_id, sizeof f->message_id);
  if (link == KESTRANE_LINK_NOSTR)
    kestrane_get_string(&r, f->event_id, sizeof f->event_id);
  else
    kestrane_get_string(&r, f->recipient, sizeof f->recipient);
  f->data = kestrane_get_bytes(&r, &f->len);
  f->buffer = b;
  return !r.bad;
}

/* Standard base64 text (a file's file_data, an attachment's data) decoded
 * into memory from malloc, up to the first character that is not base64 (the
 * closing quote of a JSON string); free() it. */
static inline uint8_t *kestrane_base64_decode(const char *text, size_t *n) {
  size_t len = 0;
  for (char c; (c = text[len]) != '\0'; ++len)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) break;
  uint8_t *out = (uint8_t *)malloc(len / 4 * 3 + 3);
  if (!out) abort();
  uint32_t acc = 0;
  int bits = 0;
  *n = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    uint32_t v = c == '+' ? 62u : c == '/' ? 63u : c <= '9' ? (uint32_t)(c - '0' + 52) : 0u;
    if (c >= 'A' && c <= 'Z') v = (uint32_t)(c - 'A');
    if (c >= 'a' && c <= 'z') v = (uint32_t)(c - 'a' + 26);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[(*n)++] = (uint8_t)(acc >> bits);
    }
  }
  return out;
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

/* The value of four hex digits at `p`, or -1. */
static inline long kestrane_json_hex4(const char *p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

/* A string member, unescaped into `out` as UTF-8: every JSON escape, a
 * surrogate pair as its one character, a lone surrogate as U+FFFD. Cut to
 * fit whole characters, always terminated. 0 (and "") when the member is
 * absent, not a string, or holds a malformed escape. A \u0000 ends the C
 * text there. */
static inline int kestrane_json_string(const char *json, const char *name, char *out, size_t cap) {
  const char *p = kestrane_json_member(json, name);
  size_t at = 0;
  int full = 0;
  out[0] = '\0';
  if (!p || *p != '"') return 0;
  for (++p; *p != '"'; ++p) {
    char bytes[4];
    size_t n = 1;
    bytes[0] = *p;
    if (*p == '\0') break; /* no closing quote */
    if (*p == '\\') {
      const char e = *++p;
      const char *simple = strchr("\"\\/bfnrt", e);
      if (e != '\0' && simple) {
        bytes[0] = "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
      } else if (e == 'u') {
        long cp = kestrane_json_hex4(p + 1);
        if (cp < 0) break;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] == '\\' && p[2] == 'u') {
          const long low = kestrane_json_hex4(p + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD; /* a surrogate without its other half */
        if (cp < 0x80) {
          bytes[0] = (char)cp;
        } else if (cp < 0x800) {
          bytes[0] = (char)(0xC0 | (cp >> 6));
          bytes[1] = (char)(0x80 | (cp & 0x3F));
          n = 2;
        } else if (cp < 0x10000) {
          bytes[0] = (char)(0xE0 | (cp >> 12));
          bytes[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
          bytes[2] = (char)(0x80 | (cp & 0x3F));
          n = 3;
        } else {
          bytes[0] = (char)(0xF0 | (cp >> 18));
          bytes[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
          bytes[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
          bytes[3] = (char)(0x80 | (cp & 0x3F));
          n = 4;
        }
      } else {
        break; /* no such escape */
      }
    } else if ((unsigned char)*p >= 0xC0) {
      /* A character written as it is: its continuation bytes go with it. */
      while (n < 4 && ((unsigned char)p[n] & 0xC0) == 0x80) {
        bytes[n] = p[n];
        ++n;
      }
      p += n - 1;
    }
    if (full || at + n >= cap) {
      full = 1;
      continue;
    }
    memcpy(out + at, bytes, n);
    at += n;
  }
  if (*p != '"') {
    out[0] = '\0';
    return 0;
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
