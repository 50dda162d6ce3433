/* A sealed file from Alice to Bob, the process of both killed at every point
 * of its transfer and restarted, through the public header on the test
 * clock. The file is five chunks over the Internet link, kept as one piece
 * over the journal's record limit (so it goes to a file of its own, past
 * the journal); a session between the two is set up once, and each case
 * starts from that saved state.
 *
 * The step: Alice's host sends the file, then rounds run until nothing
 * moves: each device processes and its frames go to the other, then each
 * host polls its events, Alice's first. Killed (SIGKILL; both devices share
 * the process):
 *   - on the host's own stores (c_host_crash_store.h: every write survives
 *     a kill as made), after each write of Alice and after each of Bob;
 *   - there too, after each library call of the step, and so between each
 *     call and the host's poll that would have taken what it raised;
 *   - on sealed file stores, at a power loss at each journal sync of the
 *     step (the test hooks' sync seam fails it and loses what was written
 *     since the sync before, and the process dies as that call returns),
 *     and after each library call of the step (what no sync covered is lost
 *     from both journals).
 * A call after which nothing in the stores changed and whose host took no
 * event leaves the state of the call before it, so it is not a case again.
 * The next process opens both from what is left, and the test clock runs
 * for two minutes, long enough for every retry to have run. Then, over both
 * lives, for each id send_file returned: it ends in one outcome (media_sent
 * or media_send_failed) at Alice's host, never two different ones and
 * nothing after media_sent (the same one may come once more after the
 * restart, when the process ended during its hand-over, as the header says
 * of messages); when it is media_sent Bob's host got the file; Bob's host
 * gets each file byte for byte, at most once in a life, and never hears it
 * failed once it has it. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_crash_store.h"
#include "c_host_dirs.h"
#include "c_host_encoding.h"
#include "c_host_pipe.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

enum { DEVICES = 2, ALICE = 0, BOB = 1 };
static const char *const kNames[DEVICES] = {"alice", "bob"};
/* Five chunks over the Internet link (256 KiB each), one piece of more than 1 MiB. */
enum { FILE_BYTES = 1200000 };

/* ------------------------------------------------------------ the child's kill points */

enum { KILL_NONE, KILL_WRITE, KILL_CALL, KILL_POWER_AT_SYNC, KILL_POWER_AFTER_CALL };
static int report_fd = -1;
static int on_files; /* sealed file stores (the power-loss table) */
static int kill_mode, kill_at, kill_victim;
static int stepping;  /* the step runs: its calls are counted */
static int counting;  /* and reported, with the writes and the syncs */
static int calls;
static uint64_t power_base;

static void report(const char *line) { pipe_line(report_fd, line); }

/* Each write while counting; the write a kill follows, so that the parent
 * sees the kill land where it was counted. */
static void report_write(int device, int n, const char *what) {
  if (!counting && !(kill_mode == KILL_WRITE && device == kill_victim && n == kill_at)) return;
  char line[256];
  snprintf(line, sizeof line, "%c %d %d %s\n", counting ? 'W' : 'K', device, n, what);
  report(line);
}

static void power_lost(void);

/* After each library call while the step runs: a kill or a power loss
 * after this call, or at the armed sync (it failed: power is lost as its
 * call returns), or the next sync is the armed one. */
static void after_call(const char *what) {
  if (!stepping) return;
  ++calls;
  if (counting) {
    /* With the stores' changes so far: a call after which nothing changed
     * leaves the state the call before it left. */
    const unsigned long long changes = on_files ? kestrane_test_store_changes_counted()
                                                : (unsigned long long)(crash_stores[ALICE].writes + crash_stores[BOB].writes);
    char line[160];
    snprintf(line, sizeof line, "C %d %llu %s\n", calls, changes, what);
    report(line);
  }
  if (kill_mode == KILL_CALL && calls == kill_at) kill(getpid(), SIGKILL);
  if (kill_mode == KILL_POWER_AFTER_CALL && calls == kill_at) power_lost();
  if (kill_mode == KILL_POWER_AT_SYNC) {
    const uint64_t made = kestrane_test_journal_syncs_attempted() - power_base;
    if (made >= (uint64_t)kill_at) power_lost();
    if (made + 1 == (uint64_t)kill_at) kestrane_test_fail_journal_syncs(1, 1);
  }
}

