/* An encrypted chat between two handles, alice and bob, in one process: MLS
 * over the library's sealed file stores, the key-package exchange, the
 * session's establishment, a message each way, and a restart of bob that
 * keeps the session. The host here plays the Internet relay: it carries
 * every frame from one handle to the other.
 *
 *   cc -o mls_chat examples/mls_chat.c $(pkg-config --cflags --libs kestrane)
 *   ./mls_chat */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64]; /* its kst1... address, once MLS is up */
} Device;

static char stores[] = "/tmp/kestrane-chat-XXXXXX";

static int ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return 1;
  fprintf(stderr, "mls_chat: %s: %s\n", what, text);
  exit(1);
}

/* Builds the handle, brings MLS up over two sealed file stores and starts it.
 * Called again for a restart: the same stores and key give back the same
 * identity, its sessions and what was queued. */
static void open_device(Device *d, int proactive_key_exchange) {
  KestraneConfig c = kestrane_config_defaults("com.example.chat", d->name);
  c.enable_internet = 1;
  /* Seal every message, and refuse plaintext both ways. */
  c.encryption_enabled = 1;
  c.require_encryption = 1;
  /* A send before the session is confirmed waits in a queue and leaves, sealed, once it is. */
  c.queue_until_session = 1;
  /* bob answers the first frame he hears from a peer with his key package;
   * without this, a peer has nothing to build a session from. */
  c.proactive_key_exchange = proactive_key_exchange;
  KestraneCallStatus st = {0};
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");

  /* MLS comes up before start, while the handle is stopped. The store key
   * seals both stores; a real app keeps it in the platform's key store. */
  char mls_root[128], state_root[128];
  snprintf(mls_root, sizeof mls_root, "%s/%s-mls", stores, d->name);
  snprintf(state_root, sizeof state_root, "%s/%s-state", stores, d->name);
  uint8_t key[32];
  memset(key, d->name[0], sizeof key);
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
      kestrane_ref(d->handle), kestrane_text(mls_root), kestrane_text(state_root), kestrane_bytes_value(key, sizeof key),
      &st);
  ok(&st, "initialize_mls_with_file_stores");

  /* From here the device is known by its address, not by the user id of its
   * configuration: peers send to the address, and the host names it as the
   * sender of the frames it carries. */
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(kestrane_ref(d->handle), &st);
  ok(&st, "local_address");
  KestraneReader r = kestrane_reader(a);
  if (kestrane_get_present(&r)) kestrane_get_string(&r, d->address, sizeof d->address);
  kestrane_release(a);

  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "internet_status_changed");
}

static void close_device(Device *d) {
  KestraneCallStatus st = {0};
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(kestrane_ref(d->handle), &st);
  ok(&st, "stop");
  hostbind_kestrane_hostbind_fn_free_kestrane(d->handle, &st);
}

/* The relay: every frame waiting in `from`'s Internet queue goes to `to`,
 * named as sent by `from`'s address, and `from` hears that it went (a
 * Welcome's delivery is tracked by that confirmation). */
static void carry(Device *from, Device *to) {
  for (;;) {
    KestraneCallStatus st = {0};
    KestraneByteBuffer out =
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(kestrane_ref(from->handle), &st);
    ok(&st, "internet_get_next_message");
    KestraneReader r = kestrane_reader(out);
    if (!kestrane_get_present(&r)) {
      kestrane_release(out);
      return;
    }
    char id[64], recipient[64];
    size_t n = 0;
    kestrane_get_string(&r, id, sizeof id);
    kestrane_get_string(&r, recipient, sizeof recipient);
    const uint8_t *frame = kestrane_get_bytes(&r, &n);
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
        kestrane_ref(to->handle), kestrane_text(from->address), kestrane_bytes_value(frame, n), &st);
    ok(&st, "internet_message_received");
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(from->handle), kestrane_text(id),
                                                                         &st);
    ok(&st, "internet_confirm_sent");
    kestrane_release(out);
  }
}

