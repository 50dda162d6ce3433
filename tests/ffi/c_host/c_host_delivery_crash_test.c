/* Crashes at seeded points of the delivery road, through the public header
 * alone. A child process holds two handles on sealed file stores, Alice
 * (the sender) and Bob (the receiver), with a confirmed session, and sends
 * a few messages; it kills itself (SIGKILL) inside Bob's message_received
 * callback or inside Alice's message_delivered callback, and the next child
 * restarts both from their stores. Each host "has" an event once its
 * callback has written it to the parent; a kill before that write is a kill
 * before the host got it.
 *
 * Over all lives: no message reported delivered that Bob's host did not
 * get, every id Alice's host was given ends in exactly one outcome, and a
 * message reaches Bob's host twice only after a kill between his host
 * having it and the callback returning (the header says it may then). */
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
#include "c_host_watch.h"

enum { KILL_LIVES = 110, MESSAGES_PER_LIFE = 3, MAX_MESSAGES = (KILL_LIVES + 2) * MESSAGES_PER_LIFE };
enum { ALICE_CALLBACK = 1, BOB_CALLBACK = 2 };
enum { KILL_NONE = 0, KILL_IN_RECEIVED = 1, KILL_IN_DELIVERED = 2 };

/* ------------------------------------------------------------ the child */

static int report_fd = -1;
static int kill_kind = KILL_NONE;
static int kill_nth;
static int kill_after_report;
static int seen_of_kind;

static void report(const char *line) {
  size_t n = strlen(line);
  while (n > 0) {
    ssize_t w = write(report_fd, line, n);
    if (w <= 0) _exit(3);
    line += w;
    n -= (size_t)w;
  }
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
  char id[80], content[64], line[256];
  const char *tag = NULL;
  int kind = KILL_NONE;
  if (handle == BOB_CALLBACK && strstr(json, "\"type\":\"message_received\"")) {
    tag = "R";
    kind = KILL_IN_RECEIVED;
  } else if (handle == ALICE_CALLBACK && strstr(json, "\"type\":\"message_delivered\"")) {
    tag = "D";
    kind = KILL_IN_DELIVERED;
  } else if (handle == ALICE_CALLBACK && strstr(json, "\"type\":\"message_failed\"")) {
    tag = "F";
  }
  if (!tag || !json_string_member(json, "message_id", id, sizeof id)) return;
  if (kind == KILL_IN_RECEIVED && !json_string_member(json, "content", content, sizeof content)) content[0] = '\0';
  const int kill_here = kind != KILL_NONE && kind == kill_kind && ++seen_of_kind == kill_nth;
  if (kill_here && !kill_after_report) kill(getpid(), SIGKILL);
  snprintf(line, sizeof line, "%s %s %s\n", tag, id, kind == KILL_IN_RECEIVED ? content : "-");
  report(line);
  if (kill_here) kill(getpid(), SIGKILL);
}
static const KestraneVTableEventCallback kCrashEventTable = {cb_release, cb_clone, cb_on_event};

static KestraneByteBuffer crash_config(const char *user, int key_exchange) {
  ConfigFields c = {0};
  c.internet = 1;
  c.encryption = c.queue_until_session = c.require_encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

static uint64_t open_handle(const char *root, const char *user, int key_exchange, uint64_t callback) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(crash_config(user, key_exchange), &s);
  if (s.code != 0 || h == 0) _exit(4);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_event_callback(clone_of(h), callback, &s);
  initialize_file_store_mls(h, root, user, 0x5A);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  return h;
}

static void address_of(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
  out[0] = '\0';
  if (s.code == 0 && b.len > 5 && b.data[0] == 1) {
    size_t n = read_u32(b.data + 1);
    if (n < cap && n + 5 <= (size_t)b.len) {
      memcpy(out, b.data + 5, n);
      out[n] = '\0';
    }
  }
  if (s.code == 0) release(b);
}

/* Every frame waiting in `from`'s Internet queue, fed to `to`. */
static int move_frames(uint64_t from, const char *from_addr, uint64_t to) {
  int moved = 0;
  InternetFrame f;
  while (next_internet_frame(from, &f)) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(f.id), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_addr),
                                                                             bytes_value(f.data, f.len), &s);
    release(f.buffer);
    ++moved;
  }
  return moved;
}

static void pump(uint64_t alice, const char *a, uint64_t bob, const char *b, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(alice), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(bob), &s);
    int moved = move_frames(alice, a, bob);
    moved += move_frames(bob, b, alice);
    if (moved == 0 && i > 0) return;
  }
}

/* Alice makes herself known, Bob answers with his key package, Alice sets
 * the session up. */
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
  return readiness(alice, b) == SESSION_CONFIRMED && readiness(bob, a) == SESSION_CONFIRMED;
}

/* One life: open both, set up the session on the first, send `count`
 * messages from `first`, pump; `final_life` pumps longer and closes. */