/* ------------------------------------------------------------ the file */

static uint8_t file_bytes[FILE_BYTES];
static char *file_base64;

static void make_file(void) {
  uint32_t x = 0x9e3779b9u;
  for (size_t i = 0; i < FILE_BYTES; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file_bytes[i] = (uint8_t)x;
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  file_base64 = (char *)malloc((FILE_BYTES + 2) / 3 * 4 + 1);
  size_t o = 0;
  for (size_t i = 0; i < FILE_BYTES; i += 3) {
    const uint32_t v = (uint32_t)file_bytes[i] << 16 | (i + 1 < FILE_BYTES ? (uint32_t)file_bytes[i + 1] << 8 : 0) |
                       (i + 2 < FILE_BYTES ? file_bytes[i + 2] : 0);
    file_base64[o++] = kAlphabet[v >> 18 & 63];
    file_base64[o++] = kAlphabet[v >> 12 & 63];
    file_base64[o++] = i + 1 < FILE_BYTES ? kAlphabet[v >> 6 & 63] : '=';
    file_base64[o++] = i + 2 < FILE_BYTES ? kAlphabet[v & 63] : '=';
  }
  file_base64[o] = '\0';
}

/* ------------------------------------------------------------ one life */

typedef struct {
  uint64_t h;
  char addr[128];
} Device;

static Device dev[DEVICES];

static void open_devices(const char *dir) {
  crash_install_store_tables();
  crash_watcher = report_write;
  for (int d = 0; d < DEVICES; ++d) {
    KestraneCallStatus s = fresh_status();
    dev[d].h = kestrane_test_new_on_test_clock(sealed_internet_config(kNames[d], d == BOB), &s);
    if (s.code != 0 || dev[d].h == 0) _exit(4);
    if (on_files) {
      const int failed_before = failed;
      initialize_file_store_mls(dev[d].h, dir, kNames[d], (uint8_t)(0x60 + d));
      if (failed != failed_before) _exit(4);
    } else {
      crash_open_store(d, dir, kNames[d]);
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(dev[d].h), crash_mls_handle(d),
                                                                    crash_state_handle(d), &s);
      if (s.code != 0) _exit(4);
    }
    address_of(dev[d].h, dev[d].addr, sizeof dev[d].addr);
    /* Retries that give up within a minute of the test clock. */
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(dev[d].h), ack_config_record(3000, 1000),
                                                                     &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(dev[d].h),
                                                                       retry_config_record(6, 500, 4000, 2.0f), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(dev[d].h), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(dev[d].h), 1, &s);
    if (s.code != 0) _exit(4);
  }
}

/* What was not synced is lost from every journal: each sync fails from here
 * with its pages dropped, the handles are freed (their closing syncs fail
 * too), and the process dies. */
static void power_lost(void) {
  stepping = 0;
  kestrane_test_fail_journal_syncs(UINT32_MAX, 1);
  for (int d = 0; d < DEVICES; ++d) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_kestrane(dev[d].h, &s);
  }
  kill(getpid(), SIGKILL);
}

/* The file events a host takes go to the parent: "E <device> <type> <file
 * id> <detail>", the detail a failure's reason, or whether a received
 * file's bytes are the file's ("ok" or "bad"). The host has an event once
 * poll_event returned it: it is reported before a kill after that call. */
