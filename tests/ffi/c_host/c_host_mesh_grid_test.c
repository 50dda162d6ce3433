/* Devices in a grid over Wi-Fi Direct, each a handle built through the
 * public header on the test clock: the host carries every frame between
 * grid neighbours, loses a seeded share of them on the air, takes devices
 * away for a while and brings them back, and sends messages between pairs
 * a few links apart. At the library's default settings every message must
 * end in one outcome (message_delivered, or message_failed once its retries
 * are spent) before the run ends, none may surface twice, and enough must
 * arrive; at most 2% may arrive without their sender learning it (failed
 * though they arrived). With MLS required, what arrives must have come sealed.
 *
 * With no arguments it runs the two scenarios CI runs; `--full` runs larger
 * ones by hand (100 devices, and twice the sealed messages); `--plain W H N
 * [seed [loss [leavers]]]` and `--sealed ...` run one grid of W by H devices
 * with N messages. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { MESH_MAX_DEVICES = 128, MESH_MAX_MESSAGES = 512, MESH_NAME = 64 };

typedef struct {
  int width, height;
  int messages;
  int max_distance;    /* links between sender and recipient, at most */
  double loss;         /* share of frames lost on the air */
  int leavers;         /* devices that leave for a while and come back */
  int sealed;          /* MLS required, sessions queued for */
  int64_t send_for_ms; /* messages are sent over this first stretch */
  int64_t limit_ms;    /* the run ends here, settled or not */
  double min_arrived;  /* share of the messages that must arrive */
  uint64_t seed;
} MeshScenario;

typedef struct {
  uint64_t handle;
  char name[MESH_NAME];
  int present;
  int64_t leave_at, back_at;
} MeshDevice;

typedef struct {
  char id[64];
  int from, to, distance;
  int64_t send_at;
  int sent;
  int received, received_sealed, delivered, failed;
  int64_t settled_at, received_at;
  char fail_reason[96];
} MeshMessage;

typedef struct {
  const MeshScenario *sc;
  int n;
  MeshDevice dev[MESH_MAX_DEVICES];
  MeshMessage msg[MESH_MAX_MESSAGES];
  int messages;
  uint64_t rng;
  uint64_t frames, lost;
  char root[256];
} Mesh;

