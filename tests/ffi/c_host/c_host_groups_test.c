/* MLS groups between three handles through the public header alone: one
 * creates a group, invites the two others after the key-package exchange,
 * and all three end on one roster and one epoch; group messages reach each
 * member once and never travel in the clear; the admin rules refuse a
 * member's changes and the last admin's leaving; renames, roles, replies and
 * forwards reach the members; removal, leaving and a restart on the same
 * stores. The host routes each Internet frame to the handle it is addressed
 * to. Encryption is required: no frame shows a group's name, a member other
 * than its two ends, a role or a forwarding or reply record. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Drives three library handles in one process, standing in for the network between them. Helpers
   wrap the library calls by member index. The routing functions take queued frames out of one
   handle, search them for forbidden plaintext, and feed them to the addressee, while settle
   repeats that until nothing moves. The main function is one long scenario whose steps build on
   each other: epochs, admin counts and already drained events from earlier steps decide what later
   checks expect, so steps can't be reordered freely. The shared members table must have its
   addresses filled in before any frame is routed. */
enum { MEMBERS = 3 };

/* The handle is the host's own reference and is passed on through clone_of, because a library call
   uses up the reference it is given. The name points at a string literal and is used for check
   messages. */
typedef struct {
  uint64_t handle;
  char addr[128];
  const char *name;
} Member;

/* Index 0 is alice, who creates the group, 1 is bob and 2 is carol; main relies on these positions
   throughout. */
static Member members[MEMBERS];

/* No group message text may cross a link in the clear. */
static const char *const group_texts[] = {"hello group", "after the restart", "only carol now", "a reply",
                                          "worth passing on"};

/* Nor a group's name, or the members of the records that name members,
 * roles, forwards and replies. */
static const char *const group_records[] = {
    "friends",           "\"member_list\":",  "\"member_roles\":",    "\"affected_member\":", "\"leaving_member\":",
    "\"target_user_id\":", "\"new_name\":",    "\"group_name\":\"",    "\"forward_info\":",    "\"reply_to\":",
    "\"commit_type\":",    "\"new_role\":",    "\"renamed_by\":",     "\"changed_by\":",      "\"created_by\":",
    "\"original_sender\":", "\"role\":"};

/* The k <= n test skips needles longer than the frame. An empty needle matches at once, so an
   address that is still blank would make the frame look as if it named that member. */
static int contains_bytes(const uint8_t *hay, size_t n, const char *needle) {
  size_t k = strlen(needle);
  for (size_t i = 0; k <= n && i + k <= n; ++i)
    if (memcmp(hay + i, needle, k) == 0) return 1;
  return 0;
}

/* The needle as a JSON frame carries it inside its content: quotes escaped. */
static void escaped(const char *needle, char *out, size_t cap) {
  /* Room is kept for two characters and the terminator, since a quote turns into two. The seven
     characters of "role": with its quotes become nine. A needle too long for the buffer is cut
     short but still terminated. */
  size_t at = 0;
  for (; *needle && at + 2 < cap; ++needle) {
    if (*needle == '"') out[at++] = '\\';
    out[at++] = *needle;
  }
  out[at] = '\0';
}

/* What a frame between `from` and `to` may not show: group texts and
 * records, and any other member. */
static void scrutinise(int from, const char *to, const uint8_t *data, size_t n) {
  for (size_t t = 0; t < sizeof group_texts / sizeof group_texts[0]; ++t)
    CHECK(!contains_bytes(data, n, group_texts[t]), "a frame carries \"%s\" in the clear", group_texts[t]);
  /* Each record is searched for twice, as plain JSON and with its quotes escaped, because a record
     nested as a string inside another JSON document would slip past the plain search alone. */
  for (size_t t = 0; t < sizeof group_records / sizeof group_records[0]; ++t) {
    char inside[64];
    escaped(group_records[t], inside, sizeof inside);
    CHECK(!contains_bytes(data, n, group_records[t]) && !contains_bytes(data, n, inside), "a frame from %s shows %s",
          members[from].name, group_records[t]);
  }
  /* The sender and the recipient may appear in a frame. For a frame from alice to bob this leaves
     carol's address; for a recipient outside the table, both other members are looked for. */
  for (int m = 0; m < MEMBERS; ++m)
    if (m != from && strcmp(members[m].addr, to) != 0)
      CHECK(!contains_bytes(data, n, members[m].addr), "a frame from %s names %s", members[from].name, members[m].name);
}

