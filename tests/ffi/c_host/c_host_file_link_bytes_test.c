/* What a sealed file costs on BLE with the record helpers' defaults, through
 * the public header: both ends speak the compact wire frame, so the bytes on
 * the link (fragments both ways, acknowledgements included) stay within 2
 * per byte of file; a peer that does not speak it still gets JSON frames and
 * the whole file, at the JSON cost. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_sealed_device.h"
#include "kestrane_records.h"

#include <stdlib.h>
#include <time.h>

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64];
} Device;

static char stores[] = "/tmp/kestrane-link-bytes-XXXXXX";
static uint8_t file[64 * 1024];

/* The record helpers' defaults; `older` is a peer that predates the compact frame. */
static void open_device(Device *d, const char *root, int older) {
  KestraneConfig c = kestrane_config_defaults("com.example.linkbytes", d->name);
  c.enable_ble = 1;
  c.encryption_enabled = c.require_encryption = 1;
  c.proactive_key_exchange = strcmp(d->name, "bob") == 0; /* bob offers his key package, alice makes the session */
  if (older) c.wire_v1_enabled = 0;
  d->handle = open_sealed_device(&c, root, d->name, d->address, sizeof d->address);
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(kestrane_ref(d->handle), 1, &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "BLE up for %s: %s", d->name, failure);
}

static void discovered(Device *d, const Device *peer) {
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(kestrane_ref(d->handle),
                                                                    kestrane_text(peer->address), -60, &st);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(kestrane_ref(d->handle), kestrane_text(peer->address),
                                                                 185, &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "%s finds %s: %s", d->name, peer->name, failure);
}

/* Each side ticks and its fragments go to the other; the bytes carried. */
static size_t round_trip(Device *a, Device *b) {
  size_t bytes = 0;
  Device *pair[2][2] = {{a, b}, {b, a}};
  for (int i = 0; i < 2; ++i) {
    KestraneCallStatus st = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(pair[i][0]->handle), &st);
    KestraneFrame f;
    while (kestrane_next_frame(pair[i][0]->handle, KESTRANE_LINK_BLE, &f, NULL, 0)) {
      bytes += f.len;
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(
          kestrane_ref(pair[i][1]->handle), kestrane_text(pair[i][0]->address), kestrane_bytes_value(f.data, f.len),
          &st);
      kestrane_release(f.buffer);
    }
  }
  return bytes;
}

/* Whether the device has raised an event of the type, draining its queue. */
static int heard(Device *d, const char *type) {
  char *event, kind[64];
  int found = 0;
  while ((event = kestrane_next_event(d->handle, NULL, 0)) != NULL) {
    kestrane_json_string(event, "type", kind, sizeof kind);
    found |= strcmp(kind, type) == 0;
    free(event);
  }
  return found;
}

/* A sealed session, then the file from alice to bob: the bytes on the link
 * while it crossed, per byte of file; 0 when it did not arrive. */
static double file_link_bytes(const char *row, int bob_older) {
  char root[128];
  snprintf(root, sizeof root, "%s/%s", stores, row);
  char cmd[256];
  snprintf(cmd, sizeof cmd, "mkdir -p '%s'", root);
  CHECK(system(cmd) == 0, "%s: a store directory", row);
  Device alice = {"alice", 0, {0}}, bob = {"bob", 0, {0}};
  open_device(&alice, root, 0);
  open_device(&bob, root, bob_older);
  discovered(&alice, &bob);
  discovered(&bob, &alice);
  KestraneCallStatus st = fresh_status();
  for (int i = 0; i < 20 && !hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(
                                 kestrane_ref(alice.handle), kestrane_text(bob.address), &st);
       ++i)
    round_trip(&alice, &bob);
  kestrane_release(hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      kestrane_ref(alice.handle), kestrane_text(bob.address), &st));
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "%s: establish_secure_session: %s", row, failure);
  int confirmed = 0;
  for (int i = 0; i < 50 && !confirmed; ++i) {
    round_trip(&alice, &bob);
    confirmed = heard(&alice, "secure_session_established");
  }
  CHECK(confirmed, "%s: a session", row);
  for (int i = 0; i < 8; ++i) round_trip(&alice, &bob);
  heard(&alice, "");
  heard(&bob, "");

  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
      kestrane_ref(alice.handle), kestrane_text(bob.address), kestrane_bytes_value(file, sizeof file),
      kestrane_text("photo.jpg"), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "%s: send_file: %s", row, failure);
  kestrane_release(id);
  size_t bytes = 0;
  int received = 0, sent = 0;
  const struct timespec pause = {0, 1000 * 1000};
  for (int i = 0; i < 20000 && !(received && sent); ++i) {
    bytes += round_trip(&alice, &bob);
    received |= heard(&bob, "file_received");
    sent |= heard(&alice, "media_sent");
    if (!(received && sent)) nanosleep(&pause, NULL);
  }
  CHECK(received && sent, "%s: the file arrived (%d) and its sender heard so (%d)", row, received, sent);
  kestrane_close(alice.handle, failure, sizeof failure);
  kestrane_close(bob.handle, failure, sizeof failure);
  return received ? (double)bytes / sizeof file : 0;
}

int main(void) {
  CHECK(mkdtemp(stores) != NULL, "mkdtemp");
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < sizeof file; ++i) file[i] = (uint8_t)(x ^= x << 13, x ^= x >> 17, x ^= x << 5);
  const double compact = file_link_bytes("defaults", 0);
  const double older_peer = file_link_bytes("older-peer", 1);
  printf("BLE link bytes per file byte: %.2f with the defaults, %.2f to a peer without the compact frame\n", compact,
         older_peer);
  CHECK(compact > 0 && compact <= 2.0, "with the defaults at most 2 link bytes per file byte: %.2f", compact);
  /* The older peer is sent JSON, which costs several times as much. */
  CHECK(older_peer > 2 * compact, "the older peer gets JSON frames: %.2f against %.2f", older_peer, compact);

  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  CHECK(system(cmd) == 0, "removing the stores");
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