static uint64_t mesh_next(uint64_t *state) { /* splitmix64 */
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
static double mesh_uniform(uint64_t *state) { return (double)(mesh_next(state) >> 11) / 9007199254740992.0; }

static int mesh_x(const Mesh *m, int i) { return i % m->sc->width; }
static int mesh_y(const Mesh *m, int i) { return i / m->sc->width; }
static int mesh_distance(const Mesh *m, int a, int b) {
  return abs(mesh_x(m, a) - mesh_x(m, b)) + abs(mesh_y(m, a) - mesh_y(m, b));
}
static int mesh_adjacent(const Mesh *m, int a, int b) { return mesh_distance(m, a, b) == 1; }
static int mesh_device_named(const Mesh *m, const char *name) {
  for (int i = 0; i < m->n; ++i)
    if (strcmp(m->dev[i].name, name) == 0) return i;
  return -1;
}

/* The configuration at the defaults: Wi-Fi Direct alone, the mesh relay,
 * custody, retries and acknowledgements as they come. Sealed: encryption on
 * and required, key packages exchanged with neighbours, sends queued until
 * their session. */
static KestraneByteBuffer mesh_config(const char *user, int sealed) {
  Enc e = {0};
  ConfigFields c = {0};
  c.wifi_direct = 1;
  c.encryption = c.key_exchange = c.queue_until_session = c.require_encryption = (uint8_t)sealed;
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

static void mesh_link(Mesh *m, int a, int b, int up) {
  KestraneCallStatus s = fresh_status();
  if (up)
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(m->dev[a].handle),
                                                                             text(m->dev[b].name), &s);
  else
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(clone_of(m->dev[a].handle),
                                                                                text(m->dev[b].name), &s);
  if (s.code != 0) {
    CHECK(0, "link %s to %s %s", m->dev[a].name, m->dev[b].name, up ? "up" : "down");
    release(s.error_buf);
  }
}

static void mesh_set_links(Mesh *m, int i, int up) {
  for (int j = 0; j < m->n; ++j) {
    if (!mesh_adjacent(m, i, j) || !m->dev[j].present) continue;
    mesh_link(m, i, j, up);
    mesh_link(m, j, i, up);
  }
}

static int mesh_build(Mesh *m, const MeshScenario *sc) {
  memset(m, 0, sizeof *m);
  m->sc = sc;
  m->n = sc->width * sc->height;
  m->rng = sc->seed;
  if (m->n > MESH_MAX_DEVICES || sc->messages > MESH_MAX_MESSAGES) return 0;
  if (sc->sealed) {
    /* Sealed stores in memory when the machine has a tmpfs: a device writes
     * a record for every session step. */
    snprintf(m->root, sizeof m->root, "%s/kestrane-mesh-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(m->root)) return 0;
  }
  for (int i = 0; i < m->n; ++i) {
    MeshDevice *d = &m->dev[i];
    char user[MESH_NAME];
    snprintf(user, sizeof user, "d%d", i);
    KestraneCallStatus s = fresh_status();
    d->handle = kestrane_test_new_on_test_clock(mesh_config(user, sc->sealed), &s);
    CHECK(s.code == 0 && d->handle != 0, "constructing %s", user);
    if (s.code != 0) return 0;
    snprintf(d->name, sizeof d->name, "%s", user);
    if (sc->sealed) {
      initialize_file_store_mls(d->handle, m->root, user, (uint8_t)(i + 1));
      address_of(d->handle, d->name, sizeof d->name);
      CHECK(d->name[0] != '\0', "%s has an address", user);
    }
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(d->handle), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(d->handle), 1, &s);
    CHECK(s.code == 0, "starting %s", user);
    d->present = 1;
    d->leave_at = d->back_at = -1;
  }
  for (int i = 0; i < m->n; ++i)
    for (int j = i + 1; j < m->n; ++j)
      if (mesh_adjacent(m, i, j)) {
        mesh_link(m, i, j, 1);
        mesh_link(m, j, i, 1);
      }

  /* Who leaves when, and for how long: 30 to 120 s, within the sending stretch. */
  for (int k = 0; k < sc->leavers; ++k) {
    int i = (int)(mesh_next(&m->rng) % (uint64_t)m->n);
    if (m->dev[i].leave_at >= 0) continue;
    m->dev[i].leave_at = (int64_t)(mesh_uniform(&m->rng) * (double)sc->send_for_ms);
    m->dev[i].back_at = m->dev[i].leave_at + 30000 + (int64_t)(mesh_uniform(&m->rng) * 90000.0);
  }
  /* The messages: random pairs 1 to max_distance links apart, at random times. */
  for (int k = 0; k < sc->messages; ++k) {
    MeshMessage *msg = &m->msg[m->messages];
    do {
      msg->from = (int)(mesh_next(&m->rng) % (uint64_t)m->n);
      msg->to = (int)(mesh_next(&m->rng) % (uint64_t)m->n);
      msg->distance = mesh_distance(m, msg->from, msg->to);
    } while (msg->distance == 0 || msg->distance > sc->max_distance);
    msg->send_at = (int64_t)(mesh_uniform(&m->rng) * (double)sc->send_for_ms);
    msg->settled_at = -1;
    ++m->messages;
  }
  return 1;
}

static MeshMessage *mesh_message(Mesh *m, const char *id) {
  for (int k = 0; k < m->messages; ++k)
    if (m->msg[k].sent && strcmp(m->msg[k].id, id) == 0) return &m->msg[k];
  return NULL;
}

/* The text of a flat JSON string member, or "" when absent. */
static void mesh_member(const char *json, const char *name, char *out, size_t cap) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  out[0] = '\0';
  const char *at = strstr(json, key);
  if (!at) return;
  at += strlen(key);
  const char *end = strchr(at, '"');
  if (!end) return;
  size_t n = (size_t)(end - at) < cap - 1 ? (size_t)(end - at) : cap - 1;
  memcpy(out, at, n);
  out[n] = '\0';
}

