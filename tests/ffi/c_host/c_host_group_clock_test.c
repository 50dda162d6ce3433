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
 * Once her clock is put right her changes reach everyone.
 *
 * Then a table of whose signed time speaks of Alice's clock (her host hears
 * of it, her changes refused): not two devices whose sessions with her their
 * libraries made by themselves, their clocks 3 days off either way; not
 * presence updates held on the way that arrive after newer ones, or with
 * nothing after them; never for a group with no member but her. Still,
 * with her clock 3 days ahead of two members, her changes in their group are
 * refused, and two peers her host wrote to (before a restart of hers, too)
 * tell her host that her clock looks ahead, or behind. */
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

enum { CLOCK_DEVICES = 4, ALICE = 0, BOB = 1, CAROL = 2, DAVE = 3 };
static const int64_t kHourMs = 3600000;
static const char kAheadText[] = "This device's clock looks ahead";

static Node dev[CLOCK_DEVICES];
static Events ev[CLOCK_DEVICES];
/* The devices of the case running: dev[0] to dev[live - 1]. */
static int live;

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
    shuttle(dev, live);
    for (int i = 0; i < live; ++i) collect_into(dev[i].h, &ev[i]);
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

/* Every member (the first `members` devices) shows `name`, and `role` for Bob. */
static void check_members(const char *group_id, int members, const char *name, const char *role, const char *when) {
  for (int d = 0; d < members; ++d) {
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

static const char *const kUsers[CLOCK_DEVICES] = {"alice", "bob", "carol", "dave"};

/* The first `count` devices, started in `root`/`name`, each linked to every
 * other, and the key packages their links brought exchanged. */
static void start_devices(const char *root, const char *name, int freshness, int count) {
  char dir[300];
  snprintf(dir, sizeof dir, "%s/%s-%d", root, name, freshness);
  CHECK(mkdir(dir, 0700) == 0, "mkdir %s", dir);
  live = count;
  for (int i = 0; i < count; ++i) {
    kestrane_test_clock_skew_wall_ms(i, 0);
    KestraneCallStatus s = fresh_status();
    dev[i].h = kestrane_test_new_on_skewed_clock(clock_config(kUsers[i], freshness), i, &s);
    CHECK(s.code == 0 && dev[i].h != 0, "constructing %s", kUsers[i]);
    dev[i].away = 0;
    events_reset(&ev[i]);
    start_sealed_device(dev[i].h, dir, kUsers[i], (uint8_t)(0x60 + i), HOST_LINK_WIFI_DIRECT, dev[i].name,
                        sizeof dev[i].name);
  }
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) link_up(&dev[i], &dev[j]);
  clock_rounds(30);
}

/* A group Alice made, `name`, with devices 1 to `members` - 1 invited: its
 * id in `group_id`, empty when it could not be made. */
static void alice_makes_group(const char *name, int members, char *group_id, size_t cap) {
  group_id[0] = '\0';
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(dev[ALICE].h), text(name), &s);
  CHECK(s.code == 0, "create_group");
  if (s.code != 0) return;
  read_text(created.data, group_id, cap);
  release(created);
  for (int who = BOB; who < members; ++who) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(dev[ALICE].h), text(group_id),
                                                                  text(dev[who].name), &s);
    char err[256];
    error_text(&s, err, sizeof err);
    CHECK(s.code == 0, "inviting device %d: %s", who, err);
    clock_rounds(10);
  }
  check_members(group_id, members, name, "member", "once the group is made");
}

/* Alice, Bob and Carol, started in `root`/`name`, and the group Alice made
 * with the two others. */
static void make_group(const char *root, const char *name, int freshness, char *group_id, size_t cap) {
  start_devices(root, name, freshness, 3);
  alice_makes_group("friends", 3, group_id, cap);
}

static void stop_everyone(void) {
  for (int i = 0; i < live; ++i) close_device_handle(dev[i].h);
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
  check_members(group_id, 3, "put right", "admin", "once Alice's clock is right");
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
  check_members(group_id, 3, "friends", "member", "while Alice's clock runs ahead");

  put_right(group_id);
  for (int i = 0; i < live; ++i)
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

/* Whose word on Alice's clock counts, and for what. */
static const char kBehindText[] = "This device's clock looks behind";

/* A presence update from device `d` to Alice, signed and stamped by its clock. */
static void presence_to_alice(int d) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(dev[d].h), text(dev[ALICE].name), priority(1) /* Online */, &s);
  char err[256];
  error_text(&s, err, sizeof err);
  CHECK(s.code == 0, "device %d sends a presence update: %s", d, err);
  if (s.code == 0) release(id);
}

/* Frames held on the way, as a relay holds what it cannot pass on yet. */
enum { MAX_HELD = 32 };
static struct {
  int from;
  char peer[256];
  uint8_t *data;
  size_t len;
} held[MAX_HELD];
static int held_count;

