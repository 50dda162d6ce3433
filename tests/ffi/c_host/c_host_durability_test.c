/* What the file stores promise when the disk lets them down, through the
 * public header and the test hooks' journal sync seam: a sync that fails
 * with its pages dropped makes its call fail and holds back what depends on
 * it until the journal is written again, so a power loss after the next good
 * sync loses nothing; while no sync succeeds, received frames are refused
 * (one try each) rather than held. A start killed at any write, or cut off
 * by a power loss at any sync, leaves a device that opens with its
 * identity; so does a store closed cleanly whose journal then went, while
 * a journal cut short inside what it had synced is refused, naming the
 * store. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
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
#include "test_hooks.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

static const char kTitle[] = "{\"kind\":\"text\",\"value\":\"kept\"}";
static const char kLate[] = "sent after the failed sync";
static const char kUnavailable[] = "Storage unavailable: ";

static uint64_t plain_handle(const char *user, int data_layer) {
  ConfigFields c = {0};
  c.internet = 1;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, data_layer);
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(done(&e), &s);
  if (s.code != 0 || h == 0) _exit(4);
  return h;
}

static void start_online(uint64_t h) {
  start(h);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
}

static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* The call's code, and its error text in `err` (empty on success). */
static int outcome(KestraneCallStatus *s, char *err, size_t cap) {
  const int code = s->code;
  error_text(s, err, cap);
  return code;
}

static int is_unavailable(int code, const char *err) {
  return code == 1 && strncmp(err, kUnavailable, strlen(kUnavailable)) == 0;
}

/* ------------------------------------------------------------ a failed sync */

/* The child: a flush whose sync fails with its pages dropped, then a send
 * whose sync succeeds and whose frame leaves; then power is lost (what the
 * dropped pages held is already gone from the file, so a kill is enough).
 * It reports each outcome on `fd` as one line. */
static void failed_sync_life(const char *root, int fd) {
  uint64_t alice = plain_handle("alice", 1);
  initialize_file_store_mls(alice, root, "alice", 0x5A);
  start_online(alice);
  char events[16384], err[512], line[1200];
  drain_events(alice, events, sizeof events);
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(alice), &s);
  if (s.code != 0) _exit(5);
  KestraneCallStatus c = fresh_status();
  DS(create_doc)(hostbind_kestrane_hostbind_fn_clone_datastore(d, &c), text("team:1"), text("notes"), &s);
  DS(map_set)(hostbind_kestrane_hostbind_fn_clone_datastore(d, &c), text("team:1"), text("notes"), text("meta"),
              text("title"), text(kTitle), &s);
  if (s.code != 0) _exit(6);

  kestrane_test_fail_journal_syncs(1, 1);
  DS(flush)(hostbind_kestrane_hostbind_fn_clone_datastore(d, &c), text("team:1"), text("notes"), &s);
  int code = outcome(&s, err, sizeof err);
  drain_events(alice, events, sizeof events);
  snprintf(line, sizeof line, "flush %d %d %s\n", code, strstr(events, "\"data_changed\"") != NULL, err);
  pipe_line(fd, line);

  s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      clone_of(alice), text("bob"), text(kLate), priority(PRIORITY_MEDIUM), absent(), &s);
  code = outcome(&s, err, sizeof err);
  if (code == 0) release(id);
  InternetFrame f;
  const int left = next_internet_frame(alice, &f);
  if (left) release(f.buffer);
  drain_events(alice, events, sizeof events);
  snprintf(line, sizeof line, "send %d %d %d %s\n", code, left, strstr(events, "\"data_changed\"") != NULL, err);
  pipe_line(fd, line);
  kill(getpid(), SIGKILL);
}

