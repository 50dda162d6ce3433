/* Crashes at seeded points of the delivery roads, through the public header
 * alone. A child process holds two handles on sealed file stores, Alice
 * (the sender) and Bob (the receiver), with a confirmed session and a group
 * of the two, and sends a few messages on one road: one-to-one, or as group
 * copies (with the test hooks also the road of messages that arrive before
 * their session and are opened once it comes). It kills itself (SIGKILL)
 * when Bob's host takes his nth message or when Alice's host takes her nth
 * message_delivered, and the next child restarts both from their stores.
 * Bob's host takes events in his callback in some lives and polls them in
 * others, after every frame has moved: the acknowledgements then reach
 * Alice, and her message_delivered may kill the process, before his host
 * has the messages. A host "has" a callback's event once it has written it
 * to the parent, a kill before that write being a kill before the host got
 * it, and a polled one once poll_event returned it.
 *
 * Over all lives: no message reported delivered that Bob's host did not
 * get, every id Alice's host was given ends in exactly one outcome, and a
 * message reaches Bob's host twice only after a kill between his host
 * having it and the callback returning, or his next poll_event (the header
 * says it may then). */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_pipe.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#ifdef KESTRANE_TEST_HOOKS
#include "test_hooks.h"
enum { ROADS = 3 };
#else
enum { ROADS = 2 };
#endif

enum { KILL_LIVES = 120, MESSAGES_PER_LIFE = 3, MAX_MESSAGES = (KILL_LIVES + 2) * MESSAGES_PER_LIFE };
enum { ALICE_CALLBACK = 1, BOB_CALLBACK = 2 };
enum { KILL_NONE = 0, KILL_IN_RECEIVED = 1, KILL_IN_DELIVERED = 2 };
enum { ROAD_DIRECT = 0, ROAD_GROUP = 1, ROAD_DELAYED = 2 };
static const char *const kRoadNames[] = {"one-to-one", "group copies", "opened once its session came"};

/* ------------------------------------------------------------ the child */

static int report_fd = -1;
static int kill_kind = KILL_NONE;
static int kill_nth;
static int kill_after_report;
static int seen_of_kind;
static int road;
static int bob_polls;

static void report(const char *line) { pipe_line(report_fd, line); }

/* One event a host took. Bob's messages are named by their content: a group
 * message carries the group's own id, not the id of the copy Alice sent. */
static void take_event(uint64_t who, const char *json) {
  char id[80], content[64], line[256];
  const char *tag = NULL;
  int kind = KILL_NONE;
  if (who == BOB_CALLBACK && (strstr(json, "\"type\":\"message_received\"") ||
                              strstr(json, "\"type\":\"group_message_received\""))) {
    tag = "R";
    kind = KILL_IN_RECEIVED;
  } else if (who == ALICE_CALLBACK && strstr(json, "\"type\":\"message_delivered\"")) {
    tag = "D";
    kind = KILL_IN_DELIVERED;
  } else if (who == ALICE_CALLBACK && strstr(json, "\"type\":\"message_failed\"")) {
    tag = "F";
  }
  if (!tag || !json_string_member(json, "message_id", id, sizeof id)) return;
  if (kind == KILL_IN_RECEIVED && !json_string_member(json, "content", content, sizeof content)) content[0] = '\0';
  const int kill_here = kind != KILL_NONE && kind == kill_kind && ++seen_of_kind == kill_nth;
  /* A polled event is the host's once poll_event returned it. */
  const int had = kill_after_report || (who == BOB_CALLBACK && bob_polls);
  if (kill_here && !had) kill(getpid(), SIGKILL);
  /* How the message reached Bob's host: the road it was sent on must show. */
  const char *how = strstr(json, "\"type\":\"group_message_received\"") ? "group"
                    : strstr(json, "\"transport\":\"delayed\"")           ? "delayed"
                                                                            : "direct";
  snprintf(line, sizeof line, "%s %s %s %s\n", tag, id, kind == KILL_IN_RECEIVED ? content : "-",
           kind == KILL_IN_RECEIVED ? how : "-");
  report(line);
  if (kill_here) kill(getpid(), SIGKILL);
}

static void cb_release(uint64_t handle) { (void)handle; }
static uint64_t cb_clone(uint64_t handle) { return handle; }
static void cb_on_event(uint64_t handle, KestraneByteBuffer json_buffer, void *out, KestraneCallStatus *status) {
  (void)out;
  (void)status;
  char json[8192];
  size_t n = (size_t)json_buffer.len < sizeof json - 1 ? (size_t)json_buffer.len : sizeof json - 1;
  memcpy(json, json_buffer.data, n);
  json[n] = '\0';
  release(json_buffer);
  take_event(handle, json);
}
static const KestraneVTableEventCallback kCrashEventTable = {cb_release, cb_clone, cb_on_event};

