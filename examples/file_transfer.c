/* A file over BLE: alice sends bob a photo, sealed under their MLS session
 * and cut into fragments that fit the link, with progress on both sides;
 * bob's host gets it whole and checks it. Then bob cancels a second
 * transfer part-way, and alice's ends as failed. The host plays the radio:
 * it carries every BLE fragment itself and drives time by calling process.
 *
 *   cc -o file_transfer examples/file_transfer.c $(pkg-config --cflags --libs kestrane)
 *   ./file_transfer */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64];
  int outcome; /* a transfer ended: file_received, media_sent or one of the failures */
} Device;

static Device alice = {"alice", 0, {0}, 0}, bob = {"bob", 0, {0}, 0};
static char stores[] = "/tmp/kestrane-files-XXXXXX";
static uint8_t photo[96 * 1024];
static char file_id[64]; /* the transfer under way */

static void ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "file_transfer: %s: %s\n", what, text);
  exit(1);
}

static void open_device(Device *d) {
  KestraneCallStatus st = {0};
  KestraneConfig c = kestrane_config_defaults("com.example.files", d->name);
  c.enable_ble = 1;
  c.encryption_enabled = c.require_encryption = 1;
  c.proactive_key_exchange = d == &bob; /* bob offers his key package, alice makes the session */
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");
  char failure[512];
  uint8_t key[32]; /* a real app keeps its store key in the platform's key store */
  memset(key, d->name[0], sizeof key);
  if (kestrane_initialize_file_stores(d->handle, stores, d->name, key, d->address, sizeof d->address, failure,
                                      sizeof failure)) {
    fprintf(stderr, "file_transfer: initialize_mls_with_file_stores: %s\n", failure);
    exit(1);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "ble_status_changed");
}

/* The radio found the peer: its id in every BLE call is its address (the
 * host learns it over its own link), and the largest write the link takes. */
static void discovered(Device *d, Device *peer) {
  KestraneCallStatus st = {0};
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(kestrane_ref(d->handle),
                                                                    kestrane_text(peer->address), -60, &st);
  ok(&st, "ble_peer_discovered");
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(kestrane_ref(d->handle), kestrane_text(peer->address),
                                                                 185, &st);
  ok(&st, "ble_set_peer_mtu");
}

static void show_events(Device *d) {
  char *event, type[64], text[256], failure[256];
  while ((event = kestrane_next_event(d->handle, failure, sizeof failure)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    long long percent = kestrane_json_integer(event, "percentage", -1);
    if (strcmp(type, "secure_session_established") == 0) {
      printf("%s: session confirmed\n", d->name);
    } else if (strcmp(type, "file_progress") == 0 && percent % 25 == 0) {
      printf("%s: %lld%% of %lld chunks\n", d->name, percent, kestrane_json_integer(event, "total_chunks", 0));
    } else if (strcmp(type, "file_received") == 0) {
      /* The bytes come base64 inside the event: a large file makes a large event. */
      const char *data = kestrane_json_member(event, "file_data");
      size_t n = 0;
      uint8_t *bytes = kestrane_base64_decode(data ? data + 1 : "", &n);
      kestrane_json_string(event, "file_name", text, sizeof text);
      printf("%s received %s: %zu bytes, %s\n", d->name, text, n,
             n == sizeof photo && memcmp(bytes, photo, n) == 0 ? "as sent" : "NOT as sent");
      free(bytes);
      d->outcome = 1;
    } else if (strcmp(type, "media_sent") == 0) {
      printf("%s: the file is delivered\n", d->name);
      d->outcome = 1;
    } else if (strcmp(type, "media_send_failed") == 0 || strcmp(type, "file_receive_failed") == 0) {
      kestrane_json_string(event, "reason", text, sizeof text);
      printf("%s: the transfer failed (%s)\n", d->name, text);
      d->outcome = 1;
    }
    free(event);
  }
  if (failure[0]) fprintf(stderr, "file_transfer: poll_event: %s\n", failure);
}

/* One round of the host: both process, then every fragment each queued
 * goes to the other (a fragment names its peer; here it is always the other). */
static void round_trip(void) {
  Device *pair[2][2] = {{&alice, &bob}, {&bob, &alice}};
  char failure[256];
  for (int i = 0; i < 2; ++i) {
    Device *from = pair[i][0], *to = pair[i][1];
    KestraneCallStatus st = {0};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(from->handle), &st);
    ok(&st, "process");
    KestraneFrame f;
    while (kestrane_next_frame(from->handle, KESTRANE_LINK_BLE, &f, failure, sizeof failure)) {
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(
          kestrane_ref(to->handle), kestrane_text(from->address), kestrane_bytes_value(f.data, f.len), &st);
      ok(&st, "ble_fragment_received");
      kestrane_release(f.buffer);
    }
    if (failure[0]) fprintf(stderr, "file_transfer: ble_get_next_fragment: %s\n", failure);
  }
  show_events(&alice);
  show_events(&bob);
}