static void mesh_event(Mesh *m, int device, const char *json, int64_t now) {
  char type[48], id[64];
  mesh_member(json, "type", type, sizeof type);
  int received = strcmp(type, "message_received") == 0;
  int delivered = strcmp(type, "message_delivered") == 0;
  int failed = strcmp(type, "message_failed") == 0;
  if (!received && !delivered && !failed) return;
  mesh_member(json, "message_id", id, sizeof id);
  MeshMessage *msg = mesh_message(m, id);
  if (!msg) return;
  if (received) {
    if (device != msg->to) CHECK(0, "%s surfaced on %s, sent to %s", id, m->dev[device].name, m->dev[msg->to].name);
    if (!msg->received) msg->received_at = now;
    ++msg->received;
    if (strstr(json, "\"encrypted\":true")) ++msg->received_sealed;
    return;
  }
  if (device != msg->from) CHECK(0, "an outcome of %s on %s, which did not send it", id, m->dev[device].name);
  if (delivered) ++msg->delivered;
  if (failed) {
    ++msg->failed;
    mesh_member(json, "reason", msg->fail_reason, sizeof msg->fail_reason);
  }
  if (msg->settled_at < 0) msg->settled_at = now;
}

static void mesh_drain_events(Mesh *m, int device, int64_t now) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(m->dev[device].handle), &s);
    int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) {
      size_t n = read_u32(b.data + 1);
      char *json = (char *)malloc(n + 1);
      memcpy(json, b.data + 5, n);
      json[n] = '\0';
      mesh_event(m, device, json, now);
      free(json);
    }
    if (s.code == 0) release(b);
    if (!present) return;
  }
}

static uint64_t mesh_read_u64(const uint8_t *d) { return ((uint64_t)read_u32(d) << 32) | read_u32(d + 4); }

/* The relays' counters summed over the devices: how much was carried, and
 * where the shared budget or the hop limit cut a flood short. */
static void mesh_print_relay_counters(const Mesh *m) {
  static const char *const names[13] = {"relayed",     "forward attempts", "queued",      "queue length",
                                        "already seen", "all holders",      "peer rate",   "queue full",
                                        "budget hits",  "overdue",          "hop limit",   "ttl clamped",
                                        "seen evictions"};
  uint64_t sum[13] = {0};
  for (int i = 0; i < m->n; ++i) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_mesh_relay_stats(clone_of(m->dev[i].handle), &s);
    if (s.code != 0) continue;
    for (int f = 0; f < 13 && (size_t)b.len >= 8 * (size_t)(f + 1); ++f) sum[f] += mesh_read_u64(b.data + 8 * f);
    release(b);
  }
  printf("  relays:");
  for (int f = 0; f < 13; ++f)
    if (f != 3) printf("%s %s %llu", f ? "," : "", names[f], (unsigned long long)sum[f]);
  printf("\n");
}

typedef struct {
  int from, to;
  KestraneByteBuffer frame; /* the frame as bytes, ready to hand over */
} MeshFrame;

/* One round: every frame the devices put out goes to its neighbour or is
 * lost; then each device ticks and its events are read. Returns the frames moved. */
static int mesh_round(Mesh *m, int64_t now, MeshFrame **pending, size_t *cap) {
  size_t count = 0;
  for (int i = 0; i < m->n; ++i) {
    for (;;) {
      KestraneCallStatus s = fresh_status();
      KestraneByteBuffer b =
          hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(m->dev[i].handle), &s);
      if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
        if (s.code == 0) release(b);
        break;
      }
      char peer[MESH_NAME];
      const uint8_t *p = read_text(b.data + 1, peer, sizeof peer);
      uint32_t n = read_u32(p);
      int j = mesh_device_named(m, peer);
      ++m->frames;
      if (j < 0 || !m->dev[i].present || !m->dev[j].present || !mesh_adjacent(m, i, j) ||
          mesh_uniform(&m->rng) < m->sc->loss) {
        ++m->lost;
      } else {
        if (count == *cap) {
          *cap = *cap * 2 + 64;
          *pending = (MeshFrame *)realloc(*pending, *cap * sizeof **pending);
        }
        (*pending)[count].from = i;
        (*pending)[count].to = j;
        (*pending)[count].frame = bytes_value(p + 4, n);
        ++count;
      }
      release(b);
    }
  }
  for (size_t k = 0; k < count; ++k) {
    MeshFrame *f = &(*pending)[k];
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(clone_of(m->dev[f->to].handle),
                                                                               text(m->dev[f->from].name), f->frame, &s);
    if (s.code != 0) release(s.error_buf);
  }
  for (int i = 0; i < m->n; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(m->dev[i].handle), &s);
    if (s.code != 0) {
      CHECK(0, "process on %s", m->dev[i].name);
      release(s.error_buf);
    }
    mesh_drain_events(m, i, now);
  }
  return (int)count;
}

