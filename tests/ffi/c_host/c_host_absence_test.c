/* A long absence and sessions set up on their own, through the public header
 * alone. Two handles on sealed file stores and a confirmed session over a
 * simulated Wi-Fi Direct link: while Bob is away Alice sends 1,500 chat
 * messages, or makes 5,000 flushed document edits, or keeps sending into a
 * link that loses every frame until her session has run further ahead than
 * Bob can follow. When he comes back every message arrives or fails once and
 * honestly, every edit converges, the traffic settles, both sides report the
 * session confirmed and it carries a new message each way. Last, 20 invites
 * with the proactive key exchange on at every device: a peer with a
 * confirmed session can be invited, whichever side's session won. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"

/* A memory file system where there is one: the stores sync every write. */
static void make_root(char *out, size_t cap) {
  snprintf(out, cap, "/dev/shm/kestrane-c-absence-XXXXXX");
  if (mkdtemp(out)) return;
  snprintf(out, cap, "/tmp/kestrane-c-absence-XXXXXX");
  CHECK(mkdtemp(out) != NULL, "mkdtemp");
}

static void remove_root(const char *root) {
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
}

static double seconds_since(const struct timespec *t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0->tv_sec) + (double)(t.tv_nsec - t0->tv_nsec) / 1e9;
}

/* One message Alice's host was given an id for, and what became of it. */
typedef struct {
  char id[40];
  char content[24];
  int delivered, failed, received;
} Sent;

enum { MAX_SENT = 1600 };
static Sent sent[MAX_SENT];
static int sent_count;

static Sent *sent_by_id(const char *id) {
  for (int i = 0; i < sent_count; ++i)
    if (strcmp(sent[i].id, id) == 0) return &sent[i];
  return NULL;
}

static Sent *sent_by_content(const char *content) {
  for (int i = 0; i < sent_count; ++i)
    if (strcmp(sent[i].content, content) == 0) return &sent[i];
  return NULL;
}

/* The id of the message sent, or 0 and a failed check with its error. */
static int send_chat(Node *from, Node *to, const char *content, char *id, size_t cap) {
  const int sent_ok = send_text(from->h, to->name, content, strlen(content), id, cap);
  CHECK(sent_ok, "send_message: %s", id);
  return sent_ok;
}

static void track_chat(Node *alice, Node *bob, const char *content) {
  if (sent_count >= MAX_SENT) return;
  Sent *m = &sent[sent_count];
  memset(m, 0, sizeof *m);
  snprintf(m->content, sizeof m->content, "%s", content);
  if (send_chat(alice, bob, content, m->id, sizeof m->id)) ++sent_count;
}

/* Reads the events appended since `*at`: Alice's outcomes, Bob's receipts. */
static int unknown_outcomes, unknown_receipts;
static char failure_reasons[512];

static void note_events(const Events *ev, size_t *at, int of_alice) {
  while (ev->text && *at < ev->len) {
    char *line = ev->text + *at;
    char *end = strchr(line, '\n');
    if (!end) return;
    *end = '\0';
    char value[128];
    if (of_alice && json_string_member(line, "message_id", value, sizeof value)) {
      const int delivered = strstr(line, "\"type\":\"message_delivered\"") != NULL;
      const int failed = strstr(line, "\"type\":\"message_failed\"") != NULL;
      if (delivered || failed) {
        Sent *m = sent_by_id(value);
        if (!m) {
          ++unknown_outcomes;
        } else if (delivered) {
          ++m->delivered;
        } else {
          ++m->failed;
          char reason[128];
          if (json_string_member(line, "reason", reason, sizeof reason) && !strstr(failure_reasons, reason) &&
              strlen(failure_reasons) + strlen(reason) + 3 < sizeof failure_reasons) {
            strcat(failure_reasons, reason);
            strcat(failure_reasons, "; ");
          }
        }
      }
    }
    if (!of_alice && strstr(line, "\"type\":\"message_received\"") &&
        json_string_member(line, "content", value, sizeof value)) {
      Sent *m = sent_by_content(value);
      if (m)
        ++m->received;
      else if (strncmp(value, "absent-", 7) == 0)
        ++unknown_receipts;
    }
    *end = '\n';
    *at = (size_t)(end - ev->text) + 1;
  }
}

static int all_settled(void) {
  for (int i = 0; i < sent_count; ++i)
    if (sent[i].delivered + sent[i].failed == 0) return 0;
  return 1;
}