/* The three bytes after the head go in the order custody, data layer, control freshness; swapping
   lines here would change which setting a byte sets. */
static KestraneByteBuffer groups_config(const char *user, int key_exchange) {
  Enc e = {0};
  put_config_head(&e, user, 1, key_exchange, 1);
  put_u8(&e, 0); /* custody absent */
  put_u8(&e, 0); /* data_layer_enabled */
  put_u8(&e, 0); /* enforce_control_freshness */
  return done(&e);
}

/* First start and restart both come through here, so reopening with the same user, root and
   key_exchange repeats the original arguments exactly. */
static uint64_t open_member(const char *user, const char *root, int key_exchange) {
  return open_mls_member(groups_config(user, key_exchange), user, root, 0x5A);
}

/* Gives the index into members, or -1 for an address that belongs to none of them; both routing
   functions then deliver nothing for that frame. */
static int member_of(const char *addr) {
  for (int i = 0; i < MEMBERS; ++i)
    if (strcmp(members[i].addr, addr) == 0) return i;
  return -1;
}

/* Moves every frame queued at `from` to its recipient; `gone` (or -1) is a
 * member whose frames are dropped. The frames moved. */
static int route_from(int from, int gone) {
  int moved = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b =
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(members[from].handle), &s);
    /* A first byte of 1 means a frame follows. Anything else ends the loop, and so does a failed
       call, which is treated like an empty queue. */
    if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
      if (s.code == 0) release(b);
      return moved;
    }
    char id[128], to[128];
    /* After the marker byte come the message id, the recipient, a four-byte length and then the
       frame itself. */
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    p = read_text(p, to, sizeof to);
    size_t n = read_u32(p);
    /* This points into the library's buffer instead of copying, so b may be released only after
       the frame has been checked and delivered. */
    const uint8_t *data = p + 4;
    scrutinise(from, to, data, n);
    s = fresh_status();
    /* Sending is confirmed for the id even when the frame is then dropped, and dropped frames
       count as moved too. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(members[from].handle), text(id), &s);
    const int target = member_of(to);
    if (target >= 0 && target != gone) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
          clone_of(members[target].handle), text(members[from].addr), bytes_value(data, n), &s);
      CHECK(s.code == 0, "internet_message_received at %s", members[target].name);
    }
    release(b);
    ++moved;
  }
}

/* Moves every frame queued at `from` to its recipient, the last queued
 * first: a message overtakes the commit or the Welcome sent before it. */
static int route_from_reversed(int from) {
  enum { MAX_HELD = 64 };
  uint8_t *held[MAX_HELD];
  size_t sizes[MAX_HELD];
  int targets[MAX_HELD], n = 0;
  /* The queue is emptied completely before anything is delivered, otherwise the order could not be
     turned round. At most 64 frames are held; any beyond that stay queued for a later settle. */
  for (; n < MAX_HELD; ++n) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b =
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(members[from].handle), &s);
    if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
      if (s.code == 0) release(b);
      break;
    }
    char id[128], to[128];
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    p = read_text(p, to, sizeof to);
    sizes[n] = read_u32(p);
    /* The frame is copied because its buffer is released in this same pass, while delivery waits
       for the second loop. The extra byte keeps the request above zero for an empty frame. */
    held[n] = (uint8_t *)malloc(sizes[n] + 1);
    memcpy(held[n], p + 4, sizes[n]);
    scrutinise(from, to, held[n], sizes[n]);
    targets[n] = member_of(to);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(members[from].handle), text(id), &s);
    release(b);
  }
  /* With a commit and a Welcome held first and two message copies after them, the copies are
     delivered first. Frames for unknown addresses are freed without delivery but still count in
     the result. */
  for (int i = n - 1; i >= 0; --i) {
    if (targets[i] >= 0) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
          clone_of(members[targets[i]].handle), text(members[from].addr), bytes_value(held[i], sizes[i]), &s);
      CHECK(s.code == 0, "internet_message_received at %s", members[targets[i]].name);
    }
    free(held[i]);
  }
  return n;
}

