/* The data store through the public header alone: a document in a space is
 * edited, flushed, the stores closed and the handle freed; a new process on
 * the same directories reads it back unchanged, and a reload with no edit
 * writes nothing. Then the refusals, the wipe and the move into host
 * storage with its roll-back. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_encoding.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

static uint64_t make_data_handle(const char *user, int data_on) {
  Enc e = {0};
  put_str(&e, "com.example.data");
  put_str(&e, user);
  put_u8(&e, 0); /* enable_ble */
  put_u8(&e, 0); /* enable_wifi_direct */
  put_u8(&e, 1); /* enable_internet: one transport must be on */
  put_u8(&e, 0); /* enable_reticulum */
  put_u8(&e, 0); /* enable_nostr */
  put_u8(&e, 0); /* prefer_internet */
  put_u8(&e, 8);                             /* initial_ttl */
  for (int i = 0; i < 4; ++i) put_u8(&e, 0);
  put_u64(&e, 32);
  put_u64(&e, 256);
  put_u64(&e, 60000);
  put_u32(&e, 1);
  put_u8(&e, 0);
  put_u32(&e, 64);
  for (int i = 0; i < 11; ++i) put_u8(&e, 0);
  put_u8(&e, 0);               /* mesh_relay absent */
  put_u8(&e, 0);               /* custody absent */
  put_u8(&e, (uint8_t)data_on); /* data_layer_enabled */
  put_u8(&e, 0);
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(done(&e), &s);
  char err[512];
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 0 && h != 0, "constructing %s: %s", user, err);
  return h;
}

static uint64_t new_store(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(h), &s);
  CHECK(s.code == 0 && d != 0, "datastore_new");
  return d;
}

static uint64_t ds(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
}

static void free_both(uint64_t d, uint64_t h) {
  KestraneCallStatus s = fresh_status();
  if (d) hostbind_kestrane_hostbind_fn_free_datastore(d, &s);
  if (h) hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* A returned string buffer as text (it is released). */
static void take_text(KestraneByteBuffer b, char *out, size_t cap) {
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
}

/* A returned optional string; 0 when absent. */
static int take_optional(KestraneByteBuffer b, char *out, size_t cap) {
  int present = b.len >= 5 && b.data[0] == 1;
  out[0] = '\0';
  if (present) {
    size_t n = read_u32(b.data + 1);
    if (n > cap - 1) n = cap - 1;
    memcpy(out, b.data + 5, n);
    out[n] = '\0';
  }
  release(b);
  return present;
}

/* A returned sequence of strings, joined with ",". */
static void take_list(KestraneByteBuffer b, char *out, size_t cap) {
  size_t at = 0;
  out[0] = '\0';
  if (b.len >= 4) {
    uint32_t count = read_u32(b.data);
    const uint8_t *p = b.data + 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = read_u32(p);
      if (at + n + 2 < cap) {
        if (at) out[at++] = ',';
        memcpy(out + at, p + 4, n);
        at += n;
        out[at] = '\0';
      }
      p += 4 + n;
    }
  }
  release(b);
}

static void expect_ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int ok = s->code == 0;
  if (s->code == 2) {
    size_t n = (size_t)s->error_buf.len < sizeof err - 1 ? (size_t)s->error_buf.len : sizeof err - 1;
    memcpy(err, s->error_buf.data, n);
    err[n] = '\0';
    release(s->error_buf);
    CHECK(0, "%s: code 2 %s", what, err);
    *s = fresh_status();
    return;
  }
  const int code = s->code;
  error_text(s, err, sizeof err);
  CHECK(ok, "%s: code %d %s", what, code, err);
  *s = fresh_status();
}

static void expect_error(KestraneCallStatus *s, const char *text, const char *what) {
  char err[1024];
  int code = s->code;
  error_text(s, err, sizeof err);
  CHECK(code == 1 && strcmp(err, text) == 0, "%s: code %d, \"%s\" instead of \"%s\"", what, code, err, text);
  *s = fresh_status();
}

