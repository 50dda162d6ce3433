/* Cold contact over Nostr: alice knows nothing of bob but his address. Her
 * library finds his key packages, published on the relays, makes an MLS
 * session with him there and sends her message sealed; he answers. The
 * host plays the Nostr relay: it stores every event a device publishes,
 * hands each device the events its subscription selects, and runs the
 * devices' queries.
 *
 *   cc -o nostr_contact examples/nostr_contact.c $(pkg-config --cflags --libs kestrane)
 *   ./nostr_contact */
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
  char subscription[512]; /* its ["REQ", id, filter] for the events addressed to it */
  int delivered;          /* relay events already looked at for it */
  int received;           /* messages its host got */
} Device;

static Device alice = {"alice", 0, {0}, {0}, 0, 0}, bob = {"bob", 0, {0}, {0}, 0, 0};
static Device *const both[2] = {&bob, &alice};
static char stores[] = "/tmp/kestrane-nostr-XXXXXX";

/* The relay's store: each event's JSON, with what filters select it by. */
typedef struct {
  char *json;
  char pubkey[65], p[65], d[65]; /* author, "p" tag, "d" tag */
  long kind, created_at;
  int replaced; /* a later addressable event of its kind, author and "d" took its place */
} Stored;
enum { RELAY_CAP = 512 };
static Stored relay[RELAY_CAP];
static int stored; /* events in the store */

static void ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "nostr_contact: %s: %s\n", what, text);
  exit(1);
}

static void open_device(Device *d) {
  KestraneCallStatus st = {0};
  KestraneConfig c = kestrane_config_defaults("com.example.nostr", d->name);
  c.enable_nostr = 1;
  c.encryption_enabled = c.require_encryption = c.queue_until_session = c.proactive_key_exchange = 1;
  c.nostr_cold_contact_enabled = 1; /* publish key packages, look a stranger's up */
  c.nostr_transport_flag = 1;       /* seal frames to the Nostr key a peer announced */
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");
  char failure[512];
  uint8_t key[32]; /* a real app keeps its store key in the platform's key store */
  memset(key, d->name[0], sizeof key);
  if (kestrane_initialize_file_stores(d->handle, stores, d->name, key, d->address, sizeof d->address, failure,
                                      sizeof failure)) {
    fprintf(stderr, "nostr_contact: initialize_mls_with_file_stores: %s\n", failure);
    exit(1);
  }
  /* The host sends this REQ to its relays, unchanged. */
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_subscription_filter(
      kestrane_ref(d->handle), kestrane_text("inbox"), &st);
  ok(&st, "nostr_get_subscription_filter");
  KestraneReader r = kestrane_reader(b); /* string?: absent only before MLS is up */
  if (kestrane_get_present(&r)) kestrane_get_string(&r, d->subscription, sizeof d->subscription);
  kestrane_release(b);
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "nostr_status_changed");
}

/* The value after `"key":"` or `["key","` in `json`, up to its quote. */
static void field(const char *json, const char *pattern, char *out, size_t cap) {
  const char *at = strstr(json, pattern);
  size_t n = 0;
  if (at)
    for (at += strlen(pattern); at[n] && at[n] != '"' && n + 1 < cap; ++n) out[n] = at[n];
  out[n] = '\0';
}

/* Whether a filter (a REQ's last element) selects the event: its "#p" value
 * and one of its kinds. */
static int selects(const char *filter, const Stored *e) {
  char p[65];
  field(filter, "\"#p\":[\"", p, sizeof p);
  const char *kinds = strstr(filter, "\"kinds\":[");
  if (e->replaced || strcmp(p, e->p) != 0 || !kinds) return 0;
  for (char *next = (char *)kinds + strlen("\"kinds\":["); *next && *next != ']'; ++next)
    if (strtol(next, &next, 10) == e->kind) return 1;
  return 0;
}

/* Stores each event the device publishes, taken from its relay frame
 * ["EVENT", {...}], and tells the library it went. */
static void publish(Device *d) {
  KestraneFrame f;
  char failure[256];
  while (kestrane_next_frame(d->handle, KESTRANE_LINK_NOSTR, &f, failure, sizeof failure)) {
    const char *frame = (const char *)f.data, *open = memchr(frame, '{', f.len), *close = frame + f.len;
    while (close > frame && close[-1] != '}') --close;
    if (!open || close <= open || stored == RELAY_CAP) {
      fprintf(stderr, "nostr_contact: the relay refuses a frame\n");
      exit(1);
    }
    Stored *e = &relay[stored++];
    memset(e, 0, sizeof *e);
    if (!(e->json = strndup(open, (size_t)(close - open)))) abort();
    field(e->json, "\"pubkey\":\"", e->pubkey, sizeof e->pubkey);
    field(e->json, "[\"p\",\"", e->p, sizeof e->p);
    field(e->json, "[\"d\",\"", e->d, sizeof e->d);
    e->kind = (long)kestrane_json_integer(e->json, "kind", 0);
    e->created_at = (long)kestrane_json_integer(e->json, "created_at", 0);
    for (int i = 0; i < stored - 1 && e->kind >= 30000 && e->kind < 40000; ++i)
      if (relay[i].kind == e->kind && !strcmp(relay[i].pubkey, e->pubkey) && !strcmp(relay[i].d, e->d))
        relay[i].replaced = 1;
    KestraneCallStatus st = {0};
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_confirm_sent(kestrane_ref(d->handle),
                                                                     kestrane_text(f.message_id), &st);
    ok(&st, "nostr_confirm_sent");
    kestrane_release(f.buffer);
  }
  if (failure[0]) fprintf(stderr, "nostr_contact: nostr_get_next_message: %s\n", failure);
}