static void test_failed_sync(const char *root) {
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) return;
  if (child == 0) {
    failed_sync_life(root, fd);
    _exit(0);
  }
  char report[4096];
  pipe_read_all(fd, report, sizeof report);
  const int status = reported_end(child, fd);
  CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the life ended in its power loss (status %d)", status);

  int code = -1, raised = -1, left = -1;
  char err[1024] = "";
  const char *flush = strstr(report, "flush ");
  CHECK(flush && sscanf(flush, "flush %d %d %1023[^\n]", &code, &raised, err) >= 2, "the flush reported: %s", report);
  CHECK(is_unavailable(code, err), "a flush whose sync failed says so: code %d \"%s\"", code, err);
  CHECK(raised == 0, "its data_changed waits for the journal to be written again");
  const char *send = strstr(report, "send ");
  err[0] = '\0';
  CHECK(send && sscanf(send, "send %d %d %d %1023[^\n]", &code, &left, &raised, err) >= 3, "the send reported: %s",
        report);
  CHECK(code == 0 && left == 1, "the next good sync lets the send's frame leave (code %d \"%s\", frame %d)", code, err,
        left);
  CHECK(raised == 1, "and the flush's data_changed with it");

  /* After the power loss: the flushed edit is there, and the message whose
   * frame was lost on the way is sent again from the outbox. */
  uint64_t alice = plain_handle("alice", 1);
  initialize_file_store_mls(alice, root, "alice", 0x5A);
  uint64_t bob = plain_handle("bob", 0);
  start_online(alice);
  start_online(bob);
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(alice), &s);
  KestraneCallStatus c = fresh_status();
  KestraneByteBuffer got = DS(map_get_json)(hostbind_kestrane_hostbind_fn_clone_datastore(d, &c), text("team:1"),
                                            text("notes"), text("meta"), text("title"), &s);
  char value[256] = "";
  if (s.code == 0 && got.len >= 5 && got.data[0] == 1)
    snprintf(value, sizeof value, "%.*s", (int)read_u32(got.data + 1), (const char *)got.data + 5);
  if (s.code == 0) release(got);
  CHECK(strcmp(value, kTitle) == 0, "the flushed edit survived the power loss: \"%s\"", value);
  char events[65536] = "", a[128];
  address_of(alice, a, sizeof a);
  for (int round = 0; round < 6; ++round) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(alice), &s);
    move_internet_frames(alice, a, bob);
    move_internet_frames(bob, "bob", alice);
    append_events(bob, events, sizeof events);
  }
  char wanted[256];
  snprintf(wanted, sizeof wanted, "\"sender\":\"%s\",\"recipient\":\"bob\",\"content\":\"%s\"", a, kLate);
  CHECK(count_of(events, wanted) == 1, "the message sent after the failed sync reached bob: %s", events);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(d, &s);
  free_handle(alice);
  free_handle(bob);
}

/* ------------------------------------------------------------ no sync at all */

enum { FRAMES = 200 };

