/* A group admin whose own clock runs ahead, through the public header on
 * the test clock. Alice, Bob and Carol are linked over Wi-Fi Direct, sealed,
 * each on a clock of its own; Alice made the group and invited the two
 * others. Every member refuses a rename, role change or leave signed more
 * than 48 hours ahead of its own clock. Both with control freshness
 * enforced and without:
 * - Her clock runs three days ahead, and she hears from Bob and Carol (a
 *   group message each, a minute apart): her host hears that her clock
 *   looks ahead, her own changes are refused at once, and nothing changes
 *   anywhere: the three still show one name and one set of roles.
 * - Her clock jumps three days ahead right before her first rename, with
 *   nothing heard since: the rename goes and holds on her device alone.
 *   Without freshness enforced the members' signed acknowledgements tell
 *   her it was not taken (group_control_dropped "stamped_ahead" naming her
 *   and the member, once), and a minute on her next changes are refused
 *   before they go; enforcing it, only the members are told.
 * Once her clock is put right her changes reach everyone. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { CLOCK_DEVICES = 3, ALICE = 0, BOB = 1, CAROL = 2 };
static const int64_t kHourMs = 3600000;
static const char kAheadText[] = "This device's clock looks ahead";

static Node dev[CLOCK_DEVICES];
static Events ev[CLOCK_DEVICES];

static KestraneByteBuffer clock_config(const char *user, int freshness) {
  ConfigFields c = {0};
  c.wifi_direct = 1;
  c.encryption = c.key_exchange = c.queue_until_session = c.require_encryption = 1;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_u8(&e, 0); /* custody absent */
  put_u8(&e, 0); /* data_layer_enabled */
  put_u8(&e, (uint8_t)freshness);
  return done(&e);
}

/* Rounds a second of the test clock apart, for `seconds`. */
static void clock_rounds(int seconds) {
  for (int t = 0; t < seconds; ++t) {
    shuttle(dev, CLOCK_DEVICES);
    for (int i = 0; i < CLOCK_DEVICES; ++i) collect_into(dev[i].h, &ev[i]);
    kestrane_test_clock_advance_ms(1000);
  }
}

/* The group's name at device `d` ("-" without one, "none" without the group). */
static void name_at(int d, const char *group_id, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(clone_of(dev[d].h), text(group_id), &s);
  snprintf(out, cap, "none");
  if (s.code != 0) {
    release(s.error_buf);
    return;
  }
  if (b.len > 0 && b.data[0] == 1) {
    char id[256];
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    if (*p++ == 1)
      read_text(p, out, cap);
    else
      snprintf(out, cap, "-");
  }
  release(b);
}

static void role_at(int d, const char *group_id, int who, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_member_role(
      clone_of(dev[d].h), text(group_id), text(dev[who].name), &s);
  snprintf(out, cap, "unreadable");
  if (s.code != 0) {
    release(s.error_buf);
    return;
  }
  snprintf(out, cap, "%.*s", (int)b.len, (const char *)b.data);
  release(b);
}

/* Every member shows `name`, and `role` for Bob. */
static void check_everyone(const char *group_id, const char *name, const char *role, const char *when) {
  for (int d = 0; d < CLOCK_DEVICES; ++d) {
    char shown[128], bob[32];
    name_at(d, group_id, shown, sizeof shown);
    role_at(d, group_id, BOB, bob, sizeof bob);
    CHECK(strcmp(shown, name) == 0, "%s: device %d shows the name \"%s\", not \"%s\"", when, d, shown, name);
    CHECK(strcmp(bob, role) == 0, "%s: device %d shows Bob as %s, not %s", when, d, bob, role);
  }
}

static void rename_by_alice(const char *group_id, const char *name, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_rename_group(clone_of(dev[ALICE].h), text(group_id), text(name), &s);
  error_text(&s, err, cap);
}

static void role_by_alice(const char *group_id, int who, const char *role, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(clone_of(dev[ALICE].h), text(group_id),
                                                                text(dev[who].name), text(role), &s);
  error_text(&s, err, cap);
}

static void group_message(int d, const char *group_id, const char *content) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(dev[d].h), text(group_id), text(content), absent(), absent(), &s);
  char err[256];
  error_text(&s, err, sizeof err);
  CHECK(s.code == 0, "device %d sends to the group: %s", d, err);
  if (s.code == 0) release(ids);
}

