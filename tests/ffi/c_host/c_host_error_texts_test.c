/* The error texts a host reads, through the public header: for each error
 * kind a call can raise, the call's host index is that kind's, and no text
 * says its prefix twice ("X: X: ..."), whatever wraps what on the way out. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_sealed_device.h"
#include "kestrane_records.h"

#include <stdlib.h>

/* Runs a table of calls that are each meant to fail and compares the error index and text that
   come back with the row's expectation. setup builds the shared state once: fresh_handle is left
   unstarted, plain is started without encryption, mls is a sealed device that owns a group, and
   data_store is built on mls. Each row function picks the handle whose state provokes its error
   and writes into the status that main passes it. The rows share these handles, so a row that
   changed one would be felt by the rows after it. */
static uint64_t fresh_handle, plain, mls, data_store;
static char mls_address[64], group_id[128];
/* A recipient for whom the rows expect no key package and no session. The one import attempted for
   it is junk that must be refused, and it comes after the rows that need the package to be absent. */
static const char stranger[] = "kst1qx5qyqtmdfzrnfxet29m09eqms62yj2guv4c6g5c";
/* A writable array and not a pointer to a literal, because mkdtemp overwrites the six X characters
   in place. The resulting path is used again for the removal at the end. */
static char stores[] = "/tmp/kestrane-error-texts-XXXXXX";

static uint64_t handle_of(const KestraneConfig *c) {
  KestraneCallStatus st = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(c), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "constructing: %s", failure);
  return h;
}

/* The order matters: one config serves all three handles, and encryption and the user id are
   changed only once fresh_handle and plain have been built from it. The group and the data store
   come last because both need the sealed handle to exist. */
static void setup(void) {
  KestraneConfig c = kestrane_config_defaults("com.example.errors", "alice");
  c.enable_internet = 1;
  fresh_handle = handle_of(&c);
  plain = handle_of(&c);
  KestraneCallStatus st = fresh_status();
  /* Puts plain in the started state, which start_twice needs for its error and which keeps the
     sends on plain from failing as not started. */
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(plain), &st);
  c.encryption_enabled = 1;
  c.user_id = "bob";
  CHECK(mkdtemp(stores) != NULL, "mkdtemp");
  mls = open_sealed_device(&c, stores, "bob", mls_address, sizeof mls_address);
  char failure[256];
  KestraneByteBuffer made =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(kestrane_ref(mls), kestrane_text("errors"), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "create_group: %s", failure);
  /* The returned buffer is read as a string into group_id before it is released, since the group
     rows need the id long after the buffer is gone. */
  KestraneReader r = kestrane_reader(made);
  kestrane_get_string(&r, group_id, sizeof group_id);
  kestrane_release(made);
  data_store = hostbind_kestrane_hostbind_fn_constructor_datastore_new(kestrane_ref(mls), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "DataStore: %s", failure);
}

/* Each row makes one call that fails, into the status. */
typedef void (*Call)(KestraneCallStatus *);

static KestraneByteBuffer send_to(uint64_t h, const char *to, KestraneCallStatus *st) {
  return hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      kestrane_ref(h), kestrane_text(to), kestrane_text("hello"), kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM),
      kestrane_absent(), st);
}

/* Asks for required encryption without setting encryption_enabled, so the constructor itself is
   the failing call and its handle is ignored. */
static void bad_config(KestraneCallStatus *st) {
  KestraneConfig c = kestrane_config_defaults("com.example.errors", "alice");
  c.enable_internet = 1;
  c.require_encryption = 1;
  hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), st);
}
/* Depends on fresh_handle never being started anywhere in this program. */
static void send_before_start(KestraneCallStatus *st) { send_to(fresh_handle, "bob", st); }
static void start_twice(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(plain), st);
}
static void send_to_malformed_id(KestraneCallStatus *st) { send_to(plain, "bob/../carol", st); }
static void send_to_blocked(KestraneCallStatus *st) {
  /* The block has to precede the send, as it is the send that must be refused. It stays in force
     on plain, and no later row sends to this user. */
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(kestrane_ref(plain), kestrane_text("mallory"), st);
  send_to(plain, "mallory", st);
}
static void establish_without_mls(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(kestrane_ref(plain), kestrane_text("bob"), st);
}
/* The same missing MLS setup as in establish_without_mls, yet the table expects the general MLS
   index here and the not-initialized one there. */
