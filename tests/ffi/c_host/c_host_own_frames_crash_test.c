/* Frames the library sends by itself, their receiver killed just after it
 * took one in while the sender lives on, through the public header on the
 * test clock.
 *
 * Alice and Bob, sealed over the library's file stores on the Internet link,
 * each in a process of its own; this process routes their frames and moves
 * both test clocks. Rows:
 *   - a group-space change: Alice edits the document of the group space
 *     they share and Bob takes the change in;
 *   - a session's confirmation: Alice makes a one-to-one session from Bob's
 *     key package, Bob joins from her Welcome and his device confirms the
 *     session to hers, which takes that in.
 * The receiver is killed (SIGKILL) as soon as its call returned, its
 * acknowledgement still unsent, or after each change its call made to its
 * stores (the test hooks' kill seam). It starts again from what is left and
 * three minutes of the test clock pass at the header's retry defaults, where
 * a frame nobody answers is tried for about a quarter of an hour.
 *
 * Then: the sender awaits no acknowledgement, the receiver's host heard of no
 * message it was never given (no message_decryption_failed), no host heard
 * message_retrying (no call handed either an id), and what the frame did
 * holds: the edit once in Bob's replica; the session confirmed at both, a
 * message each way arriving once. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <errno.h>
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
#include "c_host_dirs.h"
#include "c_host_docs.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

enum { OWN_DEVICES = 2, ALICE = 0, BOB = 1 };
static const char *const kOwnNames[OWN_DEVICES] = {"alice", "bob"};

/* ------------------------------------------------------------ the pipes */

/* A record: a tag, a length and that many bytes. */
static int own_write_all(int fd, const void *p, size_t n) {
  const uint8_t *b = (const uint8_t *)p;
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    b += w;
    n -= (size_t)w;
  }
  return 1;
}

/* 0 when the other end is gone. */
static int own_put(int fd, char tag, const void *data, size_t len) {
  uint8_t head[5] = {(uint8_t)tag, (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
  return own_write_all(fd, head, sizeof head) && (len == 0 || own_write_all(fd, data, len));
}

static int own_put_text(int fd, char tag, const char *t) { return own_put(fd, tag, t, strlen(t)); }

static int own_read_all(int fd, void *p, size_t n) {
  uint8_t *b = (uint8_t *)p;
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    b += r;
    n -= (size_t)r;
  }
  return 1;
}

/* The next record into `*data` (malloc'd, NUL-terminated); 0 at the end of the pipe. */
static int own_get(int fd, char *tag, uint8_t **data, size_t *len) {
  uint8_t head[5];
  if (!own_read_all(fd, head, sizeof head)) return 0;
  *tag = (char)head[0];
  *len = read_u32(head + 1);
  *data = (uint8_t *)malloc(*len + 1);
  if (*len && !own_read_all(fd, *data, *len)) {
    free(*data);
    return 0;
  }
  (*data)[*len] = '\0';
  return 1;
}

/* ------------------------------------------------------------ a device's process */

static uint64_t own_h, own_store_h;
static int own_rep = -1;

static uint64_t own_store(void) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(own_store_h, &s);
}

static void own_edit(const char *space, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(own_store(), text(space), text("notes"), text("body"), 0, text(content), &s);
  if (s.code != 0) _exit(6);
  s = fresh_status();
  DS(flush)(own_store(), text(space), text("notes"), &s);
  if (s.code != 0) _exit(6);
}

static int own_doc_count(const char *space, const char *needle) {
  static char json[65536];
  read_doc(DS(doc_json), own_store_h, space, json, sizeof json);
  return count_of(json, needle);
}

/* Every frame queued goes to the parent ('O'), then every event ('V'). */
static void own_pull(void) {
  InternetFrame f;
  while (next_internet_frame(own_h, &f)) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(own_h), text(f.id), &s);
    own_put(own_rep, 'O', f.data, f.len);
    release(f.buffer);
  }
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(own_h), &s);
    const int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) own_put(own_rep, 'V', b.data + 5, read_u32(b.data + 1));
    if (s.code == 0) release(b);
    if (!present) return;
  }
}