static void test_refused_while_unsynced(const char *root) {
  uint64_t alice = plain_handle("carol", 0);
  initialize_file_store_mls(alice, root, "carol", 0x5B);
  uint64_t bob = plain_handle("dave", 0);
  start_online(alice);
  start_online(bob);
  char events[65536], carol[128];
  drain_events(alice, events, sizeof events);
  address_of(alice, carol, sizeof carol);
  static InternetFrame frames[FRAMES];
  int pulled = 0;
  for (int i = 0; i < FRAMES; ++i) {
    char content[32];
    snprintf(content, sizeof content, "m%d", i);
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
        clone_of(bob), text(carol), text(content), priority(PRIORITY_MEDIUM), absent(), &s);
    if (s.code == 0) release(b);
    if (next_internet_frame(bob, &frames[pulled])) ++pulled;
  }
  CHECK(pulled == FRAMES, "dave's %d frames", pulled);

  kestrane_test_fail_journal_syncs(UINT32_MAX, 0);
  const uint64_t before = kestrane_test_journal_syncs_attempted();
  int refused = 0, failed_own = 0;
  char err[1024];
  for (int i = 0; i < pulled; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
        clone_of(alice), text("dave"), bytes_value(frames[i].data, frames[i].len), &s);
    const int code = outcome(&s, err, sizeof err);
    if (is_unavailable(code, err)) {
      if (strstr(err, "input is refused")) ++refused;
      else ++failed_own;
    }
  }
  const uint64_t tries = kestrane_test_journal_syncs_attempted() - before;
  CHECK(failed_own == 1 && refused == pulled - 1,
        "the first frame's call fails its own sync, the rest are refused (%d, %d of %d)", failed_own, refused, pulled);
  CHECK(tries <= (uint64_t)pulled + 1, "one sync tried per frame at most (%llu for %d)", (unsigned long long)tries,
        pulled);
  drain_events(alice, events, sizeof events);
  CHECK(count_of(events, "\"type\":") == 0, "nothing is handed out unsynced");
  CHECK(move_internet_frames(alice, carol, bob) == 0, "no acknowledgement leaves unsynced");

  kestrane_test_fail_journal_syncs(0, 0);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(alice), &s);
  CHECK(s.code == 0, "the tick is admitted once a sync succeeds");
  Events got = {0};
  collect_into(alice, &got);
  const int held = count_of(got.text, "\"type\":\"message_received\"");
  CHECK(held <= 1, "what was held is one frame's worth (%d messages)", held);
  /* Dave sends again what was refused, as an unacknowledged sender does. */
  for (int i = 0; i < pulled; ++i) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
        clone_of(alice), text("dave"), bytes_value(frames[i].data, frames[i].len), &s);
    CHECK(s.code == 0, "frame %d admitted again", i);
    if (s.code != 0) release(s.error_buf);
    release(frames[i].buffer);
  }
  collect_into(alice, &got);
  const int received = count_of(got.text, "\"type\":\"message_received\"");
  CHECK(received == pulled, "every message arrives once (%d of %d)", received, pulled);
  free(got.text);
  free_handle(alice);
  free_handle(bob);
}

/* ------------------------------------------------------------ the first start */

/* MLS on file stores under `root`; 0 and the error text in `err` on failure. */
static int open_stores(uint64_t h, const char *root, const char *user, char *err, size_t cap) {
  char mls[512], state[512];
  snprintf(mls, sizeof mls, "%s/%s-mls", root, user);
  snprintf(state, sizeof state, "%s/%s-state", root, user);
  uint8_t key[32];
  memset(key, 0x5C, sizeof key);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(clone_of(h), text(mls), text(state),
                                                                               bytes_value(key, sizeof key), &s);
  return outcome(&s, err, cap) == 0;
}

static size_t read_le32(const uint8_t *p) {
  return (size_t)p[0] | (size_t)p[1] << 8 | (size_t)p[2] << 16 | (size_t)p[3] << 24;
}

/* Where the entries of a journal's epoch end: after its 24-byte header,
 * entries framed by the magic "KJE2" and their length, until a byte that is
 * not one (a journal grows by zeros written ahead). Read only as far as
 * the framing; 0 when the file cannot be read. */
static size_t journal_data_end(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  static uint8_t b[1 << 20];
  const size_t n = fread(b, 1, sizeof b, f);
  fclose(f);
  size_t at = 24;
  while (at + 16 <= n && memcmp(b + at, "KJE2", 4) == 0) {
    const size_t len = read_le32(b + at + 4);
    if (at + 16 + len > n) break;
    at += 16 + len;
  }
  return at;
}

/* The account directory of the store `kind` ("mls" or "state") of the
 * device under `root`, and the journal in it. */
static int account_dir(const char *root, const char *kind, char *out, size_t cap) {
  char dir[1024];
  if (snprintf(dir, sizeof dir, "%s/erin-%s", root, kind) >= (int)sizeof dir) return 0;
  DIR *d = opendir(dir);
  if (!d) return 0;
  int found = 0;
  for (struct dirent *e; !found && (e = readdir(d)) != NULL;) {
    if (strncmp(e->d_name, "account-", 8) != 0) continue;
    found = snprintf(out, cap, "%s/%s", dir, e->d_name) < (int)cap;
  }
  closedir(d);
  return found;
}

static int journal_path(const char *root, const char *kind, char *out, size_t cap) {
  char dir[1024];
  if (!account_dir(root, kind, dir, sizeof dir)) return 0;
  return snprintf(out, cap, "%s/%s-store.journal", dir, kind) < (int)cap;
}