/* Record files under the state store (each record is one k_ file). */
static int count_records(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  int n = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    struct stat st;
    if (stat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      n += count_records(path);
    } else if (strncmp(e->d_name, "k_", 2) == 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

static void edit_document(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  DS(create_doc)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "create_doc");
  DS(text_insert)(ds(d), text("team:1"), text("notes"), text("body"), 0, text("hello world"), &s);
  expect_ok(&s, "text_insert");
  DS(text_delete)(ds(d), text("team:1"), text("notes"), text("body"), 5, 6, &s);
  expect_ok(&s, "text_delete");
  DS(map_set)(ds(d), text("team:1"), text("notes"), text("meta"), text("title"), text("{\"kind\":\"text\",\"value\":\"Plan\"}"),
              &s);
  expect_ok(&s, "map_set");
  DS(map_set)(ds(d), text("team:1"), text("notes"), text("meta"), text("n"), text("[\"int\",7]"), &s);
  expect_ok(&s, "map_set array form");
  DS(list_push)(ds(d), text("team:1"), text("notes"), text("items"), text("{\"kind\":\"float\",\"value\":1.5}"), &s);
  expect_ok(&s, "list_push");
  DS(list_push)(ds(d), text("team:1"), text("notes"), text("items"), text("{\"kind\":\"null\"}"), &s);
  expect_ok(&s, "list_push");
  DS(counter_increment)(ds(d), text("team:1"), text("notes"), text("views"), 2.5, &s);
  expect_ok(&s, "counter_increment");
}

static void read_document(uint64_t d, char *json, size_t cap, const char *when) {
  KestraneCallStatus s = fresh_status();
  take_text(DS(doc_json)(ds(d), text("team:1"), text("notes"), &s), json, cap);
  expect_ok(&s, "doc_json");
  char buf[512];
  CHECK(take_optional(DS(map_get_json)(ds(d), text("team:1"), text("notes"), text("meta"), text("title"), &s), buf,
                      sizeof buf) &&
            strcmp(buf, "{\"kind\":\"text\",\"value\":\"Plan\"}") == 0,
        "map_get_json %s: %s", when, buf);
  CHECK(!take_optional(DS(map_get_json)(ds(d), text("team:1"), text("notes"), text("meta"), text("none"), &s), buf,
                       sizeof buf) && s.code == 0,
        "an absent key %s", when);
  take_text(DS(text_value)(ds(d), text("team:1"), text("notes"), text("body"), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "hello") == 0, "text_value %s: %s", when, buf);
  CHECK(DS(list_len)(ds(d), text("team:1"), text("notes"), text("items"), &s) == 2, "list_len %s", when);
  CHECK(DS(counter_value)(ds(d), text("team:1"), text("notes"), text("views"), &s) == 2.5, "counter_value %s", when);
  take_list(DS(list_docs)(ds(d), text("team:1"), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "notes") == 0, "list_docs %s: %s", when, buf);
}

static int reopen_phase(const char *root) {
  char state_dir[512], expected[4096], json[4096];
  snprintf(state_dir, sizeof state_dir, "%s/alice-state", root);
  char path[600];
  snprintf(path, sizeof path, "%s/expected.json", root);
  FILE *f = fopen(path, "r");
  size_t n = f ? fread(expected, 1, sizeof expected - 1, f) : 0;
  expected[n] = '\0';
  if (f) fclose(f);
  uint64_t h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  read_document(d, json, sizeof json, "after the restart");
  CHECK(strcmp(json, expected) == 0, "doc_json after the restart: %s vs %s", json, expected);
  const int before = count_records(state_dir);
  KestraneCallStatus s = fresh_status();
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "flush after the reload");
  CHECK(count_records(state_dir) == before, "a reload with no edit writes no record (%d, %d)", before,
        count_records(state_dir));
  free_both(d, h);
  return failed == 0 ? 0 : 1;
}

static void test_restart(const char *self, const char *root) {
  char json[4096];
  uint64_t h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  edit_document(d);
  read_document(d, json, sizeof json, "before the flush");
  CHECK(strstr(json, "\"body\":\"hello\"") != NULL && strstr(json, "\"views\":2.5") != NULL, "doc_json: %s", json);
  KestraneCallStatus s = fresh_status();
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "flush");
  char events[8192];
  drain_events(h, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"data_changed\"") != NULL, "data_changed after the flush: %s", events);
  hostbind_kestrane_hostbind_fn_method_kestrane_close_file_stores(clone_of(h), &s);
  expect_ok(&s, "close_file_stores");
  free_both(d, h);

  char path[600];
  snprintf(path, sizeof path, "%s/expected.json", root);
  FILE *f = fopen(path, "w");
  fputs(json, f);
  fclose(f);
  pid_t child = fork();
  if (child == 0) {
    execl(self, self, "reopen", root, (char *)NULL);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the reopening process found everything (%d)", status);
}

