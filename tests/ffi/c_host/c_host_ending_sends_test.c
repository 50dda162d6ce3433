/* Sends that can no longer arrive end within the bound every send has,
 * through the public header on the test clock, sealed handles over the
 * Internet link the host routes, at the header's retry defaults.
 *
 * A sealed message to a peer who went away: with its session kept, or with
 * the session deleted after it left (it is then held for the next one),
 * with the proactive key exchange off (the header's default) and on. Each
 * ends with "Max retries exceeded" within the retries' quarter of an hour,
 * never an outbox lifetime (a week) later.
 *
 * A group member's message whose copies cannot reach the others: once the
 * member is removed, and hears of it from the admin's commit, the copies
 * still waiting fail at once with "removed" instead of retrying on. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_dirs.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

enum { ENDING_DEVICES = 2, ALICE = 0, BOB = 1 };

typedef struct {
  uint64_t h;
  char addr[128];
  int away; /* frames to and from it are lost */
  Events ev;
} EndingDevice;

static EndingDevice ending[ENDING_DEVICES];
static int ending_dirs;

/* Encryption on, everything else at the header's defaults but the proactive
 * key exchange, which the row chooses (Bob's is on, so that his key package
 * answers Alice's presence). */
static KestraneByteBuffer ending_config(const char *user, int key_exchange) {
  ConfigFields c = {0};
  c.internet = 1;
  c.encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

static void ending_open(const char *root, int alice_key_exchange) {
  char dir[300];
  snprintf(dir, sizeof dir, "%s/%d", root, ++ending_dirs);
  mkdir(dir, 0700);
  const char *names[ENDING_DEVICES] = {"alice", "bob"};
  for (int d = 0; d < ENDING_DEVICES; ++d) {
    ending[d].h = open_on_test_clock(ending_config(names[d], d == BOB || alice_key_exchange), dir, names[d],
                                     (uint8_t)(0x70 + d), HOST_LINK_INTERNET, ending[d].addr, sizeof ending[d].addr);
    ending[d].away = 0;
    events_reset(&ending[d].ev);
  }
}

static void ending_close(void) {
  for (int d = 0; d < ENDING_DEVICES; ++d) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_kestrane(ending[d].h, &s);
  }
}

/* Every frame goes to its recipient unless one end is away; each device
 * ticks (when `tick`) and its events are kept. */
static int ending_round(int tick) {
  int moved = 0;
  for (int from = 0; from < ENDING_DEVICES; ++from) {
    if (tick) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(ending[from].h), &s);
    }
    InternetFrame f;
    while (next_internet_frame(ending[from].h, &f)) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(ending[from].h), text(f.id), &s);
      const int to = strcmp(f.to, ending[1 - from].addr) == 0 ? 1 - from : -1;
      if (to >= 0 && !ending[from].away && !ending[to].away) {
        s = fresh_status();
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
            clone_of(ending[to].h), text(ending[from].addr), bytes_value(f.data, f.len), &s);
        if (s.code != 0) release(s.error_buf);
        ++moved;
      }
      release(f.buffer);
    }
    collect_into(ending[from].h, &ending[from].ev);
  }
  return moved;
}

static void ending_settle(void) {
  for (int i = 0; i < 16 && ending_round(0) > 0; ++i) {
  }
}

static void ending_pass(int64_t ms) {
  for (int64_t t = 0; t < ms; t += 4000) {
    kestrane_test_clock_advance_ms(4000);
    ending_round(1);
  }
}

static void ending_presence(void) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(ending[ALICE].h), text(ending[BOB].addr), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  ending_settle();
}

/* 0 once `d`'s host heard that `id` failed, its reason into `reason`; -1 while it did not. */
static int64_t ending_failure(int d, const char *id, char *reason, size_t cap) {
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"message_failed\",\"message_id\":\"%s\"", id);
  const char *at = ending[d].ev.text ? strstr(ending[d].ev.text, want) : NULL;
  if (!at) return -1;
  if (!json_string_member(at, "reason", reason, cap)) reason[0] = '\0';
  return 0;
}

/* Runs rounds until `d`'s host heard that `id` failed or `limit_ms` passed; the ms it took, or -1. */
static int64_t ending_until_failed(int d, const char *id, int64_t limit_ms, char *reason, size_t cap) {
  for (int64_t t = 0; t <= limit_ms; t += 4000) {
    if (ending_failure(d, id, reason, cap) == 0) return t;
    kestrane_test_clock_advance_ms(4000);
    ending_round(1);
  }
  return ending_failure(d, id, reason, cap) == 0 ? limit_ms : -1;
}

/* ------------------------------------------------------------ a sealed message to a peer gone */