/* Prints the events a chat shows: texts that arrived, and what was sent. */
static void show_events(Device *d) {
  char *event, type[64], content[1024];
  while ((event = kestrane_next_event(d->handle, NULL, 0)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    if (strcmp(type, "message_received") == 0) {
      kestrane_json_string(event, "content", content, sizeof content);
      printf("%s received \"%s\"%s\n", d->name, content,
             kestrane_json_bool(event, "encrypted", 0) ? " (encrypted)" : "");
    } else if (strcmp(type, "message_sent") == 0) {
      /* The host's own event carries its text; the frame carried it sealed. */
      kestrane_json_string(event, "content", content, sizeof content);
      printf("%s sent \"%s\"\n", d->name, content);
    } else if (strcmp(type, "secure_session_established") == 0) {
      printf("%s: session confirmed\n", d->name);
    }
    free(event);
  }
}

static int readiness(Device *d, Device *peer) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_establishment_state(
      kestrane_ref(d->handle), kestrane_text(peer->address), &st);
  ok(&st, "get_establishment_state");
  KestraneReader r = kestrane_reader(b);
  int state = (int)kestrane_get_u32(&r);
  kestrane_release(b);
  return state;
}

static void send_text(Device *from, Device *to, const char *text) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      kestrane_ref(from->handle), kestrane_text(to->address), kestrane_text(text),
      kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM), kestrane_absent(), &st);
  ok(&st, "send_message");
  kestrane_release(id);
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  Device alice = {"alice", 0, {0}}, bob = {"bob", 0, {0}};
  open_device(&alice, 0);
  open_device(&bob, 1);

  /* 1. The key-package exchange. alice makes herself known with a signed
   * presence signal (any frame would do); bob, proactive, answers with his
   * key package. Nothing is raised for it: has_pending_key_package and
   * get_establishment_state (HAVE_KEY_PACKAGE) show that it arrived. A key
   * package obtained elsewhere can be given with mls_import_key_package, but
   * only mls_create_session takes that one (and its Welcome is then the
   * host's to deliver): establish_secure_session below, and group invites,
   * take the key package bob's device sent. */
  KestraneCallStatus st = {0};
  KestraneWriter online = {0};
  kestrane_put_u32(&online, KESTRANE_PRESENCE_STATUS_ONLINE);
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      kestrane_ref(alice.handle), kestrane_text(bob.address), kestrane_writer_buffer(&online), &st);
  ok(&st, "send_presence_update");
  kestrane_release(id);
  carry(&alice, &bob);
  carry(&bob, &alice);
  if (readiness(&alice, &bob) != KESTRANE_SESSION_READINESS_HAVE_KEY_PACKAGE) {
    fprintf(stderr, "mls_chat: bob's key package did not arrive\n");
    return 1;
  }

  /* 2. Establishment. alice makes the session from bob's key package; its
   * Welcome goes out as a frame. The session is pending until bob has taken
   * the Welcome and his answer is back: only then does each side raise
   * secure_session_established, and messages flow sealed. A message sent
   * meanwhile waits (queue_until_session), silently: it leaves on confirmation. */
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      kestrane_ref(alice.handle), kestrane_text(bob.address), &st);
  ok(&st, "establish_secure_session");
  kestrane_release(welcome);
  for (int round = 0; round < 4; ++round) {
    carry(&alice, &bob);
    carry(&bob, &alice);
  }
  show_events(&alice);
  show_events(&bob);
  if (readiness(&alice, &bob) != KESTRANE_SESSION_READINESS_SESSION_CONFIRMED ||
      readiness(&bob, &alice) != KESTRANE_SESSION_READINESS_SESSION_CONFIRMED) {
    fprintf(stderr, "mls_chat: the session was not confirmed\n");
    return 1;
  }

  /* 3. A message each way, sealed under the session. */
  send_text(&alice, &bob, "hello bob");
  carry(&alice, &bob);
  show_events(&alice);
  show_events(&bob);
  send_text(&bob, &alice, "hi alice");
  carry(&bob, &alice);
  carry(&alice, &bob); /* the acknowledgement */
  show_events(&bob);
  show_events(&alice);

  /* 4. bob restarts on the same stores: same address, session still
   * confirmed. What alice sends while he is away waits in her queue (the
   * host holds the frame) and opens once he is back. */
  close_device(&bob);
  send_text(&alice, &bob, "still there?");
  show_events(&alice);
  open_device(&bob, 1);
  printf("bob restarted: session %s\n",
         readiness(&bob, &alice) == KESTRANE_SESSION_READINESS_SESSION_CONFIRMED ? "kept" : "lost");
  carry(&alice, &bob);
  show_events(&bob);

  close_device(&alice);
  close_device(&bob);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