/* Runs device `d` from the stores in `dir` on commands from `cmd`, answering
 * each on `rep` with what it produced and '.'. */
static void own_device(int d, const char *dir, int cmd, int rep, int64_t wall_ms, const char *peer) {
  own_rep = rep;
  alarm(120);
  kestrane_test_clock_reset(wall_ms, 930 + (unsigned)d);
  KestraneCallStatus s = fresh_status();
  own_h = kestrane_test_new_on_test_clock(sealed_link_config(kOwnNames[d], HOST_LINK_INTERNET, d == BOB, 1), &s);
  if (s.code != 0 || own_h == 0) _exit(4);
  const int failed_before = failed;
  initialize_file_store_mls(own_h, dir, kOwnNames[d], (uint8_t)(0x60 + d));
  if (failed != failed_before) _exit(4);
  s = fresh_status();
  own_store_h = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(own_h), &s);
  if (s.code != 0) _exit(4);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(own_h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(own_h), 1, &s);
  if (s.code != 0) _exit(4);
  char addr[128], gid[256] = "-";
  address_of(own_h, addr, sizeof addr);
  s = fresh_status();
  KestraneByteBuffer listed = hostbind_kestrane_hostbind_fn_method_kestrane_list_groups(clone_of(own_h), &s);
  if (s.code == 0 && listed.len >= 8 && read_u32(listed.data) == 1) read_text(listed.data + 4, gid, sizeof gid);
  if (s.code == 0) release(listed);
  char line[512];
  snprintf(line, sizeof line, "%s %s", addr, gid);
  own_put_text(rep, 'I', line);
  own_put(rep, '.', NULL, 0);
  char tag;
  uint8_t *data;
  size_t len;
  while (own_get(cmd, &tag, &data, &len)) {
    const char *arg = (const char *)data;
    if (tag == 'F') {
      /* A frame from the peer. */
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(own_h), text(peer),
                                                                               bytes_value(data, len), &s);
      if (s.code != 0) release(s.error_buf);
    } else if (tag == 'T') {
      kestrane_test_clock_advance_ms(atoll(arg));
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(own_h), &s);
    } else if (tag == 'P') {
      own_pull();
    } else if (tag == 'E') {
      /* "<space> <text>" */
      char space[256];
      const char *sp = strchr(arg, ' ');
      if (!sp) _exit(6);
      snprintf(space, sizeof space, "%.*s", (int)(sp - arg), arg);
      own_edit(space, sp + 1);
    } else if (tag == 'M') {
      char id[256];
      if (!send_text(own_h, peer, arg, len, id, sizeof id)) {
        fprintf(stderr, "%s: send_message refused: %s\n", kOwnNames[d], id);
        _exit(6);
      }
    } else if (tag == 'S') {
      /* Presence to the peer: its answer brings this device the peer's key package. */
      s = fresh_status();
      KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
          clone_of(own_h), text(peer), raw("\0\0\0\1", 4), &s);
      if (s.code == 0) release(pid);
    } else if (tag == 'G') {
      /* A group, and the peer invited to it. */
      s = fresh_status();
      KestraneByteBuffer created =
          hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(own_h), text("notes"), &s);
      if (s.code != 0) _exit(6);
      read_text(created.data, gid, sizeof gid);
      release(created);
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(own_h), text(gid), text(peer), &s);
      if (s.code != 0) _exit(6);
    } else if (tag == 'X') {
      s = fresh_status();
      KestraneByteBuffer w =
          hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(own_h), text(peer), &s);
      if (s.code != 0) _exit(6);
      release(w);
    } else if (tag == 'K') {
      kestrane_test_kill_after_store_changes(strtoull(arg, NULL, 10));
    } else if (tag == 'C') {
      snprintf(line, sizeof line, "%llu", (unsigned long long)kestrane_test_store_changes_counted());
      own_put_text(rep, 'C', line);
    } else if (tag == 'R') {
      /* "<space> <needle>": the pending acknowledgements, how often the
       * document holds the needle, the session's readiness. */
      char space[256];
      const char *sp = strchr(arg, ' ');
      if (!sp) _exit(6);
      snprintf(space, sizeof space, "%.*s", (int)(sp - arg), arg);
      s = fresh_status();
      const uint64_t pending = hostbind_kestrane_hostbind_fn_method_kestrane_get_pending_ack_count(clone_of(own_h), &s);
      snprintf(line, sizeof line, "%llu %d %d", (unsigned long long)pending, own_doc_count(space, sp + 1),
               readiness(own_h, peer));
      own_put_text(rep, 'R', line);
    } else if (tag == '!') {
      kill(getpid(), SIGKILL);
    } else if (tag == 'Q') {
      free(data);
      break;
    }
    free(data);
    own_put(rep, '.', NULL, 0);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(own_store_h, &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(own_h, &s);
  own_put(rep, '.', NULL, 0);
  _exit(0);
}