/* A device's first life: its stores made, its identity, a message queued;
 * with `closes` a clean close (the first checkpoint), else killed with all
 * of it in the journal; with `tail`, killed once the host polled its
 * events, whose notes nothing waits on (past the last sync), after
 * reporting where the journal ended when the send returned. The same life
 * over stores that exist is a later one. Reports its address once it has
 * one. */
static void first_life(const char *root, int fd, int closes, int tail) {
  uint64_t h = plain_handle("erin", 0);
  char err[512], line[700];
  if (!open_stores(h, root, "erin", err, sizeof err)) {
    snprintf(line, sizeof line, "R %s\n", err);
    pipe_line(fd, line);
    _exit(8);
  }
  address_of(h, line + 2, sizeof line - 3);
  line[0] = 'A';
  line[1] = ' ';
  strcat(line, "\n");
  pipe_line(fd, line);
  start_online(h);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      clone_of(h), text("frank"), text("first"), priority(PRIORITY_MEDIUM), absent(), &s);
  if (s.code == 0) release(id);
  if (tail) {
    /* A message comes in: its call returns with it synced, and the note
     * that the host took its event, once polled, waits for a later sync. */
    uint64_t frank = plain_handle("frank", 0);
    start_online(frank);
    char erin[128], events[16384], journal[1024];
    address_of(h, erin, sizeof erin);
    s = fresh_status();
    id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(clone_of(frank), text(erin), text("to erin"),
                                                                    priority(PRIORITY_MEDIUM), absent(), &s);
    if (s.code == 0) release(id);
    drain_events(h, events, sizeof events);
    if (move_internet_frames(frank, "frank", h) == 0) _exit(9);
    if (!journal_path(root, "state", journal, sizeof journal)) _exit(10);
    snprintf(line, sizeof line, "E %zu\n", journal_data_end(journal));
    pipe_line(fd, line);
    drain_events(h, events, sizeof events);
    if (!strstr(events, "\"message_received\"")) _exit(11);
  }
  if (!closes) kill(getpid(), SIGKILL);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_close_file_stores(clone_of(h), &s);
  free_handle(h);
}

/* A later opening, which replays what the journal holds. */
static void reopening(const char *root) {
  uint64_t h = plain_handle("erin", 0);
  char err[512];
  if (!open_stores(h, root, "erin", err, sizeof err)) _exit(8);
  free_handle(h);
}

enum { LIFE_CLOSES, LIFE_KILLED, LIFE_REOPENS, LIFE_TAIL };

/* How a life ended: whether it was killed, the address it reported (or ""),
 * the store changes and journal syncs it made, where the journal ended
 * when its send returned (LIFE_TAIL). */
typedef struct {
  int killed;
  char address[128];
  uint64_t changes, syncs;
  size_t synced_end;
} LifeEnd;

/* Runs a life killed after change `kill_at`, or by a power loss at its
 * journal sync `power_at` (0: neither). */
static LifeEnd run_life_at(int kind, const char *root, uint64_t kill_at, uint64_t power_at) {
  LifeEnd end = {0};
  int fd;
  const pid_t child = fork_reporting(&fd);
  if (child < 0) {
    end.killed = -1;
    return end;
  }
  if (child == 0) {
    kestrane_test_kill_after_store_changes(kill_at ? kill_at : UINT64_MAX);
    const uint64_t syncs = kestrane_test_journal_syncs_attempted();
    if (power_at) kestrane_test_lose_power_at_journal_sync(power_at);
    if (kind == LIFE_REOPENS) reopening(root);
    else first_life(root, fd, kind == LIFE_CLOSES, kind == LIFE_TAIL);
    char line[96];
    snprintf(line, sizeof line, "C %llu %llu\n", (unsigned long long)kestrane_test_store_changes_counted(),
             (unsigned long long)(kestrane_test_journal_syncs_attempted() - syncs));
    pipe_line(fd, line);
    _exit(0);
  }
  char report[2048];
  pipe_read_all(fd, report, sizeof report);
  const int status = reported_end(child, fd);
  const char *a = strstr(report, "A ");
  if (a) sscanf(a, "A %127s", end.address);
  unsigned long long changes = 0, syncs = 0;
  const char *c = strstr(report, "C ");
  if (c) sscanf(c, "C %llu %llu", &changes, &syncs);
  end.changes = changes;
  end.syncs = syncs;
  const char *e = strstr(report, "E ");
  if (e) sscanf(e, "E %zu", &end.synced_end);
  const char *refused = strstr(report, "R ");
  if (refused) fprintf(stderr, "the life could not open its stores: %s", refused + 2);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    end.killed = 1;
    return end;
  }
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the life ended (status %d)", status);
  return end;
}

