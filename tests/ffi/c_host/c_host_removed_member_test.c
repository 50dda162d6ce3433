/* A member removed from a group, through the public header alone, on sealed
 * file stores: the group space's edits it typed before the removal and did
 * not flush are refused by flush and by flush_all alike ("Group not found"),
 * while flush_all still writes its other documents; after a restart on the
 * same stores the refused edit is gone, what it flushed as a member and its
 * one-to-one document are there, and a flush_all with nothing refused left
 * succeeds. The host plays the Internet relay. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_sealed_device.h"
#include "kestrane_records.h"

#include <stdlib.h>

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

typedef struct {
  const char *name;
  uint64_t handle;
  char address[64];
} Device;

enum { DEVICES = 2 };
static Device devices[DEVICES] = {{"alice", 0, {0}}, {"bob", 0, {0}}};
static Device *const alice = &devices[0], *const bob = &devices[1];
static char stores[] = "/tmp/kestrane-removed-member-XXXXXX";

static void open_device(Device *d) {
  KestraneConfig c = kestrane_config_defaults("com.example.removed", d->name);
  c.enable_internet = 1;
  c.encryption_enabled = 1;
  c.data_layer_enabled = 1;
  /* bob answers alice's first frame with his key package. */
  c.proactive_key_exchange = d == bob;
  d->handle = open_sealed_device(&c, stores, d->name, d->address, sizeof d->address);
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(d->handle), 1, &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "the relay up for %s: %s", d->name, failure);
}

static Device *device_at(const char *address) {
  for (int i = 0; i < DEVICES; ++i)
    if (strcmp(devices[i].address, address) == 0) return &devices[i];
  return NULL;
}

/* Every frame to the device it names, until nothing moves. */
static void settle(void) {
  for (int moved = 1, rounds = 0; moved && rounds < 50; ++rounds) {
    moved = 0;
    for (int i = 0; i < DEVICES; ++i) {
      KestraneCallStatus st = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(devices[i].handle), &st);
      KestraneFrame f;
      while (kestrane_next_frame(devices[i].handle, KESTRANE_LINK_INTERNET, &f, NULL, 0)) {
        moved = 1;
        Device *to = device_at(f.recipient);
        if (to)
          hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
              kestrane_ref(to->handle), kestrane_text(devices[i].address), kestrane_bytes_value(f.data, f.len), &st);
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(devices[i].handle),
                                                                            kestrane_text(f.message_id), &st);
        kestrane_release(f.buffer);
      }
    }
  }
  for (int i = 0; i < DEVICES; ++i) {
    char *event;
    while ((event = kestrane_next_event(devices[i].handle, NULL, 0)) != NULL) free(event);
  }
}

static uint64_t data_store(const Device *d) {
  KestraneCallStatus st = fresh_status();
  const uint64_t store = hostbind_kestrane_hostbind_fn_constructor_datastore_new(kestrane_ref(d->handle), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "DataStore of %s: %s", d->name, failure);
  return store;
}

static uint64_t store_ref(uint64_t store) {
  KestraneCallStatus st = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(store, &st);
}

/* The call's error index (0 on success) and its text into `text`. */
static int outcome(KestraneCallStatus *st, char *text, size_t cap) {
  const int index = st->code == KESTRANE_CALL_ERROR && st->error_buf.len >= 4
                        ? (st->error_buf.data[0] << 24 | st->error_buf.data[1] << 16 | st->error_buf.data[2] << 8 |
                           st->error_buf.data[3])
                        : 0;
  const int code = kestrane_failure(st, text, cap);
  return code == KESTRANE_CALL_SUCCESS ? 0 : index ? index : -code;
}

static int type_text(uint64_t store, const char *space, uint32_t pos, const char *content, char *text, size_t cap) {
  KestraneCallStatus st = fresh_status();
  DS(text_insert)(store_ref(store), kestrane_text(space), kestrane_text("notes"), kestrane_text("body"), pos,
                  kestrane_text(content), &st);
  return outcome(&st, text, cap);
}

static int flush_one(uint64_t store, const char *space, char *text, size_t cap) {
  KestraneCallStatus st = fresh_status();
  DS(flush)(store_ref(store), kestrane_text(space), kestrane_text("notes"), &st);
  return outcome(&st, text, cap);
}

static int flush_every(uint64_t store, char *text, size_t cap) {
  KestraneCallStatus st = fresh_status();
  DS(flush_all)(store_ref(store), &st);
  return outcome(&st, text, cap);
}

