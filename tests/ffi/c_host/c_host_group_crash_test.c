/* A group of three killed at each write of its roads, through the public
 * header on the test clock. Alice created the group and administers it.
 *
 * Each row of the table is one step of the group: a member receiving a
 * group message, Alice inviting Carol (and Bob and Carol taking in its
 * commit and Welcome), Alice renaming the group, changing a role, removing
 * Carol. Each case starts from the same saved state.
 *
 * The kills: the three keep their records in the host's own stores, which
 * have no transactions: each write is appended to a log file before the
 * call returns, so a process killed after any write restarts from exactly
 * the writes before it (every prefix a power loss can leave of a journal
 * in order). A first run counts and names the writes the victim makes in
 * the step; the process is then killed (SIGKILL, the three handles share
 * it) after the first and the last write of each run of one kind of record.
 *
 * The power losses: the three on sealed file stores; a first run counts the
 * journal syncs of the step and of the frames moving after it, and then
 * each one fails and loses what was written since the sync before it (the
 * test hooks' sync seam), the process dying as that call returns, where a
 * frame that left before its state was synced would show.
 *
 * The next process opens all three from what is left; a host whose call
 * was cut short makes it again when its effect is not there, and time
 * passes. Then, over both lives: every group message is raised once at each
 * member it was sent to, every id a host was given ends in exactly one
 * outcome, the members end on one epoch, roster, name and roles, and a new
 * message from Alice and one from Bob reach every other member once. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <fcntl.h>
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

enum { CRASH_DEVICES = 3, ALICE = 0, BOB = 1, CAROL = 2 };
static const char *const kCrashNames[CRASH_DEVICES] = {"alice", "bob", "carol"};

/* ------------------------------------------------------------ reports and power losses */

static int report_fd = -1;
/* The second table: sealed file stores, and a power loss at one sync. */
static int crash_files;
/* The sync numbered `power_at` (from 1) since the step began fails and
 * loses what was written since the sync before it, and the process dies
 * as the call that made it returns (0: no power loss). */
static int power_at;
static uint64_t power_base;
static int power_counting;

static void crash_report(const char *line) { pipe_line(report_fd, line); }

/* Each write of the watched device is reported with its record kind. */
static void crash_report_write(int device, int n, const char *what) {
  (void)device;
  char line[256];
  snprintf(line, sizeof line, "W %d %s\n", n, what);
  crash_report(line);
}

/* After every call of the library while the step runs: the armed sync
 * failed (the process dies), or it is the next one (armed). */
static void crash_after_call(void) {
  if (!power_at) return;
  const uint64_t made = kestrane_test_journal_syncs_attempted() - power_base;
  if (made >= (uint64_t)power_at) kill(getpid(), SIGKILL);
  if (made + 1 == (uint64_t)power_at) kestrane_test_fail_journal_syncs(1, 1);
}

/* ------------------------------------------------------------ one life */

typedef struct {
  uint64_t h;
  char addr[128];
} CrashDevice;

static CrashDevice crash_dev[CRASH_DEVICES];
static char crash_gid[256];

static void crash_open_devices(const char *dir) {
  crash_install_store_tables();
  crash_watcher = crash_report_write;
  for (int d = 0; d < CRASH_DEVICES; ++d) {
    KestraneCallStatus s = fresh_status();
    crash_dev[d].h = kestrane_test_new_on_test_clock(sealed_internet_config(kCrashNames[d], d != ALICE), &s);
    if (s.code != 0 || crash_dev[d].h == 0) _exit(4);
    if (crash_files) {
      const int failed_before = failed;
      initialize_file_store_mls(crash_dev[d].h, dir, kCrashNames[d], (uint8_t)(0x50 + d));
      if (failed != failed_before) _exit(4);
    } else {
      crash_open_store(d, dir, kCrashNames[d]);
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(crash_dev[d].h), crash_mls_handle(d),
                                                                    crash_state_handle(d), &s);
      if (s.code != 0) _exit(4);
    }
    address_of(crash_dev[d].h, crash_dev[d].addr, sizeof crash_dev[d].addr);
    char line[200];
    snprintf(line, sizeof line, "A %d %s\n", d, crash_dev[d].addr);
    crash_report(line);
    /* Retries that give up within a minute of the test clock. */
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(crash_dev[d].h),
                                                                     ack_config_record(3000, 1000), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(crash_dev[d].h),
                                                                       retry_config_record(6, 500, 4000, 2.0f), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(crash_dev[d].h), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(crash_dev[d].h), 1, &s);
    if (s.code != 0) _exit(4);
  }
}