/* Bob's host without a callback: every queued event, in order. */
static void poll_bob(uint64_t bob) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(bob), &s);
    int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    char json[8192];
    if (present) {
      size_t n = read_u32(b.data + 1);
      if (n > sizeof json - 1) n = sizeof json - 1;
      memcpy(json, b.data + 5, n);
      json[n] = '\0';
    }
    if (s.code == 0) release(b);
    if (!present) return;
    take_event(BOB_CALLBACK, json);
  }
}

/* `callback` 0: the host polls. */
static uint64_t open_handle(const char *root, const char *user, int key_exchange, uint64_t callback) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(sealed_internet_config(user, key_exchange), &s);
  if (s.code != 0 || h == 0) _exit(4);
  if (callback) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_set_event_callback(clone_of(h), callback, &s);
  }
  initialize_file_store_mls(h, root, user, 0x5A);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  return h;
}

static void pump(uint64_t alice, const char *a, uint64_t bob, const char *b, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(alice), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(bob), &s);
    int moved = move_internet_frames(alice, a, bob);
    moved += move_internet_frames(bob, b, alice);
    if (bob_polls) poll_bob(bob);
    if (moved == 0 && i > 0) return;
  }
}

/* The first group the handle is in, or "" when none. */
static void first_group(uint64_t h, char *out, size_t cap) {
  out[0] = '\0';
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer listed = hostbind_kestrane_hostbind_fn_method_kestrane_list_groups(clone_of(h), &s);
  if (s.code != 0) return;
  if (listed.len >= 8 && read_u32(listed.data) >= 1) {
    size_t n = read_u32(listed.data + 4);
    if (n < cap && n + 8 <= (size_t)listed.len) {
      memcpy(out, listed.data + 8, n);
      out[n] = '\0';
    }
  }
  release(listed);
}

/* Alice makes herself known, Bob answers with his key package, Alice sets
 * the session up; then a group of the two. */
static int establish(uint64_t alice, const char *a, uint64_t bob, const char *b) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(alice), text(b), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  pump(alice, a, bob, b, 4);
  s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  if (s.code == 0) release(w);
  pump(alice, a, bob, b, 8);
  if (readiness(alice, b) != SESSION_CONFIRMED || readiness(bob, a) != SESSION_CONFIRMED) return 0;
  s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(alice), text("crash"), &s);
  if (s.code != 0) return 0;
  release(created);
  char gid[256], joined[256];
  first_group(alice, gid, sizeof gid);
  for (int attempt = 0; attempt < 4; ++attempt) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(alice), text(gid), text(b), &s);
    if (s.code == 0) break;
    release(s.error_buf);
    /* The invite wants a key package of Bob's: ask for one. */
    s = fresh_status();
    pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(clone_of(alice), text(b),
                                                                             raw("\0\0\0\1", 4), &s);
    if (s.code == 0) release(pid);
    pump(alice, a, bob, b, 4);
  }
  pump(alice, a, bob, b, 8);
  first_group(bob, joined, sizeof joined);
  return gid[0] != '\0' && strcmp(gid, joined) == 0;
}

#ifdef KESTRANE_TEST_HOOKS
/* A field of a record: its u32 length, then its bytes. */
static const uint8_t *field_of(const uint8_t *p, const uint8_t *end, const uint8_t **data, size_t *len) {
  if (!p || end - p < 4) return NULL;
  *len = read_u32(p);
  if ((size_t)(end - p - 4) < *len) return NULL;
  *data = p + 4;
  return p + 4 + *len;
}

/* Both drop the session; Alice sets a new one up from a key package of
 * Bob's and takes it as confirmed, as proof from Bob would make her, while
 * its Welcome is still with the host: her next messages reach Bob before he
 * holds the session, and wait for it. The Welcome, as `join_session` takes it. */
