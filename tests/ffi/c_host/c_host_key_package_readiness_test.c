/* Which key package serves what, through the public header and the record
 * helpers a host uses: alice's invites take the key package a peer sent in a
 * frame, which has_pending_key_package reports; one she imports by hand
 * serves mls_create_session only; get_establishment_state tells how far a
 * one-to-one session came, not whether an invite will work. The host plays
 * the Internet relay. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_sealed_device.h"
#include "kestrane_records.h"

#include <stdlib.h>

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64];
} Peer;

enum { PEERS = 3 };
static Peer peers[PEERS] = {{"alice", 0, {0}}, {"bob", 0, {0}}, {"carol", 0, {0}}};
static Peer *const alice = &peers[0], *const bob = &peers[1], *const carol = &peers[2];
static char stores[] = "/tmp/kestrane-key-packages-XXXXXX";

static void open_peer(Peer *p) {
  KestraneConfig c = kestrane_config_defaults("com.example.keypackages", p->name);
  c.enable_internet = 1;
  c.encryption_enabled = 1;
  /* bob and carol answer the first frame they hear with their key package;
   * alice never sends hers on her own. */
  c.proactive_key_exchange = p != alice;
  p->handle = open_sealed_device(&c, stores, p->name, p->address, sizeof p->address);
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(p->handle), 1, &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "the relay up for %s: %s", p->name, failure);
}

static Peer *peer_at(const char *address) {
  for (int i = 0; i < PEERS; ++i)
    if (strcmp(peers[i].address, address) == 0) return &peers[i];
  return NULL;
}

/* Every frame to the peer it names, until nothing moves. */
static void settle(void) {
  for (int moved = 1, rounds = 0; moved && rounds < 50; ++rounds) {
    moved = 0;
    for (int i = 0; i < PEERS; ++i) {
      KestraneCallStatus st = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(peers[i].handle), &st);
      KestraneFrame f;
      while (kestrane_next_frame(peers[i].handle, KESTRANE_LINK_INTERNET, &f, NULL, 0)) {
        moved = 1;
        Peer *to = peer_at(f.recipient);
        if (to)
          hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
              kestrane_ref(to->handle), kestrane_text(peers[i].address), kestrane_bytes_value(f.data, f.len), &st);
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(peers[i].handle),
                                                                            kestrane_text(f.message_id), &st);
        kestrane_release(f.buffer);
      }
    }
  }
  for (int i = 0; i < PEERS; ++i) {
    char *event;
    while ((event = kestrane_next_event(peers[i].handle, NULL, 0)) != NULL) free(event);
  }
}

static int pending(const Peer *of) {
  KestraneCallStatus st = fresh_status();
  return hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(kestrane_ref(alice->handle),
                                                                              kestrane_text(of->address), &st);
}

static uint32_t readiness(const Peer *of) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_establishment_state(
      kestrane_ref(alice->handle), kestrane_text(of->address), &st);
  if (st.code != KESTRANE_CALL_SUCCESS) {
    char failure[256];
    kestrane_failure(&st, failure, sizeof failure);
    return 0;
  }
  KestraneReader r = kestrane_reader(b);
  const uint32_t state = kestrane_get_u32(&r);
  kestrane_release(b);
  return state;
}

static void create_group(const char *name, char *id, size_t cap) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer made = hostbind_kestrane_hostbind_fn_method_kestrane_create_group(kestrane_ref(alice->handle),
                                                                                       kestrane_text(name), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "create_group: %s", failure);
  KestraneReader r = kestrane_reader(made);
  kestrane_get_string(&r, id, cap);
  kestrane_release(made);
}

/* alice invites; the error's host index (0 on success) and its text. */
static int invite(const char *group, const Peer *who, char *text, size_t cap) {
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(kestrane_ref(alice->handle), kestrane_text(group),
                                                                kestrane_text(who->address), &st);
  const int index = st.code == KESTRANE_CALL_ERROR && st.error_buf.len >= 4
                        ? (st.error_buf.data[0] << 24 | st.error_buf.data[1] << 16 | st.error_buf.data[2] << 8 |
                           st.error_buf.data[3])
                        : 0;
  kestrane_failure(&st, text, cap);
  return index;
}