static void create_session_without_mls(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_create_session(kestrane_ref(plain), kestrane_text("bob"), st);
}
static void establish_without_key_package(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(kestrane_ref(mls), kestrane_text(stranger), st);
}
/* Uses the real group from setup, so the missing key package is the reason left for failing.
   Establishing a session with the same stranger is expected to give a different index, session not
   ready. */
static void invite_without_key_package(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(kestrane_ref(mls), kestrane_text(group_id),
                                                                kestrane_text(stranger), st);
}
static void rekey_without_session(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_rekey_session(kestrane_ref(mls), kestrane_text(stranger), st);
}
static void import_junk(KestraneCallStatus *st) {
  /* 14 is the length of the literal without its terminating NUL. */
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(
      kestrane_ref(mls), kestrane_text(stranger), kestrane_bytes_value("no key package", 14), st);
}
static void roles_of_unknown_group(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_get_group_roles(kestrane_ref(mls), kestrane_text("no-such-group"), st);
}
/* The group's creator is its only member, because the one invitation in the table fails, so taking
   the admin role from mls_address would leave no admin. */
static void demote_last_admin(KestraneCallStatus *st) {
  hostbind_kestrane_hostbind_fn_method_kestrane_set_member_role(kestrane_ref(mls), kestrane_text(group_id),
                                                                kestrane_text(mls_address), kestrane_text("member"), st);
}
static void oversized_frame(KestraneCallStatus *st) {
  /* 2u << 20 is 2,097,152 zeroed bytes. They are freed only after the call has returned, so they
     stay valid while the argument is built. */
  const size_t n = 2u << 20;
  uint8_t *junk = (uint8_t *)calloc(n, 1);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
      kestrane_ref(plain), kestrane_text("bob"), kestrane_bytes_value(junk, n), st);
  free(junk);
}
static void telemetry_without_key(KestraneCallStatus *st) {
  KestraneTelemetryConfig t;
  /* Zeroes the whole struct first, so every field not set below has a defined value. */
  memset(&t, 0, sizeof t);
  t.api_key = "";
  t.app_id = "com.example.errors";
  t.os = KESTRANE_TELEMETRY_OS_LINUX;
  hostbind_kestrane_hostbind_fn_method_kestrane_enable_telemetry(
      kestrane_ref(plain), kestrane_telemetry_config_buffer(&t), kestrane_enum(KESTRANE_APP_STATE_FOREGROUND), st);
}
static void document_without_data_layer(KestraneCallStatus *st) {
  /* The clone gets its own status, which keeps st for the call under test. The method is handed
     the clone, and data_store itself remains for main to free. */
  KestraneCallStatus s = fresh_status();
  uint64_t ref = hostbind_kestrane_hostbind_fn_clone_datastore(data_store, &s);
  hostbind_kestrane_hostbind_fn_method_datastore_create_doc(ref, kestrane_text("space"), kestrane_text("doc"), st);
}

/* No text says one of its ": "-separated pieces twice in a row. */
static int repeats_a_prefix(const char *text) {
  /* Compares each piece with the text right after its separator. In "MLS error: Storage error:
     Storage error: gone" the first piece differs, then the 13 characters of "Storage error" match
     and are followed by ": ", giving 1. That trailing separator is required, so "bad: bad input"
     is not a repeat, and neither is a doubled piece that ends the text. */
  const char *piece = text;
  for (const char *next; (next = strstr(piece, ": ")) != NULL; piece = next + 2) {
    const size_t n = (size_t)(next - piece);
    if (strncmp(next + 2, piece, n) == 0 && strncmp(next + 2 + n, ": ", 2) == 0) return 1;
  }
  return 0;
}

