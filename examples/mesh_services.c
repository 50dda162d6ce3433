/* A mesh service two hops away: alice, a relay and a printer stand in a line
 * over Wi-Fi Direct (alice and the printer do not reach each other). The
 * printer offers a "print" service; alice discovers it across the relay,
 * sends it a job and gets its answer; a service nobody offers is answered
 * "not_found" by the library itself. Service messages are signed, so each
 * device brings MLS up (over the library's file stores); they are not
 * sealed: the relay could read the job.
 *
 *   cc -o mesh_services examples/mesh_services.c $(pkg-config --cflags --libs kestrane)
 *   ./mesh_services */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

typedef struct {
  const char *name;
  uint64_t handle, services; /* the protocol handle and a MeshServices over it */
  char address[64];
} Device;

enum { DEVICES = 3 };
static Device devices[DEVICES] = {{"alice", 0, 0, {0}}, {"relay", 0, 0, {0}}, {"printer", 0, 0, {0}}};
static Device *const alice = &devices[0], *const relay = &devices[1], *const printer = &devices[2];
static char stores[] = "/tmp/kestrane-services-XXXXXX";

#define MS(method) hostbind_kestrane_hostbind_fn_method_meshservices_##method

static void ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "mesh_services: %s: %s\n", what, text);
  exit(1);
}

static uint64_t services_ref(Device *d) {
  KestraneCallStatus st = {0};
  return hostbind_kestrane_hostbind_fn_clone_meshservices(d->services, &st);
}

static void open_device(Device *d) {
  KestraneCallStatus st = {0};
  KestraneConfig c = kestrane_config_defaults("com.example.services", d->name);
  c.enable_wifi_direct = 1;
  /* Each relay holds a frame 20 to 200 ms by default before passing it on
   * (it spreads a flood's copies apart); an interactive service wants less. */
  c.mesh_relay.jitter_min_ms = kestrane_u64(0);
  c.mesh_relay.jitter_max_ms = kestrane_u64(10);
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");
  char failure[512];
  uint8_t key[32]; /* a real app keeps its store key in the platform's key store */
  memset(key, d->name[0], sizeof key);
  if (kestrane_initialize_file_stores(d->handle, stores, d->name, key, d->address, sizeof d->address, failure,
                                      sizeof failure)) {
    fprintf(stderr, "mesh_services: initialize_mls_with_file_stores: %s\n", failure);
    exit(1);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "wifi_direct_status_changed");
  d->services = hostbind_kestrane_hostbind_fn_constructor_meshservices_new(kestrane_ref(d->handle), &st);
  ok(&st, "meshservices_new");
}

/* A Wi-Fi Direct stream between two devices, named by their addresses. */
static void link_up(Device *a, Device *b) {
  KestraneCallStatus st = {0};
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(kestrane_ref(a->handle),
                                                                           kestrane_text(b->address), &st);
  ok(&st, "wifi_direct_peer_connected");
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(kestrane_ref(b->handle),
                                                                           kestrane_text(a->address), &st);
  ok(&st, "wifi_direct_peer_connected");
}

static const char *name_of(const char *address) {
  for (int i = 0; i < DEVICES; ++i)
    if (strcmp(devices[i].address, address) == 0) return devices[i].name;
  return address;
}

/* The printer's host answers each job it gets. */
static void answer(const char *event) {
  char request_id[64], sender[64], body[256], reply[300];
  kestrane_json_string(event, "request_id", request_id, sizeof request_id);
  kestrane_json_string(event, "sender", sender, sizeof sender);
  kestrane_json_string(event, "body", body, sizeof body);
  snprintf(reply, sizeof reply, "printed %zu bytes", strlen(body));
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = MS(respond_to_service_request)(services_ref(printer), kestrane_text(request_id),
                                                         kestrane_text(sender), kestrane_text("print"),
                                                         kestrane_text("ok"), kestrane_text(reply), &st);
  ok(&st, "respond_to_service_request");
  kestrane_release(id);
}