/* ------------------------------------------------------------ the parent's side */

typedef struct {
  pid_t pid;
  int cmd, rep;
  char addr[128];
  char gid[256];
  Events events;
} OwnDev;

static OwnDev dev[OWN_DEVICES];
/* Frames a device produced, waiting for the other. */
typedef struct {
  uint8_t *data;
  size_t len;
} OwnFrame;
static OwnFrame own_queue[OWN_DEVICES][256];
static int own_queued[OWN_DEVICES];
static char own_reply[512];
static int64_t own_clock_ms = 1700000000000ll;

/* Reads a device's answer up to '.': frames queued, events kept, the last
 * 'C', 'R' or 'I' text into own_reply. 0 when the device is gone. */
static int own_answer(int d) {
  char tag;
  uint8_t *data;
  size_t len;
  while (own_get(dev[d].rep, &tag, &data, &len)) {
    if (tag == '.') {
      free(data);
      return 1;
    }
    if (tag == 'O' && own_queued[d] < 256) {
      own_queue[d][own_queued[d]].data = data;
      own_queue[d][own_queued[d]++].len = len;
      continue;
    }
    if (tag == 'V') {
      Events *ev = &dev[d].events;
      if (ev->len + len + 2 > ev->cap) {
        ev->cap = (ev->len + len + 2) * 2;
        ev->text = (char *)realloc(ev->text, ev->cap);
      }
      memcpy(ev->text + ev->len, data, len);
      ev->len += len;
      ev->text[ev->len++] = '\n';
      ev->text[ev->len] = '\0';
    } else {
      snprintf(own_reply, sizeof own_reply, "%s", (const char *)data);
    }
    free(data);
  }
  return 0;
}

/* One command; whether the device answered. */
static int own_command(int d, char tag, const void *arg, size_t len) {
  if (dev[d].pid <= 0 || !own_put(dev[d].cmd, tag, arg, len)) return 0;
  return own_answer(d);
}
static int own_command_text(int d, char tag, const char *arg) { return own_command(d, tag, arg, strlen(arg)); }

static void own_spawn(int d, const char *dir) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) _exit(2);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    for (int o = 0; o < OWN_DEVICES; ++o)
      if (o != d && dev[o].pid > 0) {
        close(dev[o].cmd);
        close(dev[o].rep);
      }
    own_device(d, dir, to_child[0], to_parent[1], own_clock_ms, dev[1 - d].addr);
  }
  close(to_child[0]);
  close(to_parent[1]);
  dev[d].pid = pid;
  dev[d].cmd = to_child[1];
  dev[d].rep = to_parent[0];
  events_reset(&dev[d].events);
  own_answer(d);
  char addr[128] = "", gid[256] = "";
  sscanf(own_reply, "%127s %255s", addr, gid);
  snprintf(dev[d].addr, sizeof dev[d].addr, "%s", addr);
  snprintf(dev[d].gid, sizeof dev[d].gid, "%s", gid);
}

