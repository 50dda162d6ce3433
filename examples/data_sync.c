/* A replicated document on two devices: alice and bob meet over Wi-Fi
 * Direct and share a trip plan; they part, both edit it while apart, and
 * when they meet again each gets what the other wrote: the two copies
 * converge. Documents are stored sealed, so MLS (over the library's file
 * stores) and the one-to-one session carry everything; the host shuttles
 * the Wi-Fi Direct frames and drives time by calling process.
 *
 *   cc -o data_sync examples/data_sync.c $(pkg-config --cflags --libs kestrane)
 *   ./data_sync */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

typedef struct {
  const char *name;
  uint64_t handle, store; /* the protocol handle and a DataStore over it */
  char address[64];
  const char *space; /* the 1:1 space shared with the other: its address */
} Device;

static Device alice = {"alice", 0, 0, {0}, NULL}, bob = {"bob", 0, 0, {0}, NULL};
static int together; /* whether the host's Wi-Fi Direct link joins them */
static char stores[] = "/tmp/kestrane-sync-XXXXXX";

#define DS(method) hostbind_kestrane_hostbind_fn_method_datastore_##method

static void ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "data_sync: %s: %s\n", what, text);
  exit(1);
}

static uint64_t store_ref(Device *d) {
  KestraneCallStatus st = {0};
  return hostbind_kestrane_hostbind_fn_clone_datastore(d->store, &st);
}

static void open_device(Device *d) {
  KestraneCallStatus st = {0};
  KestraneConfig c = kestrane_config_defaults("com.example.sync", d->name);
  c.enable_wifi_direct = 1;
  c.encryption_enabled = c.require_encryption = c.queue_until_session = 1;
  c.proactive_key_exchange = d == &bob; /* bob offers his key package, alice makes the session */
  c.data_layer_enabled = 1;
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");
  char failure[512];
  uint8_t key[32]; /* a real app keeps its store key in the platform's key store */
  memset(key, d->name[0], sizeof key);
  if (kestrane_initialize_file_stores(d->handle, stores, d->name, key, d->address, sizeof d->address, failure,
                                      sizeof failure)) {
    fprintf(stderr, "data_sync: initialize_mls_with_file_stores: %s\n", failure);
    exit(1);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "wifi_direct_status_changed");
  d->store = hostbind_kestrane_hostbind_fn_constructor_datastore_new(kestrane_ref(d->handle), &st);
  ok(&st, "datastore_new");
}

/* The devices come within reach of each other, or part. The Wi-Fi Direct
 * peer id is the other's address, not the platform's device address. */
static void meet(int yes) {
  KestraneCallStatus st = {0};
  Device *pair[2][2] = {{&alice, &bob}, {&bob, &alice}};
  for (int i = 0; i < 2; ++i) {
    Device *d = pair[i][0], *other = pair[i][1];
    if (yes)
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(kestrane_ref(d->handle),
                                                                               kestrane_text(other->address), &st);
    else
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(kestrane_ref(d->handle),
                                                                                  kestrane_text(other->address), &st);
    ok(&st, yes ? "wifi_direct_peer_connected" : "wifi_direct_peer_disconnected");
  }
  together = yes;
  printf(yes ? "alice and bob meet\n" : "alice and bob part\n");
}

static void show_events(Device *d) {
  char *event, type[64], text[256], failure[256];
  while ((event = kestrane_next_event(d->handle, failure, sizeof failure)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    if (strcmp(type, "secure_session_established") == 0) {
      printf("%s: session confirmed\n", d->name);
    } else if (strcmp(type, "data_changed") == 0 && kestrane_json_string(event, "by", text, sizeof text) &&
               strcmp(text, "peer") == 0) {
      kestrane_json_string(event, "doc_id", text, sizeof text);
      printf("%s: \"%s\" changed by the peer\n", d->name, text);
    } else if (strcmp(type, "data_doc_unsyncable") == 0) {
      printf("%s: %s\n", d->name, event); /* a document that cannot cross: the app tells its user */
    }
    free(event);
  }
  if (failure[0]) fprintf(stderr, "data_sync: poll_event: %s\n", failure);
}

/* One round of the host: both process, and while they are together every
 * Wi-Fi Direct frame goes to the other (apart, the link has nothing to give). */
static void round_trip(void) {
  Device *pair[2][2] = {{&alice, &bob}, {&bob, &alice}};
  char failure[256];
  for (int i = 0; i < 2; ++i) {
    Device *from = pair[i][0], *to = pair[i][1];
    KestraneCallStatus st = {0};
    hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(from->handle), &st);
    ok(&st, "process");
    KestraneFrame f;
    while (kestrane_next_frame(from->handle, KESTRANE_LINK_WIFI_DIRECT, &f, failure, sizeof failure)) {
      if (together && strcmp(f.recipient, to->address) == 0) {
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            kestrane_ref(to->handle), kestrane_text(from->address), kestrane_bytes_value(f.data, f.len), &st);
        ok(&st, "wifi_direct_message_received");
      }
      kestrane_release(f.buffer);
    }
    if (failure[0]) fprintf(stderr, "data_sync: wifi_direct_get_next_message: %s\n", failure);
  }
  show_events(&alice);
  show_events(&bob);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* A text result (doc_version, text_value, doc_json) into `out`. */