/* Every event a host takes goes to the parent: "E <device> <json>". */
static void crash_poll(int d) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(crash_dev[d].h), &s);
    crash_after_call();
    const int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) {
      const size_t n = read_u32(b.data + 1);
      char *line = (char *)malloc(n + 8);
      snprintf(line, n + 8, "E %d %.*s\n", d, (int)n, (const char *)b.data + 5);
      crash_report(line);
      free(line);
    }
    if (s.code == 0) release(b);
    if (!present) return;
  }
}

static int crash_device_of(const char *addr) {
  for (int d = 0; d < CRASH_DEVICES; ++d)
    if (strcmp(crash_dev[d].addr, addr) == 0) return d;
  return -1;
}

/* Every frame queued at `from` to its recipient; the frames moved. */
static int crash_route(int from) {
  int moved = 0;
  InternetFrame f;
  for (;;) {
    const int more = next_internet_frame(crash_dev[from].h, &f);
    crash_after_call();
    if (!more) break;
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(crash_dev[from].h), text(f.id), &s);
    crash_after_call();
    const int to = crash_device_of(f.to);
    if (to >= 0) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
          clone_of(crash_dev[to].h), text(crash_dev[from].addr), bytes_value(f.data, f.len), &s);
      crash_after_call();
    }
    release(f.buffer);
    ++moved;
  }
  return moved;
}

/* One round: each ticks (when `tick`), its frames move, its host takes its events. */
static int crash_round_of(int tick) {
  int moved = 0;
  for (int d = 0; d < CRASH_DEVICES; ++d) {
    if (tick) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(crash_dev[d].h), &s);
      crash_after_call();
    }
    moved += crash_route(d);
    crash_poll(d);
  }
  return moved;
}
static int crash_round(void) { return crash_round_of(1); }

/* Frames move until none is left; only the first round ticks, as the clock
 * stands still meanwhile. */
static void crash_settle(void) {
  for (int i = 0; i < 16 && crash_round_of(i == 0) > 0; ++i) {
  }
}

/* Rounds four seconds of the test clock apart (a retry waits 4 s at most,
 * its acknowledgement 3 s), for `seconds`; it stops early once `quiet`
 * seconds passed without a frame. */
static void crash_let_time_pass(int seconds, int quiet) {
  int still = 0;
  for (int t = 0; t < seconds && still < quiet; t += 4) {
    kestrane_test_clock_advance_ms(4000);
    still = crash_round() > 0 ? 0 : still + 4;
  }
}

/* Alice's presence to device `d`, and the frames settle: its answer brings
 * her its key package. */
static void crash_presence_to(int d) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(crash_dev[ALICE].h), text(crash_dev[d].addr), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  crash_settle();
}

static void crash_send(int d, const char *content) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(crash_dev[d].h), text(crash_gid), text(content), absent(), absent(), &s);
  crash_after_call();
  if (s.code != 0) {
    char err[256], line[400];
    error_text(&s, err, sizeof err);
    snprintf(line, sizeof line, "X %d send %s refused: %s\n", d, content, err);
    crash_report(line);
    return;
  }
  const uint32_t n = read_u32(ids.data);
  const uint8_t *p = ids.data + 4;
  for (uint32_t i = 0; i < n; ++i) {
    char id[128], line[300];
    p = read_text(p, id, sizeof id);
    snprintf(line, sizeof line, "S %d %s %s\n", d, content, id);
    crash_report(line);
  }
  release(ids);
}

/* "<epoch> <roster>|<name>|<roles>" of the group at device `d`, or "none":
 * the roster as the devices' numbers in order, the roles as one letter per
 * device (A admin, m member, - none). */