int main(void) {
  setup();
  static const struct {
    const char *what;
    Call call;
    int index;
  } rows[] = {
      {"kestrane_new with require_encryption alone", bad_config, KESTRANE_FFI_ERROR_INVALID_CONFIGURATION},
      {"send_message before start", send_before_start, KESTRANE_FFI_ERROR_PROTOCOL_NOT_STARTED},
      {"start twice", start_twice, KESTRANE_FFI_ERROR_PROTOCOL_ALREADY_STARTED},
      {"send_message to a malformed id", send_to_malformed_id, KESTRANE_FFI_ERROR_INVALID_ARGUMENT},
      {"send_message to a blocked user", send_to_blocked, KESTRANE_FFI_ERROR_USER_BLOCKED},
      {"establish_secure_session without MLS", establish_without_mls, KESTRANE_FFI_ERROR_MLS_NOT_INITIALIZED},
      {"mls_create_session without MLS", create_session_without_mls, KESTRANE_FFI_ERROR_MLS},
      {"establish_secure_session without a key package", establish_without_key_package,
       KESTRANE_FFI_ERROR_SESSION_NOT_READY},
      {"invite_to_group without a key package", invite_without_key_package, KESTRANE_FFI_ERROR_NO_KEY_PACKAGE},
      {"rekey_session without a session", rekey_without_session, KESTRANE_FFI_ERROR_MLS},
      {"mls_import_key_package of no key package", import_junk, KESTRANE_FFI_ERROR_MLS},
      {"get_group_roles of an unknown group", roles_of_unknown_group, KESTRANE_FFI_ERROR_GROUP_NOT_FOUND},
      {"set_member_role demoting the last admin", demote_last_admin, KESTRANE_FFI_ERROR_INVALID_STATE},
      {"internet_message_received of an oversized frame", oversized_frame, KESTRANE_FFI_ERROR_TRANSPORT},
      {"enable_telemetry without an api key", telemetry_without_key, KESTRANE_FFI_ERROR_TELEMETRY_CONFIG_INVALID},
      {"create_doc with the data layer off", document_without_data_layer, KESTRANE_FFI_ERROR_DATA_LAYER_DISABLED},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    /* A new status for each row, so an error left by one call cannot be taken for the next one's. */
    KestraneCallStatus st = fresh_status();
    rows[i].call(&st);
    /* The error buffer opens with the index as four big-endian bytes, so 0, 0, 0, 7 reads as 7. A
       call that succeeded, failed with another code or left fewer than four bytes counts as 0. */
    const int index = st.code == KESTRANE_CALL_ERROR && st.error_buf.len >= 4
                          ? (st.error_buf.data[0] << 24 | st.error_buf.data[1] << 16 | st.error_buf.data[2] << 8 |
                             st.error_buf.data[3])
                          : 0;
    char text[1024];
    kestrane_failure(&st, text, sizeof text);
    CHECK(index == rows[i].index && !repeats_a_prefix(text), "%s: index %d, \"%s\"", rows[i].what, index, text);
  }
  /* The detector itself: a doubled prefix anywhere in the text is found. */
  CHECK(repeats_a_prefix("No key package available for recipient: No key package available for recipient: kst1"),
        "a doubled prefix at the start");
  CHECK(repeats_a_prefix("MLS error: Storage error: Storage error: gone"), "a doubled prefix inside");
  CHECK(!repeats_a_prefix("MLS error: Invalid key package: bad: bad input"), "pieces that differ");

  char failure[256];
  KestraneCallStatus st = fresh_status();
  /* The data store goes before the mls handle it was built from. */
  hostbind_kestrane_hostbind_fn_free_datastore(data_store, &st);
  kestrane_close(fresh_handle, failure, sizeof failure);
  kestrane_close(plain, failure, sizeof failure);
  kestrane_close(mls, failure, sizeof failure);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", stores);
  /* Checked before the totals are printed, so a failed removal still counts in them and in the
     exit code. */
  CHECK(system(cmd) == 0, "removing the stores");
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