/* The device's process has ended (killed or quit): its wait status. */
static int own_reap(int d) {
  if (dev[d].pid <= 0) return 0;
  close(dev[d].cmd);
  close(dev[d].rep);
  int status = 0;
  waitpid(dev[d].pid, &status, 0);
  dev[d].pid = 0;
  for (int i = 0; i < own_queued[d]; ++i) free(own_queue[d][i].data);
  own_queued[d] = 0;
  return status;
}

static void own_quit(int d) {
  own_command(d, 'Q', NULL, 0);
  own_reap(d);
}

/* What `from` produced goes to the other; frames to a device that is gone are lost. */
static int own_deliver(int from) {
  const int to = 1 - from;
  const int n = own_queued[from];
  for (int i = 0; i < n; ++i) {
    own_command(to, 'F', own_queue[from][i].data, own_queue[from][i].len);
    free(own_queue[from][i].data);
  }
  own_queued[from] = 0;
  return n;
}

static int own_round(int64_t step_ms) {
  char ms[32];
  snprintf(ms, sizeof ms, "%lld", (long long)step_ms);
  own_clock_ms += step_ms;
  int moved = 0;
  for (int d = 0; d < OWN_DEVICES; ++d) {
    own_command_text(d, 'T', ms);
    own_command(d, 'P', NULL, 0);
    moved += own_deliver(d);
  }
  return moved;
}

static void own_settle(void) {
  for (int i = 0; i < 16; ++i) {
    int moved = 0;
    for (int d = 0; d < OWN_DEVICES; ++d) {
      own_command(d, 'P', NULL, 0);
      moved += own_deliver(d);
    }
    if (!moved) return;
  }
}

static void own_let_time_pass(int64_t ms, int64_t step_ms) {
  for (int64_t t = 0; t < ms; t += step_ms) own_round(step_ms);
}

typedef struct {
  unsigned long long pending;
  int doc, ready;
} OwnReport;

static OwnReport own_report(int d, const char *space, const char *needle) {
  char arg[512];
  snprintf(arg, sizeof arg, "%s %s", space, needle);
  OwnReport r = {99, -1, -1};
  if (own_command_text(d, 'R', arg)) sscanf(own_reply, "%llu %d %d", &r.pending, &r.doc, &r.ready);
  return r;
}

static void own_edit_at(int d, const char *space, const char *content) {
  char arg[512];
  snprintf(arg, sizeof arg, "%s %s", space, content);
  own_command_text(d, 'E', arg);
}

/* ------------------------------------------------------------ the saved states */

static void own_spawn_both(const char *dir) {
  for (int d = 0; d < OWN_DEVICES; ++d) own_spawn(d, dir);
  /* Each knew the other's address only once both were up. */
  for (int d = 0; d < OWN_DEVICES; ++d) own_quit(d);
  for (int d = 0; d < OWN_DEVICES; ++d) own_spawn(d, dir);
}

/* Two saved states: "keys", where Alice holds a key package of Bob's and no
 * session; "shared", with the session, the group and a first edit in each
 * of the two spaces at both. */
