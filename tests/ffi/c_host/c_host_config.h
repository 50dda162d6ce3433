/* The FfiConfig record the plain-C host tests construct handles from: the
 * fields they vary, and the defaults every test shares (TTL 8, the retry and
 * outbox settings, no mesh relay); and the records of the acknowledgement
 * and retry tunables. */
#ifndef KESTRANE_TESTS_C_HOST_CONFIG_H
#define KESTRANE_TESTS_C_HOST_CONFIG_H

#include <string.h>

#include "c_host_encoding.h"

typedef struct {
  const char *app_id; /* "com.example.chat" when null */
  uint8_t ble, wifi_direct, internet, reticulum, nostr;
  uint8_t encryption, key_exchange, queue_until_session, require_encryption;
  /* The eleven switches after the outbox settings, in the record's order:
   * group relay registration, group relay delivery, group init, transport
   * identity, wire v1, the three Nostr switches, sealed envelopes, rich
   * messages, strict encryption policy. */
  uint8_t switches[11];
} ConfigFields;

/* Writes the record up to and including the absent mesh relay section; the
 * caller writes the custody section and the two switches after it. */
static inline void put_config_fields(Enc *e, const char *user, const ConfigFields *c) {
  put_str(e, c->app_id ? c->app_id : "com.example.chat");
  put_str(e, user);
  put_u8(e, c->ble);
  put_u8(e, c->wifi_direct);
  put_u8(e, c->internet);
  put_u8(e, c->reticulum);
  put_u8(e, c->nostr);
  put_u8(e, 0); /* prefer_internet */
  put_u8(e, 8); /* initial_ttl */
  put_u8(e, c->encryption);
  put_u8(e, c->key_exchange);
  put_u8(e, c->queue_until_session);
  put_u8(e, c->require_encryption);
  put_u64(e, 32);
  put_u64(e, 256);
  put_u64(e, 60000);
  put_u32(e, 1); /* DropOldest */
  put_u8(e, 0);  /* park_unreachable */
  put_u32(e, 64);
  for (int i = 0; i < 11; ++i) put_u8(e, c->switches[i]);
  put_u8(e, 0); /* mesh_relay absent */
}

/* The tail after the mesh relay section: custody absent, then the data layer
 * and control freshness switches. */
static inline void put_config_tail(Enc *e, int data_layer) {
  put_u8(e, 0); /* custody absent */
  put_u8(e, (uint8_t)data_layer);
  put_u8(e, 0); /* enforce_control_freshness */
}

/* The links a test device can be on alone. */
enum { HOST_LINK_INTERNET, HOST_LINK_WIFI_DIRECT };

/* A device on one link alone (HOST_LINK_*), encryption required and
 * messages queued until their session; `key_exchange` sends its key package
 * first, `data_layer` turns the data layer on. */
static inline KestraneByteBuffer sealed_link_config(const char *user, int link, int key_exchange, int data_layer) {
  ConfigFields c = {0};
  c.internet = (uint8_t)(link == HOST_LINK_INTERNET);
  c.wifi_direct = (uint8_t)(link == HOST_LINK_WIFI_DIRECT);
  c.encryption = c.queue_until_session = c.require_encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, data_layer);
  return done(&e);
}

/* That device on the Internet link, the data layer off. */
static inline KestraneByteBuffer sealed_internet_config(const char *user, int key_exchange) {
  return sealed_link_config(user, HOST_LINK_INTERNET, key_exchange, 0);
}

/* The tail of a custodian's record: custody on, taking up to 8 entries and
 * 1 MiB from depositors it holds no session with, the other limits at their
 * defaults; the data layer and control freshness off. */
static inline void put_custodian_tail(Enc *e) {
  put_u8(e, 1); /* custody present */
  put_u8(e, 1);
  put_u8(e, 1); /* enabled: true */
  for (int i = 0; i < 5; ++i) put_u8(e, 0); /* hold and the depositor and store limits: defaults */
  put_u8(e, 1);
  put_u64(e, 8); /* stranger_max_entries */
  put_u8(e, 1);
  put_u64(e, 1048576); /* stranger_max_bytes */
  put_u8(e, 0);        /* overflow_policy */
  put_u8(e, 0);        /* data_layer_enabled */
  put_u8(e, 0);        /* enforce_control_freshness */
}

/* The AckConfig record of update_ack_config. */
static inline KestraneByteBuffer ack_config_record(uint64_t timeout_ms, uint64_t max_pending) {
  Enc e = {0};
  put_u64(&e, timeout_ms);
  put_u64(&e, max_pending);
  return done(&e);
}

/* The RetryConfig record of update_retry_config: the outbox keeps a message
 * a week, the queue for sessions an hour, no pacing. */
static inline KestraneByteBuffer retry_config_record(uint32_t max_retries, uint64_t initial_ms, uint64_t max_ms,
                                                     float backoff) {
  Enc e = {0};
  put_u32(&e, max_retries);
  put_u64(&e, initial_ms);
  put_u64(&e, max_ms);
  uint32_t bits;
  memcpy(&bits, &backoff, 4);
  put_u32(&e, bits);
  put_u64(&e, 604800000ull);
  put_u64(&e, 3600000ull);
  put_u8(&e, 0);
  return done(&e);
}

#endif