static int mesh_settled(const Mesh *m) {
  for (int k = 0; k < m->messages; ++k)
    if (!m->msg[k].sent || m->msg[k].delivered + m->msg[k].failed == 0) return 0;
  return 1;
}

static void mesh_send_due(Mesh *m, int64_t now) {
  for (int k = 0; k < m->messages; ++k) {
    MeshMessage *msg = &m->msg[k];
    if (msg->sent || msg->send_at > now) continue;
    char content[96], out[256] = {0};
    snprintf(content, sizeof content, "message %d from %s", k, m->dev[msg->from].name);
    msg->sent = 1;
    if (!send_text(m->dev[msg->from].handle, m->dev[msg->to].name, content, strlen(content), out, sizeof out)) {
      CHECK(0, "send %d refused: %s", k, out);
      snprintf(msg->id, sizeof msg->id, "refused-%d", k);
      msg->failed = 1;
      continue;
    }
    memcpy(msg->id, out, sizeof msg->id - 1);
  }
}

static void mesh_leave_and_return(Mesh *m, int64_t now) {
  for (int i = 0; i < m->n; ++i) {
    MeshDevice *d = &m->dev[i];
    if (d->present && d->leave_at >= 0 && now >= d->leave_at && now < d->back_at) {
      mesh_set_links(m, i, 0);
      d->present = 0;
    } else if (!d->present && now >= d->back_at) {
      d->present = 1;
      mesh_set_links(m, i, 1);
    }
  }
}