/* Runs a life killed after change `n` (never: UINT64_MAX); returns whether
 * it was killed, the address it reported (or "") and the changes it made. */
static int run_life(int kind, const char *root, uint64_t n, char address[128], uint64_t *changes) {
  const LifeEnd end = run_life_at(kind, root, n == UINT64_MAX ? 0 : n, 0);
  strcpy(address, end.address);
  *changes = end.changes;
  return end.killed;
}

/* Whether the device under `dir` opens, with the identity `address` when
 * one was reported; the first few refusals are shown. */
static int opens_with(const char *dir, const char *address, const char *what, uint64_t n) {
  char err[1024], reopened[128];
  uint64_t h = plain_handle("erin", 0);
  int ok = open_stores(h, dir, "erin", err, sizeof err);
  if (!ok) {
    fprintf(stderr, "%s, killed at change %llu: the device does not open: %s\n", what, (unsigned long long)n, err);
  } else if (address[0]) {
    address_of(h, reopened, sizeof reopened);
    CHECK(strcmp(address, reopened) == 0, "%s, killed at change %llu: the identity stays (%s, %s)", what,
          (unsigned long long)n, address, reopened);
  }
  free_handle(h);
  return ok;
}

/* The first start killed at each of its writes, and a later opening killed
 * at each write of its replay: every one leaves a device that opens. */
static void test_killed_at_each_write(const char *root) {
  char address[128], first_address[128], dir[512];
  uint64_t total = 0, counted = 0;
  snprintf(dir, sizeof dir, "%s/first-all", root);
  CHECK(run_life(LIFE_CLOSES, dir, UINT64_MAX, address, &total) == 0 && total > 0, "a whole first life (%llu changes)",
        (unsigned long long)total);
  int refused = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    snprintf(dir, sizeof dir, "%s/first-%llu", root, (unsigned long long)n);
    CHECK(run_life(LIFE_CLOSES, dir, n, address, &counted) == 1, "the first life was killed at change %llu",
          (unsigned long long)n);
    if (!opens_with(dir, address, "the first start", n)) ++refused;
  }
  CHECK(refused == 0, "%d of %llu kill points of the first start leave a device that does not open", refused,
        (unsigned long long)total);
  printf("first start: killed at each of its %llu writes\n", (unsigned long long)total);

  snprintf(dir, sizeof dir, "%s/replay-all", root);
  run_life(LIFE_KILLED, dir, UINT64_MAX, first_address, &counted);
  CHECK(run_life(LIFE_REOPENS, dir, UINT64_MAX, address, &total) == 0 && total > 0, "a whole replay (%llu changes)",
        (unsigned long long)total);
  refused = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    snprintf(dir, sizeof dir, "%s/replay-%llu", root, (unsigned long long)n);
    run_life(LIFE_KILLED, dir, UINT64_MAX, first_address, &counted);
    CHECK(run_life(LIFE_REOPENS, dir, n, address, &counted) == 1, "the replay was killed at change %llu",
          (unsigned long long)n);
    if (!opens_with(dir, first_address, "the replay", n)) ++refused;
  }
  CHECK(refused == 0, "%d of %llu kill points of the replay leave a device that does not open", refused,
        (unsigned long long)total);
  printf("replay: killed at each of its %llu writes\n", (unsigned long long)total);
}