static void poll_device(int d) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(dev[d].h), &s);
    const int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) {
      const size_t n = read_u32(b.data + 1);
      char *json = strndup((const char *)b.data + 5, n);
      char type[64], id[256], detail[256] = "-";
      if (json_string_member(json, "type", type, sizeof type) && strncmp(type, "file_progress", 13) != 0 &&
          (strncmp(type, "file_", 5) == 0 || strncmp(type, "media_", 6) == 0) &&
          json_string_member(json, "file_id", id, sizeof id)) {
        if (strcmp(type, "file_received") == 0) {
          const char *data = strstr(json, "\"file_data\":\"");
          const size_t len = strlen(file_base64);
          snprintf(detail, sizeof detail, "%s",
                   data && strncmp(data + 13, file_base64, len) == 0 && data[13 + len] == '"' ? "ok" : "bad");
        } else {
          json_string_member(json, "reason", detail, sizeof detail);
        }
        char line[700];
        snprintf(line, sizeof line, "E %d %s %s %s\n", d, type, id, detail);
        report(line);
      }
      free(json);
    }
    if (s.code == 0) release(b);
    after_call("poll_event");
    if (!present) return;
  }
}

/* Every frame queued at `from` to the other device; the frames moved. */
static int route(int from) {
  const int to = 1 - from;
  int moved = 0;
  InternetFrame f;
  for (;;) {
    const int more = next_internet_frame(dev[from].h, &f);
    after_call("internet_get_next_message");
    if (!more) break;
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(dev[from].h), text(f.id), &s);
    after_call("internet_confirm_sent");
    if (strcmp(f.to, dev[to].addr) == 0) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
          clone_of(dev[to].h), text(dev[from].addr), bytes_value(f.data, f.len), &s);
      after_call(from == ALICE ? "internet_message_received at Bob" : "internet_message_received at Alice");
    }
    release(f.buffer);
    ++moved;
  }
  return moved;
}

/* One round: each processes (when `tick`) and its frames move; then each
 * host takes its events, Alice's first. */
static int round_of(int tick) {
  int moved = 0;
  for (int d = 0; d < DEVICES; ++d) {
    if (tick) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(dev[d].h), &s);
      after_call("process");
    }
    moved += route(d);
  }
  for (int d = 0; d < DEVICES; ++d) poll_device(d);
  return moved;
}

/* Frames move until none is left; only the first round ticks, as the clock stands still. */
static void settle(void) {
  for (int i = 0; i < 16 && round_of(i == 0) > 0; ++i) {
  }
}

/* Rounds four seconds of the test clock apart for `seconds`, stopping once
 * `quiet` seconds passed without a frame. */
static void let_time_pass(int seconds, int quiet) {
  int still = 0;
  for (int t = 0; t < seconds && still < quiet; t += 4) {
    kestrane_test_clock_advance_ms(4000);
    still = round_of(1) > 0 ? 0 : still + 4;
  }
}

/* The session: Alice's presence brings her Bob's key package, her Welcome makes it. */
static void set_up_session(void) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  settle();
  s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), &s);
  if (s.code == 0) release(w);
  for (int i = 0; i < 8 && (readiness(dev[ALICE].h, dev[BOB].addr) != SESSION_CONFIRMED ||
                            readiness(dev[BOB].h, dev[ALICE].addr) != SESSION_CONFIRMED);
       ++i)
    let_time_pass(4, 4);
  let_time_pass(20, 12);
  if (readiness(dev[ALICE].h, dev[BOB].addr) != SESSION_CONFIRMED ||
      readiness(dev[BOB].h, dev[ALICE].addr) != SESSION_CONFIRMED)
    _exit(6);
}

static void send_the_file(void) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_file(
      clone_of(dev[ALICE].h), text(dev[BOB].addr), bytes_value(file_bytes, FILE_BYTES), text("photo.bin"), &s);
  after_call("send_file");
  if (s.code != 0) {
    char err[256], line[400];
    error_text(&s, err, sizeof err);
    snprintf(line, sizeof line, "X send_file refused: %s\n", err);
    report(line);
    return;
  }
  char line[400];
  snprintf(line, sizeof line, "S %.*s\n", (int)id.len, (const char *)id.data);
  report(line);
  release(id);
}

enum { LIFE_SETUP, LIFE_STEP, LIFE_RECOVER };