static void crash_group_view(int d, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(clone_of(crash_dev[d].h), text(crash_gid), &s);
  if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
    if (s.code == 0) release(b);
    else release(s.error_buf);
    snprintf(out, cap, "none");
    return;
  }
  char gid[256], name[128] = "-", roster[1024] = "", one[128];
  const uint8_t *p = read_text(b.data + 1, gid, sizeof gid);
  if (*p++ == 1) p = read_text(p, name, sizeof name);
  const uint32_t members = read_u32(p);
  p += 4;
  /* In the order of the roster's addresses, so that rosters compare as texts. */
  char list[CRASH_DEVICES][128];
  int count = 0;
  for (uint32_t i = 0; i < members; ++i) {
    p = read_text(p, one, sizeof one);
    if (count < CRASH_DEVICES) snprintf(list[count++], sizeof list[0], "%d", crash_device_of(one));
  }
  for (int i = 0; i < count; ++i)
    for (int k = i + 1; k < count; ++k)
      if (strcmp(list[k], list[i]) < 0) {
        char t[128];
        memcpy(t, list[i], sizeof t);
        memcpy(list[i], list[k], sizeof t);
        memcpy(list[k], t, sizeof t);
      }
  for (int i = 0; i < count; ++i) strncat(roster, list[i], sizeof roster - strlen(roster) - 1);
  uint64_t epoch = 0;
  for (int i = 0; i < 8; ++i) epoch = (epoch << 8) | p[i];
  release(b);
  char roles[512] = "";
  s = fresh_status();
  KestraneByteBuffer r =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_roles(clone_of(crash_dev[d].h), text(crash_gid), &s);
  if (s.code == 0) {
    const uint32_t n = read_u32(r.data);
    const uint8_t *q = r.data + 4;
    char who[128], role[32];
    int admins[CRASH_DEVICES] = {0};
    for (uint32_t i = 0; i < n; ++i) {
      q = read_text(read_text(q, who, sizeof who), role, sizeof role);
      const int w = crash_device_of(who);
      if (w >= 0) admins[w] = strcmp(role, "admin") == 0 ? 2 : 1;
    }
    for (int w = 0; w < CRASH_DEVICES; ++w) {
      char item[8];
      snprintf(item, sizeof item, "%c", admins[w] == 2 ? 'A' : admins[w] == 1 ? 'm' : '-');
      strncat(roles, item, sizeof roles - strlen(roles) - 1);
    }
    release(r);
  } else {
    release(s.error_buf);
    snprintf(roles, sizeof roles, "unreadable");
  }
  snprintf(out, cap, "%llu %s|%s|%s", (unsigned long long)epoch, roster, name, roles);
}

static void crash_report_group(int d) {
  char view[2048], line[2100];
  crash_group_view(d, view, sizeof view);
  snprintf(line, sizeof line, "G %d %s\n", d, view);
  crash_report(line);
}

/* The steps of the table. */
enum { STEP_RECEIPT, STEP_INVITE, STEP_COMMIT_AT_BOB, STEP_WELCOME_AT_CAROL, STEP_RENAME, STEP_ROLE, STEP_REMOVE,
       STEPS };
static const char *const kStepNames[STEPS] = {"a group message received",     "an invite",
                                              "the invite's commit taken in", "the invite's Welcome taken in",
                                              "a rename",                     "a role change",
                                              "a removal"};
static const int kStepVictim[STEPS] = {BOB, ALICE, BOB, CAROL, ALICE, ALICE, ALICE};
/* Steps that start before Carol was invited. */
static int step_before_invite(int step) { return step >= STEP_INVITE && step <= STEP_WELCOME_AT_CAROL; }

static void crash_call2(int d, void (*fn)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *),
                        const char *a, const char *b, const char *what) {
  KestraneCallStatus s = fresh_status();
  fn(clone_of(crash_dev[d].h), text(a), text(b), &s);
  crash_after_call();
  if (s.code != 0) {
    char err[256], line[400];
    error_text(&s, err, sizeof err);
    snprintf(line, sizeof line, "X %d %s refused: %s\n", d, what, err);
    crash_report(line);
  }
}

/* From here the victim's writes are counted, and it is watched (`kill_write`
 * 0) or killed after that many. */
static void crash_arm(int victim, int kill_write) {
  if (crash_files) {
    /* On file stores a step's point is a sync of any of the three. */
    power_base = kestrane_test_journal_syncs_attempted();
    power_counting = !kill_write;
    power_at = kill_write;
    crash_after_call();
    return;
  }
  crash_stores[victim].writes = 0;
  crash_watch_device = kill_write ? -1 : victim;
  crash_kill_device = kill_write ? victim : -1;
  crash_kill_at = kill_write;
}