typedef KestraneByteBuffer (*DocRead)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *);
static void read_doc(Device *d, DocRead read, char *out, size_t cap) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer b = read(store_ref(d), kestrane_text(d->space), kestrane_text("trip"), &st);
  ok(&st, "reading the document");
  size_t n = b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  kestrane_release(b);
}

static int converged(void) {
  char va[512], vb[512];
  read_doc(&alice, DS(doc_version), va, sizeof va);
  read_doc(&bob, DS(doc_version), vb, sizeof vb);
  return strcmp(va, vb) == 0;
}

/* Edits: a key of the map "plan", and people added to the counter
 * "people". Nothing leaves before flush, which stores the edits as one
 * change and sends it to the space's peer. */
static void plan(Device *d, const char *key, const char *value_json, double people) {
  KestraneCallStatus st = {0};
  DS(map_set)(store_ref(d), kestrane_text(d->space), kestrane_text("trip"), kestrane_text("plan"), kestrane_text(key),
              kestrane_text(value_json), &st);
  ok(&st, "map_set");
  DS(counter_increment)(store_ref(d), kestrane_text(d->space), kestrane_text("trip"), kestrane_text("people"), people,
                        &st);
  ok(&st, "counter_increment");
  DS(flush)(store_ref(d), kestrane_text(d->space), kestrane_text("trip"), &st);
  ok(&st, "flush");
  printf("%s sets %s and adds %g to people\n", d->name, key, people);
}

static void show_doc(Device *d) {
  char json[2048];
  read_doc(d, DS(doc_json), json, sizeof json);
  printf("%s's copy: %s\n", d->name, json);
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  open_device(&alice);
  open_device(&bob);
  /* A 1:1 space is named by the peer it is shared with. */
  alice.space = bob.address;
  bob.space = alice.address;

  /* 1. They meet: bob's key package reaches alice, who makes the session. */
  meet(1);
  for (int i = 0; i < 4; ++i) round_trip();
  KestraneCallStatus st = {0};
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      kestrane_ref(alice.handle), kestrane_text(bob.address), &st);
  ok(&st, "establish_secure_session");
  kestrane_release(welcome);
  for (int i = 0; i < 8; ++i) round_trip();

  /* 2. alice starts the plan; it reaches bob while they are together. */
  plan(&alice, "destination", "{\"kind\":\"text\",\"value\":\"the lakes\"}", 2);
  for (int i = 0; i < 8 && !converged(); ++i) round_trip();
  show_doc(&bob);

  /* 3. Apart, both edit: each flush's change waits for the other. */
  meet(0);
  plan(&alice, "day", "{\"kind\":\"text\",\"value\":\"saturday\"}", 1);
  plan(&bob, "leave_at", "{\"kind\":\"text\",\"value\":\"08:00\"}", 1);
  round_trip();
  show_doc(&alice);
  show_doc(&bob);

  /* 4. They meet again: what waited goes out, and each offers its version
   * so that the other sends what it lacks. Concurrent edits merge. */
  meet(1);
  for (int i = 0; i < 200 && !converged(); ++i) {
    round_trip();
    sleep_ms(25);
  }
  for (int i = 0; i < 4; ++i) round_trip();
  if (!converged()) {
    fprintf(stderr, "data_sync: the copies did not converge\n");
    return 1;
  }
  printf("converged: yes\n");
  show_doc(&alice);
  show_doc(&bob);
  printf("people: %g\n", DS(counter_value)(store_ref(&alice), kestrane_text(alice.space), kestrane_text("trip"),
                                           kestrane_text("people"), &st));
  ok(&st, "counter_value");

  Device *both[2] = {&alice, &bob};
  char failure[256];
  for (int i = 0; i < 2; ++i) {
    hostbind_kestrane_hostbind_fn_free_datastore(both[i]->store, &st);
    ok(&st, "free_datastore");
    if (kestrane_close(both[i]->handle, failure, sizeof failure)) {
      fprintf(stderr, "data_sync: stop: %s\n", failure);
      return 1;
    }
  }
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
