/* A group-space edit that crosses a commit, through the public header on
 * the test clock.
 *
 * Alice administers a group with Bob; Carol's key package is at hand. Alice
 * invites Carol, and her commit (with the Welcome) is held on its way while
 * Bob flushes an edit of the group's space: his frame leaves sealed at the
 * epoch he stands at, and reaches Alice, who has moved past it. Then the
 * commit reaches Bob, who moves on too. Rows:
 *   - nothing else happens;
 *   - the three are killed (SIGKILL, one process holds them) as soon as
 *     Bob's call that took the commit returned;
 *   - power is lost at the sync of that call, so the commit Bob took is
 *     lost with it and comes again from Alice's retries;
 *   - the three are killed after each change that call made to the stores'
 *     files (the test hooks' kill seam).
 * Each life is a process of its own over the saved stores, on sealed file
 * stores; the next opens all three from what is left, and a minute of the
 * test clock passes at the header's retry defaults, where a frame nobody
 * answers is tried for about a quarter of an hour.
 *
 * Then: no group frame Bob sent while at the old epoch is sent again once
 * he stands at the new one, the edit is in all three replicas once, all
 * three end at one epoch, and nobody awaits an acknowledgement. */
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
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_dirs.h"
#include "c_host_docs.h"
#include "c_host_encoding.h"
#include "c_host_pipe.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

enum { SC_DEVICES = 3, ALICE = 0, BOB = 1, CAROL = 2 };
static const char *const kScNames[SC_DEVICES] = {"alice", "bob", "carol"};
static const char kScGroupMarker[] = "__GRP_MLS_MSG__";
static const char kScCommitMarker[] = "__GRP_MLS_COMMIT__";

/* ------------------------------------------------------------ one life */

static int sc_report_fd = -1;
static uint64_t sc_h[SC_DEVICES], sc_store_h[SC_DEVICES];
static char sc_addr[SC_DEVICES][128];
static char sc_gid[256];

/* Frames from a device that holds them wait here, in order. */
typedef struct {
  int to;
  uint8_t *data;
  size_t len;
} ScFrame;
static ScFrame sc_held[64];
static int sc_held_count;
static int sc_holding[SC_DEVICES];

static void sc_report(const char *line) { pipe_line(sc_report_fd, line); }

static int sc_device_of(const char *addr) {
  for (int d = 0; d < SC_DEVICES; ++d)
    if (strcmp(sc_addr[d], addr) == 0) return d;
  return -1;
}

/* The group's epoch at `d`, or -1 when it holds no such group. */
static long long sc_epoch(int d) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(clone_of(sc_h[d]), text(sc_gid), &s);
  if (s.code != 0) {
    release(s.error_buf);
    return -1;
  }
  if (b.len < 1 || b.data[0] != 1) {
    release(b);
    return -1;
  }
  char skip[256];
  const uint8_t *p = read_text(b.data + 1, skip, sizeof skip);
  if (*p++ == 1) p = read_text(p, skip, sizeof skip);
  const uint32_t members = read_u32(p);
  p += 4;
  for (uint32_t i = 0; i < members; ++i) p = read_text(p, skip, sizeof skip);
  uint64_t epoch = 0;
  for (int i = 0; i < 8; ++i) epoch = (epoch << 8) | p[i];
  release(b);
  return (long long)epoch;
}

static int sc_route(int from);

/* Bob's frames queued so far leave first, so that each is reported with the
 * epoch he stood at when it was queued. */
static void sc_deliver(int from, int to, const uint8_t *data, size_t len) {
  if (to == BOB) sc_route(BOB);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(sc_h[to]), text(sc_addr[from]),
                                                                           bytes_value(data, len), &s);
  if (s.code != 0) release(s.error_buf);
}

/* Every frame queued at `from` goes to its recipient, or waits while `from`
 * holds its frames. Each group message of Bob's is reported with the epoch
 * Bob stands at as it leaves: "F <epoch> <id>". */
static int sc_route(int from) {
  int moved = 0;
  const long long epoch = from == BOB ? sc_epoch(BOB) : -1;
  InternetFrame f;
  while (next_internet_frame(sc_h[from], &f)) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(sc_h[from]), text(f.id), &s);
    if (s.code != 0) release(s.error_buf);
    if (from == BOB && holds_bytes(f.data, f.len, kScGroupMarker)) {
      char line[400];
      snprintf(line, sizeof line, "F %lld %s\n", epoch, f.id);
      sc_report(line);
    }
    const int to = sc_device_of(f.to);
    if (to >= 0 && sc_holding[from] && sc_held_count < 64) {
      ScFrame *h = &sc_held[sc_held_count++];
      h->to = to;
      h->len = f.len;
      h->data = (uint8_t *)malloc(f.len ? f.len : 1);
      memcpy(h->data, f.data, f.len);
    } else if (to >= 0) {
      sc_deliver(from, to, f.data, f.len);
    }
    release(f.buffer);
    ++moved;
  }
  return moved;
}