/* Everything device `d` has queued to send is taken off its link and held. */
static void hold_queued(int d) {
  WifiDirectFrame f;
  while (next_wifi_direct_frame(dev[d].h, &f)) {
    CHECK(held_count < MAX_HELD, "room to hold a frame of device %d", d);
    if (held_count < MAX_HELD) {
      held[held_count].from = d;
      snprintf(held[held_count].peer, sizeof held[held_count].peer, "%s", f.peer);
      held[held_count].data = (uint8_t *)malloc(f.len);
      memcpy(held[held_count].data, f.data, f.len);
      held[held_count].len = f.len;
      ++held_count;
    }
    release(f.buffer);
  }
}

/* The held frames reach their peers, late. */
static void release_held(void) {
  for (int i = 0; i < held_count; ++i) {
    for (int j = 0; j < live; ++j) {
      if (strcmp(dev[j].name, held[i].peer) != 0) continue;
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
          clone_of(dev[j].h), text(dev[held[i].from].name), bytes_value(held[i].data, held[i].len), &s);
      CHECK(s.code == 0, "a held frame is taken");
      if (s.code != 0) release(s.error_buf);
    }
    free(held[i].data);
  }
  held_count = 0;
}

static void change_role(int d, const char *group_id, int who, const char *role, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(clone_of(dev[d].h), text(group_id),
                                                                text(dev[who].name), text(role), &s);
  error_text(&s, err, cap);
}

static void leave_by_alice(const char *group_id, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_leave_group(clone_of(dev[ALICE].h), text(group_id), &s);
  error_text(&s, err, cap);
}

/* Alice's rename and role change in `group_id`: refused as her clock looks
 * ahead, or gone through. */
static void alice_changes(const char *group_id, const char *name, int who, int refused, const char *when) {
  char err[512];
  rename_by_alice(group_id, name, err, sizeof err);
  if (refused)
    CHECK(strstr(err, kAheadText) != NULL, "%s: Alice's rename is refused: \"%s\"", when, err);
  else
    CHECK(err[0] == '\0', "%s: Alice's rename goes: \"%s\"", when, err);
  change_role(ALICE, group_id, who, "admin", err, sizeof err);
  if (refused)
    CHECK(strstr(err, kAheadText) != NULL, "%s: Alice's role change is refused: \"%s\"", when, err);
  else
    CHECK(err[0] == '\0', "%s: Alice's role change goes: \"%s\"", when, err);
}

typedef struct {
  const char *name;
  int freshness;
  /* Alice's group with the devices before this one (none below 2); her
   * other group has no member but her. */
  int members;
  /* The speakers, devices first to last, sign presence updates to Alice:
   * twice, a minute apart, or one each held on the way this long, arriving
   * after a fresh one or, the speakers out of reach meanwhile, with none. */
  int first, last;
  int64_t held_ms;
  int fresh;
  int64_t speakers_skew_ms, alice_skew_ms;
  /* Alice's host writes to each speaker first; and she restarts after. */
  int chosen, restart;
  /* What Alice's host hears of her clock: kAheadText, kBehindText or nothing. */
  const char *told;
  /* Her changes in the group with members are refused. */
  int group_refused;
} WitnessRow;