/* Runs one scenario; returns 1 when its checks held. */
static int mesh_run(const char *title, const MeshScenario *sc) {
  static Mesh mesh;
  Mesh *m = &mesh;
  const int failed_before = failed;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  if (!mesh_build(m, sc)) {
    CHECK(0, "%s: building the mesh", title);
    return 0;
  }
  MeshFrame *pending = NULL;
  size_t cap = 0;
  const int64_t start = kestrane_test_clock_now_ms();
  int64_t now = 0, quiet_since = 0;
  while (now < sc->limit_ms) {
    mesh_leave_and_return(m, now);
    mesh_send_due(m, now);
    if (mesh_round(m, now, &pending, &cap) > 0) quiet_since = now;
    if (now > sc->send_for_ms && mesh_settled(m)) break;
    /* Short steps while frames move, longer ones once the air is quiet:
     * the relays hold frames back for a fraction of a second, retries wait
     * seconds. */
    const int64_t step = now - quiet_since < 3000 ? 100 : 1000;
    kestrane_test_clock_advance_ms(step);
    now = kestrane_test_clock_now_ms() - start;
  }
  free(pending);
  clock_gettime(CLOCK_MONOTONIC, &t1);

  int near = 0, arrived = 0, sealed = 0, acknowledged = 0, gave_up = 0, open = 0, twice = 0, both = 0, unheard = 0;
  int64_t last_settled = 0;
  for (int k = 0; k < m->messages; ++k) {
    const MeshMessage *msg = &m->msg[k];
    ++near;
    arrived += msg->received > 0;
    sealed += msg->received_sealed > 0;
    acknowledged += msg->delivered > 0;
    gave_up += msg->failed > 0 && msg->delivered == 0;
    open += msg->delivered + msg->failed == 0;
    both += msg->delivered + msg->failed > 1;
    twice += msg->received > 1;
    unheard += msg->received > 0 && msg->delivered == 0;
    if (msg->settled_at > last_settled) last_settled = msg->settled_at;
    if (msg->delivered + msg->failed != 1)
      fprintf(stderr, "  %s: %d links, delivered %d, failed %d\n", msg->id, msg->distance, msg->delivered,
              msg->failed);
    if (msg->failed && msg->delivered == 0) printf("  %s failed at %d links: %s\n", msg->id, msg->distance, msg->fail_reason);
  }
  const double share = near ? (double)arrived / near : 0.0;
  printf("%s: %d devices, %d messages at most %d links apart, %.0f%% of frames lost, %d devices away a while\n",
         title, m->n, near, sc->max_distance, sc->loss * 100, sc->leavers);
  printf("  arrived %d (%.1f%%), sealed %d, acknowledged %d, failed %d (arrived though %d), unsettled %d, "
         "surfaced twice %d\n",
         arrived, share * 100, sealed, acknowledged, gave_up, unheard, open, twice);
  printf("  the last settled %.1f min after the start\n", (double)last_settled / 60000.0);
  printf("  %llu frames on the air, %llu lost; %.1f min of the test clock in %.1f s\n",
         (unsigned long long)m->frames, (unsigned long long)m->lost, (double)now / 60000.0,
         (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  printf("  by links apart (sent/arrived/acknowledged/arrived but failed):");
  for (int d = 1; d <= sc->max_distance; ++d) {
    int n = 0, got = 0, acked = 0, lost_ack = 0;
    for (int k = 0; k < m->messages; ++k) {
      if (m->msg[k].distance != d) continue;
      ++n;
      got += m->msg[k].received > 0;
      acked += m->msg[k].delivered > 0;
      lost_ack += m->msg[k].received > 0 && m->msg[k].delivered == 0;
    }
    printf(" %d:%d/%d/%d/%d", d, n, got, acked, lost_ack);
  }
  printf("\n");
  mesh_print_relay_counters(m);
  CHECK(open == 0, "%s: %d messages without an outcome", title, open);
  CHECK(both == 0, "%s: %d messages with two outcomes", title, both);
  CHECK(twice == 0, "%s: %d messages surfaced twice", title, twice);
  CHECK(unheard * 50 <= near, "%s: %d of %d arrived without their sender learning it", title, unheard, near);
  CHECK(share >= sc->min_arrived, "%s: %.1f%% arrived, wanted %.0f%%", title, share * 100, sc->min_arrived * 100);
  if (sc->sealed) CHECK(sealed == arrived, "%s: %d of %d arrived in the clear", title, arrived - sealed, arrived);

  for (int i = 0; i < m->n; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(m->dev[i].handle), &s);
    hostbind_kestrane_hostbind_fn_free_kestrane(m->dev[i].handle, &s);
  }
  if (m->root[0]) {
    char cmd[300];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", m->root);
    if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", m->root);
  }
  return failed == failed_before;
}

int main(int argc, char **argv) {
  kestrane_test_clock_reset(1700000000000ll, 72);
  /* 56 devices, 100 messages at most 8 links apart, 30% lost, 5 devices
   * away 30 to 120 s; 30 devices with MLS required. An hour of the test
   * clock at most: every retry ends in a quarter of that. */
  MeshScenario plain = {8, 7, 100, 8, 0.3, 5, 0, 180000, 3600000, 0.95, 1};
  MeshScenario sealed = {6, 5, 30, 8, 0.3, 3, 1, 180000, 3600000, 0.90, 2};
  if (argc > 1 && strcmp(argv[1], "--full") == 0) {
    plain.width = plain.height = 10;
    plain.messages = 200;
    plain.leavers = 10;
    sealed.messages = 60;
  } else if (argc > 4 && (strcmp(argv[1], "--plain") == 0 || strcmp(argv[1], "--sealed") == 0)) {
    MeshScenario *one = strcmp(argv[1], "--plain") == 0 ? &plain : &sealed;
    one->width = atoi(argv[2]);
    one->height = atoi(argv[3]);
    one->messages = atoi(argv[4]);
    if (argc > 5) one->seed = strtoull(argv[5], NULL, 10);
    if (argc > 6) one->loss = atof(argv[6]);
    if (argc > 7) one->leavers = atoi(argv[7]);
    mesh_run(argv[1] + 2, one);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
  }
  mesh_run("plain", &plain);
  mesh_run("sealed", &sealed);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