/* What each host was told in this life. */
static Events sc_events[SC_DEVICES];

static int sc_round(int tick) {
  int moved = 0;
  for (int d = 0; d < SC_DEVICES; ++d) {
    if (tick) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(sc_h[d]), &s);
    }
    moved += sc_route(d);
    collect_into(sc_h[d], &sc_events[d]);
  }
  return moved;
}

/* Frames move until none is left; the clock stands still meanwhile. */
static void sc_settle(void) {
  for (int i = 0; i < 16 && sc_round(i == 0) > 0; ++i) {
  }
}

/* Rounds four seconds of the test clock apart, for `seconds`. */
static void sc_pass(int seconds) {
  for (int t = 0; t < seconds; t += 4) {
    kestrane_test_clock_advance_ms(4000);
    sc_round(1);
  }
}

static void sc_open(const char *dir) {
  for (int d = 0; d < SC_DEVICES; ++d) {
    /* Bob and Carol answer Alice's first frame with a key package. */
    sc_h[d] = open_on_test_clock(sealed_link_config(kScNames[d], HOST_LINK_INTERNET, d != ALICE, 1), dir, kScNames[d],
                                 (uint8_t)(0x40 + d), HOST_LINK_INTERNET, sc_addr[d], sizeof sc_addr[d]);
    KestraneCallStatus s = fresh_status();
    sc_store_h[d] = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(sc_h[d]), &s);
    if (s.code != 0 || sc_addr[d][0] == '\0') _exit(4);
  }
}

static uint64_t sc_store(int d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(sc_store_h[d], &s);
}

static void sc_edit(int d, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(sc_store(d), text(sc_gid), text("notes"), text("body"), 0, text(content), &s);
  if (s.code != 0) _exit(6);
  s = fresh_status();
  DS(flush)(sc_store(d), text(sc_gid), text("notes"), &s);
  if (s.code != 0) _exit(6);
}

static void sc_call2(int d, void (*fn)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *),
                     const char *a, const char *b) {
  KestraneCallStatus s = fresh_status();
  fn(clone_of(sc_h[d]), text(a), text(b), &s);
  if (s.code != 0) _exit(6);
}

/* "R <device> <pending acknowledgements> <epoch> <times the replica holds
 * `needle`> <message_failed events in this life>" for each. */
static void sc_report_state(const char *needle) {
  for (int d = 0; d < SC_DEVICES; ++d) {
    static char json[65536];
    read_doc(DS(doc_json), sc_store_h[d], sc_gid, json, sizeof json);
    KestraneCallStatus s = fresh_status();
    const uint64_t pending = hostbind_kestrane_hostbind_fn_method_kestrane_get_pending_ack_count(clone_of(sc_h[d]), &s);
    char line[128];
    collect_into(sc_h[d], &sc_events[d]);
    snprintf(line, sizeof line, "R %d %llu %lld %d %d\n", d, (unsigned long long)pending, sc_epoch(d),
             count_of(json, needle), count_of(sc_events[d].text, "\"type\":\"message_failed\""));
    sc_report(line);
  }
}

/* The rows, and how each ends the life that steps. */
enum { ROW_NONE, ROW_KILLED, ROW_POWER, ROW_CHANGE, ROWS };
static const char *const kRowNames[ROWS] = {"no kill", "killed once Bob's call returned",
                                            "power lost at the sync of Bob's call", "killed after a store change"};

enum { LIFE_SETUP, LIFE_STEP, LIFE_RECOVER };

/* The step: Alice's invite held on its way while Bob's edit reaches her,
 * then her frames released, those to Bob first. */