static int own_set_up(const char *keys, const char *shared) {
  own_spawn_both(shared);
  /* Bob answers Alice's presence with his key package. */
  own_command_text(ALICE, 'S', "");
  own_let_time_pass(8000, 4000);
  for (int d = 0; d < OWN_DEVICES; ++d) own_quit(d);
  if (!replace_tree(shared, keys)) return 0;
  for (int d = 0; d < OWN_DEVICES; ++d) own_spawn(d, shared);
  own_command(ALICE, 'X', NULL, 0);
  own_settle();
  own_let_time_pass(20000, 4000);
  /* The group, from a fresh key package of Bob's. */
  own_command_text(ALICE, 'S', "");
  own_let_time_pass(8000, 4000);
  own_command(ALICE, 'G', NULL, 0);
  own_settle();
  own_let_time_pass(20000, 4000);
  for (int d = 0; d < OWN_DEVICES; ++d) own_quit(d);
  for (int d = 0; d < OWN_DEVICES; ++d) own_spawn(d, shared);
  CHECK(dev[ALICE].gid[0] != '-' && strcmp(dev[ALICE].gid, dev[BOB].gid) == 0, "both hold the group (%s, %s)",
        dev[ALICE].gid, dev[BOB].gid);
  own_edit_at(ALICE, dev[ALICE].gid, "base ");
  own_edit_at(ALICE, dev[BOB].addr, "base ");
  own_settle();
  own_let_time_pass(60000, 4000);
  const OwnReport group = own_report(BOB, dev[BOB].gid, "base");
  const OwnReport pair = own_report(BOB, dev[ALICE].addr, "base");
  const OwnReport alice = own_report(ALICE, dev[ALICE].gid, "base");
  CHECK(group.doc == 1 && pair.doc == 1 && pair.ready == SESSION_CONFIRMED && alice.pending == 0 && group.pending == 0,
        "set up: Bob holds both edits (%d, %d), the session is confirmed (%d), nothing is awaited (%llu, %llu)",
        group.doc, pair.doc, pair.ready, alice.pending, group.pending);
  for (int d = 0; d < OWN_DEVICES; ++d) own_quit(d);
  return failed == 0;
}

/* ------------------------------------------------------------ the rows */

enum { ROW_GROUP_SPACE, ROW_CONFIRMATION, ROWS };
static const char *const kRowNames[ROWS] = {"a group-space change", "a session's confirmation"};
static const int kRowVictim[ROWS] = {BOB, ALICE};

/* The row's step up to the victim taking its frames in, which is armed
 * first: killed after its `kill_change`-th store change, or (0) counted and
 * killed once its calls returned. The changes it made into `*changes`. */
static void own_step(int row, uint64_t kill_change, unsigned long long *changes) {
  const int victim = kRowVictim[row];
  const int sender = 1 - victim;
  if (row == ROW_GROUP_SPACE) {
    own_edit_at(ALICE, dev[ALICE].gid, "change ");
  } else {
    own_command(ALICE, 'X', NULL, 0);
    own_command(ALICE, 'P', NULL, 0);
    own_deliver(ALICE);
  }
  own_command(sender, 'P', NULL, 0);
  char arg[32];
  snprintf(arg, sizeof arg, "%llu", (unsigned long long)(kill_change ? kill_change : UINT64_MAX));
  own_command_text(victim, 'K', arg);
  own_deliver(sender);
  if (own_command(victim, 'C', NULL, 0)) *changes = strtoull(own_reply, NULL, 10);
  own_command(victim, '!', NULL, 0);
}

/* How often `events` holds an event of `type`. */
static int own_events_of(int d, const char *type) {
  char want[128];
  snprintf(want, sizeof want, "\"type\":\"%s\"", type);
  return count_of(dev[d].events.text, want);
}