static void life(const char *dir, int kind, int64_t wall_ms, unsigned seed) {
  alarm(60);
  kestrane_test_clock_reset(wall_ms, seed);
  open_devices(dir);
  if (kind == LIFE_SETUP) set_up_session();
  if (kind == LIFE_STEP) {
    settle();
    for (int d = 0; d < DEVICES; ++d) crash_stores[d].writes = 0;
    if (kill_mode == KILL_WRITE) {
      crash_kill_device = kill_victim;
      crash_kill_at = kill_at;
    }
    calls = 0;
    stepping = 1;
    crash_watch_device = CRASH_WATCH_ALL;
    power_base = kestrane_test_journal_syncs_attempted();
    kestrane_test_kill_after_store_changes(0);
    after_call("arming");
    /* Two files, the second while the first's chunks are out: its call may
     * have nothing of its own to sync but the transfer's record. */
    send_the_file();
    send_the_file();
    settle();
    crash_watch_device = crash_kill_device = -1;
    stepping = 0;
    if (counting) {
      char line[64];
      snprintf(line, sizeof line, "P %llu\n", (unsigned long long)(kestrane_test_journal_syncs_attempted() - power_base));
      report(line);
    }
  }
  if (kind == LIFE_RECOVER) {
    settle();
    /* Long enough for every retry of the outbox to have run. */
    let_time_pass(120, 24);
  }
  for (int d = 0; d < DEVICES; ++d) poll_device(d);
  char line[64];
  snprintf(line, sizeof line, "T %lld\n", (long long)kestrane_test_clock_now_ms());
  report(line);
  _exit(0);
}

/* ------------------------------------------------------------ the parent */

enum { MAX_EVENTS = 64, MAX_POINTS = 512 };

typedef struct {
  int device;
  int life; /* 0: the step's, 1: the next */
  char type[64];
  char id[256];
  char detail[256];
} Event;

/* What the lives of one case reported. */
enum { MAX_SENT = 4 };

typedef struct {
  char sent[MAX_SENT][256];
  int sent_count;
  Event events[MAX_EVENTS];
  int event_count;
  char writes[DEVICES][MAX_POINTS][96];
  int write_count[DEVICES];
  char calls[MAX_POINTS][96];
  /* After each call: the stores' changes so far, and whether its host took an event. */
  unsigned long long call_changes[MAX_POINTS];
  int call_took_event[MAX_POINTS];
  int call_count;
  int event_since_call;
  int syncs;
  char refused[400];
  char killed_at[96];  /* the write a kill followed */
} Case;

static Case current;
static int reading_life;
static int64_t wall_ms = 1700000000000ll;
static unsigned seed = 92;

static void take_line(char *line) {
  if (line[0] == 'S' && current.sent_count < MAX_SENT) {
    snprintf(current.sent[current.sent_count++], sizeof current.sent[0], "%s", line + 2);
  } else if (line[0] == 'E' && current.event_count < MAX_EVENTS) {
    Event *e = &current.events[current.event_count];
    e->life = reading_life;
    if (sscanf(line, "E %d %63s %255s %255s", &e->device, e->type, e->id, e->detail) == 4) ++current.event_count;
    current.event_since_call = 1;
  } else if (line[0] == 'W') {
    int d = -1, n = 0;
    char what[96];
    if (sscanf(line, "W %d %d %95s", &d, &n, what) == 3 && d >= 0 && d < DEVICES &&
        current.write_count[d] < MAX_POINTS)
      snprintf(current.writes[d][current.write_count[d]++], 96, "%s", what);
  } else if (line[0] == 'K') {
    int d = -1, n = 0;
    sscanf(line, "K %d %d %95s", &d, &n, current.killed_at);
  } else if (line[0] == 'C' && current.call_count < MAX_POINTS) {
    int n = 0, at = 0;
    unsigned long long changes = 0;
    if (sscanf(line, "C %d %llu %n", &n, &changes, &at) == 2 && at > 0) {
      current.call_changes[current.call_count] = changes;
      current.call_took_event[current.call_count] = current.event_since_call;
      current.event_since_call = 0;
      snprintf(current.calls[current.call_count++], 96, "%s", line + at);
    }
  } else if (line[0] == 'P') {
    sscanf(line, "P %d", &current.syncs);
  } else if (line[0] == 'T') {
    long long t = 0;
    if (sscanf(line, "T %lld", &t) == 1 && t > wall_ms) wall_ms = t;
  } else if (line[0] == 'X') {
    snprintf(current.refused, sizeof current.refused, "%s", line + 2);
  }
}