/* Each tracked message ends once; a delivered one reached Bob's host, and
 * Bob got nothing Alice's host was not given an id for. */
static void check_outcomes(const char *what, int at_least_delivered) {
  int delivered = 0, failed = 0, lost = 0, twice = 0;
  for (int i = 0; i < sent_count; ++i) {
    const Sent *m = &sent[i];
    if (m->delivered + m->failed != 1) ++twice;
    if (m->delivered && !m->received) ++lost;
    delivered += m->delivered;
    failed += m->failed;
  }
  CHECK(twice == 0, "%s: %d messages without exactly one outcome", what, twice);
  CHECK(lost == 0, "%s: %d reported delivered that Bob's host never got", what, lost);
  CHECK(unknown_outcomes == 0 && unknown_receipts == 0, "%s: %d outcomes and %d receipts of unknown messages", what,
        unknown_outcomes, unknown_receipts);
  CHECK(delivered >= at_least_delivered, "%s: %d delivered, %d failed (%s)", what, delivered, failed,
        failure_reasons);
  printf("%s: %d sent, %d delivered, %d failed (%s)\n", what, sent_count, delivered, failed, failure_reasons);
}

/* Both see the session confirmed, and it carries a message each way. */
static void check_session_true(Node *nodes, const char *what) {
  Node *alice = &nodes[0], *bob = &nodes[1];
  CHECK(readiness(alice->h, bob->name) == SESSION_CONFIRMED && readiness(bob->h, alice->name) == SESSION_CONFIRMED,
        "%s: both report the session confirmed (%d, %d)", what, readiness(alice->h, bob->name),
        readiness(bob->h, alice->name));
  static char events[262144];
  char id[64];
  drain_events(bob->h, events, sizeof events);
  CHECK(send_chat(alice, bob, "after-return-a", id, sizeof id), "%s: a send after the return", what);
  wait_for_event(nodes, 2, bob, "\"content\":\"after-return-a\"", events, sizeof events);
  CHECK(strstr(events, "\"content\":\"after-return-a\"") != NULL, "%s: Bob gets a message sent after his return",
        what);
  drain_events(alice->h, events, sizeof events);
  CHECK(send_chat(bob, alice, "after-return-b", id, sizeof id), "%s: Bob answers", what);
  wait_for_event(nodes, 2, alice, "\"content\":\"after-return-b\"", events, sizeof events);
  CHECK(strstr(events, "\"content\":\"after-return-b\"") != NULL, "%s: Alice gets Bob's answer", what);
}

static void open_pair(Node *nodes, const char *root) {
  make_node(&nodes[0], "alice", root, 0);
  make_node(&nodes[1], "bob", root, 1);
  CHECK(confirm_session(nodes, 2, &nodes[0], &nodes[1]), "the session is confirmed");
}

static void close_nodes(Node *nodes, int n) {
  for (int i = 0; i < n; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_kestrane(nodes[i].h, &s);
  }
}

/* One chat run: Alice and Bob with a confirmed session, and what their
 * hosts heard since it began. */
typedef struct {
  char root[128];
  Node nodes[2];
  Events ea, eb;
  size_t at_a, at_b;
  struct timespec t0;
} ChatRun;

static void chat_begin(ChatRun *r) {
  memset(r, 0, sizeof *r);
  clock_gettime(CLOCK_MONOTONIC, &r->t0);
  make_root(r->root, sizeof r->root);
  open_pair(r->nodes, r->root);
  sent_count = unknown_outcomes = unknown_receipts = 0;
  failure_reasons[0] = '\0';
  collect_into(r->nodes[0].h, &r->ea);
  collect_into(r->nodes[1].h, &r->eb);
  r->at_a = r->ea.len;
  r->at_b = r->eb.len;
}

/* Alice sends `count` messages "absent-N", collecting her events now and then. */
static void send_while_away(ChatRun *r, int count) {
  for (int i = 0; i < count; ++i) {
    char content[24];
    snprintf(content, sizeof content, "absent-%d", i);
    track_chat(&r->nodes[0], &r->nodes[1], content);
    if (i % 100 == 99) {
      (void)shuttle(r->nodes, 2);
      collect_into(r->nodes[0].h, &r->ea);
    }
  }
  CHECK(sent_count == count, "%d sends while Bob is away (%d)", count, sent_count);
}

/* Shuttles until every tracked message has an outcome and nothing moved for
 * 20 rounds, for at most `limit_s` seconds; then the checks of the run. */