/* Routes until every queue is empty. */
static void settle(int gone) {
  /* Several rounds are needed because a delivered frame can make its receiver queue an answer,
     which an earlier member sees only in the next round. The limit of twelve ends the loop even if
     frames are still moving. */
  for (int round = 0; round < 12; ++round) {
    int moved = 0;
    for (int i = 0; i < MEMBERS; ++i) {
      KestraneCallStatus s = fresh_status();
      /* Each member processes before its queue is emptied, so frames queued by that work go out in
         the same round. */
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(members[i].handle), &s);
      moved += route_from(i, gone);
    }
    if (moved == 0) return;
  }
}

/* Draining hands over what has gathered since the last call, so main also calls this just to clear
   old events before a step whose events it checks. */
static void events_of(int m, char *out, size_t cap) { drain_events(members[m].handle, out, cap); }

/* The roster is the member addresses joined with a comma after each, in the order the library
   lists them, so comparing two rosters with strcmp also compares their order. */
typedef struct {
  char group_id[256];
  int members;
  uint64_t epoch;
  char roster[1024];
  int present;
} Info;

/* Reads a GroupDetails record at `p`. */
static void read_details(const uint8_t *p, Info *info) {
  p = read_text(p, info->group_id, sizeof info->group_id);
  /* The optional name starts with a marker byte. When it is 1, the length and the text are stepped
     over: for "friends" that is 4 + 7 = 11 bytes. */
  if (*p++ == 1) p += 4 + read_u32(p); /* the name */
  info->members = (int)read_u32(p);
  p += 4;
  info->roster[0] = '\0';
  for (int i = 0; i < info->members; ++i) {
    char one[128];
    p = read_text(p, one, sizeof one);
    /* The limit leaves space for the comma and the terminator that strcat adds next. */
    strncat(info->roster, one, sizeof info->roster - strlen(info->roster) - 2);
    strcat(info->roster, ",");
  }
  info->epoch = 0;
  /* The epoch is eight bytes, most significant first, so seven zero bytes followed by 2 give 2. */
  for (int i = 0; i < 8; ++i) info->epoch = (info->epoch << 8) | p[i];
}

/* The result is zeroed first, so a failed call and an unknown group both come back with present 0,
   no members and an empty roster. */
static Info group_info(int m, const char *group_id) {
  Info info;
  memset(&info, 0, sizeof info);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(clone_of(members[m].handle), text(group_id), &s);
  if (s.code != 0) return info;
  if (b.len > 0 && b.data[0] == 1) {
    info.present = 1;
    read_details(b.data + 1, &info);
  }
  release(b);
  return info;
}

/* A group call that returns nothing: its error text, "" on success. */
typedef void (*TwoArgCall)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *);
/* Invite, remove and rename share this signature. The group id comes first; the second text is an
   address for invite and remove, and the new name for rename. */
static void call2(int m, TwoArgCall fn, const char *a, const char *b, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  fn(clone_of(members[m].handle), text(a), text(b), &s);
  error_text(&s, err, cap);
}

static void set_role(int m, const char *group_id, const char *user, const char *role, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(clone_of(members[m].handle), text(group_id),
                                                                text(user), text(role), &s);
  error_text(&s, err, cap);
}

static void leave(int m, const char *group_id, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_leave_group(clone_of(members[m].handle), text(group_id), &s);
  error_text(&s, err, cap);
}

/* The copies sent (-1 on failure), one per other member. */
static int count_of_ids(KestraneByteBuffer ids, KestraneCallStatus *s, char *err, size_t cap) {
  /* The error text is taken before the code is tested, so err is filled on both paths and a caller
     can print it whatever the count. */
  error_text(s, err, cap);
  if (s->code != 0) return -1;
  /* The buffer starts with the number of ids; only that number is used. A message from one of
     three members should give 2. */
  int n = (int)read_u32(ids.data);
  release(ids);
  return n;
}

/* The last absent() is the slot where reply_in_group puts the id of the message being answered. */
static int send_group(int m, const char *group_id, const char *content, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(members[m].handle), text(group_id), text(content), absent(), absent(), &s);
  return count_of_ids(ids, &s, err, cap);
}

