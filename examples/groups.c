/* An MLS group of three: alice creates "hikers" and invites bob and carol,
 * they talk, alice renames the group and removes carol, and bob restarts and
 * is still a member. MLS runs over the library's sealed file stores; the host
 * plays the Internet relay, handing each frame to the device it is addressed
 * to.
 *
 *   cc -o groups examples/groups.c $(pkg-config --cflags --libs kestrane)
 *   ./groups */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64]; /* its kst1... address: how peers and events name it */
} Device;

enum { DEVICES = 3 };
static Device devices[DEVICES] = {{"alice", 0, {0}}, {"bob", 0, {0}}, {"carol", 0, {0}}};
static Device *const alice = &devices[0], *const bob = &devices[1], *const carol = &devices[2];
static char stores[] = "/tmp/kestrane-groups-XXXXXX";

static void ok(KestraneCallStatus *st, const char *what) {
  char text[512];
  if (kestrane_failure(st, text, sizeof text) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "groups: %s: %s\n", what, text);
  exit(1);
}

/* Events name devices by address; the printout uses their names. */
static const char *name_of(const char *address) {
  for (int i = 0; i < DEVICES; ++i)
    if (strcmp(devices[i].address, address) == 0) return devices[i].name;
  return address;
}

/* Builds the handle, brings MLS up over its stores (the same stores give back
 * the same identity and groups after a restart) and starts it. */
static void open_device(Device *d) {
  KestraneConfig c = kestrane_config_defaults("com.example.groups", d->name);
  c.enable_internet = 1;
  c.encryption_enabled = c.require_encryption = 1;
  /* An invite needs the invitee's key package: bob and carol answer the
   * first frame they hear from a peer with theirs. */
  c.proactive_key_exchange = d != alice;
  KestraneCallStatus st = {0};
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  ok(&st, "constructing");
  char failure[512];
  uint8_t key[32]; /* a real app keeps its store key in the platform's key store */
  memset(key, d->name[0], sizeof key);
  if (kestrane_initialize_file_stores(d->handle, stores, d->name, key, d->address, sizeof d->address, failure,
                                      sizeof failure)) {
    fprintf(stderr, "groups: initialize_mls_with_file_stores: %s\n", failure);
    exit(1);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  ok(&st, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(d->handle), 1, &st);
  ok(&st, "internet_status_changed");
}

static void close_device(Device *d) {
  char failure[256];
  if (kestrane_close(d->handle, failure, sizeof failure) == KESTRANE_CALL_SUCCESS) return;
  fprintf(stderr, "groups: stop: %s\n", failure);
  exit(1);
}

/* What each device's host would show: the group events, in order. */
static void show_events(void) {
  char *event, type[64], failure[256];
  for (int i = 0; i < DEVICES; ++i) {
    const char *me = devices[i].name;
    while ((event = kestrane_next_event(devices[i].handle, failure, sizeof failure)) != NULL) {
      char a[128], b[128], text[512];
      kestrane_json_string(event, "type", type, sizeof type);
      if (strcmp(type, "group_created") == 0) {
        kestrane_json_string(event, "name", text, sizeof text);
        printf("%s: created group \"%s\"\n", me, text);
      } else if (strcmp(type, "group_member_added") == 0) {
        kestrane_json_string(event, "user_id", a, sizeof a);
        kestrane_json_string(event, "added_by", b, sizeof b);
        if (strcmp(a, devices[i].address) == 0) /* a joiner hears itself added */
          printf("%s: joined the group, added by %s\n", me, name_of(b));
        else
          printf("%s: %s was added by %s\n", me, name_of(a), name_of(b));
      } else if (strcmp(type, "group_message_received") == 0) {
        kestrane_json_string(event, "sender", a, sizeof a);
        kestrane_json_string(event, "content", text, sizeof text);
        printf("%s received \"%s\" from %s\n", me, text, name_of(a));
      } else if (strcmp(type, "group_renamed") == 0) {
        kestrane_json_string(event, "renamed_by", a, sizeof a);
        kestrane_json_string(event, "new_name", text, sizeof text);
        printf("%s: %s renamed the group to \"%s\"\n", me, name_of(a), text);
      } else if (strcmp(type, "group_member_removed") == 0) {
        kestrane_json_string(event, "user_id", a, sizeof a);
        kestrane_json_string(event, "removed_by", b, sizeof b);
        printf("%s: %s was removed by %s\n", me, name_of(a), name_of(b));
      } else if (strcmp(type, "group_message_partial_failure") == 0 || strcmp(type, "message_failed") == 0 ||
                 strcmp(type, "group_error") == 0) {
        printf("%s: %s\n", me, event); /* a real app tells its user */
      }
      free(event);
    }
    if (failure[0]) fprintf(stderr, "groups: poll_event: %s\n", failure);
  }
}

/* The relay: each device processes, then every frame it queued goes to the
 * device it is addressed to and the sender hears it went. Until nothing moves. */
static void settle(void) {
  char failure[256];
  for (int moved = 1; moved;) {
    moved = 0;
    for (int i = 0; i < DEVICES; ++i) {
      KestraneCallStatus st = {0};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(devices[i].handle), &st);
      ok(&st, "process");
      KestraneFrame f;
      while (kestrane_next_frame(devices[i].handle, KESTRANE_LINK_INTERNET, &f, failure, sizeof failure)) {
        for (int j = 0; j < DEVICES; ++j) {
          if (strcmp(devices[j].address, f.recipient) != 0) continue;
          hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
              kestrane_ref(devices[j].handle), kestrane_text(devices[i].address), kestrane_bytes_value(f.data, f.len),
              &st);
          ok(&st, "internet_message_received");
        }
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(devices[i].handle),
                                                                             kestrane_text(f.message_id), &st);
        ok(&st, "internet_confirm_sent");
        kestrane_release(f.buffer);
        moved = 1;
      }
      if (failure[0]) {
        fprintf(stderr, "groups: internet_get_next_message: %s\n", failure);
        exit(1);
      }
    }
  }
  show_events();
}