static void crash_step(int step, int kill_write) {
  const int victim = kStepVictim[step];
  switch (step) {
    case STEP_RECEIPT:
      crash_send(ALICE, "step");
      crash_arm(victim, kill_write);
      crash_route(ALICE);
      break;
    case STEP_INVITE:
      crash_arm(victim, kill_write);
      crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, crash_gid,
                  crash_dev[CAROL].addr, "invite");
      break;
    case STEP_COMMIT_AT_BOB:
    case STEP_WELCOME_AT_CAROL:
      crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, crash_gid,
                  crash_dev[CAROL].addr, "invite");
      crash_arm(victim, kill_write);
      crash_route(ALICE);
      break;
    case STEP_RENAME:
      crash_arm(victim, kill_write);
      crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_rename_group, crash_gid, "renamed", "rename");
      break;
    case STEP_ROLE: {
      crash_arm(victim, kill_write);
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(
          clone_of(crash_dev[ALICE].h), text(crash_gid), text(crash_dev[CAROL].addr), text("admin"), &s);
      crash_after_call();
      if (s.code != 0) crash_report("X 0 role refused\n");
      if (s.code != 0) release(s.error_buf);
      break;
    }
    case STEP_REMOVE:
      crash_arm(victim, kill_write);
      crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, crash_gid,
                  crash_dev[CAROL].addr, "remove");
      break;
  }
  crash_watch_device = crash_kill_device = -1;
}

/* The view's roster holds device `d`. */
static int crash_view_holds(const char *view, int d) {
  const char *roster = strchr(view, ' ');
  const char *end = strchr(view, '|');
  if (!roster || !end) return 0;
  for (const char *c = roster + 1; c < end; ++c)
    if (*c == '0' + d) return 1;
  return 0;
}

/* The host whose call a kill cut short makes it again when its effect is
 * not there (the invite with a key package asked for again, as the one it
 * had went with the call). */
static void crash_finish_step(int step) {
  char view[2048];
  crash_group_view(ALICE, view, sizeof view);
  const char *name = strchr(view, '|');
  const char *roles = name ? strchr(name + 1, '|') : NULL;
  int again = 0;
  if (step_before_invite(step) && !crash_view_holds(view, CAROL)) {
    crash_presence_to(CAROL);
    crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, crash_gid,
                crash_dev[CAROL].addr, "invite again");
    again = 1;
  } else if (step == STEP_RENAME && (!name || strncmp(name + 1, "renamed|", 8) != 0)) {
    crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_rename_group, crash_gid, "renamed",
                "rename again");
    again = 1;
  } else if (step == STEP_ROLE && (!roles || roles[1 + CAROL] != 'A')) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(
        clone_of(crash_dev[ALICE].h), text(crash_gid), text(crash_dev[CAROL].addr), text("admin"), &s);
    if (s.code != 0) release(s.error_buf);
    again = 1;
  } else if (step == STEP_REMOVE && crash_view_holds(view, CAROL)) {
    crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, crash_gid,
                crash_dev[CAROL].addr, "remove again");
    again = 1;
  }
  if (!again) return;
  crash_report("R\n");
  crash_settle();
}

/* What a life does. */
enum { LIFE_SETUP_PAIR, LIFE_SETUP_TRIO, LIFE_STEP, LIFE_RECOVER };