static int reply_in_group(int m, const char *group_id, const char *content, const char *reply_to, char *err,
                          size_t cap) {
  Enc e = {0};
  /* An optional value is written as a 1 followed by the value, the same marker that read_details
     tests for the group name. */
  put_u8(&e, 1);
  put_str(&e, reply_to);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(members[m].handle), text(group_id), text(content), absent(), done(&e), &s);
  return count_of_ids(ids, &s, err, cap);
}

/* Here the message comes before the group id, the reverse of the other group calls. */
static int forward_to_group(int m, const char *group_id, const char *message_json, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_forward_message_to_group(
      clone_of(members[m].handle), text(message_json), text(group_id), absent(), &s);
  return count_of_ids(ids, &s, err, cap);
}

/* Sends presence from the creator to the peer, lets the frames this sets off settle, then checks
   that the creator now holds the peer's key package. Inviting that peer depends on it. */
static void key_package_exchange(int creator, int peer) {
  KestraneCallStatus s = fresh_status();
  /* The length 4 is given explicitly because the bytes begin with zeros, where a C string would
     end. */
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(members[creator].handle), text(members[peer].addr), raw("\0\0\0\1", 4), &s);
  CHECK(s.code == 0, "presence to %s", members[peer].name);
  if (s.code == 0) release(pid);
  settle(-1);
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(
            clone_of(members[creator].handle), text(members[peer].addr), &s) == 1,
        "the creator holds %s's key package", members[peer].name);
}