/* A group call taking the group id and one text (a member, a new name). */
typedef void (*GroupCall)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *);
static void group_call(Device *d, GroupCall call, const char *group_id, const char *arg, const char *what) {
  KestraneCallStatus st = {0};
  call(kestrane_ref(d->handle), kestrane_text(group_id), kestrane_text(arg), &st);
  ok(&st, what);
}

static void say(Device *d, const char *group_id, const char *text) {
  KestraneCallStatus st = {0};
  /* Unlike send_message's, this priority is optional: absent is Medium. */
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      kestrane_ref(d->handle), kestrane_text(group_id), kestrane_text(text), kestrane_absent(), kestrane_absent(), &st);
  ok(&st, "send_group_message");
  KestraneReader r = kestrane_reader(ids); /* one message id per other member */
  const uint32_t copies = kestrane_get_count(&r);
  printf("%s sent \"%s\" to %u member%s\n", d->name, text, copies, copies == 1 ? "" : "s");
  kestrane_release(ids);
  settle();
}

static void show_group(Device *d, const char *group_id) {
  KestraneCallStatus st = {0};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(kestrane_ref(d->handle),
                                                                                      kestrane_text(group_id), &st);
  ok(&st, "get_group_info");
  KestraneReader r = kestrane_reader(b); /* GroupDetails?: absent when not a member */
  if (kestrane_get_present(&r)) {
    char text[128]; /* GroupDetails: id, name?, members (a list of addresses), epoch, ... */
    kestrane_get_string(&r, text, sizeof text);
    if (kestrane_get_present(&r)) kestrane_get_string(&r, text, sizeof text);
    uint32_t members = kestrane_get_count(&r);
    for (uint32_t i = 0; i < members; ++i) kestrane_get_string(&r, text, sizeof text);
    printf("%s: the group has %u members at epoch %llu\n", d->name, members, (unsigned long long)kestrane_get_u64(&r));
  } else {
    printf("%s: not a member of the group\n", d->name);
  }
  kestrane_release(b);
}

int main(void) {
  if (!mkdtemp(stores)) return 1;
  for (int i = 0; i < DEVICES; ++i) open_device(&devices[i]);

  /* 1. Key packages. alice makes herself known to bob and carol with a
   * presence signal; each answers with a key package, which she needs to
   * invite them (without it invite_to_group fails with "No key package
   * available for recipient"). */
  KestraneCallStatus st = {0};
  for (Device *d = bob; d <= carol; ++d) {
    KestraneWriter online = {0};
    kestrane_put_u32(&online, KESTRANE_PRESENCE_STATUS_ONLINE);
    KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
        kestrane_ref(alice->handle), kestrane_text(d->address), kestrane_writer_buffer(&online), &st);
    ok(&st, "send_presence_update");
    kestrane_release(id);
  }
  settle();

  /* 2. alice creates the group, its only admin, and invites the two: each
   * invite's commit goes to the members, its Welcome to the invitee. */
  KestraneByteBuffer made = hostbind_kestrane_hostbind_fn_method_kestrane_create_group(kestrane_ref(alice->handle),
                                                                                       kestrane_text("hikers"), &st);
  ok(&st, "create_group");
  char group_id[128];
  KestraneReader r = kestrane_reader(made); /* GroupDetails, its id first */
  kestrane_get_string(&r, group_id, sizeof group_id);
  kestrane_release(made);
  settle();
  for (Device *d = bob; d <= carol; ++d, settle())
    group_call(alice, hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group, group_id, d->address, "invite");
  for (int i = 0; i < DEVICES; ++i) show_group(&devices[i], group_id);

  /* 3. Messages: sealed once for the group, a copy to each other member. */
  say(alice, group_id, "hello hikers");
  say(bob, group_id, "hi all");

  /* 4. A rename and a removal, which only admins may do: bob's rename is
   * refused. carol is told of her removal, and holds the group no more. */
  hostbind_kestrane_hostbind_fn_method_kestrane_rename_group(kestrane_ref(bob->handle), kestrane_text(group_id),
                                                             kestrane_text("bob's group"), &st);
  char refusal[256];
  kestrane_failure(&st, refusal, sizeof refusal);
  printf("bob may not rename the group: %s\n", refusal);
  group_call(alice, hostbind_kestrane_hostbind_fn_method_kestrane_rename_group, group_id, "weekend hikers", "rename");
  settle();
  group_call(alice, hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group, group_id, carol->address,
             "remove_from_group");
  settle();
  show_group(carol, group_id);
  say(alice, group_id, "see you on saturday");

  /* 5. bob restarts on the same stores: the group, its keys and his place
   * in it come back. */
  close_device(bob);
  open_device(bob);
  printf("bob restarted\n");
  show_group(bob, group_id);
  say(alice, group_id, "bob, still with us?");

  for (int i = 0; i < DEVICES; ++i) close_device(&devices[i]);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  return system(cmd) == 0 ? 0 : 1;
}