/* Runs one life in a child, reading its reports; the wait status. */
static int run_life(const char *dir, int kind, int mode, int victim, int at) {
  const unsigned life_seed = ++seed;
  const int64_t wall = wall_ms + 1000;
  fflush(stdout);
  fflush(stderr);
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) return -1;
  reading_life = kind == LIFE_RECOVER;
  if (child == 0) {
    report_fd = fd;
    kill_mode = mode;
    kill_victim = victim;
    kill_at = at;
    counting = kind == LIFE_STEP && mode == KILL_NONE;
    life(dir, kind, wall, life_seed);
  }
  /* The wall clock goes on past a life that was killed before it said where it stood. */
  wall_ms = wall + 60000;
  pipe_read_lines(fd, take_line);
  return reported_end(child, fd);
}

/* How many events of `type` for `id` device `device`'s host took, in life `life` (-1: either). */
static int count_events_in(int device, const char *type, const char *id, int life) {
  int n = 0;
  for (int i = 0; i < current.event_count; ++i)
    if (current.events[i].device == device && strcmp(current.events[i].type, type) == 0 &&
        (!id || strcmp(current.events[i].id, id) == 0) && (life < 0 || current.events[i].life == life))
      ++n;
  return n;
}
static int count_events(int device, const char *type, const char *id) { return count_events_in(device, type, id, -1); }

static int is_outcome(const Event *e) {
  return e->device == ALICE && (strcmp(e->type, "media_sent") == 0 || strcmp(e->type, "media_send_failed") == 0);
}

/* The checks over one case's lives. An event the ledger keeps may be
 * raised once more after the restart when the process ended during its
 * hand-over (the header says so), never twice in one life. */
static void check_case(const char *where) {
  /* Each id at Alice, returned or not: one outcome (raised again at most
   * once, the same), and after media_sent nothing else. */
  for (int i = 0; i < current.event_count; ++i) {
    const Event *e = &current.events[i];
    if (!is_outcome(e)) continue;
    for (int k = i + 1; k < current.event_count; ++k) {
      const Event *later = &current.events[k];
      if (later->device != ALICE || strcmp(later->id, e->id) != 0) continue;
      if (is_outcome(later)) {
        CHECK(later->life != e->life, "%s: %s ended twice in one life", where, e->id);
        CHECK(strcmp(later->type, e->type) == 0 && strcmp(later->detail, e->detail) == 0,
              "%s: %s ended as %s (%s), then as %s (%s)", where, e->id, e->type, e->detail, later->type, later->detail);
      } else {
        CHECK(strcmp(e->type, "media_send_failed") == 0, "%s: %s after media_sent for %s", where, later->type, e->id);
      }
    }
  }
  CHECK(current.refused[0] == '\0', "%s: %s", where, current.refused);
  for (int i = 0; i < current.sent_count; ++i) {
    const char *id = current.sent[i];
    const int sent = count_events(ALICE, "media_sent", id);
    CHECK(sent + count_events(ALICE, "media_send_failed", id) >= 1, "%s: the id of send_file %d never ended", where,
          i + 1);
    for (int life = 0; life < 2; ++life)
      CHECK(count_events_in(BOB, "file_received", id, life) <= 1, "%s: Bob's host got file %d twice in one life",
            where, i + 1);
    const int received = count_events(BOB, "file_received", id);
    CHECK(!sent || received >= 1, "%s: Alice's host was told file %d was sent, Bob's host never got it", where, i + 1);
    CHECK(!received || count_events(BOB, "file_receive_failed", id) == 0,
          "%s: Bob's host got file %d and then heard it failed", where, i + 1);
  }
  for (int i = 0; i < current.event_count; ++i)
    if (current.events[i].device == BOB && strcmp(current.events[i].type, "file_received") == 0)
      CHECK(strcmp(current.events[i].detail, "ok") == 0, "%s: a file Bob got is not what was sent", where);
}

static void reset_case(void) { memset(&current, 0, sizeof current); }