static void own_case(const char *base, const char *work, int row, uint64_t kill_change, unsigned long long *changes) {
  char where[96];
  if (kill_change == 0)
    snprintf(where, sizeof where, "killed once %s's call returned", kOwnNames[kRowVictim[row]]);
  else
    snprintf(where, sizeof where, "%s killed after store change %llu", kOwnNames[kRowVictim[row]],
             (unsigned long long)kill_change);
  const int victim = kRowVictim[row];
  CHECK(replace_tree(base, work), "copying the saved state");
  for (int d = 0; d < OWN_DEVICES; ++d) own_spawn(d, work);
  own_step(row, kill_change, changes);
  const int status = own_reap(victim);
  CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "%s, %s: killed (status %d)", kRowNames[row], where,
        status);
  own_spawn(victim, work);
  own_let_time_pass(180000, 4000);
  CHECK(own_events_of(victim, "message_decryption_failed") == 0,
        "%s, %s: %s's host heard of %d decryption failures of messages it never knew", kRowNames[row], where,
        kOwnNames[victim], own_events_of(victim, "message_decryption_failed"));
  for (int d = 0; d < OWN_DEVICES; ++d)
    CHECK(own_events_of(d, "message_retrying") == 0, "%s, %s: %s's host heard %d message_retrying for ids it was never given",
          kRowNames[row], where, kOwnNames[d], own_events_of(d, "message_retrying"));
  if (row == ROW_GROUP_SPACE) {
    const OwnReport alice = own_report(ALICE, dev[ALICE].gid, "change");
    const OwnReport bob = own_report(BOB, dev[BOB].gid, "change");
    CHECK(alice.pending == 0, "%s, %s: Alice still awaits %llu acknowledgements three minutes later", kRowNames[row],
          where, alice.pending);
    CHECK(bob.doc == 1 && alice.doc == 1, "%s, %s: the edit is held %d times at Bob, %d at Alice", kRowNames[row],
          where, bob.doc, alice.doc);
  } else {
    const OwnReport bob = own_report(BOB, dev[BOB].addr, "-");
    CHECK(bob.pending == 0, "%s, %s: Bob still awaits %llu acknowledgements three minutes later", kRowNames[row], where,
          bob.pending);
    own_command_text(ALICE, 'M', "hello-bob");
    own_command_text(BOB, 'M', "hello-alice");
    own_let_time_pass(60000, 4000);
    const OwnReport alice = own_report(ALICE, dev[ALICE].addr, "-");
    const OwnReport after = own_report(BOB, dev[BOB].addr, "-");
    CHECK(alice.ready == SESSION_CONFIRMED && after.ready == SESSION_CONFIRMED,
          "%s, %s: the session is confirmed at Alice (%d) and Bob (%d)", kRowNames[row], where, alice.ready,
          after.ready);
    const char *to_bob = "\"content\":\"hello-bob\",\"hop_count\"";
    const char *to_alice = "\"content\":\"hello-alice\",\"hop_count\"";
    CHECK(count_of(dev[BOB].events.text, to_bob) == 1 && count_of(dev[ALICE].events.text, to_alice) == 1,
          "%s, %s: a message each way arrives once (%d, %d)", kRowNames[row], where,
          count_of(dev[BOB].events.text, to_bob), count_of(dev[ALICE].events.text, to_alice));
  }
  for (int d = 0; d < OWN_DEVICES; ++d) own_quit(d);
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  char root[256];
  snprintf(root, sizeof root, "%s/kestrane-own-frames-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(root)) return 2;
  /* By hand: one row alone. */
  const int only = argc > 1 ? atoi(argv[1]) : -1;
  char keys[300], shared[300], work[300];
  snprintf(keys, sizeof keys, "%s/keys", root);
  snprintf(shared, sizeof shared, "%s/shared", root);
  snprintf(work, sizeof work, "%s/work", root);
  mkdir(shared, 0700);
  int cases = 0;
  if (own_set_up(keys, shared)) {
    for (int row = 0; row < ROWS; ++row) {
      if (only >= 0 && row != only) continue;
      const char *base = row == ROW_CONFIRMATION ? keys : shared;
      unsigned long long changes = 0;
      own_case(base, work, row, 0, &changes);
      ++cases;
      CHECK(changes > 0, "%s: the receiving call changed the stores", kRowNames[row]);
      for (unsigned long long k = 1; k <= changes; ++k) {
        unsigned long long ignored = 0;
        own_case(base, work, row, k, &ignored);
        ++cases;
      }
    }
  }
  printf("own frames crash: %d cases; %d passed, %d failed\n", cases, passed, failed);
  remove_tree(root);
  return failed == 0 ? 0 : 1;
}