static void crash_life(const char *dir, int kind, int step, int kill_write, int64_t wall_ms, unsigned seed) {
  alarm(60);
  kestrane_test_clock_reset(wall_ms, seed);
  crash_open_devices(dir);
  if (kind == LIFE_SETUP_PAIR) {
    /* The key packages of both reach Alice, who makes the group and invites Bob. */
    for (int d = BOB; d <= CAROL; ++d) {
      crash_presence_to(d);
    }
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer created =
        hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(crash_dev[ALICE].h), text("friends"), &s);
    if (s.code != 0) _exit(5);
    read_text(created.data, crash_gid, sizeof crash_gid);
    release(created);
    crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, crash_gid, crash_dev[BOB].addr,
                "invite");
    crash_settle();
    crash_let_time_pass(20, 20);
  } else {
    /* The group is the one Alice holds. */
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer listed = hostbind_kestrane_hostbind_fn_method_kestrane_list_groups(clone_of(crash_dev[ALICE].h), &s);
    if (s.code != 0 || listed.len < 8 || read_u32(listed.data) != 1) _exit(5);
    read_text(listed.data + 4, crash_gid, sizeof crash_gid);
    release(listed);
  }
  if (kind == LIFE_SETUP_TRIO) {
    crash_call2(ALICE, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, crash_gid,
                crash_dev[CAROL].addr, "invite");
    crash_settle();
    crash_send(ALICE, "setup");
    crash_settle();
    crash_let_time_pass(20, 20);
  }
  if (kind == LIFE_STEP) {
    crash_settle();
    crash_step(step, kill_write);
    /* Power is lost at a sync while the step's frames move as well. */
    crash_settle();
    if (power_counting) {
      char line[64];
      snprintf(line, sizeof line, "P %llu\n",
               (unsigned long long)(kestrane_test_journal_syncs_attempted() - power_base));
      crash_report(line);
    }
    power_at = power_counting = 0;
  }
  if (kind == LIFE_RECOVER) {
    crash_settle();
    crash_finish_step(step);
    crash_send(ALICE, "after-alice");
    crash_send(BOB, "after-bob");
    /* Long enough for every retry of the outbox to have run. */
    crash_let_time_pass(120, 12);
  }
  for (int d = 0; d < CRASH_DEVICES; ++d) crash_poll(d);
  for (int d = 0; d < CRASH_DEVICES; ++d) crash_report_group(d);
  char line[64];
  snprintf(line, sizeof line, "T %lld\n", (long long)kestrane_test_clock_now_ms());
  crash_report(line);
  _exit(0);
}

/* ------------------------------------------------------------ the parent */

enum { CRASH_MAX_SENT = 64, CRASH_MAX_EVENTS = 2048, CRASH_MAX_WRITES = 512 };

typedef struct {
  int from;
  char content[32];
  char id[80];
} CrashSent;

/* What the lives of one case reported. */
typedef struct {
  CrashSent sent[CRASH_MAX_SENT];
  int sent_count;
  char *events[CRASH_MAX_EVENTS];
  int event_device[CRASH_MAX_EVENTS];
  int event_count;
  char group[CRASH_DEVICES][512];
  char writes[CRASH_MAX_WRITES][96];
  int write_count;
  int syncs;
  char refused[512];
} CrashCase;

static CrashCase current;
static char crash_addrs[CRASH_DEVICES][128];
static int64_t crash_wall_ms = 1700000000000ll;
static unsigned crash_seed = 85;

static void crash_take_line(char *line) {
  if (line[0] == 'S') {
    CrashSent *s = &current.sent[current.sent_count < CRASH_MAX_SENT ? current.sent_count++ : CRASH_MAX_SENT - 1];
    if (sscanf(line, "S %d %31s %79s", &s->from, s->content, s->id) != 3) --current.sent_count;
  } else if (line[0] == 'E' && current.event_count < CRASH_MAX_EVENTS) {
    int d = -1;
    if (sscanf(line, "E %d", &d) == 1 && d >= 0 && d < CRASH_DEVICES) {
      current.event_device[current.event_count] = d;
      current.events[current.event_count++] = strdup(line + 4);
    }
  } else if (line[0] == 'G') {
    int d = -1;
    if (sscanf(line, "G %d", &d) == 1 && d >= 0 && d < CRASH_DEVICES)
      snprintf(current.group[d], sizeof current.group[d], "%s", line + 4);
  } else if (line[0] == 'W' && current.write_count < CRASH_MAX_WRITES) {
    int n = 0;
    char what[96];
    if (sscanf(line, "W %d %95s", &n, what) == 2) snprintf(current.writes[current.write_count++], 96, "%s", what);
  } else if (line[0] == 'P') {
    sscanf(line, "P %d", &current.syncs);
  } else if (line[0] == 'T') {
    long long t = 0;
    if (sscanf(line, "T %lld", &t) == 1 && t > crash_wall_ms) crash_wall_ms = t;
  } else if (line[0] == 'A') {
    int d = -1;
    char addr[128];
    if (sscanf(line, "A %d %127s", &d, addr) == 2 && d >= 0 && d < CRASH_DEVICES)
      snprintf(crash_addrs[d], sizeof crash_addrs[d], "%s", addr);
  } else if (line[0] == 'X') {
    snprintf(current.refused, sizeof current.refused, "%s", line + 2);
  }
}