/* One table: the session set up once, then the step counted, then broken at
 * each of its points from the saved state. */
static int table(const char *root) {
  char setup[300], work[300];
  snprintf(setup, sizeof setup, "%s/%s-setup", root, on_files ? "files" : "host");
  snprintf(work, sizeof work, "%s/work", root);
  if (mkdir(setup, 0700) != 0) return 0;
  int status = run_life(setup, LIFE_SETUP, KILL_NONE, -1, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the session was set up (status %d)", status);
  reset_case();
  replace_tree(setup, work);
  status = run_life(work, LIFE_STEP, KILL_NONE, -1, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the transfer runs (status %d)", status);
  CHECK(current.sent_count == 2, "both files were sent (%s)", current.refused);
  for (int i = 0; i < current.sent_count; ++i)
    CHECK(count_events(ALICE, "media_sent", current.sent[i]) == 1 &&
              count_events(BOB, "file_received", current.sent[i]) == 1,
          "unbroken, file %d arrives once and Alice hears it sent", i + 1);
  static Case counted;
  counted = current;
  reset_case();
  int cases = 0;
  const int host_modes[] = {KILL_WRITE, KILL_WRITE, KILL_CALL};
  const int victims[] = {ALICE, BOB, -1};
  const int file_modes[] = {KILL_POWER_AT_SYNC, KILL_POWER_AFTER_CALL};
  for (int m = 0; m < (on_files ? 2 : 3); ++m) {
    const int mode = on_files ? file_modes[m] : host_modes[m];
    const int points = mode == KILL_POWER_AT_SYNC ? counted.syncs
                       : mode == KILL_WRITE       ? counted.write_count[victims[m]]
                                                  : counted.call_count;
    CHECK(points > 0, "the step has points to break at (mode %d)", mode);
    for (int k = 1; k <= points; ++k) {
      /* A call that changed nothing in the stores and gave its host nothing
       * leaves the state of the call before it: that case is already run. */
      const int after_a_call = mode == KILL_CALL || mode == KILL_POWER_AFTER_CALL;
      if (after_a_call && k > 1 && counted.call_changes[k - 1] == counted.call_changes[k - 2] &&
          !counted.call_took_event[k - 1])
        continue;
      char where[200];
      if (mode == KILL_POWER_AT_SYNC)
        snprintf(where, sizeof where, "power lost at sync %d", k);
      else if (mode == KILL_POWER_AFTER_CALL)
        snprintf(where, sizeof where, "power lost after call %d (%s)", k, counted.calls[k - 1]);
      else if (mode == KILL_WRITE)
        snprintf(where, sizeof where, "killed after %s's write %d (%s)", kNames[victims[m]], k,
                 counted.writes[victims[m]][k - 1]);
      else
        snprintf(where, sizeof where, "killed after call %d (%s)", k, counted.calls[k - 1]);
      replace_tree(setup, work);
      status = run_life(work, LIFE_STEP, mode, on_files ? -1 : victims[m], k);
      CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "%s (status %d)", where, status);
      if (mode == KILL_WRITE)
        CHECK(strcmp(current.killed_at, counted.writes[victims[m]][k - 1]) == 0, "%s: the kill followed a write of %s",
              where, current.killed_at);
      status = run_life(work, LIFE_RECOVER, KILL_NONE, -1, 0);
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s: the next life ended (status %d)", where, status);
      check_case(where);
      reset_case();
      ++cases;
    }
  }
  return cases;
}

int main(int argc, char **argv) {
  char root[256];
  snprintf(root, sizeof root, "%s/kestrane-file-crash-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(root)) return 2;
  make_file();
  /* By hand: one table alone (0 the kills, 1 the power losses). */
  const int only = argc > 1 ? atoi(argv[1]) : -1;
  int kills = 0, losses = 0;
  if (only != 1) kills = table(root);
  on_files = 1;
  if (only != 0) losses = table(root);
  printf("file crash: %d kills, %d power losses; %d passed, %d failed\n", kills, losses, passed, failed);
  remove_tree(root);
  free(file_base64);
  return failed == 0 ? 0 : 1;
}