/* The three devices, started in `root`/`name`, and the group Alice made with
 * Bob and Carol: its id in `group_id`, empty when it could not be made. */
static void make_group(const char *root, const char *name, int freshness, char *group_id, size_t cap) {
  static const char *const users[CLOCK_DEVICES] = {"alice", "bob", "carol"};
  char dir[300];
  group_id[0] = '\0';
  snprintf(dir, sizeof dir, "%s/%s-%d", root, name, freshness);
  CHECK(mkdir(dir, 0700) == 0, "mkdir %s", dir);
  for (int i = 0; i < CLOCK_DEVICES; ++i) {
    kestrane_test_clock_skew_wall_ms(i, 0);
    KestraneCallStatus s = fresh_status();
    dev[i].h = kestrane_test_new_on_skewed_clock(clock_config(users[i], freshness), i, &s);
    CHECK(s.code == 0 && dev[i].h != 0, "constructing %s", users[i]);
    dev[i].away = 0;
    events_reset(&ev[i]);
    start_sealed_device(dev[i].h, dir, users[i], (uint8_t)(0x60 + i), HOST_LINK_WIFI_DIRECT, dev[i].name,
                        sizeof dev[i].name);
  }
  link_up(&dev[ALICE], &dev[BOB]);
  link_up(&dev[ALICE], &dev[CAROL]);
  link_up(&dev[BOB], &dev[CAROL]);
  clock_rounds(30);

  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(dev[ALICE].h), text("friends"), &s);
  CHECK(s.code == 0, "create_group");
  if (s.code != 0) return;
  read_text(created.data, group_id, cap);
  release(created);
  for (int who = BOB; who <= CAROL; ++who) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(dev[ALICE].h), text(group_id),
                                                                  text(dev[who].name), &s);
    char err[256];
    error_text(&s, err, sizeof err);
    CHECK(s.code == 0, "inviting device %d: %s", who, err);
    clock_rounds(10);
  }
  check_everyone(group_id, "friends", "member", "once the group is made");
}

static void stop_everyone(void) {
  for (int i = 0; i < CLOCK_DEVICES; ++i) close_device_handle(dev[i].h);
}

/* Her clock put right, Alice's rename and role change reach everyone. */
static void put_right(const char *group_id) {
  char err[512];
  kestrane_test_clock_skew_wall_ms(ALICE, 0);
  rename_by_alice(group_id, "put right", err, sizeof err);
  CHECK(err[0] == '\0', "Alice renames once her clock is right: \"%s\"", err);
  role_by_alice(group_id, BOB, "admin", err, sizeof err);
  CHECK(err[0] == '\0', "Alice changes a role once her clock is right: \"%s\"", err);
  clock_rounds(10);
  check_everyone(group_id, "put right", "admin", "once Alice's clock is right");
}

static void clock_case(const char *root, int freshness) {
  char group_id[256];
  make_group(root, "heard", freshness, group_id, sizeof group_id);
  if (!group_id[0]) return;

  /* Alice's clock runs three days ahead; what she hears from the others,
   * a minute apart, is stamped by their clocks. */
  kestrane_test_clock_skew_wall_ms(ALICE, 72 * kHourMs);
  for (int round = 0; round < 2; ++round) {
    group_message(BOB, group_id, "by my clock");
    group_message(CAROL, group_id, "by mine");
    clock_rounds(61);
  }
  char told[256];
  snprintf(told, sizeof told, "\"peer_id\":\"%s\",\"reason_code\":\"STALE_CONTROL_FRAME\",\"reason\":\"%s",
           dev[ALICE].name, kAheadText);
  CHECK(count_of(ev[ALICE].text, told) == 1, "Alice's host hears once that her clock looks ahead");
  char err[512];
  rename_by_alice(group_id, "while ahead", err, sizeof err);
  CHECK(strstr(err, kAheadText) != NULL, "Alice's rename is refused as her clock runs ahead: \"%s\"", err);
  role_by_alice(group_id, BOB, "admin", err, sizeof err);
  CHECK(strstr(err, kAheadText) != NULL, "Alice's role change is refused as her clock runs ahead: \"%s\"", err);
  clock_rounds(10);
  check_everyone(group_id, "friends", "member", "while Alice's clock runs ahead");

  put_right(group_id);
  for (int i = 0; i < CLOCK_DEVICES; ++i)
    CHECK(count_of(ev[i].text, "\"reason\":\"stamped_ahead\"") == 0, "device %d dropped none of Alice's changes", i);
  stop_everyone();
}