static void sc_step(int row, unsigned long long kill_change) {
  char line[64];
  snprintf(line, sizeof line, "B %lld\n", sc_epoch(BOB));
  sc_report(line);
  sc_holding[ALICE] = 1;
  sc_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, sc_gid, sc_addr[CAROL]);
  sc_route(ALICE);
  sc_edit(BOB, "crossing ");
  sc_route(BOB);
  sc_route(ALICE);
  sc_holding[ALICE] = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < sc_held_count; ++i) {
      const ScFrame *f = &sc_held[i];
      if ((f->to == BOB) != (pass == 0)) continue;
      const int commit = f->to == BOB && holds_bytes(f->data, f->len, kScCommitMarker);
      if (commit && row == ROW_POWER) kestrane_test_lose_power_at_journal_sync(1);
      if (commit && row == ROW_CHANGE) kestrane_test_kill_after_store_changes(kill_change ? kill_change : UINT64_MAX);
      sc_deliver(ALICE, f->to, f->data, f->len);
      if (commit && row == ROW_KILLED) kill(getpid(), SIGKILL);
      if (commit && row == ROW_CHANGE) {
        if (kill_change) kill(getpid(), SIGKILL);
        snprintf(line, sizeof line, "C %llu\n", (unsigned long long)kestrane_test_store_changes_counted());
        sc_report(line);
        kestrane_test_kill_after_store_changes(0);
      }
    }
}

static void sc_life(const char *dir, int kind, int row, unsigned long long kill_change, int64_t wall_ms) {
  alarm(120);
  kestrane_test_clock_reset(wall_ms, 640 + (unsigned)kind);
  sc_open(dir);
  if (kind == LIFE_SETUP) {
    for (int d = BOB; d <= CAROL; ++d) {
      KestraneCallStatus s = fresh_status();
      KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
          clone_of(sc_h[ALICE]), text(sc_addr[d]), raw("\0\0\0\1", 4), &s);
      if (s.code == 0) release(pid);
      sc_settle();
    }
    sc_pass(8);
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer created =
        hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(sc_h[ALICE]), text("notes"), &s);
    if (s.code != 0) _exit(5);
    read_text(created.data, sc_gid, sizeof sc_gid);
    release(created);
    sc_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, sc_gid, sc_addr[BOB]);
    sc_settle();
    sc_pass(20);
    sc_edit(ALICE, "base-a ");
    sc_settle();
    sc_pass(20);
    sc_edit(BOB, "base-b ");
    sc_settle();
    sc_pass(60);
    sc_report_state("base-");
  } else {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer listed = hostbind_kestrane_hostbind_fn_method_kestrane_list_groups(clone_of(sc_h[ALICE]), &s);
    if (s.code != 0 || listed.len < 8 || read_u32(listed.data) != 1) _exit(5);
    read_text(listed.data + 4, sc_gid, sizeof sc_gid);
    release(listed);
    if (kind == LIFE_STEP) sc_step(row, kill_change);
    sc_settle();
    sc_pass(60);
    sc_report_state("crossing");
  }
  char line[64];
  snprintf(line, sizeof line, "T %lld\n", (long long)kestrane_test_clock_now_ms());
  sc_report(line);
  for (int d = 0; d < SC_DEVICES; ++d) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_datastore(sc_store_h[d], &s);
    close_device_handle(sc_h[d]);
  }
  _exit(0);
}

/* ------------------------------------------------------------ the parent */

enum { SC_MAX_IDS = 256 };

/* What the lives of one case reported. */
typedef struct {
  long long base_epoch;
  char old_ids[SC_MAX_IDS][96];
  int old_count;
  int unchanged;  /* frames sent again, unchanged, once Bob stood past the base epoch */
  int resealed;   /* group frames Bob sent once past it */
  unsigned long long pending[SC_DEVICES];
  long long epoch[SC_DEVICES];
  int held[SC_DEVICES];
  int failures;
  unsigned long long changes;
} ScCase;

static ScCase sc_case;
static int64_t sc_wall_ms = 1700000000000ll;

static void sc_take_line(char *line) {
  if (line[0] == 'F') {
    long long epoch = -1;
    char id[96];
    if (sscanf(line, "F %lld %95s", &epoch, id) != 2) return;
    if (epoch <= sc_case.base_epoch) {
      if (sc_case.old_count < SC_MAX_IDS) snprintf(sc_case.old_ids[sc_case.old_count++], 96, "%s", id);
      return;
    }
    ++sc_case.resealed;
    for (int i = 0; i < sc_case.old_count; ++i)
      if (strcmp(sc_case.old_ids[i], id) == 0) {
        ++sc_case.unchanged;
        break;
      }
  } else if (line[0] == 'R') {
    int d = -1, held = 0, failures = 0;
    unsigned long long pending = 0;
    long long epoch = -1;
    if (sscanf(line, "R %d %llu %lld %d %d", &d, &pending, &epoch, &held, &failures) == 5 && d >= 0 &&
        d < SC_DEVICES) {
      sc_case.pending[d] = pending;
      sc_case.epoch[d] = epoch;
      sc_case.held[d] = held;
      sc_case.failures += failures;
    }
  } else if (line[0] == 'B') {
    sscanf(line, "B %lld", &sc_case.base_epoch);
  } else if (line[0] == 'C') {
    sscanf(line, "C %llu", &sc_case.changes);
  } else if (line[0] == 'T') {
    long long t = 0;
    if (sscanf(line, "T %lld", &t) == 1 && t > sc_wall_ms) sc_wall_ms = t;
  }
}