static void witness_case(const char *root, int index, const WitnessRow *row) {
  printf("witnesses: %s\n", row->name);
  char case_name[32];
  snprintf(case_name, sizeof case_name, "witness-%d", index);
  const int count = row->last + 1 > row->members ? row->last + 1 : row->members;
  start_devices(root, case_name, row->freshness, count);
  char group_id[256] = "", solo[256] = "";
  if (row->members >= 2) alice_makes_group("friends", row->members, group_id, sizeof group_id);
  alice_makes_group("alone", 1, solo, sizeof solo);
  for (int d = row->first; d <= row->last; ++d) {
    CHECK(readiness(dev[ALICE].h, dev[d].name) == SESSION_CONFIRMED, "%s: Alice's session with device %d is confirmed",
          row->name, d);
    if (!row->chosen) continue;
    char out[256];
    CHECK(send_text(dev[ALICE].h, dev[d].name, "hello", 5, out, sizeof out), "Alice writes to device %d: %s", d, out);
  }
  clock_rounds(5);
  if (row->restart) {
    char dir[300];
    snprintf(dir, sizeof dir, "%s/%s-%d", root, case_name, row->freshness);
    close_device_handle(dev[ALICE].h);
    KestraneCallStatus s = fresh_status();
    dev[ALICE].h = kestrane_test_new_on_skewed_clock(clock_config(kUsers[ALICE], row->freshness), ALICE, &s);
    CHECK(s.code == 0 && dev[ALICE].h != 0, "restarting Alice");
    start_sealed_device(dev[ALICE].h, dir, kUsers[ALICE], 0x60, HOST_LINK_WIFI_DIRECT, dev[ALICE].name,
                        sizeof dev[ALICE].name);
    for (int d = BOB; d < live; ++d) link_up(&dev[ALICE], &dev[d]);
    clock_rounds(10);
  }

  kestrane_test_clock_skew_wall_ms(ALICE, row->alice_skew_ms);
  for (int d = row->first; d <= row->last; ++d) kestrane_test_clock_skew_wall_ms(d, row->speakers_skew_ms);
  if (row->held_ms) {
    for (int d = row->first; d <= row->last; ++d) {
      presence_to_alice(d);
      hold_queued(d);
      dev[d].away = !row->fresh;
    }
    kestrane_test_clock_advance_ms(row->held_ms);
    clock_rounds(2);
    if (row->fresh) {
      for (int d = row->first; d <= row->last; ++d) presence_to_alice(d);
      clock_rounds(2);
    }
    release_held();
    clock_rounds(61);
  } else {
    for (int round = 0; round < 2; ++round) {
      for (int d = row->first; d <= row->last; ++d) presence_to_alice(d);
      clock_rounds(61);
    }
  }

  char told[256];
  for (int way = 0; way < 2; ++way) {
    const char *text_of = way ? kBehindText : kAheadText;
    snprintf(told, sizeof told, "\"peer_id\":\"%s\",\"reason_code\":\"STALE_CONTROL_FRAME\",\"reason\":\"%s",
             dev[ALICE].name, text_of);
    const int expected = row->told && strcmp(row->told, text_of) == 0;
    CHECK(count_of(ev[ALICE].text, told) == expected, "%s: Alice's host hears \"%s...\" %d time(s), not %d", row->name,
          text_of, count_of(ev[ALICE].text, told), expected);
  }
  /* Nobody else signs anything of the group she holds alone. */
  alice_changes(solo, "still alone", ALICE, 0, "in the group of her own");
  if (group_id[0]) {
    alice_changes(group_id, "renamed", BOB, row->group_refused, row->name);
    for (int d = row->first; d <= row->last; ++d) dev[d].away = 0;
    if (!row->group_refused) {
      clock_rounds(60);
      check_members(group_id, row->members, "renamed", "admin", row->name);
    }
  }
  char err[512];
  leave_by_alice(solo, err, sizeof err);
  CHECK(err[0] == '\0', "%s: Alice leaves the group of her own: \"%s\"", row->name, err);
  stop_everyone();
}

static const WitnessRow kWitnessRows[] = {
    {"two strangers' own sessions, their clocks 3 days behind", 0, 0, BOB, CAROL, 0, 0, -72 * kHourMs, 0, 0, 0, NULL,
     0},
    {"two strangers' own sessions, their clocks 3 days ahead, freshness enforced", 1, 0, BOB, CAROL, 0, 0,
     72 * kHourMs, 0, 0, 0, NULL, 0},
    {"three members, two updates held 49 hours behind fresh ones", 0, 4, BOB, CAROL, 49 * kHourMs, 1, 0, 0, 0, 0, NULL,
     0},
    /* Nothing newer than the late ones; but what Alice heard of the two
     * before they left told more of their clocks. */
    {"two members' updates held 3 days, the two out of reach meanwhile", 0, 3, BOB, CAROL, 72 * kHourMs, 0, 0, 0, 0, 0,
     NULL, 0},
    {"Alice's clock 3 days ahead of two members", 0, 3, BOB, CAROL, 0, 0, 0, 72 * kHourMs, 0, 0, kAheadText, 1},
    {"Alice's clock 3 days ahead of two peers her host wrote to", 0, 0, BOB, CAROL, 0, 0, 0, 72 * kHourMs, 1, 0,
     kAheadText, 0},
    {"the same across a restart of hers", 0, 0, BOB, CAROL, 0, 0, 0, 72 * kHourMs, 1, 1, kAheadText, 0},
    {"Alice's clock 3 days behind two peers her host wrote to, freshness enforced", 1, 0, BOB, CAROL, 0, 0, 0,
     -72 * kHourMs, 1, 0, kBehindText, 0},
};




int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 94);
  char root[256];
  CHECK(make_store_root(root, sizeof root, "group-clock"), "mkdtemp");
  for (int freshness = 0; freshness <= 1; ++freshness) {
    clock_case(root, freshness);
    jump_case(root, freshness);
  }
  for (int i = 0; i < (int)(sizeof kWitnessRows / sizeof kWitnessRows[0]); ++i)
    witness_case(root, i, &kWitnessRows[i]);
  for (int i = 0; i < CLOCK_DEVICES; ++i) free(ev[i].text);
  return end_of_run(root, "group clock");
}