/* Alice's clock jumps ahead right before her first rename: nothing she has
 * heard since says so, so the rename goes. Without freshness enforced each
 * member drops it and acknowledges it, signed and stamped by its own clock:
 * that tells Alice it was not taken, and what her clock reads. Enforcing
 * freshness, a member refuses it on arrival and acknowledges nothing: only
 * the members are told. */
static void jump_case(const char *root, int freshness) {
  char group_id[256];
  make_group(root, "unheard", freshness, group_id, sizeof group_id);
  if (!group_id[0]) return;

  kestrane_test_clock_skew_wall_ms(ALICE, 72 * kHourMs);
  char err[512];
  rename_by_alice(group_id, "ahead unheard", err, sizeof err);
  CHECK(err[0] == '\0', "Alice's first rename after the jump goes: \"%s\"", err);
  clock_rounds(10);
  char shown[128];
  for (int d = BOB; d <= CAROL; ++d) {
    name_at(d, group_id, shown, sizeof shown);
    CHECK(strcmp(shown, "friends") == 0, "device %d did not take the rename: \"%s\"", d, shown);
  }
  char dropped[512];
  snprintf(dropped, sizeof dropped,
           "\"group_id\":\"%s\",\"sender\":\"%s\",\"control\":\"rename\",\"reason\":\"stamped_ahead\"", group_id,
           dev[ALICE].name);
  const int told = count_of(ev[ALICE].text, dropped);
  printf("freshness %d: Alice told %d time(s) that her rename was not taken\n", freshness, told);
  if (freshness) {
    char refused[256];
    snprintf(refused, sizeof refused, "\"peer_id\":\"%s\",\"reason_code\":\"STALE_CONTROL_FRAME\",\"reason\":\"%s",
             dev[ALICE].name, "Control message refused for clock skew");
    for (int d = BOB; d <= CAROL; ++d)
      CHECK(count_of(ev[d].text, refused) == 1, "device %d tells its host it refused Alice's rename for clock skew", d);
    CHECK(told == 0, "enforcing freshness, the members acknowledge nothing Alice could hear it from (%d)", told);
    put_right(group_id);
    stop_everyone();
    return;
  }
  CHECK(told == 1, "Alice hears once that her rename was not taken (%d)", told);
  char by_bob[600], by_carol[600];
  snprintf(by_bob, sizeof by_bob, "%s,\"refused_by\":\"%s\"}", dropped, dev[BOB].name);
  snprintf(by_carol, sizeof by_carol, "%s,\"refused_by\":\"%s\"}", dropped, dev[CAROL].name);
  CHECK(count_of(ev[ALICE].text, by_bob) + count_of(ev[ALICE].text, by_carol) == 1,
        "the event names the member that refused it");
  for (int d = BOB; d <= CAROL; ++d)
    CHECK(count_of(ev[d].text, "\"reason\":\"stamped_ahead\"") == 1, "device %d dropped the rename as stamped ahead", d);

  /* A minute on, what the members' acknowledgements said of her clock holds. */
  clock_rounds(61);
  rename_by_alice(group_id, "ahead again", err, sizeof err);
  CHECK(strstr(err, kAheadText) != NULL, "Alice's next rename is refused before it goes: \"%s\"", err);
  role_by_alice(group_id, BOB, "admin", err, sizeof err);
  CHECK(strstr(err, kAheadText) != NULL, "so is her role change: \"%s\"", err);
  name_at(ALICE, group_id, shown, sizeof shown);
  CHECK(strcmp(shown, "ahead unheard") == 0, "the refused rename changed nothing at Alice: \"%s\"", shown);
  clock_rounds(10);
  CHECK(count_of(ev[ALICE].text, "\"reason\":\"stamped_ahead\"") == 1, "Alice was told of her one rename only");

  put_right(group_id);
  stop_everyone();
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 94);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "group-clock"), "mkdtemp");
  for (int freshness = 0; freshness <= 1; ++freshness) {
    clock_case(root, freshness);
    jump_case(root, freshness);
  }
  for (int i = 0; i < CLOCK_DEVICES; ++i) free(ev[i].text);
  return end_of_run(root, "group clock");
}
