/* What the plain-C host tests share to speak the interface's buffers: host
 * byte buffers, a growable encoder for arguments, and the error text of a
 * failed call. Header-only and static, as each test is its own program. */
#ifndef KESTRANE_TESTS_C_HOST_ENCODING_H
#define KESTRANE_TESTS_C_HOST_ENCODING_H

#include <kestrane/kestrane.h>

#include "c_host_check.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline void release(KestraneByteBuffer b) {
  KestraneCallStatus s = fresh_status();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
}

static inline KestraneByteBuffer raw(const void *data, size_t len) {
  KestraneCallStatus s = fresh_status();
  KestraneHostBytes hb;
  hb.len = (int32_t)len;
  hb.data = (const uint8_t *)data;
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(hb, &s);
}

static inline KestraneByteBuffer text(const char *t) { return raw(t, strlen(t)); }

/* A growable encoding buffer. */
typedef struct {
  uint8_t *data;
  size_t len, cap;
} Enc;

static inline void put(Enc *e, const void *p, size_t n) {
  if (e->len + n > e->cap) {
    e->cap = (e->len + n) * 2 + 64;
    e->data = (uint8_t *)realloc(e->data, e->cap);
  }
  if (n) memcpy(e->data + e->len, p, n);
  e->len += n;
}
static inline void put_u8(Enc *e, uint8_t v) { put(e, &v, 1); }
static inline void put_u32(Enc *e, uint32_t v) {
  for (int i = 3; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static inline void put_u64(Enc *e, uint64_t v) {
  for (int i = 7; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
/* Length-prefixed bytes, the form of `bytes` and `string`. */
static inline void put_bytes(Enc *e, const void *p, size_t n) {
  put_u32(e, (uint32_t)n);
  put(e, p, n);
}
static inline void put_str(Enc *e, const char *s) { put_bytes(e, s, strlen(s)); }
static inline KestraneByteBuffer done(Enc *e) {
  KestraneByteBuffer b = raw(e->data, e->len);
  free(e->data);
  return b;
}
static inline KestraneByteBuffer bytes_value(const void *d, size_t n) {
  Enc e = {0};
  put_bytes(&e, d, n);
  return done(&e);
}

static inline uint32_t read_u32(const uint8_t *d) {
  return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

static inline uint64_t clone_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
}

/* The error's display text after code 1, or "" for a success. */
static inline void error_text(KestraneCallStatus *s, char *out, size_t cap) {
  out[0] = '\0';
  if (s->code == 1 && s->error_buf.len >= 8) {
    size_t n = read_u32(s->error_buf.data + 4);
    if (n > cap - 1) n = cap - 1;
    memcpy(out, s->error_buf.data + 8, n);
    out[n] = '\0';
  }
  if (s->code != 0) release(s->error_buf);
}

/* Every queued event's JSON, concatenated with newlines. */
static inline void drain_events(uint64_t h, char *out, size_t cap) {
  size_t at = 0;
  out[0] = '\0';
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(h), &s);
    int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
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

/* MLS over the two file stores `root`/`user`-mls and `root`/`user`-state,
 * sealed with a key of 32 `key_byte`s. */
static inline void initialize_file_store_mls(uint64_t h, const char *root, const char *user, uint8_t key_byte) {
  char mls[512], state[512];
  snprintf(mls, sizeof mls, "%s/%s-mls", root, user);
  snprintf(state, sizeof state, "%s/%s-state", root, user);
  uint8_t key[32];
  memset(key, key_byte, sizeof key);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(clone_of(h), text(mls), text(state),
                                                                               bytes_value(key, sizeof key), &s);
  CHECK(s.code == 0, "initialize_mls_with_file_stores for %s", user);
}

/* The next frame of a handle's Internet queue: message id, recipient and
 * bytes (`data` points into `buffer`, which the caller releases). 0 when the
 * queue is empty or the call failed. */
typedef struct {
  KestraneByteBuffer buffer;
  char id[256];
  char to[256];
  const uint8_t *data;
  size_t len;
} InternetFrame;

static inline int next_internet_frame(uint64_t h, InternetFrame *f) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(h), &s);
  if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
    if (s.code == 0) release(b);
    return 0;
  }
  /* message_id, recipient, data: three length-prefixed fields. */
  const uint8_t *p = b.data + 1;
  size_t id_len = read_u32(p);
  snprintf(f->id, sizeof f->id, "%.*s", (int)id_len, (const char *)p + 4);
  p += 4 + id_len;
  size_t to_len = read_u32(p);
  snprintf(f->to, sizeof f->to, "%.*s", (int)to_len, (const char *)p + 4);
  p += 4 + to_len;
  f->len = read_u32(p);
  f->data = p + 4;
  f->buffer = b;
  return 1;
}

/* The next frame of a handle's Wi-Fi Direct queue: its peer and bytes
 * (`data` points into `buffer`, which the caller releases). 0 when the
 * queue is empty or the call failed. */
typedef struct {
  KestraneByteBuffer buffer;
  char peer[256];
  const uint8_t *data;
  size_t len;
} WifiDirectFrame;

static inline int next_wifi_direct_frame(uint64_t h, WifiDirectFrame *f) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(h), &s);
  if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
    if (s.code == 0) release(b);
    return 0;
  }
  /* peer, data: two length-prefixed fields. */
  const uint8_t *p = b.data + 1;
  size_t peer_len = read_u32(p);
  snprintf(f->peer, sizeof f->peer, "%.*s", (int)peer_len, (const char *)p + 4);
  p += 4 + peer_len;
  f->len = read_u32(p);
  f->data = p + 4;
  f->buffer = b;
  return 1;
}

/* Every frame waiting in `from`'s Internet queue, confirmed sent and fed to
 * `to` as from `from_addr`; how many. */
static inline int move_internet_frames(uint64_t from, const char *from_addr, uint64_t to) {
  int moved = 0;
  InternetFrame f;
  while (next_internet_frame(from, &f)) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(f.id), &s);
    if (s.code != 0) release(s.error_buf);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_addr),
                                                                             bytes_value(f.data, f.len), &s);
    if (s.code != 0) release(s.error_buf);
    release(f.buffer);
    ++moved;
  }
  return moved;
}

#endif