/* A key package from the peer's own pool, as a host would carry it out of band. */
static void import_from_pool(const Peer *of) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer kp =
      hostbind_kestrane_hostbind_fn_method_kestrane_mls_generate_key_package(kestrane_ref(of->handle), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "a key package of %s: %s", of->name, failure);
  KestraneReader r = kestrane_reader(kp); /* MlsKeyPackage: package_id, user_id, key_package_data, ... */
  char skipped[128];
  kestrane_get_string(&r, skipped, sizeof skipped);
  kestrane_get_string(&r, skipped, sizeof skipped);
  size_t n = 0;
  const uint8_t *data = kestrane_get_bytes(&r, &n);
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(
      kestrane_ref(alice->handle), kestrane_text(of->address), kestrane_bytes_value(data, n), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "alice imports %s's key package: %s", of->name, failure);
  kestrane_release(kp);
}

/* alice makes herself known; a proactive peer answers with its key package. */
static void hear_from(const Peer *of) {
  KestraneCallStatus st = fresh_status();
  KestraneWriter online = {0};
  kestrane_put_u32(&online, KESTRANE_PRESENCE_STATUS_ONLINE);
  kestrane_release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      kestrane_ref(alice->handle), kestrane_text(of->address), kestrane_writer_buffer(&online), &st));
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "presence to %s: %s", of->name, failure);
  settle();
}

/* What alice sees of the peer, and whether an invite to a new group takes it
 * in: the invite works exactly when has_pending_key_package said so, and
 * otherwise fails NoKeyPackage with the recipient named once. */
static void expect_row(const char *row, const Peer *of, int want_pending, uint32_t want_readiness) {
  const int held = pending(of);
  const uint32_t state = readiness(of);
  CHECK(held == want_pending && state == want_readiness, "%s: has_pending_key_package %d, readiness %u", row, held,
        (unsigned)state);
  char group[128], text[512], wanted[256];
  create_group(row, group, sizeof group);
  const int index = invite(group, of, text, sizeof text);
  snprintf(wanted, sizeof wanted, "No key package available for recipient: %s", of->address);
  if (held)
    CHECK(index == 0 && pending(of) == 0, "%s: the invite takes the held key package and uses it up: %s", row, text);
  else
    CHECK(index == KESTRANE_FFI_ERROR_NO_KEY_PACKAGE && strcmp(text, wanted) == 0, "%s: invite refused %d \"%s\"",
          row, index, text);
  settle();
}

int main(void) {
  CHECK(mkdtemp(stores) != NULL, "mkdtemp");
  for (int i = 0; i < PEERS; ++i) open_peer(&peers[i]);

  expect_row("nothing heard from bob", bob, 0, KESTRANE_SESSION_READINESS_NO_KEY_PACKAGE);
  import_from_pool(bob);
  expect_row("bob's key package imported", bob, 0, KESTRANE_SESSION_READINESS_NO_KEY_PACKAGE);
  hear_from(bob);
  expect_row("bob's key package frame arrived", bob, 1, KESTRANE_SESSION_READINESS_HAVE_KEY_PACKAGE);

  /* An imported key package is what mls_create_session takes. */
  import_from_pool(carol);
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_mls_create_session(
      kestrane_ref(alice->handle), kestrane_text(carol->address), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "mls_create_session from the imported key package: %s",
        failure);
  kestrane_release(welcome);
  expect_row("a session made by hand with carol", carol, 0, KESTRANE_SESSION_READINESS_SESSION_PENDING);

  /* A session's creation uses the key package up; carol, joining from
   * alice's Welcome, sends her next one, which an invite then takes. */
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_delete_session(kestrane_ref(alice->handle),
                                                                   kestrane_text(carol->address), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "mls_delete_session: %s", failure);
  hear_from(carol);
  welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(kestrane_ref(alice->handle),
                                                                                   kestrane_text(carol->address), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "establish_secure_session: %s", failure);
  kestrane_release(welcome);
  CHECK(pending(carol) == 0, "establish_secure_session used carol's key package up");
  settle();
  expect_row("a confirmed session with carol", carol, 1, KESTRANE_SESSION_READINESS_SESSION_CONFIRMED);

  for (int i = 0; i < PEERS; ++i) kestrane_close(peers[i].handle, failure, sizeof failure);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  CHECK(system(cmd) == 0, "removing the stores");
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