/* Runs one life in a child, reading its reports; the wait status. */
static int crash_run(const char *dir, int kind, int step, int kill_write) {
  const unsigned seed = ++crash_seed;
  const int64_t wall = crash_wall_ms + 1000;
  fflush(stdout);
  fflush(stderr);
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) return -1;
  if (child == 0) {
    report_fd = fd;
    crash_life(dir, kind, step, kill_write, wall, seed);
  }
  /* The wall clock goes on past a life that was killed before it said where it stood. */
  crash_wall_ms = wall + 60000;
  pipe_read_lines(fd, crash_take_line);
  return reported_end(child, fd);
}

static void crash_reset_case(void) {
  for (int i = 0; i < current.event_count; ++i) free(current.events[i]);
  memset(&current, 0, sizeof current);
}

/* How often device `d`'s host got the group message `content` from `from_addr`. */
static int crash_received(int d, const char *content, const char *from_addr) {
  char want[300];
  snprintf(want, sizeof want, "\"sender\":\"%s\",\"content\":\"%s\"", from_addr, content);
  int n = 0;
  for (int i = 0; i < current.event_count; ++i)
    if (current.event_device[i] == d && strstr(current.events[i], "\"type\":\"group_message_received\"") &&
        strstr(current.events[i], want))
      ++n;
  return n;
}

static int crash_outcomes(int d, const char *id) {
  char want[200];
  snprintf(want, sizeof want, "\"message_id\":\"%s\"", id);
  int n = 0;
  for (int i = 0; i < current.event_count; ++i)
    if (current.event_device[i] == d && strstr(current.events[i], want) &&
        (strstr(current.events[i], "\"type\":\"message_delivered\"") ||
         strstr(current.events[i], "\"type\":\"message_failed\"")))
      ++n;
  return n;
}

/* The checks over one case's two lives. */
static void crash_check_case(int step, const char *where) {
  char label[240];
  snprintf(label, sizeof label, "%s, %s", kStepNames[step], where);
  const int carol_in = step != STEP_REMOVE;
  /* The step took effect, at the latest when the host made its call again. */
  const char *expected = step == STEP_REMOVE ? " 01|friends|Am-"
                         : step == STEP_RENAME ? " 012|renamed|Amm"
                         : step == STEP_ROLE   ? " 012|friends|AmA"
                                               : " 012|friends|Amm";
  const char *alice = strchr(current.group[ALICE], ' ');
  CHECK(alice && strcmp(alice, expected) == 0, "%s: Alice ends with the group as \"%s\", not \"%s\"", label,
        current.group[ALICE], expected + 1);
  /* One view of the group at every member. */
  for (int d = 0; d < CRASH_DEVICES; ++d) {
    if (d == CAROL && !carol_in) {
      CHECK(strcmp(current.group[d], "none") == 0, "%s: Carol was removed, yet holds the group: %s", label,
            current.group[d]);
      continue;
    }
    CHECK(current.group[d][0] != '\0' && strcmp(current.group[d], current.group[ALICE]) == 0,
          "%s: %s sees the group as \"%s\", Alice as \"%s\"", label, kCrashNames[d], current.group[d],
          current.group[ALICE]);
  }
  /* Every group message once at each other member, every id one outcome. */
  for (int i = 0; i < current.sent_count; ++i) {
    const CrashSent *m = &current.sent[i];
    CHECK(crash_outcomes(m->from, m->id) == 1, "%s: %s's \"%s\" (%s) ended in %d outcomes", label,
          kCrashNames[m->from], m->content, m->id, crash_outcomes(m->from, m->id));
    if (i > 0 && strcmp(current.sent[i - 1].content, m->content) == 0) continue;
    for (int d = 0; d < CRASH_DEVICES; ++d) {
      if (d == m->from || (d == CAROL && !carol_in)) continue;
      CHECK(crash_received(d, m->content, crash_addrs[m->from]) == 1, "%s: %s got %s's \"%s\" %d times",
            label, kCrashNames[d], kCrashNames[m->from], m->content,
            crash_received(d, m->content, crash_addrs[m->from]));
    }
  }
  int after = 0;
  for (int i = 0; i < current.sent_count; ++i) after += strncmp(current.sent[i].content, "after-", 6) == 0;
  CHECK(after == (carol_in ? 4 : 2), "%s: the new messages were sent (%d copies) %s", label, after, current.refused);
}

/* The kind of a write: the records of a group's MLS state are one kind
 * (written together, they tear together), a group change's own record and
 * the outbox are each theirs, and the rest (capabilities, key packages,
 * the one-to-one session's own records) is one more. */