static void chat_end(ChatRun *r, const char *what, int at_least_delivered, double limit_s) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int quiet = 0;
  while (quiet < 20 && seconds_since(&t0) < limit_s) {
    const int moved = shuttle(r->nodes, 2);
    collect_into(r->nodes[0].h, &r->ea);
    collect_into(r->nodes[1].h, &r->eb);
    note_events(&r->ea, &r->at_a, 1);
    note_events(&r->eb, &r->at_b, 0);
    quiet = moved == 0 && all_settled() ? quiet + 1 : 0;
    sleep_ms(moved ? 5 : 50);
  }
  CHECK(quiet >= 20, "%s: the traffic settles", what);
  check_outcomes(what, at_least_delivered);
  check_session_true(r->nodes, what);
}

static void chat_close(ChatRun *r, const char *what) {
  free(r->ea.text);
  free(r->eb.text);
  close_nodes(r->nodes, 2);
  remove_root(r->root);
  printf("%s: %.1f s\n", what, seconds_since(&r->t0));
}

/* 1,500 messages while Bob's link is down: the outbox keeps the latest 500
 * and gives up the rest, each with message_failed; the 500 reach him. */
static void chat_while_away(void) {
  static ChatRun r;
  chat_begin(&r);
  Node *alice = &r.nodes[0], *bob = &r.nodes[1];
  link_down(alice, bob);
  bob->away = 1;
  send_while_away(&r, 1500);
  bob->away = 0;
  link_up(alice, bob);
  chat_end(&r, "chat while away", 500, 90.0);
  chat_close(&r, "chat while away");
}

/* Bob drops out of reach without a word: the link stays up and loses every
 * frame, so each of Alice's resends goes out sealed anew, until her session
 * is further ahead than his can follow. On his return the first frame tells
 * him so: he resets the session and says so, a new one is set up, and what
 * Alice still holds is sealed under it and delivered. */
static void session_outrun(void) {
  static ChatRun r;
  chat_begin(&r);
  Node *alice = &r.nodes[0], *bob = &r.nodes[1];
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(clone_of(alice->h), ack_config_record(100, 1000), &s);
  ok(&s, "update_ack_config");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(clone_of(alice->h),
                                                                    retry_config_record(60, 10, 40, 1.0f), &s);
  ok(&s, "update_retry_config");
  bob->away = 1;
  send_while_away(&r, 300);
  /* Resends into the void until well over 1,000 seals have gone out. */
  shuttle_lost = 0;
  for (int round = 0; round < 1000 && shuttle_lost < 1500; ++round) {
    (void)shuttle(r.nodes, 2);
    collect_into(alice->h, &r.ea);
    sleep_ms(10);
  }
  CHECK(shuttle_lost >= 1500, "the link lost %d frames while Bob was away", shuttle_lost);
  bob->away = 0;
  chat_end(&r, "session outrun", 1, 60.0);
  CHECK(count_of(r.eb.text, "SESSION_REKEY_TRIGGERED") == 1, "Bob tells his host the session was reset once (%d)",
        count_of(r.eb.text, "SESSION_REKEY_TRIGGERED"));
  chat_close(&r, "session outrun");
}

/* 5,000 flushed edits while Bob's link is down. */
static void edits_while_away(void) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  char root[128];
  make_root(root, sizeof root);
  Node nodes[2];
  open_pair(nodes, root);
  Node *alice = &nodes[0], *bob = &nodes[1];
  uint64_t da = store_of(alice->h), db = store_of(bob->h);
  edit_text(da, bob->name, 0, "before ");
  flush(da, bob->name);
  wait_converged(nodes, 2, da, bob->name, db, alice->name);
  expect_converged(da, bob->name, db, alice->name, "before the absence");

  link_down(alice, bob);
  bob->away = 1;
  for (int i = 0; i < 5000; ++i) {
    char edit[24];
    snprintf(edit, sizeof edit, "e%d ", i);
    edit_text(da, bob->name, 0, edit);
    if (i % 3 == 0) bump(da, bob->name, 1);
    flush(da, bob->name);
    if (i % 250 == 249) (void)shuttle(nodes, 2);
  }
  edit_text(db, alice->name, 0, "bob-away ");
  flush(db, alice->name);
  bob->away = 0;
  link_up(alice, bob);
  wait_converged(nodes, 2, da, bob->name, db, alice->name);
  expect_converged(da, bob->name, db, alice->name, "after Bob came back");
  CHECK(doc_has(db, alice->name, "e4999 ") && doc_has(db, alice->name, "e0 ") &&
            doc_has(da, bob->name, "bob-away ") && doc_has(db, alice->name, "\"hits\":1667"),
        "both sides' edits made while apart");
  int moved = 0;
  for (int round = 0; round < 40; ++round) {
    moved = shuttle(nodes, 2);
    if (moved == 0 && round >= 20) break;
    sleep_ms(50);
  }
  CHECK(moved == 0, "edits: the traffic settles (%d frames in the last round)", moved);
  check_session_true(nodes, "edits while away");
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(da, &s);
  hostbind_kestrane_hostbind_fn_free_datastore(db, &s);
  close_nodes(nodes, 2);
  remove_root(root);
  printf("edits while away: %.1f s\n", seconds_since(&t0));
}