static void ending_held_rows(const char *root) {
  struct {
    const char *name;
    int key_exchange;
    int delete_session;
  } rows[] = {
      {"its session kept, the key exchange off", 0, 0},
      {"its session deleted, the key exchange off", 0, 1},
      {"its session kept, the key exchange on", 1, 0},
      {"its session deleted, the key exchange on", 1, 1},
  };
  /* The retries' bound at the defaults, and a margin. */
  const int64_t bound_ms = 25 * 60000;
  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
    ending_open(root, rows[r].key_exchange);
    ending_presence();
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
        clone_of(ending[ALICE].h), text(ending[BOB].addr), &s);
    CHECK(s.code == 0, "%s: establish_secure_session", rows[r].name);
    if (s.code == 0) release(w);
    ending_settle();
    ending_pass(20000);
    CHECK(readiness(ending[ALICE].h, ending[BOB].addr) == SESSION_CONFIRMED, "%s: the session is confirmed",
          rows[r].name);
    ending[BOB].away = 1;
    char id[128];
    CHECK(send_text(ending[ALICE].h, ending[BOB].addr, "while away", 10, id, sizeof id), "%s: sent: %s",
          rows[r].name, id);
    ending_round(0);
    if (rows[r].delete_session) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_mls_delete_session(clone_of(ending[ALICE].h),
                                                                      text(ending[BOB].addr), &s);
      CHECK(s.code == 0, "%s: mls_delete_session", rows[r].name);
      if (s.code != 0) release(s.error_buf);
    }
    char reason[256] = "";
    const int64_t took = ending_until_failed(ALICE, id, bound_ms, reason, sizeof reason);
    CHECK(took >= 0, "%s: no outcome %d minutes on", rows[r].name, (int)(bound_ms / 60000));
    if (took >= 0)
      CHECK(strcmp(reason, "Max retries exceeded") == 0, "%s: failed with \"%s\" after %lld s", rows[r].name, reason,
            (long long)(took / 1000));
    fprintf(stderr, "sealed message to a peer gone, %s: %s after %lld s\n", rows[r].name,
            took >= 0 ? reason : "no outcome", (long long)(took / 1000));
    ending_close();
  }
}

/* ------------------------------------------------------------ a removed member's copies */

static void ending_removed_member(const char *root) {
  ending_open(root, 0);
  ending_presence();
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(ending[ALICE].h), text("friends"), &s);
  CHECK(s.code == 0, "create_group");
  char gid[256] = "";
  if (s.code == 0) {
    read_text(created.data, gid, sizeof gid);
    release(created);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(ending[ALICE].h), text(gid),
                                                                text(ending[BOB].addr), &s);
  CHECK(s.code == 0, "invite_to_group");
  ending_settle();
  ending_pass(20000);

  /* Bob's copy to Alice is lost on the way; Alice then removes him. */
  ending[BOB].away = 1;
  s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(ending[BOB].h), text(gid), text("from bob"), absent(), absent(), &s);
  CHECK(s.code == 0, "send_group_message");
  char id[128] = "";
  if (s.code == 0) {
    CHECK(read_u32(ids.data) == 1, "one copy, to Alice");
    read_text(ids.data + 4, id, sizeof id);
    release(ids);
  }
  ending_pass(8000);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group(clone_of(ending[ALICE].h), text(gid),
                                                                  text(ending[BOB].addr), &s);
  CHECK(s.code == 0, "remove_from_group");
  /* Alice's commit reaches Bob; his copy to her is still lost. */
  ending[BOB].away = 0;
  for (int i = 0; i < 4; ++i) {
    InternetFrame f;
    while (next_internet_frame(ending[ALICE].h, &f)) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
          clone_of(ending[BOB].h), text(ending[ALICE].addr), bytes_value(f.data, f.len), &s);
      if (s.code != 0) release(s.error_buf);
      release(f.buffer);
    }
    collect_into(ending[BOB].h, &ending[BOB].ev);
  }
  char removed[256];
  snprintf(removed, sizeof removed, "\"type\":\"group_member_removed\",\"group_id\":\"%s\",\"user_id\":\"%s\"", gid,
           ending[BOB].addr);
  CHECK(strstr(ending[BOB].ev.text ? ending[BOB].ev.text : "", removed) != NULL, "Bob heard of his removal");
  char reason[256] = "";
  const int retrying_before = count_of(ending[BOB].ev.text, "\"type\":\"message_retrying\"");
  const int64_t took = ending_failure(BOB, id, reason, sizeof reason) == 0 ? 0 : -1;
  CHECK(took == 0 && strcmp(reason, "removed") == 0,
        "Bob's copy to Alice fails as he hears of his removal, with \"removed\" (%s)", took == 0 ? reason : "not yet");
  /* Nothing of it is tried again. */
  ending[BOB].away = 1;
  ending_pass(20 * 60000);
  CHECK(count_of(ending[BOB].ev.text, "\"type\":\"message_retrying\"") == retrying_before,
        "Bob's copy is not tried after his removal");
  char want[256];
  snprintf(want, sizeof want, "\"type\":\"message_failed\",\"message_id\":\"%s\"", id);
  CHECK(count_of(ending[BOB].ev.text, want) == 1, "one outcome for Bob's copy (%d)", count_of(ending[BOB].ev.text, want));
  ending_close();
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 94);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "ending"), "mkdtemp");
  ending_held_rows(root);
  ending_removed_member(root);
  return end_of_run(root, "ending sends");
}
