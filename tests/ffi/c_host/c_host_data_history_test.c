/* A document that lives long, through the public header alone: in a group
 * space of three handles with sealed file stores, Alice churns a short text
 * (letters typed in and deleted again) until its history is past 8 MiB,
 * flushing as she goes, while Bob's replica follows; Carol joins the group
 * late, when no frame could carry that history. Every flush succeeds, the
 * records each handle keeps on disk stay far below the history, and the
 * three end with the same document. The host routes every Internet frame to
 * the handle it is addressed to; none carries the text in the clear. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_docs.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

enum { MEMBERS = 3, ALICE = 0, BOB = 1, CAROL = 2 };

typedef struct {
  uint64_t handle;
  uint64_t store;
  char addr[128];
  const char *name;
} Member;

static Member members[MEMBERS];
static char gid[256];
static char root[] = "/tmp/kestrane_c_history_XXXXXX";

/* The text that stays in the document, which no frame may carry in the clear. */
static const char kKept[] = "A seventy-character note that outlives a long churn of typing and undo";

static KestraneByteBuffer history_config(const char *user, int key_exchange) {
  Enc e = {0};
  put_config_head(&e, user, 1, key_exchange, 1);
  put_u8(&e, 0); /* custody absent */
  put_u8(&e, 1); /* data_layer_enabled */
  put_u8(&e, 0); /* enforce_control_freshness */
  return done(&e);
}

static int member_of(const char *addr) {
  for (int i = 0; i < MEMBERS; ++i)
    if (strcmp(members[i].addr, addr) == 0) return i;
  return -1;
}

/* Every frame queued at each handle goes to its recipient, then each ticks;
 * the frames moved. */
static int route(void) {
  int moved = 0;
  for (int from = 0; from < MEMBERS; ++from) {
    InternetFrame f;
    while (next_internet_frame(members[from].handle, &f)) {
      CHECK(!holds_bytes(f.data, f.len, kKept), "a frame carries the text in the clear");
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(members[from].handle), text(f.id),
                                                                         &s);
      const int to = member_of(f.to);
      if (to >= 0) {
        s = fresh_status();
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
            clone_of(members[to].handle), text(members[from].addr), bytes_value(f.data, f.len), &s);
        CHECK(s.code == 0, "internet_message_received at %s", members[to].name);
        if (s.code != 0) release(s.error_buf);
      }
      release(f.buffer);
      ++moved;
    }
  }
  for (int i = 0; i < MEMBERS; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(members[i].handle), &s);
  }
  return moved;
}

static void settle(void) {
  for (int round = 0; round < 64 && route() > 0; ++round) {
  }
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Long enough for a space's local commits to go quiet: its versions are
 * offered, and the peers' answers say what they hold. */
static void quiet(void) {
  sleep_ms(3100);
  settle();
}

static void events_of(int m, char *out, size_t cap) { drain_events(members[m].handle, out, cap); }

static void ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int good = s->code == 0;
  error_text(s, err, sizeof err);
  CHECK(good, "%s: %s", what, err);
}

static void key_package_exchange(int from, int peer) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(members[from].handle), text(members[peer].addr), raw("\0\0\0\1", 4), &s);
  ok(&s, "send_presence_update");
  if (s.code == 0) release(pid);
  settle();
}

static void invite(int peer) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(members[ALICE].handle), text(gid),
                                                                text(members[peer].addr), &s);
  ok(&s, "invite_to_group");
  settle();
}

static uint64_t store_clone(int m) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(members[m].store, &s);
}

static void insert(int m, uint32_t pos, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(store_clone(m), text(gid), text("notes"), text("body"), pos, text(content), &s);
  ok(&s, "text_insert");
}

static void erase(int m, uint32_t pos, uint32_t count) {
  KestraneCallStatus s = fresh_status();
  DS(text_delete)(store_clone(m), text(gid), text("notes"), text("body"), pos, count, &s);
  ok(&s, "text_delete");
}

static int flush_failures;
static void flush(int m) {
  KestraneCallStatus s = fresh_status();
  DS(flush)(store_clone(m), text(gid), text("notes"), &s);
  if (s.code != 0) ++flush_failures;
  ok(&s, "flush");
}

static int same_document(int a, int b) {
  char ja[4096], jb[4096], va[1024], vb[1024];
  read_doc(DS(doc_json), members[a].store, gid, ja, sizeof ja);
  read_doc(DS(doc_json), members[b].store, gid, jb, sizeof jb);
  read_doc(DS(doc_version), members[a].store, gid, va, sizeof va);
  read_doc(DS(doc_version), members[b].store, gid, vb, sizeof vb);
  return strcmp(ja, jb) == 0 && strcmp(va, vb) == 0 && strstr(ja, kKept) != NULL;
}

/* Settles, with quiet spells, until the two hold the same document. */
static int converge(int a, int b) {
  for (int round = 0; round < 6; ++round) {
    settle();
    if (same_document(a, b)) return 1;
    quiet();
  }
  return same_document(a, b);
}