/* The receiver's record of an inbound transfer: chunks held of the total. */
static int received_chunks(Device *d, const char *transfer, uint32_t *total) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_file_progress(kestrane_ref(d->handle),
                                                                                         kestrane_text(transfer), &st);
  ok(&st, "get_file_progress");
  KestraneReader r = kestrane_reader(b); /* FileProgress?: file_id, received, total, percentage */
  int got = -1;
  char id[64];
  if (kestrane_get_present(&r)) {
    kestrane_get_string(&r, id, sizeof id);
    got = (int)kestrane_get_u32(&r);
    *total = kestrane_get_u32(&r);
  }
  kestrane_release(b);
  return got;
}

static int photo_arrived(void) { return alice.outcome && bob.outcome; }
static int bob_holds_some(void) {
  uint32_t total = 0;
  return received_chunks(&bob, file_id, &total) >= 3;
}
static int alice_gave_up(void) { return alice.outcome; }

/* Rounds of the host until `done`, for at most 10 s. */
static int run_until(int (*done)(void)) {
  const struct timespec pause = {0, 1000 * 1000};
  for (int i = 0; i < 10000 && !done(); ++i) {
    round_trip();
    nanosleep(&pause, NULL);
  }
  return done();
}

static int fail(const char *what) {
  fprintf(stderr, "file_transfer: %s\n", what);
  return 1;
}

static void send_photo(const char *name) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
      kestrane_ref(alice.handle), kestrane_text(bob.address), kestrane_bytes_value(photo, sizeof photo),
      kestrane_text(name), &st);
  ok(&st, "send_file");
  size_t n = id.len < sizeof file_id - 1 ? (size_t)id.len : sizeof file_id - 1;
  memcpy(file_id, id.data, n);
  file_id[n] = '\0';
  kestrane_release(id);
  printf("alice sends %s (%zu bytes)\n", name, sizeof photo);
  alice.outcome = bob.outcome = 0;
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < sizeof photo; ++i) photo[i] = (uint8_t)(x ^= x << 13, x ^= x >> 17, x ^= x << 5);
  open_device(&alice);
  open_device(&bob);
  discovered(&alice, &bob);
  discovered(&bob, &alice);

  /* 1. The session: bob's key package reaches alice, who makes it. */
  for (int i = 0; i < 4; ++i) round_trip();
  KestraneCallStatus st = {0};
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      kestrane_ref(alice.handle), kestrane_text(bob.address), &st);
  ok(&st, "establish_secure_session");
  kestrane_release(welcome);
  for (int i = 0; i < 8; ++i) round_trip();

  /* 2. The photo: progress on both sides, then bob's host has it. */
  send_photo("lake.jpg");
  if (!run_until(photo_arrived)) return fail("the photo did not arrive");

  /* 3. A transfer bob cancels part-way. His library drops what it holds and
   * acknowledges no more; alice's, hearing nothing, ends it once a chunk's
   * retries are spent. Shorter waits than the defaults (a 10 s
   * acknowledgement time-out, 10 retries from 1 s) keep this quick. */
  KestraneAckConfig ack = kestrane_ack_config_defaults();
  ack.default_timeout_ms = 300;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(kestrane_ref(alice.handle),
                                                                  kestrane_ack_config_buffer(&ack), &st);
  ok(&st, "update_ack_config");
  KestraneRetryConfig retry = kestrane_retry_config_defaults();
  retry.max_retries = 2;
  retry.initial_delay_ms = 50;
  retry.max_delay_ms = 200;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(kestrane_ref(alice.handle),
                                                                    kestrane_retry_config_buffer(&retry), &st);
  ok(&st, "update_retry_config");
  send_photo("lake-2.jpg");
  if (!run_until(bob_holds_some)) return fail("bob got none of the second photo");
  hostbind_kestrane_hostbind_fn_method_kestrane_cancel_file_transfer(kestrane_ref(bob.handle), kestrane_text(file_id),
                                                                     &st);
  ok(&st, "cancel_file_transfer");
  printf("bob cancels the transfer part-way\n");
  if (!run_until(alice_gave_up)) return fail("alice's transfer did not end");

  char failure[256];
  if (kestrane_close(alice.handle, failure, sizeof failure) || kestrane_close(bob.handle, failure, sizeof failure))
    return fail(failure);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