/* A life after a clean close (its journal records that it held nothing,
 * and loses that mark at the life's first write): killed at each of its
 * writes, and each of the first and the later life with the power lost at
 * each of its journal syncs. Every one leaves a device that opens with its
 * identity. */
static void test_later_life_and_power_losses(const char *root) {
  char dir[512];
  snprintf(dir, sizeof dir, "%s/later-all", root);
  const LifeEnd first = run_life_at(LIFE_CLOSES, dir, 0, 0);
  const LifeEnd later = run_life_at(LIFE_CLOSES, dir, 0, 0);
  CHECK(first.killed == 0 && later.killed == 0 && later.changes > 0 && strcmp(first.address, later.address) == 0,
        "a whole later life (%llu changes, %llu syncs; the first %llu syncs)", (unsigned long long)later.changes,
        (unsigned long long)later.syncs, (unsigned long long)first.syncs);
  int refused = 0;
  for (uint64_t n = 1; n <= later.changes; ++n) {
    snprintf(dir, sizeof dir, "%s/later-%llu", root, (unsigned long long)n);
    const LifeEnd before = run_life_at(LIFE_CLOSES, dir, 0, 0);
    CHECK(run_life_at(LIFE_CLOSES, dir, n, 0).killed == 1, "the later life was killed at change %llu",
          (unsigned long long)n);
    if (!opens_with(dir, before.address, "the later life", n)) ++refused;
  }
  CHECK(refused == 0, "%d of %llu kill points of a later life leave a device that does not open", refused,
        (unsigned long long)later.changes);
  printf("a later life: killed at each of its %llu writes\n", (unsigned long long)later.changes);

  for (int which = 0; which < 2; ++which) {
    const uint64_t syncs = which == 0 ? first.syncs : later.syncs;
    const char *what = which == 0 ? "the first start" : "the later life";
    refused = 0;
    for (uint64_t k = 1; k <= syncs; ++k) {
      snprintf(dir, sizeof dir, "%s/power-%d-%llu", root, which, (unsigned long long)k);
      char address[128] = "";
      if (which == 1) strcpy(address, run_life_at(LIFE_CLOSES, dir, 0, 0).address);
      const LifeEnd cut = run_life_at(LIFE_CLOSES, dir, 0, k);
      CHECK(cut.killed == 1, "%s lost its power at sync %llu", what, (unsigned long long)k);
      if (which == 0) strcpy(address, cut.address);
      if (!opens_with(dir, address, what, k)) ++refused;
    }
    CHECK(refused == 0, "%d of %llu power losses of %s leave a device that does not open", refused,
          (unsigned long long)syncs, what);
    printf("%s: power lost at each of its %llu journal syncs\n", what, (unsigned long long)syncs);
  }
}

/* A store closed cleanly holds nothing in its journal: with the journal
 * gone it opens, with its identity. */
static void test_clean_close_without_journal(const char *root) {
  static const struct {
    const char *what;
    int state, mls, empty;
  } rows[] = {
      {"the state journal deleted", 1, 0, 0},
      {"the state journal emptied", 1, 0, 1},
      {"both journals deleted", 1, 1, 0},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char dir[512], journal[1024];
    snprintf(dir, sizeof dir, "%s/clean-%zu", root, i);
    const LifeEnd life = run_life_at(LIFE_CLOSES, dir, 0, 0);
    CHECK(life.killed == 0 && life.address[0], "%s: a life closed cleanly", rows[i].what);
    for (int kind = 0; kind < 2; ++kind) {
      if (!(kind == 0 ? rows[i].state : rows[i].mls)) continue;
      CHECK(journal_path(dir, kind == 0 ? "state" : "mls", journal, sizeof journal), "%s: the journal", rows[i].what);
      if (rows[i].empty) {
        FILE *f = fopen(journal, "wb");
        if (f) fclose(f);
      } else {
        CHECK(unlink(journal) == 0, "%s: %s deleted", rows[i].what, journal);
      }
    }
    CHECK(opens_with(dir, life.address, rows[i].what, 0), "%s: the store opens", rows[i].what);
    /* And the journal it made then serves the next life as any other. */
    const LifeEnd next = run_life_at(LIFE_CLOSES, dir, 0, 0);
    CHECK(next.killed == 0 && strcmp(next.address, life.address) == 0, "%s: the next life keeps the identity (%s)",
          rows[i].what, next.address);
  }
}