static KestraneByteBuffer session_ahead_of_its_welcome(uint64_t alice, const char *a, uint64_t bob, const char *b) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer kp = hostbind_kestrane_hostbind_fn_method_kestrane_mls_generate_key_package(clone_of(bob), &s);
  if (s.code != 0) _exit(10);
  const uint8_t *end = kp.data + kp.len, *data = NULL;
  size_t len = 0;
  const uint8_t *p = field_of(kp.data, end, &data, &len); /* key package id */
  p = field_of(p, end, &data, &len);                       /* user */
  p = field_of(p, end, &data, &len);                       /* the key package */
  if (!p) _exit(10);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_delete_session(clone_of(alice), text(b), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_delete_session(clone_of(bob), text(a), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(clone_of(alice), text(b), bytes_value(data, len),
                                                                       &s);
  release(kp);
  if (s.code != 0) _exit(11);
  s = fresh_status();
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_mls_create_session(clone_of(alice), text(b), &s);
  if (s.code != 0) _exit(12);
  if (kestrane_test_confirm_session(alice, b) != 0) _exit(13);
  return welcome;
}
#endif

/* One life: open both, set up the session and the group on the first, send
 * `count` messages from `first` on the life's road, pump; `final_life`
 * pumps longer and closes. */
static void life(const char *root, int first, int count, int setup, int final_life) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kCrashEventTable);
  alarm(20);
  uint64_t alice = open_handle(root, "alice", 0, ALICE_CALLBACK);
  uint64_t bob = open_handle(root, "bob", 1, bob_polls ? 0 : BOB_CALLBACK);
  char a[128], b[128], gid[256], line[256];
  address_of(alice, a, sizeof a);
  address_of(bob, b, sizeof b);
  if (setup && !establish(alice, a, bob, b)) _exit(5);
  pump(alice, a, bob, b, 4);
  first_group(alice, gid, sizeof gid);
  KestraneByteBuffer welcome = {0};
#ifdef KESTRANE_TEST_HOOKS
  if (road == ROAD_DELAYED && count > 0) welcome = session_ahead_of_its_welcome(alice, a, bob, b);
#endif
  for (int k = first; k < first + count; ++k) {
    char content[32];
    snprintf(content, sizeof content, "m%d", k);
    KestraneCallStatus s = fresh_status();
    if (road == ROAD_GROUP) {
      KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
          clone_of(alice), text(gid), text(content), raw("\0", 1), raw("\0", 1), &s);
      if (s.code != 0 || ids.len < 8 || read_u32(ids.data) != 1) _exit(6);
      snprintf(line, sizeof line, "S %.*s %s\n", (int)read_u32(ids.data + 4), (const char *)ids.data + 8, content);
      release(ids);
    } else {
      Enc prio = {0};
      put_u32(&prio, 2);
      Enc no_reply = {0};
      put_u8(&no_reply, 0);
      KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
          clone_of(alice), text(b), text(content), done(&prio), done(&no_reply), &s);
      if (s.code != 0) _exit(6);
      snprintf(line, sizeof line, "S %.*s %s\n", (int)id.len, (const char *)id.data, content);
      release(id);
    }
    report(line);
    /* Now and then the frames move before the next send. */
    if ((k & 1) == 0) pump(alice, a, bob, b, 3);
  }
#ifdef KESTRANE_TEST_HOOKS
  if (welcome.len > 0) {
    pump(alice, a, bob, b, 3);
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer joined = hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone_of(bob), welcome, &s);
    if (s.code != 0) _exit(14);
    release(joined);
  }
#else
  (void)welcome;
#endif
  pump(alice, a, bob, b, final_life ? 12 : 6);
  if (final_life) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(alice), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(bob), &s);
    if (bob_polls) poll_bob(bob);
  }
  _exit(0);
}

/* ------------------------------------------------------------ the parent */

typedef struct {
  char id[80];
  char content[64];
  int road;
  int received; /* times Bob's host got it */
  int delivered;
  int failed;
} Sent;

static Sent sent[MAX_MESSAGES];
static int sent_count;
static int unknown_received;

static Sent *find_sent(const char *id, const char *content) {
  for (int i = 0; i < sent_count; ++i)
    if (id ? strcmp(sent[i].id, id) == 0 : strcmp(sent[i].content, content) == 0) return &sent[i];
  return NULL;
}

static void take_line(char *line) {
  char tag[4], id[80], extra[64], how[16] = "-";
  if (sscanf(line, "%3s %79s %63s %15s", tag, id, extra, how) < 3) return;
  if (tag[0] == 'S') {
    if (sent_count < MAX_MESSAGES) {
      snprintf(sent[sent_count].id, sizeof sent[sent_count].id, "%s", id);
      snprintf(sent[sent_count].content, sizeof sent[sent_count].content, "%s", extra);
      sent[sent_count].road = road;
      ++sent_count;
    }
    return;
  }
  Sent *m = tag[0] == 'R' ? find_sent(NULL, extra) : find_sent(id, NULL);
  /* The group's own control messages are acknowledged too: an outcome may
   * name one; a message Bob's host got must be one of Alice's. */
  if (!m) {
    if (tag[0] == 'R') ++unknown_received;
    return;
  }
  if (tag[0] == 'R') {
    static const char *const kHow[] = {"direct", "group", "delayed"};
    CHECK(m->road == ROAD_GROUP || strcmp(id, m->id) == 0, "Bob got %s as %s, sent as %s", extra, id, m->id);
    CHECK(strcmp(how, kHow[m->road]) == 0, "%s, sent %s, reached Bob's host as %s", extra, kRoadNames[m->road], how);
    ++m->received;
  } else if (tag[0] == 'D') {
    ++m->delivered;
  } else if (tag[0] == 'F') {
    ++m->failed;
  }
}