static void life(const char *root, int first, int count, int setup, int final_life) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kCrashEventTable);
  alarm(20);
  uint64_t alice = open_handle(root, "alice", 0, ALICE_CALLBACK);
  uint64_t bob = open_handle(root, "bob", 1, BOB_CALLBACK);
  char a[128], b[128], line[256];
  address_of(alice, a, sizeof a);
  address_of(bob, b, sizeof b);
  if (setup && !establish(alice, a, bob, b)) _exit(5);
  pump(alice, a, bob, b, 4);
  for (int k = first; k < first + count; ++k) {
    char content[32];
    snprintf(content, sizeof content, "m%d", k);
    KestraneCallStatus s = fresh_status();
    Enc prio = {0};
    put_u32(&prio, 2);
    Enc no_reply = {0};
    put_u8(&no_reply, 0);
    KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
        clone_of(alice), text(b), text(content), done(&prio), done(&no_reply), &s);
    if (s.code != 0) _exit(6);
    snprintf(line, sizeof line, "S %.*s %s\n", (int)id.len, (const char *)id.data, content);
    release(id);
    report(line);
    /* Now and then the frames move before the next send. */
    if ((k & 1) == 0) pump(alice, a, bob, b, 3);
  }
  pump(alice, a, bob, b, final_life ? 12 : 6);
  if (final_life) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(alice), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(bob), &s);
  }
  _exit(0);
}

/* ------------------------------------------------------------ the parent */

typedef struct {
  char id[80];
  char content[64];
  int received; /* times Bob's host got it */
  int delivered;
  int failed;
} Sent;

static Sent sent[MAX_MESSAGES];
static int sent_count;
static int unknown_ids;

static Sent *find_sent(const char *id) {
  for (int i = 0; i < sent_count; ++i)
    if (strcmp(sent[i].id, id) == 0) return &sent[i];
  return NULL;
}

static void take_line(char *line) {
  char tag[4], id[80], extra[64];
  if (sscanf(line, "%3s %79s %63s", tag, id, extra) != 3) return;
  if (tag[0] == 'S') {
    if (sent_count < MAX_MESSAGES) {
      snprintf(sent[sent_count].id, sizeof sent[sent_count].id, "%s", id);
      snprintf(sent[sent_count].content, sizeof sent[sent_count].content, "%s", extra);
      ++sent_count;
    }
    return;
  }
  Sent *m = find_sent(id);
  if (!m) {
    ++unknown_ids;
    return;
  }
  if (tag[0] == 'R') {
    CHECK(strcmp(extra, m->content) == 0, "Bob got %s for %s", extra, m->content);
    ++m->received;
  } else if (tag[0] == 'D') {
    ++m->delivered;
  } else if (tag[0] == 'F') {
    ++m->failed;
  }
}

/* Runs one life in a child and reads its reports until it ends; returns the wait status. */
static int run_life(const char *root, int first, int count, int setup, int final_life) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(fds[0]);
    report_fd = fds[1];
    life(root, first, count, setup, final_life);
  }
  close(fds[1]);
  char buf[4096], line[512];
  size_t at = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || at + 1 >= sizeof line) {
        line[at] = '\0';
        take_line(line);
        at = 0;
      } else {
        line[at++] = buf[i];
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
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
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the session was set up (status %d)", status);
  int next = 0, kills = 0, reported_kills = 0;
  for (int i = 0; i < KILL_LIVES; ++i) {
    seed = seed * 1103515245u + 12345u;
    const unsigned r = seed >> 8;
    kill_kind = (r & 1) ? KILL_IN_DELIVERED : KILL_IN_RECEIVED;
    kill_nth = 1 + (int)((r >> 1) % MESSAGES_PER_LIFE);
    /* Only a received message may be killed after its host has it. */
    kill_after_report = kill_kind == KILL_IN_RECEIVED && ((r >> 4) % 4) == 0;
    seen_of_kind = 0;
    status = run_life(dir, next, MESSAGES_PER_LIFE, 0, 0);
    next += MESSAGES_PER_LIFE;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      if (kill_after_report) ++reported_kills;
    } else {
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "life %d ended with status %d", i, status);
    }
  }
  kill_kind = KILL_NONE;
  status = run_life(dir, next, 0, 0, 1);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the last life ended cleanly (status %d)", status);

  CHECK(kills >= 100, "at least 100 lives were killed at their point (%d)", kills);
  CHECK(unknown_ids == 0, "%d events named ids the host was never given", unknown_ids);
  int duplicates = 0, delivered = 0;
  for (int i = 0; i < sent_count; ++i) {
    const Sent *m = &sent[i];
    CHECK(m->delivered + m->failed == 1, "%s (%s) ends in one outcome: %d delivered, %d failed", m->id, m->content,
          m->delivered, m->failed);
    CHECK(!m->delivered || m->received >= 1, "%s (%s) reported delivered, but Bob's host never got it", m->id,
          m->content);
    if (m->received > 1) duplicates += m->received - 1;
    delivered += m->delivered;
  }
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