/* Every device exchanges key packages on its own; their sessions set
 * themselves up, mostly both at once, and the one of the greater address
 * gives way. Each pair's invites go both ways, so one of them always comes
 * from the side whose session gave way. */
enum { INVITEES = 10 };

static int create_group(Node *n, char *gid, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(n->h), text("friends"), &s);
  ok(&s, "create_group");
  gid[0] = '\0';
  if (s.code != 0) return 0;
  if (created.len >= 4) {
    size_t len = read_u32(created.data);
    if (len < cap) snprintf(gid, cap, "%.*s", (int)len, (const char *)created.data + 4);
  }
  release(created);
  return gid[0] != '\0';
}

static int invite(Node *nodes, int n, Node *admin, const char *gid, Node *invitee) {
  CHECK(readiness(admin->h, invitee->name) == SESSION_CONFIRMED, "%s's session with %s is confirmed", admin->name,
        invitee->name);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(admin->h), text(gid), text(invitee->name),
                                                                &s);
  char err[512];
  const int good = s.code == 0;
  error_text(&s, err, sizeof err);
  CHECK(good, "%s invites %s: %s", admin->name, invitee->name, err);
  for (int round = 0; round < 40 && shuttle(nodes, n) > 0; ++round) {
  }
  return good;
}

static void invites_with_proactive_exchange(void) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  char root[128];
  make_root(root, sizeof root);
  static Node nodes[INVITEES + 1];
  Node *hub = &nodes[0];
  make_node(hub, "hub", root, 1);
  for (int i = 1; i <= INVITEES; ++i) {
    char user[16];
    snprintf(user, sizeof user, "member%d", i);
    make_node(&nodes[i], user, root, 1);
  }
  for (int i = 1; i <= INVITEES; ++i) {
    link_up(hub, &nodes[i]);
    for (int round = 0; round < 40 && shuttle(nodes, INVITEES + 1) > 0; ++round) {
    }
  }
  static char events[1 << 20];
  drain_events(hub->h, events, sizeof events);
  const int adopted = count_of(events, "branch=adopted"), kept = count_of(events, "branch=owner_keep");
  CHECK(adopted + kept == INVITEES, "the hub's sessions: %d adopted, %d kept", adopted, kept);
  int invited = 0;
  char gid[256];
  if (create_group(hub, gid, sizeof gid))
    for (int i = 1; i <= INVITEES; ++i) invited += invite(nodes, INVITEES + 1, hub, gid, &nodes[i]);
  for (int i = 1; i <= INVITEES; ++i)
    if (create_group(&nodes[i], gid, sizeof gid)) invited += invite(nodes, INVITEES + 1, &nodes[i], gid, hub);
  printf("invites with the proactive exchange: %d of %d (the hub adopted %d sessions, kept %d), %.1f s\n", invited,
         2 * INVITEES, adopted, kept, seconds_since(&t0));
  close_nodes(nodes, INVITEES + 1);
  remove_root(root);
}

/* With arguments, only the parts named (chat, outrun, edits, invites), so
 * that one can be run many times by hand. */
int main(int argc, char **argv) {
  static const struct {
    const char *name;
    void (*run)(void);
  } parts[] = {{"chat", chat_while_away},
               {"outrun", session_outrun},
               {"edits", edits_while_away},
               {"invites", invites_with_proactive_exchange}};
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    int wanted = argc < 2;
    for (int a = 1; a < argc; ++a) wanted |= strcmp(argv[a], parts[i].name) == 0;
    if (wanted) parts[i].run();
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