/* One life in a child, its reports read; the wait status. */
static int sc_run(const char *dir, int kind, int row, unsigned long long kill_change) {
  const int64_t wall = sc_wall_ms + 1000;
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) return -1;
  if (child == 0) {
    sc_report_fd = fd;
    sc_life(dir, kind, row, kill_change, wall);
  }
  /* The wall clock goes on past a life that was killed before it said where it stood. */
  sc_wall_ms = wall + 60000;
  pipe_read_lines(fd, sc_take_line);
  return reported_end(child, fd);
}

static void sc_check_case(const char *where) {
  CHECK(sc_case.unchanged == 0, "%s: Bob sent %d frames again unchanged once he stood past epoch %lld", where,
        sc_case.unchanged, sc_case.base_epoch);
  for (int d = 0; d < SC_DEVICES; ++d) {
    CHECK(sc_case.epoch[d] == sc_case.base_epoch + 1, "%s: %s ends at epoch %lld, not %lld", where, kScNames[d],
          sc_case.epoch[d], sc_case.base_epoch + 1);
    CHECK(sc_case.held[d] == 1, "%s: %s's replica holds the edit %d times", where, kScNames[d], sc_case.held[d]);
    CHECK(sc_case.pending[d] == 0, "%s: %s still awaits %llu acknowledgements a minute later", where,
          kScNames[d], sc_case.pending[d]);
  }
  CHECK(sc_case.failures == 0, "%s: %d message_failed events", where, sc_case.failures);
}

static void sc_case_reset(void) { memset(&sc_case, 0, sizeof sc_case); }

/* One case from the saved state: the step's life, the next when it was cut short. */
static void sc_case_run(const char *base, const char *work, int row, unsigned long long kill_change) {
  char where[160];
  if (row == ROW_CHANGE && kill_change == 0)
    snprintf(where, sizeof where, "the store changes of Bob's call counted");
  else if (row == ROW_CHANGE)
    snprintf(where, sizeof where, "%s %llu", kRowNames[row], kill_change);
  else
    snprintf(where, sizeof where, "%s", kRowNames[row]);
  sc_case_reset();
  CHECK(replace_tree(base, work), "%s: copying the saved state", where);
  int status = sc_run(work, LIFE_STEP, row, kill_change);
  /* Row ROW_CHANGE without a change to stop at only counts them. */
  if (row == ROW_NONE || (row == ROW_CHANGE && kill_change == 0)) {
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s: the life ended (status %d)", where, status);
  } else {
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "%s: killed (status %d)", where, status);
    status = sc_run(work, LIFE_RECOVER, row, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s: the next life ended (status %d)", where, status);
  }
  sc_check_case(where);
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  char root[256];
  if (!make_store_root(root, sizeof root, "space-commit")) return 2;
  /* By hand: one row alone. */
  const int only = argc > 1 ? atoi(argv[1]) : -1;
  char base[300], work[300];
  snprintf(base, sizeof base, "%s/base", root);
  snprintf(work, sizeof work, "%s/work", root);
  mkdir(base, 0700);
  sc_case_reset();
  int status = sc_run(base, LIFE_SETUP, 0, 0);
  int cases = 0;
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the group of Alice and Bob was set up (status %d)", status);
  for (int d = 0; d < 2; ++d)
    CHECK(sc_case.held[d] == 2 && sc_case.pending[d] == 0,
          "set up: %s holds both first edits (%d) and awaits nothing (%llu)", kScNames[d], sc_case.held[d],
          sc_case.pending[d]);
  if (failed == 0) {
    for (int row = 0; row < ROWS; ++row) {
      if (only >= 0 && row != only) continue;
      if (row != ROW_CHANGE) {
        sc_case_run(base, work, row, 0);
        ++cases;
        continue;
      }
      /* A first run counts the changes Bob's call makes, the next ones stop at each. */
      sc_case_run(base, work, ROW_CHANGE, 0);
      const unsigned long long changes = sc_case.changes;
      CHECK(changes > 0, "Bob's call that takes the commit changes the stores (%llu)", changes);
      for (unsigned long long k = 1; k <= changes; ++k) {
        sc_case_run(base, work, ROW_CHANGE, k);
        ++cases;
      }
    }
  }
  printf("space commit: %d cases; %d passed, %d failed\n", cases, passed, failed);
  remove_tree(root);
  return failed == 0 ? 0 : 1;
}