static void test_refusals(const char *root) {
  uint64_t h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  KestraneCallStatus s = fresh_status();
  DS(flush)(ds(d), text(".."), text("notes"), &s);
  expect_error(&s, "Invalid argument: invalid name \"..\": must not be . or ..", "space ..");
  DS(flush)(ds(d), text("s"), text("."), &s);
  expect_error(&s, "Invalid argument: invalid name \".\": must not be . or ..", "document .");
  DS(flush)(ds(d), text("s"), text(""), &s);
  expect_error(&s, "Invalid argument: invalid name \"\": must not be empty", "empty document name");
  DS(flush)(ds(d), text("s"), text("team:1"), &s);
  expect_error(&s, "Invalid argument: invalid name \"team:1\": may only contain A-Z a-z 0-9 . _ -", "colon in doc");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text(""), text("{\"kind\":\"null\"}"), &s);
  expect_error(&s, "Invalid argument: invalid name \"\": must not be empty", "empty key");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text("k"), text("{}"), &s);
  char err[1024];
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 1 && strncmp(err, "Invalid argument: value_json is not a data value: ", 50) == 0, "value_json: %s",
        err);
  DS(list_delete)(ds(d), text("s"), text("d"), text("l"), 0, 1, &s);
  expect_error(&s, "Invalid argument: position 1 is out of range for length 0", "list range");
  DS(text_insert)(ds(d), text("s"), text("d"), text("t"), 6, text("x"), &s);
  expect_error(&s, "Invalid argument: position 6 is out of range for length 0", "text range");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text("a"),
              text("{\"kind\":\"attachment\",\"hash\":\"ab\",\"size\":1}"), &s);
  expect_error(&s, "Invalid argument: invalid attachment: hash must be exactly 64 characters", "attachment");
  KestraneByteBuffer hash = hostbind_kestrane_hostbind_fn_method_datastore_attachment_hash(ds(d), bytes_value("", 0), &s);
  take_text(hash, err, sizeof err);
  CHECK(strcmp(err, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") == 0, "hash of nothing: %s",
        err);
  free_both(d, h);

  h = make_data_handle("bob", 0);
  d = new_store(h);
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text("k"), text("{\"kind\":\"null\"}"), &s);
  expect_error(&s, "Data layer is disabled", "data layer off");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text("k"), text("{}"), &s);
  code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 1 && strncmp(err, "Invalid argument: ", 18) == 0, "value_json is read first: %s", err);
  free_both(d, h);

  h = make_data_handle("carol", 1);
  d = new_store(h);
  DS(flush)(ds(d), text("s"), text("d"), &s);
  expect_error(&s, "Data layer has no storage; initializeMls must run first", "no storage");
  free_both(d, h);
}

/* The host's store for with_storage: records in memory; `fail_after` stores
 * succeed, then every store fails. */
#define HOST_RECORDS 64
static struct {
  char type[64];
  char key[256];
} host_records[HOST_RECORDS];
static int host_count;
static int fail_after = -1;