/* The body text of the space's "notes", or the error text. */
static void body_of(uint64_t store, const char *space, char *out, size_t cap) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer b = DS(text_value)(store_ref(store), kestrane_text(space), kestrane_text("notes"),
                                        kestrane_text("body"), &st);
  if (kestrane_failure(&st, out, cap) != KESTRANE_CALL_SUCCESS) return;
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  if (n) memcpy(out, b.data, n);
  out[n] = '\0';
  kestrane_release(b);
}

static void free_store(uint64_t store) {
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(store, &st);
}

int main(void) {
  CHECK(mkdtemp(stores) != NULL, "mkdtemp");
  for (int i = 0; i < DEVICES; ++i) open_device(&devices[i]);
  char text[512], wanted[256];

  /* alice hears bob's key package, makes a group and invites him. */
  KestraneCallStatus st = fresh_status();
  KestraneWriter online = {0};
  kestrane_put_u32(&online, KESTRANE_PRESENCE_STATUS_ONLINE);
  kestrane_release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      kestrane_ref(alice->handle), kestrane_text(bob->address), kestrane_writer_buffer(&online), &st));
  CHECK(kestrane_failure(&st, text, sizeof text) == 0, "presence to bob: %s", text);
  settle();
  KestraneByteBuffer made = hostbind_kestrane_hostbind_fn_method_kestrane_create_group(kestrane_ref(alice->handle),
                                                                                       kestrane_text("plans"), &st);
  CHECK(kestrane_failure(&st, text, sizeof text) == 0, "create_group: %s", text);
  char group[128];
  KestraneReader r = kestrane_reader(made);
  kestrane_get_string(&r, group, sizeof group);
  kestrane_release(made);
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(kestrane_ref(alice->handle), kestrane_text(group),
                                                                kestrane_text(bob->address), &st);
  CHECK(kestrane_failure(&st, text, sizeof text) == 0, "invite bob: %s", text);
  settle();

  /* bob, a member, writes the group's document and flushes; then types more
   * there and in the space he shares with alice, and flushes neither. */
  uint64_t store = data_store(bob);
  CHECK(type_text(store, group, 0, "kept", text, sizeof text) == 0, "bob writes the group space: %s", text);
  CHECK(flush_one(store, group, text, sizeof text) == 0, "bob's flush as a member: %s", text);
  CHECK(type_text(store, group, 4, " refused", text, sizeof text) == 0, "bob types on: %s", text);
  CHECK(type_text(store, alice->address, 0, "ours", text, sizeof text) == 0, "bob writes alice's space: %s", text);

  /* alice removes him. */
  hostbind_kestrane_hostbind_fn_method_kestrane_remove_from_group(kestrane_ref(alice->handle), kestrane_text(group),
                                                                  kestrane_text(bob->address), &st);
  CHECK(kestrane_failure(&st, text, sizeof text) == 0, "remove bob: %s", text);
  settle();

  /* Neither flush writes the group's edit; flush_all writes the rest. */
  snprintf(wanted, sizeof wanted, "Group not found: %s", group);
  int index = flush_one(store, group, text, sizeof text);
  CHECK(index == KESTRANE_FFI_ERROR_GROUP_NOT_FOUND && strcmp(text, wanted) == 0, "flush after the removal: %d \"%s\"",
        index, text);
  index = flush_every(store, text, sizeof text);
  CHECK(index == KESTRANE_FFI_ERROR_GROUP_NOT_FOUND && strcmp(text, wanted) == 0,
        "flush_all after the removal: %d \"%s\"", index, text);
  body_of(store, group, text, sizeof text);
  CHECK(strcmp(text, "kept refused") == 0, "reads still see what bob typed: \"%s\"", text);
  free_store(store);

  /* A restart on the same stores (stop and free flush what is open). */
  CHECK(kestrane_close(bob->handle, text, sizeof text) == 0, "closing bob: %s", text);
  open_device(bob);
  store = data_store(bob);
  body_of(store, group, text, sizeof text);
  CHECK(strcmp(text, "kept") == 0, "after the restart the group space holds what bob flushed as a member: \"%s\"",
        text);
  body_of(store, alice->address, text, sizeof text);
  CHECK(strcmp(text, "ours") == 0, "flush_all wrote bob's other document: \"%s\"", text);
  index = flush_every(store, text, sizeof text);
  CHECK(index == 0, "flush_all with nothing refused: %d \"%s\"", index, text);
  free_store(store);

  for (int i = 0; i < DEVICES; ++i) kestrane_close(devices[i].handle, text, sizeof text);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  CHECK(system(cmd) == 0, "removing the stores");
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
