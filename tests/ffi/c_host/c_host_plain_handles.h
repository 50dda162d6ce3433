/* The plaintext handles the messaging and relay C host tests drive: their
 * configuration, construction, start and a text send. */
#ifndef KESTRANE_TESTS_C_HOST_PLAIN_HANDLES_H
#define KESTRANE_TESTS_C_HOST_PLAIN_HANDLES_H

#include "c_host_config.h"
#include "c_host_encoding.h"

enum { PRIORITY_MEDIUM = 2 };

static inline KestraneByteBuffer absent(void) {
  Enc e = {0};
  put_u8(&e, 0);
  return done(&e);
}
/* An optional text argument that is present. */
static inline KestraneByteBuffer present_str(const char *value) {
  Enc e = {0};
  put_u8(&e, 1);
  put_str(&e, value);
  return done(&e);
}
static inline KestraneByteBuffer priority(uint32_t index) {
  Enc e = {0};
  put_u32(&e, index);
  return done(&e);
}

/* The fields of an FfiConfig for `user` with Internet, Reticulum, BLE and
 * Wi-Fi Direct on, up to and including the absent mesh relay section; the
 * caller writes the custody section and the two switches after it. */
static inline void put_config_head(Enc *e, const char *user, int encryption, int key_exchange,
                                   int require_encryption) {
  ConfigFields c = {0};
  c.ble = c.wifi_direct = c.internet = c.reticulum = 1;
  c.encryption = (uint8_t)encryption;
  c.key_exchange = (uint8_t)key_exchange;
  c.require_encryption = (uint8_t)require_encryption;
  put_config_fields(e, user, &c);
}

/* That configuration with custody absent and both switches off. */
static inline KestraneByteBuffer config(const char *user, int require_encryption) {
  Enc e = {0};
  put_config_head(&e, user, require_encryption, 0, require_encryption);
  put_u8(&e, 0); /* custody absent */
  put_u8(&e, 0); /* data_layer_enabled */
  put_u8(&e, 0); /* enforce_control_freshness */
  return done(&e);
}

static inline uint64_t make_handle(const char *user, int require_encryption) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config(user, require_encryption), &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  return h;
}

static inline void start(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start");
}

/* Sends; returns 1 and the id on success, else 0 and the error text in `out`. */
static inline int send_text(uint64_t h, const char *to, const char *content, size_t content_len, char *out, size_t cap) {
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

static inline const uint8_t *read_text(const uint8_t *p, char *out, size_t cap) {
  size_t n = read_u32(p);
  size_t copy = n < cap - 1 ? n : cap - 1;
  memcpy(out, p + 4, copy);
  out[copy] = '\0';
  return p + 4 + n;
}

/* A handle built from `config` with MLS over the file stores of
 * initialize_file_store_mls, started, its Internet link up. */
static inline uint64_t open_mls_member(KestraneByteBuffer config, const char *user, const char *root, uint8_t key_byte) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config, &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  initialize_file_store_mls(h, root, user, key_byte);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start %s", user);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "internet up for %s", user);
  return h;
}

/* The handle's local address; empty when it has none. */
static inline void address_of(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
  out[0] = '\0';
  if (s.code == 0 && b.len > 5 && b.data[0] == 1) read_text(b.data + 1, out, cap);
  if (s.code == 0) release(b);
}

#endif