/* A journal cut short, as a copy or a restore that stopped part-way leaves
 * it: cut inside what its syncs covered, the opening is refused naming the
 * store (what was synced there is gone); cut in the tail past the last
 * sync, where a power loss may cut it, the store opens with its identity. */
static void test_cut_journal(const char *root) {
  char dir[512], journal[1024];
  snprintf(dir, sizeof dir, "%s/cut-life", root);
  const LifeEnd life = run_life_at(LIFE_TAIL, dir, 0, 0);
  CHECK(life.killed == 1 && life.synced_end > 24, "a life killed with its journal past its last sync");
  CHECK(journal_path(dir, "state", journal, sizeof journal), "the journal");
  const size_t data_end = journal_data_end(journal);
  CHECK(data_end > life.synced_end, "the tail: %zu bytes past the %zu synced", data_end - life.synced_end,
        life.synced_end);
  const size_t synced = life.synced_end;
  const size_t cuts[] = {24,
                         24 + (synced - 24) / 4,
                         24 + (synced - 24) / 2,
                         24 + (synced - 24) * 3 / 4,
                         synced - 1,
                         synced,
                         synced + (data_end - synced) / 2};
  for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
    const int inside = cuts[i] < synced;
    char copy[512], cmd[2048], copied_journal[1024], err[1024];
    snprintf(copy, sizeof copy, "%s/cut-%zu", root, i);
    CHECK(snprintf(cmd, sizeof cmd, "rm -rf '%s' && cp -a '%s' '%s'", copy, dir, copy) < (int)sizeof cmd &&
              system(cmd) == 0,
          "copying the device");
    CHECK(journal_path(copy, "state", copied_journal, sizeof copied_journal) && truncate(copied_journal, (off_t)cuts[i]) == 0,
          "cutting the journal at %zu", cuts[i]);
    uint64_t h = plain_handle("erin", 0);
    const int ok = open_stores(h, copy, "erin", err, sizeof err);
    char reopened[128] = "";
    if (ok) address_of(h, reopened, sizeof reopened);
    free_handle(h);
    printf("cut at %zu of %zu bytes (%zu synced): %s\n", cuts[i], data_end, synced, ok ? "opens" : "refused");
    if (inside) {
      char named[1024];
      snprintf(named, sizeof named, "%s/erin-state/", copy);
      CHECK(!ok && strncmp(err, kUnavailable, strlen(kUnavailable)) == 0 && strstr(err, named) != NULL,
            "cut at %zu, inside the %zu synced bytes: refused, naming the store: %s", cuts[i], synced,
            ok ? "it opened" : err);
      /* Refused again, the same way: nothing was replaced. */
      char again[1024];
      h = plain_handle("erin", 0);
      CHECK(!open_stores(h, copy, "erin", again, sizeof again) && strcmp(again, err) == 0, "cut at %zu: refused again",
            cuts[i]);
      free_handle(h);
    } else {
      CHECK(ok && strcmp(reopened, life.address) == 0, "cut at %zu, in the tail: opens with its identity (%s)",
            cuts[i], ok ? reopened : err);
    }
  }
}

int main(void) {
  /* A memory file system where there is one: the stores sync every write. */
  char root[] = "/dev/shm/kestrane-c-durability-XXXXXX";
  char disk_root[] = "/tmp/kestrane-c-durability-XXXXXX";
  char *dir = mkdtemp(root);
  if (!dir) dir = mkdtemp(disk_root);
  if (!dir) return 2;
  test_failed_sync(dir);
  test_refused_while_unsynced(dir);
  test_killed_at_each_write(dir);
  test_later_life_and_power_losses(dir);
  test_clean_close_without_journal(dir);
  test_cut_journal(dir);
  printf("durability: %d passed, %d failed\n", passed, failed);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  return failed == 0 ? 0 : 1;
}