static void copy_text(KestraneByteBuffer b, char *out, size_t cap) {
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
}
static void hs_release(uint64_t handle) { (void)handle; }
static uint64_t hs_clone(uint64_t handle) { return handle; }
static void hs_store(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer key, KestraneByteBuffer value, void *out,
                     KestraneCallStatus *status) {
  (void)h;
  (void)out;
  char t[64], k[256];
  copy_text(type, t, sizeof t);
  copy_text(key, k, sizeof k);
  release(value);
  if (fail_after == 0) {
    static const uint8_t kStoreFailed[4] = {0, 0, 0, 1};
    KestraneCallStatus s = fresh_status();
    status->code = 1;
    status->error_buf = ffi_kestrane_hostbind_bytebuffer_alloc(4, &s);
    memcpy(status->error_buf.data, kStoreFailed, 4);
    status->error_buf.len = 4;
    return;
  }
  if (fail_after > 0) --fail_after;
  for (int i = 0; i < host_count; ++i)
    if (strcmp(host_records[i].type, t) == 0 && strcmp(host_records[i].key, k) == 0) return;
  if (host_count < HOST_RECORDS) {
    strcpy(host_records[host_count].type, t);
    strcpy(host_records[host_count].key, k);
    ++host_count;
  }
}
static void hs_load(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer key, KestraneByteBuffer *out,
                    KestraneCallStatus *status) {
  (void)h;
  (void)status;
  release(type);
  release(key);
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(1, &s);
  out->data[0] = 0;
  out->len = 1;
}
static void hs_delete(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer key, void *out,
                      KestraneCallStatus *status) {
  (void)h;
  (void)out;
  (void)status;
  char t[64], k[256];
  copy_text(type, t, sizeof t);
  copy_text(key, k, sizeof k);
  for (int i = 0; i < host_count; ++i)
    if (strcmp(host_records[i].type, t) == 0 && strcmp(host_records[i].key, k) == 0) {
      host_records[i] = host_records[--host_count];
      return;
    }
}
static void hs_list_keys(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer *out, KestraneCallStatus *status) {
  (void)h;
  (void)status;
  release(type);
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(4, &s);
  memset(out->data, 0, 4);
  out->len = 4;
}
static const KestraneVTableProtocolStateStorageProvider kHostTable = {hs_release, hs_clone, hs_store,
                                                                      hs_load,    hs_delete, hs_list_keys};

static void test_wipe_and_move(const char *root) {
  char state_dir[512], buf[512];
  snprintf(state_dir, sizeof state_dir, "%s/alice-state", root);
  uint64_t h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  KestraneCallStatus s = fresh_status();
  take_list(DS(list_spaces)(ds(d), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "team:1") == 0, "list_spaces: %s", buf);
  /* Two documents open; the host store fails on its second write. */
  DS(text_insert)(ds(d), text("team:1"), text("notes"), text("body"), 0, text("!"), &s);
  expect_ok(&s, "text_insert");
  DS(create_doc)(ds(d), text("team:1"), text("other"), &s);
  expect_ok(&s, "create_doc");
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kHostTable);
  fail_after = 1;
  uint64_t moved = hostbind_kestrane_hostbind_fn_constructor_datastore_with_storage(clone_of(h), 7, &s);
  char err[512];
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 1 && moved == 0 && strncmp(err, "failed to persist compacted document: ", 38) == 0,
        "a failed move: %d %s", code, err);
  CHECK(host_count == 0, "the failed move left nothing in the host store (%d)", host_count);
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "the old store is still in use");
  fail_after = -1;
  moved = hostbind_kestrane_hostbind_fn_constructor_datastore_with_storage(clone_of(h), 7, &s);
  expect_ok(&s, "with_storage");
  CHECK(moved != 0 && host_count == 3, "both documents and the index moved (%d records)", host_count);
  DS(text_insert)(ds(moved), text("team:1"), text("notes"), text("body"), 0, text("?"), &s);
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "a flush into the host store");
  CHECK(host_count == 4, "the delta went to the host store (%d records)", host_count);
  free_both(moved, 0);
  free_both(d, h);

  /* The wipe: the file store loses every data record and keeps the rest. */
  h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  d = new_store(h);
  const int before = count_records(state_dir);
  DS(wipe_all)(ds(d), &s);
  expect_ok(&s, "wipe_all");
  const int after = count_records(state_dir);
  CHECK(after < before && after > 0, "the wipe took the data records only (%d -> %d)", before, after);
  take_list(DS(list_spaces)(ds(d), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "") == 0, "no space after the wipe: %s", buf);
  take_text(DS(doc_json)(ds(d), text("team:1"), text("notes"), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "{}") == 0, "the document opens empty: %s", buf);
  free_both(d, h);
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "reopen") == 0) return reopen_phase(argv[2]);
  char root[] = "/tmp/kestrane-c-data-XXXXXX";
  if (!mkdtemp(root)) return 2;
  test_restart(argv[0], root);
  test_refusals(root);
  test_wipe_and_move(root);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