/* Returns 1 once an event of `awaited` type was seen on `d`. */
static int show_events(Device *d, const char *awaited) {
  char *event, type[64], a[128], b[256], c[64], failure[256];
  int seen = 0;
  while ((event = kestrane_next_event(d->handle, failure, sizeof failure)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    if (strcmp(type, "service_discovered") == 0) {
      kestrane_json_string(event, "service_id", a, sizeof a);
      kestrane_json_string(event, "provider_peer_id", b, sizeof b);
      const char *caps = kestrane_json_member(event, "capabilities"); /* an object of strings */
      if (!caps || !kestrane_json_string(caps, "color", c, sizeof c)) strcpy(c, "unknown");
      printf("%s found \"%s\" on the %s, %lld hops away (color: %s)\n", d->name, a, name_of(b),
             kestrane_json_integer(event, "hop_count", -1), c);
    } else if (strcmp(type, "service_request_received") == 0) {
      kestrane_json_string(event, "sender", a, sizeof a);
      kestrane_json_string(event, "body", b, sizeof b);
      printf("%s got a job from %s: \"%s\"\n", d->name, name_of(a), b);
      answer(event);
    } else if (strcmp(type, "service_response_received") == 0) {
      kestrane_json_string(event, "service_id", a, sizeof a);
      kestrane_json_string(event, "status", c, sizeof c);
      kestrane_json_string(event, "body", b, sizeof b);
      printf("%s got the answer of \"%s\": %s \"%s\"\n", d->name, a, c, b);
    }
    seen |= strcmp(type, awaited) == 0;
    free(event);
  }
  if (failure[0]) fprintf(stderr, "mesh_services: poll_event: %s\n", failure);
  return seen;
}

/* The host's rounds: every device processes and its Wi-Fi Direct frames go
 * to the peer they name, until `d` raises the awaited event (relays hold
 * frames for their jitter, so this takes real time), for at most 5 s. */
static void run_until(Device *d, const char *awaited) {
  const struct timespec pause = {0, 2 * 1000 * 1000};
  for (int round = 0; round < 2500; ++round) {
    for (int i = 0; i < DEVICES; ++i) {
      KestraneCallStatus st = {0};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(devices[i].handle), &st);
      ok(&st, "process");
      KestraneFrame f;
      while (kestrane_next_frame(devices[i].handle, KESTRANE_LINK_WIFI_DIRECT, &f, NULL, 0)) {
        for (int j = 0; j < DEVICES; ++j) {
          if (strcmp(devices[j].address, f.recipient) != 0) continue;
          hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
              kestrane_ref(devices[j].handle), kestrane_text(devices[i].address), kestrane_bytes_value(f.data, f.len),
              &st);
          ok(&st, "wifi_direct_message_received");
        }
        kestrane_release(f.buffer);
      }
    }
    int seen = 0;
    for (int i = 0; i < DEVICES; ++i) seen |= show_events(&devices[i], awaited) && &devices[i] == d;
    if (seen) return;
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "mesh_services: %s never saw %s\n", d->name, awaited);
  exit(1);
}

static void request(const char *service, const char *body) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = MS(send_service_request)(services_ref(alice), kestrane_text(printer->address),
                                                   kestrane_text(service), kestrane_text("print"),
                                                   kestrane_text(body), &st);
  ok(&st, "send_service_request");
  kestrane_release(id); /* the request id the answer will carry */
  printf("alice asks for \"%s\"\n", service);
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  for (int i = 0; i < DEVICES; ++i) open_device(&devices[i]);
  link_up(alice, relay);
  link_up(relay, printer);

  /* 1. The printer offers its service, with what it can do. */
  KestraneWriter caps = {0}; /* a map of strings: count, then key and value */
  kestrane_put_count(&caps, 1);
  kestrane_put_string(&caps, "color");
  kestrane_put_string(&caps, "yes");
  KestraneCallStatus st = {0};
  MS(register_service)(services_ref(printer), kestrane_text("print"), kestrane_text("1.0"),
                       kestrane_writer_buffer(&caps), &st);
  ok(&st, "register_service");

  /* 2. alice asks the mesh who prints (an absent id asks for every service). */
  KestraneWriter wanted = {0};
  kestrane_put_present(&wanted);
  kestrane_put_string(&wanted, "print");
  KestraneByteBuffer query = MS(discover_services)(services_ref(alice), kestrane_writer_buffer(&wanted), &st);
  ok(&st, "discover_services");
  kestrane_release(query);
  run_until(alice, "service_discovered");

  /* 3. A job, and its answer. */
  request("print", "two pages, double-sided");
  run_until(alice, "service_response_received");

  /* 4. A service the printer does not offer: its library answers at once,
   * and the printer's host hears nothing. */
  request("scan", "");
  run_until(alice, "service_response_received");

  KestraneCallStatus done = {0};
  char failure[256];
  for (int i = 0; i < DEVICES; ++i) {
    hostbind_kestrane_hostbind_fn_free_meshservices(devices[i].services, &done);
    ok(&done, "free_meshservices");
    if (kestrane_close(devices[i].handle, failure, sizeof failure)) {
      fprintf(stderr, "mesh_services: stop: %s\n", failure);
      return 1;
    }
  }
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