/* Hands the device each new event its subscription selects. A host that
 * takes events from real relays first checks each event's id and BIP-340
 * signature with its Nostr library (the library is handed neither); this one
 * is the relay and took the events from the library itself. The library is
 * given the author and the bytes the base64 content stands for. */
static void deliver(Device *d) {
  for (; d->delivered < stored; ++d->delivered) {
    const Stored *e = &relay[d->delivered];
    if (!selects(d->subscription, e)) continue;
    const char *content = kestrane_json_member(e->json, "content");
    size_t n = 0;
    uint8_t *bytes = kestrane_base64_decode(content ? content + 1 : "", &n);
    KestraneCallStatus st = {0};
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_message_received_at(
        kestrane_ref(d->handle), kestrane_text(e->pubkey), kestrane_bytes_value(bytes, n), (uint64_t)e->created_at,
        &st);
    ok(&st, "nostr_message_received_at");
    free(bytes);
  }
}

/* Runs the device's queries (a stranger's key packages) against the store. */
static void run_queries(Device *d) {
  for (;;) {
    KestraneCallStatus st = {0};
    KestraneByteBuffer b =
        hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_query(kestrane_ref(d->handle), &st);
    ok(&st, "nostr_get_next_query");
    KestraneReader r = kestrane_reader(b);
    if (!kestrane_get_present(&r)) {
      kestrane_release(b);
      return;
    }
    char query_id[128], request[1024];
    kestrane_get_string(&r, query_id, sizeof query_id);
    kestrane_get_string(&r, request, sizeof request);
    kestrane_release(b);
    int found = 0;
    for (int i = 0; i < stored; ++i) {
      if (!selects(request, &relay[i])) continue;
      hostbind_kestrane_hostbind_fn_method_kestrane_nostr_query_event_received(
          kestrane_ref(d->handle), kestrane_text(query_id), kestrane_text(relay[i].json), &st);
      ok(&st, "nostr_query_event_received");
      ++found;
    }
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_query_completed(kestrane_ref(d->handle),
                                                                        kestrane_text(query_id), &st);
    ok(&st, "nostr_query_completed");
    printf("%s looked a stranger up on the relay: %s\n", d->name, found ? "key packages found" : "nothing found");
  }
}

static void show_events(Device *d) {
  char *event, type[64], sender[64], content[256], failure[256];
  while ((event = kestrane_next_event(d->handle, failure, sizeof failure)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    if (strcmp(type, "secure_session_established") == 0) {
      printf("%s: session confirmed\n", d->name);
    } else if (strcmp(type, "message_received") == 0) {
      kestrane_json_string(event, "sender", sender, sizeof sender);
      kestrane_json_string(event, "content", content, sizeof content);
      printf("%s received \"%s\" from %s%s\n", d->name, content, strcmp(sender, alice.address) ? "bob" : "alice",
             kestrane_json_bool(event, "encrypted", 0) ? " (encrypted)" : "");
      ++d->received;
    } else if (strcmp(type, "message_failed") == 0) {
      printf("%s: %s\n", d->name, event);
    }
    free(event);
  }
  if (failure[0]) fprintf(stderr, "nostr_contact: poll_event: %s\n", failure);
}

/* Rounds of the relay until `d`'s host got a message, for at most 5 s (a
 * frame that needs a retry waits for it): each device processes (bob first:
 * his key packages are on the relay before alice looks), publishes, takes
 * what is addressed to it and has its queries run. */
static void relay_until_received(Device *d) {
  const struct timespec pause = {0, 5 * 1000 * 1000};
  for (int round = 0; round < 1000 && !d->received; ++round, nanosleep(&pause, NULL))
    for (int i = 0; i < 2; ++i) {
      KestraneCallStatus st = {0};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(both[i]->handle), &st);
      ok(&st, "process");
      publish(both[i]);
      deliver(&alice);
      deliver(&bob);
      run_queries(both[i]);
      show_events(both[i]);
    }
  if (!d->received) {
    fprintf(stderr, "nostr_contact: %s got no message\n", d->name);
    exit(1);
  }
}

static void send_text(Device *from, const char *to_address, const char *text) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      kestrane_ref(from->handle), kestrane_text(to_address), kestrane_text(text),
      kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM), kestrane_absent(), &st);
  ok(&st, "send_message");
  kestrane_release(id);
  printf("%s sends \"%s\"\n", from->name, text);
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  open_device(&bob);
  open_device(&alice);

  /* 1. alice has bob's address from a QR code or a link: nothing else. The
   * message waits while her library looks his key packages up, makes the
   * session and sends the Welcome, all through the relay. */
  send_text(&alice, bob.address, "hello bob");
  relay_until_received(&bob);

  /* 2. bob answers over the session. */
  send_text(&bob, alice.address, "hi alice");
  relay_until_received(&alice);

  /* 3. What the relay saw: sealed events by one-time authors. */
  int readable = 0;
  for (int i = 0; i < stored; ++i) readable += strstr(relay[i].json, "hello bob") || strstr(relay[i].json, "hi alice");
  printf("events on the relay showing a message's text: %d\n", readable);

  char failure[256];
  for (int i = 0; i < 2; ++i)
    if (kestrane_close(both[i]->handle, failure, sizeof failure)) {
      fprintf(stderr, "nostr_contact: stop: %s\n", failure);
      return 1;
    }
  for (int i = 0; i < stored; ++i) free(relay[i].json);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