static const char *crash_kind(const char *write) {
  static const char *const kStateRecords[] = {
      "mls:tree",      "mls:confirmation_tag",  "mls:group_context",       "mls:interim_transcript_hash",
      "mls:group_epoch_secrets", "mls:own_leaf_index", "mls:message_secrets", "mls:resumption_psk_store",
      "mls:mls_join_config",     "mls:mlscore_group_state", "mls:encryption_epoch_key_pairs", "mls:group_state"};
  for (size_t i = 0; i < sizeof kStateRecords / sizeof kStateRecords[0]; ++i)
    if (strcmp(write, kStateRecords[i]) == 0) return "mls:group state";
  if (strcmp(write, "mls:group_change") == 0 || strcmp(write, "state:outbox") == 0 ||
      strcmp(write, "state:handover_group_received") == 0 || strcmp(write, "mls:group_metadata") == 0)
    return write;
  return "other";
}

/* One table: the group set up once, then each step from its saved state,
 * first counting its points, then broken at each. */
static int crash_table(const char *root, int only) {
  char pair[300], trio[300], work[300];
  snprintf(pair, sizeof pair, "%s/%s-pair", root, crash_files ? "files" : "host");
  snprintf(trio, sizeof trio, "%s/%s-trio", root, crash_files ? "files" : "host");
  snprintf(work, sizeof work, "%s/work", root);
  if (mkdir(pair, 0700) != 0) return 0;
  int status = crash_run(pair, LIFE_SETUP_PAIR, 0, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the group of Alice and Bob was set up (status %d)", status);
  crash_reset_case();
  replace_tree(pair, trio);
  status = crash_run(trio, LIFE_SETUP_TRIO, 0, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "Carol joined (status %d)", status);
  crash_reset_case();
  int cases = 0;
  for (int step = 0; step < STEPS; ++step) {
    if (only >= 0 && step != only) continue;
    /* A power loss matters where frames leave: not at a member taking in an invite. */
    if (crash_files && (step == STEP_COMMIT_AT_BOB || step == STEP_WELCOME_AT_CAROL)) continue;
    const char *base = step_before_invite(step) ? pair : trio;
    replace_tree(base, work);
    status = crash_run(work, LIFE_STEP, step, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s runs (status %d)", kStepNames[step], status);
    char writes[CRASH_MAX_WRITES][96];
    const int points = crash_files ? current.syncs : current.write_count;
    memcpy(writes, current.writes, sizeof writes);
    crash_reset_case();
    CHECK(points > 0, "%s has points to break at", kStepNames[step]);
    for (int k = 1; k <= points; ++k) {
      char where[160];
      if (crash_files) {
        snprintf(where, sizeof where, "power lost at sync %d", k);
      } else {
        /* The first and the last write of each run of one kind of record. */
        const int first = k == 1 || strcmp(crash_kind(writes[k - 1]), crash_kind(writes[k - 2])) != 0;
        const int last = k == points || strcmp(crash_kind(writes[k - 1]), crash_kind(writes[k])) != 0;
        if (!first && !last) continue;
        snprintf(where, sizeof where, "killed after write %d (%.60s)", k, writes[k - 1]);
      }
      replace_tree(base, work);
      status = crash_run(work, LIFE_STEP, step, k);
      CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "%s: %s (status %d)", kStepNames[step], where,
            status);
      status = crash_run(work, LIFE_RECOVER, step, 0);
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s, %s: the next life ended (status %d)",
            kStepNames[step], where, status);
      crash_check_case(step, where);
      crash_reset_case();
      ++cases;
    }
  }
  return cases;
}

int main(int argc, char **argv) {
  char root[256];
  snprintf(root, sizeof root, "%s/kestrane-group-crash-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(root)) return 2;
  /* By hand: a table (0 the kills, 1 the power losses) and a step alone. */
  const int table = argc > 1 ? atoi(argv[1]) : -1;
  const int only = argc > 2 ? atoi(argv[2]) : -1;
  int kills = 0, losses = 0;
  if (table != 1) kills = crash_table(root, only);
  crash_files = 1;
  if (table != 0) losses = crash_table(root, only);
  printf("group crash: %d kills, %d power losses; %d passed, %d failed\n", kills, losses, passed, failed);
  remove_tree(root);
  return failed == 0 ? 0 : 1;
}