/* The bytes of every file below `dir`. */
static uint64_t bytes_below(const char *dir) {
  uint64_t total = 0;
  DIR *d = opendir(dir);
  if (!d) return 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    struct stat st;
    if (lstat(path, &st) != 0) continue;
    total += S_ISDIR(st.st_mode) ? bytes_below(path) : (uint64_t)st.st_size;
  }
  closedir(d);
  return total;
}

static uint64_t stored(int m) {
  char dir[512];
  snprintf(dir, sizeof dir, "%s/%s-state", root, members[m].name);
  return bytes_below(dir);
}

/* Letters that do not compress, so the history takes what they say. */
static uint64_t seed = 1;
static void noise(char *out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = (char)('a' + (seed >> 59) % 26);
  }
  out[n] = '\0';
}

static uint64_t churned;
/* Alice types `rounds` bursts into the middle of the text and takes each
 * back, flushing every burst (each one change that still fits one frame),
 * and the frames go round after each flush. */
enum { BURST = 30000 };
static void churn(int rounds) {
  static char burst[BURST + 1];
  for (int i = 0; i < rounds; ++i) {
    noise(burst, BURST);
    insert(ALICE, 35, burst);
    erase(ALICE, 35, BURST);
    churned += BURST;
    flush(ALICE);
    settle();
  }
}

int main(void) {
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  const time_t began = time(NULL);
  const char *names[MEMBERS] = {"alice", "bob", "carol"};
  for (int i = 0; i < MEMBERS; ++i) {
    members[i].name = names[i];
    members[i].handle = open_mls_member(history_config(names[i], i == ALICE ? 0 : 1), names[i], root, 0x5A);
    address_of(members[i].handle, members[i].addr, sizeof members[i].addr);
    CHECK(strlen(members[i].addr) == 44, "%s has an address", names[i]);
    KestraneCallStatus s = fresh_status();
    members[i].store = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(members[i].handle), &s);
    ok(&s, "datastore_new");
  }
  static char events[1 << 20];

  /* Alice's group, with Bob; the document begins with the kept text. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(members[ALICE].handle), text("notes"), &s);
  ok(&s, "create_group");
  read_text(created.data, gid, sizeof gid);
  release(created);
  key_package_exchange(ALICE, BOB);
  invite(BOB);
  insert(ALICE, 0, kKept);
  flush(ALICE);
  CHECK(converge(ALICE, BOB), "Bob holds the note");

  /* Past 8 MiB of history, the frames going round as Alice flushes, with a
   * quiet spell after every 2 MiB of it, as a user pauses: each lets the
   * peers say what they hold, and the history before that may go. What is
   * stored stays within that churn, however long the history grows. */
  enum { SPELL = 2 * 1024 * 1024 / BURST + 1 };
  /* The records, and the store's journal beside them: at most 2 MiB of
   * writes whose files have not yet been replaced. */
  const uint64_t bound = 5u * 1024 * 1024;
  uint64_t most = 0;
  while (churned <= 8u * 1024 * 1024) {
    churn(SPELL);
    quiet();
    for (int m = ALICE; m <= BOB; ++m) most = stored(m) > most ? stored(m) : most;
  }
  CHECK(flush_failures == 0, "every flush succeeded (%d failed)", flush_failures);
  CHECK(converge(ALICE, BOB), "Bob follows the churn");
  fprintf(stderr, "history %llu bytes; stored: alice %llu, bob %llu, at most %llu\n", (unsigned long long)churned,
          (unsigned long long)stored(ALICE), (unsigned long long)stored(BOB), (unsigned long long)most);
  CHECK(most < bound, "the records stay bounded: at most %llu bytes for %llu of history", (unsigned long long)most,
        (unsigned long long)churned);

  /* Carol joins now: the history is far over what a group frame carries,
   * so she is sent the note as it stands. */
  key_package_exchange(ALICE, CAROL);
  invite(CAROL);
  CHECK(converge(ALICE, CAROL), "Carol catches up");
  events_of(ALICE, events, sizeof events);
  CHECK(strstr(events, "data_doc_unsyncable") == NULL, "nothing was unsyncable: %s", events);

  /* The churn goes on with all three, and they stay together. */
  churn(32);
  insert(ALICE, 0, "> ");
  flush(ALICE);
  CHECK(converge(ALICE, BOB) && converge(ALICE, CAROL), "all three hold the same document");
  CHECK(flush_failures == 0, "every flush succeeded (%d failed)", flush_failures);
  for (int m = ALICE; m <= CAROL; ++m)
    CHECK(stored(m) < bound, "%s's records stay bounded: %llu", members[m].name, (unsigned long long)stored(m));

  for (int i = 0; i < MEMBERS; ++i) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_datastore(members[i].store, &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_kestrane(members[i].handle, &s);
  }
  fprintf(stderr, "%d passed, %d failed in %lld s\n", passed, failed, (long long)(time(NULL) - began));
  return failed == 0 ? 0 : 1;
}