/* Runs one life in a child and reads its reports until it ends; returns the wait status. */
static int run_life(const char *root, int first, int count, int setup, int final_life) {
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) return -1;
  if (child == 0) {
    report_fd = fd;
    life(root, first, count, setup, final_life);
  }
  pipe_read_lines(fd, take_line);
  return reported_end(child, fd);
}

int main(void) {
  /* A memory file system where there is one: the stores sync every write,
   * and a hundred lives of them need not wait on a disk. */
  char root[] = "/dev/shm/kestrane-c-crash-XXXXXX";
  char disk_root[] = "/tmp/kestrane-c-crash-XXXXXX";
  char *dir = mkdtemp(root);
  if (!dir) dir = mkdtemp(disk_root);
  if (!dir) return 2;
  unsigned seed = 0x43u;
  int status = run_life(dir, 0, 0, 1, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the session and the group were set up (status %d)", status);
  int next = 0, kills = 0, reported_kills = 0;
  int kills_on[ROADS] = {0};
  for (int i = 0; i < KILL_LIVES; ++i) {
    seed = seed * 1103515245u + 12345u;
    const unsigned r = seed >> 8;
    road = (int)((r >> 6) % ROADS);
    kill_kind = (r & 1) ? KILL_IN_DELIVERED : KILL_IN_RECEIVED;
    kill_nth = 1 + (int)((r >> 1) % MESSAGES_PER_LIFE);
    /* Only a received message may be killed after its host has it. */
    kill_after_report = kill_kind == KILL_IN_RECEIVED && ((r >> 4) % 4) == 0;
    /* Off the one-to-one road Bob's host always polls. */
    bob_polls = road != ROAD_DIRECT || ((r >> 9) & 1);
    seen_of_kind = 0;
    status = run_life(dir, next, MESSAGES_PER_LIFE, 0, 0);
    next += MESSAGES_PER_LIFE;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      ++kills_on[road];
      /* A polled event is settled at the next poll: one Bob's host had polled
       * when the process was killed comes once more. */
      if (kill_kind == KILL_IN_RECEIVED && (kill_after_report || bob_polls)) ++reported_kills;
    } else {
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "life %d (%s) ended with status %d", i, kRoadNames[road],
            status);
    }
  }
  kill_kind = KILL_NONE;
  road = ROAD_DIRECT;
  bob_polls = 0;
  status = run_life(dir, next, 0, 0, 1);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the last life ended cleanly (status %d)", status);

  CHECK(kills >= 100, "at least 100 lives were killed at their point (%d)", kills);
  for (int k = 0; k < ROADS; ++k) CHECK(kills_on[k] >= 20, "%d kills on the road %s", kills_on[k], kRoadNames[k]);
  CHECK(unknown_received == 0, "Bob's host got %d messages Alice never sent", unknown_received);
  int duplicates = 0, delivered = 0, sent_on[ROADS] = {0};
  for (int i = 0; i < sent_count; ++i) {
    const Sent *m = &sent[i];
    ++sent_on[m->road];
    CHECK(m->delivered + m->failed == 1, "%s (%s, %s) ends in one outcome: %d delivered, %d failed", m->id, m->content,
          kRoadNames[m->road], m->delivered, m->failed);
    CHECK(!m->delivered || m->received >= 1, "%s (%s, %s) reported delivered, but Bob's host never got it", m->id,
          m->content, kRoadNames[m->road]);
    if (m->received > 1) duplicates += m->received - 1;
    delivered += m->delivered;
  }
  for (int k = 0; k < ROADS; ++k) CHECK(sent_on[k] >= 30, "%d messages on the road %s", sent_on[k], kRoadNames[k]);
  CHECK(duplicates <= reported_kills, "%d repeated messages, %d kills after a host had one", duplicates,
        reported_kills);
  CHECK(delivered >= sent_count - sent_count / 10, "most messages are delivered (%d of %d)", delivered, sent_count);
  printf("delivery crash: %d messages, %d kills, %d delivered, %d repeated; %d passed, %d failed\n", sent_count,
         kills, delivered, duplicates, passed, failed);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  return failed == 0 ? 0 : 1;
}