int main(void) {
  /* This must be a writable array, as mkdtemp replaces the X characters in place. */
  char root[] = "/tmp/kestrane_c_groups_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  const char *names[MEMBERS] = {"alice", "bob", "carol"};
  for (int i = 0; i < MEMBERS; ++i) {
    members[i].name = names[i];
    /* Only alice, who will create the group, is opened with key_exchange 0; the two who will be
       invited get 1. */
    members[i].handle = open_member(names[i], root, i == 0 ? 0 : 1);
    address_of(members[i].handle, members[i].addr, sizeof members[i].addr);
    CHECK(strlen(members[i].addr) == 44, "%s has an address", names[i]);
  }
  /* These point into the static table, not into a handle, so they stay valid when alice's handle
     is replaced at the restart. */
  const char *a = members[0].addr, *b = members[1].addr, *c = members[2].addr;
  char events[65536], err[512];

  /* Create: the creator alone, at epoch 0, its only admin. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(members[0].handle), text("friends"), &s);
  CHECK(s.code == 0, "create_group");
  Info made;
  read_details(created.data, &made);
  release(created);
  char gid[256];
  /* The id is copied out because later steps use it long after this details record has served its
     purpose. */
  snprintf(gid, sizeof gid, "%s", made.group_id);
  CHECK(made.members == 1 && made.epoch == 0, "a new group: %d members at epoch %llu", made.members,
        (unsigned long long)made.epoch);
  s = fresh_status();
  KestraneByteBuffer listed = hostbind_kestrane_hostbind_fn_method_kestrane_list_groups(clone_of(members[0].handle), &s);
  CHECK(s.code == 0 && read_u32(listed.data) == 1, "list_groups lists the group");
  char first[256];
  read_text(listed.data + 4, first, sizeof first);
  CHECK(strcmp(first, gid) == 0, "listed %s", first);
  release(listed);
  Info info = group_info(0, gid);
  CHECK(info.present && info.epoch == 0 && info.members == 1, "get_group_info at epoch 0");
  s = fresh_status();
  KestraneByteBuffer roles =
      hostbind_kestrane_hostbind_fn_method_kestrane_get_group_roles(clone_of(members[0].handle), text(gid), &s);
  CHECK(s.code == 0 && read_u32(roles.data) == 1, "one role entry");
  char who[128], role[32];
  /* The inner call returns the position just after the address, which is where the role text
     starts. */
  read_text(read_text(roles.data + 4, who, sizeof who), role, sizeof role);
  CHECK(strcmp(who, a) == 0 && strcmp(role, "admin") == 0, "roles {creator: admin}: %s %s", who, role);
  release(roles);
  events_of(0, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"group_created\"") != NULL, "group_created: %s", events);

  /* Invite: without the invitee's key package it is refused. */
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, gid, b, err, sizeof err);
  CHECK(strstr(err, "No key package available for recipient") != NULL, "invite before the exchange: \"%s\"", err);
  key_package_exchange(0, 1);
  key_package_exchange(0, 2);
  /* Clears what creation and the key-package exchange left behind, so that later event checks see
     only what follows the invitations. */
  for (int i = 0; i < MEMBERS; ++i) events_of(i, events, sizeof events);
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, gid, b, err, sizeof err);
  CHECK(err[0] == '\0', "invite bob: \"%s\"", err);
  /* Bob has to be in the group before carol is invited, since the next step needs him to receive
     that change as an existing member. */
  settle(-1);
  /* There must be no settle between this invite and the reversed routing, or the commit and the
     Welcome would arrive ahead of the message. */
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, gid, c, err, sizeof err);
  CHECK(err[0] == '\0', "invite carol: \"%s\"", err);
  /* A message sent right after overtakes the commit (at bob) and the
   * Welcome (at carol): each holds it and delivers it once, after. */
  CHECK(send_group(0, gid, group_texts[0], err, sizeof err) == 2, "two copies: \"%s\"", err);
  /* At least four, not exactly four, so that other frames waiting in alice's queue do not fail the
     check. */
  CHECK(route_from_reversed(0) >= 4, "the commit, the Welcome and two copies");
  settle(-1);
  Info ia = group_info(0, gid), ib = group_info(1, gid), ic = group_info(2, gid);
  /* Creation is epoch 0 and each accepted invite moves it by one: bob makes it 1, carol 2. */
  CHECK(ia.members == 3 && ia.epoch == 2, "alice: %d members at epoch %llu", ia.members, (unsigned long long)ia.epoch);
  CHECK(ib.present && ib.epoch == ia.epoch && strcmp(ib.roster, ia.roster) == 0, "bob on alice's roster and epoch");
  CHECK(ic.present && ic.epoch == ia.epoch && strcmp(ic.roster, ia.roster) == 0, "carol on alice's roster and epoch");
  events_of(1, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"group_member_added\"") != NULL, "bob hears of the adds: %s", events);
  CHECK(received_from(events, group_texts[0], a) == 1, "bob receives it once, after the commit: %s", events);
  events_of(2, events, sizeof events);
  CHECK(received_from(events, group_texts[0], a) == 1, "carol receives it once, after the Welcome: %s", events);
  /* A joiner hears itself added by its inviter; no group is made on its device. */
  char joined[512];
  /* The three fields are matched as one run of text, so the check depends on their order and on
     there being no spaces between them. */
  snprintf(joined, sizeof joined, "\"type\":\"group_member_added\",\"group_id\":\"%s\",\"user_id\":\"%s\",\"added_by\":\"%s\"",
           gid, c, a);
  CHECK(strstr(events, joined) != NULL, "carol hears she was added by alice: %s", events);
  CHECK(strstr(events, "\"type\":\"group_created\"") == NULL, "no group_created at the joiner: %s", events);

  /* Rich messages are off in these handles: never ready, nobody listed. */
  s = fresh_status();
  KestraneByteBuffer rich =
      hostbind_kestrane_hostbind_fn_method_kestrane_group_rich_readiness(clone_of(members[0].handle), text(gid), &s);
  /* The five bytes are one readiness flag and a four-byte count, both zero here. */
  CHECK(s.code == 0 && rich.len == 5 && rich.data[0] == 0 && read_u32(rich.data + 1) == 0,
        "group_rich_readiness with rich messages off");
  if (s.code == 0) release(rich);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_group_rich_readiness(clone_of(members[0].handle),
                                                                     text("group:nosuchgroup"), &s);
  error_text(&s, err, sizeof err);
  CHECK(strstr(err, "Group not found: group:nosuchgroup") != NULL, "readiness of an unknown group: \"%s\"", err);

  /* A member may not change the group. */
  call2(1, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, gid, c, err, sizeof err);
  CHECK(strstr(err, "Only admins can invite members") != NULL, "bob's invite: \"%s\"", err);
  call2(1, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, gid, c, err, sizeof err);
  CHECK(strstr(err, "Only admins can remove members") != NULL, "bob's remove: \"%s\"", err);
  call2(1, hostbind_kestrane_hostbind_fn_method_kestrane_rename_group, gid, "mine", err, sizeof err);
  CHECK(strstr(err, "Only admins can rename groups") != NULL, "bob's rename: \"%s\"", err);
  set_role(1, gid, b, "admin", err, sizeof err);
  CHECK(strstr(err, "Only admins can change roles") != NULL, "bob's role change: \"%s\"", err);
  /* Together with the promotion below, this fixes how role text is read: upper case is accepted,
     but a leading space is not trimmed. */
  set_role(0, gid, b, " admin", err, sizeof err);
  CHECK(strstr(err, "Invalid role ' admin', must be 'admin' or 'member'") != NULL, "a bad role text: \"%s\"", err);

  /* The last admin may neither leave, be demoted nor be removed while others remain. */
  leave(0, gid, err, sizeof err);
  CHECK(strstr(err, "Cannot leave group as the last admin while other members remain") != NULL, "\"%s\"", err);
  set_role(0, gid, a, "member", err, sizeof err);
  CHECK(strstr(err, "Cannot demote the last admin") != NULL, "\"%s\"", err);
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, gid, a, err, sizeof err);
  CHECK(strstr(err, "Cannot remove the last admin while other members remain") != NULL, "\"%s\"", err);

  /* Rename and promotion reach the others as events. */
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_rename_group, gid, "old friends", err, sizeof err);
  CHECK(err[0] == '\0', "rename: \"%s\"", err);
  set_role(0, gid, b, "ADMIN", err, sizeof err);
  CHECK(err[0] == '\0', "promote bob: \"%s\"", err);
  settle(-1);
  /* Starts at bob, because alice made the changes herself. Reading the events here also clears
     them for the reply and forward checks. */
  for (int m = 1; m < MEMBERS; ++m) {
    events_of(m, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"group_renamed\"") != NULL && strstr(events, "old friends") != NULL,
          "%s hears of the rename: %s", members[m].name, events);
    CHECK(strstr(events, "\"type\":\"group_role_changed\"") != NULL && strstr(events, "\"new_role\":\"admin\"") != NULL,
          "%s hears of the promotion: %s", members[m].name, events);
  }
  s = fresh_status();
  /* Carol's handle is asked about bob, so the answer shows that the promotion reached a third
     member's state. The buffer is the bare role text with no length in front, hence exactly five
     bytes. */
  KestraneByteBuffer bob_role = hostbind_kestrane_hostbind_fn_method_kestrane_get_member_role(
      clone_of(members[2].handle), text(gid), text(b), &s);
  CHECK(s.code == 0 && bob_role.len == 5 && memcmp(bob_role.data, "admin", 5) == 0, "carol sees bob as admin");
  if (s.code == 0) release(bob_role);

  /* A reply and a forward of carol's message reach the members with their records. */
  const char *replied = "6f1c2a8e-4b7d-4e2a-9c1f-3d5e7a9b0c11";
  CHECK(reply_in_group(0, gid, group_texts[3], replied, err, sizeof err) == 2, "a reply: \"%s\"", err);
  char original[1024];
  /* This message is built by hand instead of being received. It names carol as sender and alice as
     recipient, and uses a text from group_texts so that the frame checks cover the forward. */
  snprintf(original, sizeof original,
           "{\"id\":\"0b7e4c1d-2f3a-4e5b-8c6d-7e8f9a0b1c2d\",\"sender\":\"%s\",\"recipient\":\"%s\","
           "\"app_id\":\"com.example.chat\",\"priority\":\"medium\",\"ttl\":8,\"hop_count\":0,"
           "\"timestamp\":1700000000000,\"content\":\"%s\"}",
           c, a, group_texts[4]);
  CHECK(forward_to_group(0, gid, original, err, sizeof err) == 2, "a forward: \"%s\"", err);
  settle(-1);
  events_of(1, events, sizeof events);
  char want[256];
  snprintf(want, sizeof want, "\"reply_to_msg\":\"%s\"", replied);
  CHECK(strstr(events, want) != NULL, "bob sees what the reply answers: %s", events);
  snprintf(want, sizeof want, "\"original_sender\":\"%s\"", c);
  CHECK(strstr(events, want) != NULL, "bob sees whom the forward is from: %s", events);
  /* Nothing is checked here; carol's events are cleared so the checks after the restart start
     fresh. */
  events_of(2, events, sizeof events);

  /* A restart of the creator on the same stores keeps the group and sending. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(members[0].handle), &s);
  s = fresh_status();
  /* Frees the host's own reference, where the stop above was given a clone. The table entry must
     be replaced before any helper uses member 0 again. */
  hostbind_kestrane_hostbind_fn_free_kestrane(members[0].handle, &s);
  members[0].handle = open_member("alice", root, 0);
  /* Read before any routing, so the group must come from alice's stores and not from the others.
     Comparing with ia, taken at epoch 2, also shows that the rename and the promotion left the
     epoch unchanged. */
  Info again = group_info(0, gid);
  CHECK(again.present && again.epoch == ia.epoch && strcmp(again.roster, ia.roster) == 0,
        "the group survives the restart (epoch %llu)", (unsigned long long)again.epoch);
  CHECK(send_group(0, gid, group_texts[1], err, sizeof err) == 2, "sending after the restart: \"%s\"", err);
  settle(-1);
  events_of(1, events, sizeof events);
  CHECK(received_from(events, group_texts[1], a) == 1, "bob receives after the restart: %s", events);
  events_of(2, events, sizeof events);
  CHECK(received_from(events, group_texts[1], a) == 1, "carol receives after the restart: %s", events);

  /* Remove bob: he learns it and stops receiving; carol keeps receiving. */
  call2(0, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, gid, b, err, sizeof err);
  CHECK(err[0] == '\0', "remove bob: \"%s\"", err);
  settle(-1);
  events_of(1, events, sizeof events);
  char removed[256];
  snprintf(removed, sizeof removed, "\"type\":\"group_member_removed\",\"group_id\":\"%s\",\"user_id\":\"%s\"", gid, b);
  CHECK(strstr(events, removed) != NULL, "bob sees his removal: %s", events);
  CHECK(!group_info(1, gid).present, "bob no longer holds the group");
  /* The count falls from two to one, showing that alice's own roster no longer includes bob as a
     recipient. */
  CHECK(send_group(0, gid, group_texts[2], err, sizeof err) == 1, "one copy, to carol: \"%s\"", err);
  settle(-1);
  events_of(1, events, sizeof events);
  /* Searches for the text anywhere in the events, which is stricter than counting messages
     received from alice. */
  CHECK(strstr(events, group_texts[2]) == NULL, "bob receives nothing more: %s", events);
  events_of(2, events, sizeof events);
  CHECK(received_from(events, group_texts[2], a) == 1, "carol still receives: %s", events);

  /* Carol leaves; the only admin is elected and removes her leaf. */
  leave(2, gid, err, sizeof err);
  CHECK(err[0] == '\0', "carol leaves: \"%s\"", err);
  settle(-1);
  Info alone = group_info(0, gid);
  CHECK(alone.members == 1, "alice removed the leaver: %d members", alone.members);
  /* The removal is told as the elected remover's, not the leaver's. */
  char left[512];
  snprintf(left, sizeof left, "\"type\":\"group_member_removed\",\"group_id\":\"%s\",\"user_id\":\"%s\",\"removed_by\":\"%s\"",
           gid, c, a);
  /* Alice's events have not been read since her restart, so bob's removal may be among them too;
     the text searched for names carol, which keeps the two apart. */
  events_of(0, events, sizeof events);
  CHECK(strstr(events, left) != NULL, "alice hears carol removed by alice: %s", events);
  CHECK(!group_info(2, gid).present, "carol holds no group");

  for (int i = 0; i < MEMBERS; ++i) {
    s = fresh_status();
    /* Member 0 is the handle opened at the restart; the first one was already freed there. */
    hostbind_kestrane_hostbind_fn_free_kestrane(members[i].handle, &s);
  }
  char cmd[700];
  /* The stores live under this directory, so it is deleted only after all three handles have been
     freed. */
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
