/* The data store through the public header alone: a document in a space is
 * edited, flushed, the stores closed and the handle freed; a new process on
 * the same directories reads it back unchanged, and a reload with no edit
 * writes nothing. Then the refusals, bad input that changes nothing, the
 * wipe and the move into host storage with its roll-back. */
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

/* Pastes the method name onto the long exported prefix, so DS(flush)(...) calls the exported
   datastore flush. */
#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

/* Builds a handle whose settings are the same for every caller except the user and the data layer
   switch. The configuration is a bare run of values with no names or tags for the fields, so the
   order and width of each put call are the format: one put left out or swapped shifts everything
   after it. A failure is recorded by CHECK and the function still returns whatever handle it got. */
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
  /* The code is copied first, so the check below doesn't depend on what error_text leaves in the
     status. */
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 0 && h != 0, "constructing %s: %s", user, err);
  return h;
}

/* The constructor gets a clone of h, so h stays with the caller, who frees it through free_both
   together with the store. */
static uint64_t new_store(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(h), &s);
  CHECK(s.code == 0 && d != 0, "datastore_new");
  return d;
}

/* Makes the handle for one call. Every datastore method here is given a fresh clone that the test
   doesn't free afterwards, while d itself stays usable for the next call and is freed once, in
   free_both. */
static uint64_t ds(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
}

/* Either argument may be 0 and is then skipped. test_wipe_and_move relies on this to drop a second
   store while the handle lives on under the first one. */
static void free_both(uint64_t d, uint64_t h) {
  KestraneCallStatus s = fresh_status();
  if (d) hostbind_kestrane_hostbind_fn_free_datastore(d, &s);
  if (h) hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* A returned string buffer as text (it is released). */
static void take_text(KestraneByteBuffer b, char *out, size_t cap) {
  /* Keeps one byte for the terminator and cuts what doesn't fit: 600 bytes into a 512 byte array
     leave 511 and the NUL. */
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  if (n > 0) memcpy(out, b.data, n); /* an empty text may come without bytes */
  out[n] = '\0';
  release(b);
}

/* A returned optional string; 0 when absent. */
static int take_optional(KestraneByteBuffer b, char *out, size_t cap) {
  /* A present value is a tag byte of 1, a four byte length and then the text, so even an empty one
     takes five bytes. The 30 characters of {"kind":"text","value":"Plan"} arrive as 35 bytes.
     Anything shorter than five bytes, or with another tag, counts as absent and leaves out empty. */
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
  /* The buffer holds a count and then, for each string, a four byte length and its bytes. No
     strings give an empty text, which is what the check after the wipe compares with. */
  size_t at = 0;
  out[0] = '\0';
  if (b.len >= 4) {
    uint32_t count = read_u32(b.data);
    const uint8_t *p = b.data + 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = read_u32(p);
      /* The 2 leaves room for a comma and the terminator. A string that doesn't fit is left out
         whole rather than cut, and p still moves past it, so the strings after it are read from
         the right place. */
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

/* Records a failure unless the call succeeded, then resets the status so that the same variable
   can go straight into the next call. Tests chain many calls on one status and depend on this
   reset. */
static void expect_ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int ok = s->code == 0;
  /* With code 2 the error buffer is copied as plain text and released here, instead of going
     through error_text like the other codes. */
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

/* Passes only for code 1 with exactly this text; a matching prefix is not enough. Messages whose
   tail varies are compared with strncmp by the callers themselves. Like expect_ok it leaves a
   fresh status behind. */
static void expect_error(KestraneCallStatus *s, const char *text, const char *what) {
  char err[1024];
  int code = s->code;
  error_text(s, err, sizeof err);
  CHECK(code == 1 && strcmp(err, text) == 0, "%s: code %d, \"%s\" instead of \"%s\"", what, code, err, text);
  *s = fresh_status();
}

/* The directory sum_files is in when it calls `each`. */
static char walked_dir[1024];

/* The sum of `each` over the regular files under a directory. */
static long sum_files(const char *dir, long (*each)(const char *name, const struct stat *st)) {
  DIR *d = opendir(dir);
  /* A directory that can't be opened adds nothing, so a count of 0 may also mean a wrong path. */
  if (!d) return 0;
  long n = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    /* Skips "." and "..", without which the recursion would walk the same directories again and
       again, and with them every hidden file. */
    if (e->d_name[0] == '.') continue;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    struct stat st;
    if (stat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      n += sum_files(path, each);
    } else {
      /* Set anew before each file, not once per directory: a subdirectory visited in between has
         put its own path here, and journal_digest would then open the file in the wrong place. */
      snprintf(walked_dir, sizeof walked_dir, "%s", dir);
      n += each(e->d_name, &st);
    }
  }
  closedir(d);
  return n;
}

/* Record files under the state store (each record is one k_ file). */
static long one_per_record(const char *name, const struct stat *st) {
  (void)st;
  /* Gives 1 or 0 per file, which turns the sum of sum_files into a count. */
  return strncmp(name, "k_", 2) == 0;
}
static int count_records(const char *dir) { return (int)sum_files(dir, one_per_record); }

/* A digest of the store journals (writes whose record files follow later):
 * it changes with any write, though a journal reuses its space. */
static long journal_digest(const char *name, const struct stat *st) {
  /* Only names with something before the ending qualify: "a.journal" has 9 characters and is
     compared from index 1. */
  const size_t len = strlen(name);
  if (len <= 8 || strcmp(name + len - 8, ".journal") != 0) return 0;
  char path[1300];
  snprintf(path, sizeof path, "%s/%s", walked_dir, name);
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  /* The size goes into the start value and every byte is then mixed in by xor and multiplication.
     A journal rewritten in place at the same length thus still gives another digest, which a
     comparison of sizes would miss. */
  unsigned long h = 1469598103934665603UL ^ (unsigned long)st->st_size;
  for (int c; (c = fgetc(f)) != EOF;) h = (h ^ (unsigned char)c) * 1099511628211UL;
  fclose(f);
  /* Clears the top bit so that the value stays non-negative as a long. */
  return (long)(h & 0x7fffffffffffffffL);
}
/* The result is a sum of digests, not a number of bytes. It is only good for asking whether two
   readings are equal. */
static long journal_bytes(const char *dir) { return sum_files(dir, journal_digest); }

/* Puts a text, a map, a list and a counter into team:1/notes through the open store, without
   flushing. read_document expects exactly these values, so the two have to be changed together. */
static void edit_document(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  DS(create_doc)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "create_doc");
  DS(text_insert)(ds(d), text("team:1"), text("notes"), text("body"), 0, text("hello world"), &s);
  expect_ok(&s, "text_insert");
  /* Removes 6 characters from position 5: "hello world" loses " world" and "hello" stays. */
  DS(text_delete)(ds(d), text("team:1"), text("notes"), text("body"), 5, 6, &s);
  expect_ok(&s, "text_delete");
  DS(map_set)(ds(d), text("team:1"), text("notes"), text("meta"), text("title"), text("{\"kind\":\"text\",\"value\":\"Plan\"}"),
              &s);
  expect_ok(&s, "map_set");
  /* The array form of a value is taken as well as the object form used for the title above. */
  DS(map_set)(ds(d), text("team:1"), text("notes"), text("meta"), text("n"), text("[\"int\",7]"), &s);
  expect_ok(&s, "map_set array form");
  DS(list_push)(ds(d), text("team:1"), text("notes"), text("items"), text("{\"kind\":\"float\",\"value\":1.5}"), &s);
  expect_ok(&s, "list_push");
  DS(list_push)(ds(d), text("team:1"), text("notes"), text("items"), text("{\"kind\":\"null\"}"), &s);
  expect_ok(&s, "list_push");
  DS(counter_increment)(ds(d), text("team:1"), text("notes"), text("views"), 2.5, &s);
  expect_ok(&s, "counter_increment");
}

/* Checks the state edit_document leaves and hands the whole JSON back in json. It runs once before
   the flush and once in the new process, where the caller compares the two JSON texts. */
static void read_document(uint64_t d, char *json, size_t cap, const char *when) {
  KestraneCallStatus s = fresh_status();
  take_text(DS(doc_json)(ds(d), text("team:1"), text("notes"), &s), json, cap);
  expect_ok(&s, "doc_json");
  char buf[512];
  CHECK(take_optional(DS(map_get_json)(ds(d), text("team:1"), text("notes"), text("meta"), text("title"), &s), buf,
                      sizeof buf) &&
            strcmp(buf, "{\"kind\":\"text\",\"value\":\"Plan\"}") == 0,
        "map_get_json %s: %s", when, buf);
  /* Absent has to mean no value and no error. The && makes the call run before s.code is read, so
     the code tested is the one from this call. */
  CHECK(!take_optional(DS(map_get_json)(ds(d), text("team:1"), text("notes"), text("meta"), text("none"), &s), buf,
                       sizeof buf) && s.code == 0,
        "an absent key %s", when);
  take_text(DS(text_value)(ds(d), text("team:1"), text("notes"), text("body"), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "hello") == 0, "text_value %s: %s", when, buf);
  CHECK(DS(list_len)(ds(d), text("team:1"), text("notes"), text("items"), &s) == 2, "list_len %s", when);
  /* 2.5 has an exact binary form, so comparing with == is sound here. */
  CHECK(DS(counter_value)(ds(d), text("team:1"), text("notes"), text("views"), &s) == 2.5, "counter_value %s", when);
  take_list(DS(list_docs)(ds(d), text("team:1"), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "notes") == 0, "list_docs %s: %s", when, buf);
}

/* The half of the restart test that runs in the child process. It gets the directory on its
   command line and what to expect from expected.json, and answers the parent through its exit
   status alone. */
static int reopen_phase(const char *root) {
  char state_dir[512], expected[4096], json[4096];
  snprintf(state_dir, sizeof state_dir, "%s/alice-state", root);
  char path[600];
  snprintf(path, sizeof path, "%s/expected.json", root);
  FILE *f = fopen(path, "r");
  /* If the file can't be opened n is 0 and expected becomes an empty text, so the comparison below
     fails instead of reading unset memory. */
  size_t n = f ? fread(expected, 1, sizeof expected - 1, f) : 0;
  expected[n] = '\0';
  if (f) fclose(f);
  uint64_t h = make_data_handle("alice", 1);
  /* Same directory, user and last argument as in test_restart, since the data to be found was
     written under those. */
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  read_document(d, json, sizeof json, "after the restart");
  CHECK(strcmp(json, expected) == 0, "doc_json after the restart: %s vs %s", json, expected);
  /* Both readings are taken after the document was loaded and before the flush, so they measure
     the flush alone and not what opening the store may write. The journal is watched too, because
     a write can sit there before its record file appears. */
  const int before = count_records(state_dir);
  const long journaled = journal_bytes(state_dir);
  KestraneCallStatus s = fresh_status();
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "flush after the reload");
  CHECK(count_records(state_dir) == before && journal_bytes(state_dir) == journaled,
        "a reload with no edit writes no record (%d, %d; journal %ld, %ld)", before, count_records(state_dir),
        journaled, journal_bytes(state_dir));
  free_both(d, h);
  return failed == 0 ? 0 : 1;
}

/* Edits, reads, flushes and closes in this process, then lets a second process check the result.
   The steps can't be reordered freely: the stores must be closed and the handles freed before the
   child opens the same directories. */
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
  /* Read after the flush and before the handle is freed, as the events are drained from that
     handle. */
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
  /* Starting the program again through execl drops all memory of this process, so whatever the
     child reads back must have come from the files. */
  pid_t child = fork();
  if (child == 0) {
    execl(self, self, "reopen", root, (char *)NULL);
    /* Reached only if execl fails. _exit leaves the stdio buffers copied by fork unwritten, so no
       output appears twice, and 127 makes the check below fail. */
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  /* WIFEXITED comes first because a child ended by a signal has no exit status; a crash therefore
     counts as a failure. */
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the reopening process found everything (%d)", status);
}

/* Goes through three handles: alice with the data layer and storage, bob with the layer off, carol
   with the layer on but no storage. Each refusal is compared by its text, so rewording a message
   in the library breaks this test. */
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
  /* The colon is refused in a document name only; the other tests use the same "team:1" as a
     space. */
  DS(flush)(ds(d), text("s"), text("team:1"), &s);
  expect_error(&s, "Invalid argument: invalid name \"team:1\": may only contain A-Z a-z 0-9 . _ -", "colon in doc");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text(""), text("{\"kind\":\"null\"}"), &s);
  expect_error(&s, "Invalid argument: invalid name \"\": must not be empty", "empty key");
  DS(map_set)(ds(d), text("s"), text("d"), text("m"), text("k"), text("{}"), &s);
  char err[1024];
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  /* The text after the first 50 characters is the detail of the parse error, so only the fixed
     part is compared. */
  CHECK(code == 1 && strncmp(err, "Invalid argument: value_json is not a data value: ", 50) == 0, "value_json: %s",
        err);
  /* The position reported is the end of the range: start 0 plus count 1 gives 1, past a list of
     length 0. */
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

  /* Bob has neither the data layer nor storage and is told about the layer, so that check comes
     before the one for storage. The second call shows that a malformed value is refused even
     earlier. */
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

  /* Carol never gets initialize_file_store_mls, which is the only difference from alice that
     matters here. */
  h = make_data_handle("carol", 1);
  d = new_store(h);
  DS(flush)(ds(d), text("s"), text("d"), &s);
  expect_error(&s, "Data layer has no storage; initializeMls must run first", "no storage");
  free_both(d, h);
}

/* Wrong types, non-finite numbers, empty and missing names through the
 * exported calls: each fails with its clear text, or (a read or removal of
 * what is not there) succeeds, and the document is as it was. */
enum BadOp { MAP_SET, LIST_PUSH, COUNTER_ADD, TEXT_INSERT, TEXT_DELETE, LIST_DELETE, DOC_JSON, TEXT_VALUE, MAP_GET,
             REMOVE_DOC, REMOVE_SPACE };

/* One row of the table in test_bad_input_changes_nothing. The operation decides which fields are
   read; the others are NULL or 0. The JSON value sits in value for MAP_SET, where arg is the key,
   but in arg for LIST_PUSH. */
typedef struct {
  const char *name;
  enum BadOp op;
  const char *space, *doc, *container, *arg; /* arg: the key, value_json or text */
  const char *value;                        /* map_set's value_json */
  uint32_t pos, count;
  double delta;
  const char *error; /* the whole text, a prefix when it ends in "*", or NULL when the call succeeds */
} BadCase;

/* Runs one case and leaves a single text in out: the error when code isn't 0, otherwise what a
   read returned. Operations that return nothing leave it empty. The caller has to look at code to
   know which of the two it holds. */
static void run_bad_case(uint64_t d, const BadCase *c, char *out, size_t cap, int *code) {
  KestraneCallStatus s = fresh_status();
  out[0] = '\0';
  switch (c->op) {
    case MAP_SET:
      DS(map_set)(ds(d), text(c->space), text(c->doc), text(c->container), text(c->arg), text(c->value), &s);
      break;
    case LIST_PUSH: DS(list_push)(ds(d), text(c->space), text(c->doc), text(c->container), text(c->arg), &s); break;
    case COUNTER_ADD:
      DS(counter_increment)(ds(d), text(c->space), text(c->doc), text(c->container), c->delta, &s);
      break;
    case TEXT_INSERT:
      DS(text_insert)(ds(d), text(c->space), text(c->doc), text(c->container), c->pos, text(c->arg), &s);
      break;
    case TEXT_DELETE:
      DS(text_delete)(ds(d), text(c->space), text(c->doc), text(c->container), c->pos, c->count, &s);
      break;
    case LIST_DELETE:
      DS(list_delete)(ds(d), text(c->space), text(c->doc), text(c->container), c->pos, c->count, &s);
      break;
    case DOC_JSON: {
      KestraneByteBuffer b = DS(doc_json)(ds(d), text(c->space), text(c->doc), &s);
      /* The returned buffer is read only after a success; on failure out gets the error text at
         the end. */
      if (s.code == 0) take_text(b, out, cap);
      break;
    }
    case TEXT_VALUE: {
      KestraneByteBuffer b = DS(text_value)(ds(d), text(c->space), text(c->doc), text(c->container), &s);
      if (s.code == 0) take_text(b, out, cap);
      break;
    }
    case MAP_GET: {
      KestraneByteBuffer b = DS(map_get_json)(ds(d), text(c->space), text(c->doc), text(c->container), text(c->arg), &s);
      /* Writes a word in place of the value, so a key that should be missing but is found fails
         the caller's test for an empty text. */
      if (s.code == 0 && take_optional(b, out, cap)) snprintf(out, cap, "present");
      break;
    }
    case REMOVE_DOC: DS(remove_doc)(ds(d), text(c->space), text(c->doc), &s); break;
    case REMOVE_SPACE: DS(remove_space)(ds(d), text(c->space), &s); break;
  }
  *code = s.code;
  if (s.code != 0) error_text(&s, out, cap);
}

/* Prepares one document, notes its state, then runs every bad case against it and compares the
   state after each. As no case may change anything, the rows don't depend on each other's order
   and new ones can go anywhere. */
static void test_bad_input_changes_nothing(const char *root) {
  uint64_t h = make_data_handle("dave", 1);
  initialize_file_store_mls(h, root, "dave", 0x5A);
  uint64_t d = new_store(h);
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(ds(d), text("s"), text("notes"), text("body"), 0, text("hello"), &s);
  expect_ok(&s, "text_insert");
  DS(map_set)(ds(d), text("s"), text("notes"), text("meta"), text("n"), text("{\"kind\":\"int\",\"value\":1}"), &s);
  expect_ok(&s, "map_set");
  DS(counter_increment)(ds(d), text("s"), text("notes"), text("hits"), 2, &s);
  expect_ok(&s, "counter_increment");
  DS(flush)(ds(d), text("s"), text("notes"), &s);
  expect_ok(&s, "flush");
  /* Leaves a name that was used and removed, for the row that reads it. Such a name gives an
     error, while a name never used reads as "{}". */
  DS(create_doc)(ds(d), text("s"), text("gone"), &s);
  expect_ok(&s, "create_doc");
  DS(remove_doc)(ds(d), text("s"), text("gone"), &s);
  expect_ok(&s, "remove_doc");
  char json[2048], version[512], docs[512];
  take_text(DS(doc_json)(ds(d), text("s"), text("notes"), &s), json, sizeof json);
  /* The version is kept beside the JSON, because equal JSON alone would not show that no edit was
     recorded. */
  take_text(DS(doc_version)(ds(d), text("s"), text("notes"), &s), version, sizeof version);
  take_list(DS(list_docs)(ds(d), text("s"), &s), docs, sizeof docs);
  const double nan_value = strtod("nan", NULL), inf_value = strtod("inf", NULL);
  /* One more character than the limit of 1048576, plus the terminator, which memset leaves alone
     and static storage has already zeroed. Static also keeps a megabyte off the stack. */
  static char long_text[1048578];
  memset(long_text, 'x', sizeof long_text - 1);
  const char *kValueError = "Invalid argument: value_json is not a data value: *";
  /* The expected positions follow from the setup: "body" holds "hello", length 5, so an insertion
     at 6 is past the end and a deletion of 3 from position 3 ends at 6. Nothing was pushed to
     "items", so its length is 0. */
  const BadCase cases[] = {
      {"an int with a fraction", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"int\",\"value\":1.5}", 0, 0, 0,
       kValueError},
      {"a float that is a string", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"float\",\"value\":\"1\"}", 0,
       0, 0, kValueError},
      {"a bool that is a number", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"bool\",\"value\":1}", 0, 0, 0,
       kValueError},
      {"a byte over 255", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"bytes\",\"value\":[256]}", 0, 0, 0,
       kValueError},
      {"a kind in capitals", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"Text\",\"value\":\"x\"}", 0, 0, 0,
       kValueError},
      {"no value", MAP_SET, "s", "notes", "meta", "n", "{\"kind\":\"text\"}", 0, 0, 0, kValueError},
      {"a bare number", MAP_SET, "s", "notes", "meta", "n", "5", 0, 0, 0, kValueError},
      {"a float too large", LIST_PUSH, "s", "notes", "items", "{\"kind\":\"float\",\"value\":1e400}", NULL, 0, 0,
       0, kValueError},
      {"no kind", LIST_PUSH, "s", "notes", "items", "{\"value\":1}", NULL, 0, 0, 0, kValueError},
      {"an upper-case hash", MAP_SET, "s", "notes", "meta", "a",
       "{\"kind\":\"attachment\",\"hash\":\"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\","
       "\"size\":1}",
       0, 0, 0, "Invalid argument: invalid attachment: hash must be lowercase hex"},
      {"a NaN delta", COUNTER_ADD, "s", "notes", "hits", NULL, NULL, 0, 0, nan_value,
       "Invalid argument: invalid value: counter delta must be a finite number, got NaN"},
      {"an infinite delta", COUNTER_ADD, "s", "notes", "hits", NULL, NULL, 0, 0, inf_value,
       "Invalid argument: invalid value: counter delta must be a finite number, got inf"},
      {"a negative infinite delta", COUNTER_ADD, "s", "notes", "hits", NULL, NULL, 0, 0, -inf_value,
       "Invalid argument: invalid value: counter delta must be a finite number, got -inf"},
      {"no container name", TEXT_INSERT, "s", "notes", "", "x", NULL, 0, 0, 0,
       "Invalid argument: invalid name \"\": must not be empty"},
      {"no space id", TEXT_INSERT, "", "notes", "body", "x", NULL, 0, 0, 0,
       "Invalid argument: invalid name \"\": must not be empty"},
      {"no key", MAP_SET, "s", "notes", "meta", "", "{\"kind\":\"null\"}", 0, 0, 0,
       "Invalid argument: invalid name \"\": must not be empty"},
      {"a slash in a document name", TEXT_INSERT, "s", "a/b", "body", "x", NULL, 0, 0, 0,
       "Invalid argument: invalid name \"a/b\": may only contain A-Z a-z 0-9 . _ -"},
      {"a text over its limit", TEXT_INSERT, "s", "notes", "body", long_text, NULL, 0, 0, 0,
       "Invalid argument: value is 1048577 bytes, over the 1048576 byte limit"},
      {"a position past the end", TEXT_INSERT, "s", "notes", "body", "x", NULL, 6, 0, 0,
       "Invalid argument: position 6 is out of range for length 5"},
      {"a deletion past the end", TEXT_DELETE, "s", "notes", "body", NULL, NULL, 3, 3, 0,
       "Invalid argument: position 6 is out of range for length 5"},
      {"a list that has nothing", LIST_DELETE, "s", "notes", "items", NULL, NULL, 0, 1, 0,
       "Invalid argument: position 1 is out of range for length 0"},
      {"a document not held", DOC_JSON, "s", "ghost", NULL, NULL, NULL, 0, 0, 0, NULL},
      {"a document removed", DOC_JSON, "s", "gone", NULL, NULL, NULL, 0, 0, 0,
       "Invalid state: document s/gone was removed; create it again to reuse the name"},
      {"a text not held", TEXT_VALUE, "s", "ghost", "body", NULL, NULL, 0, 0, 0, NULL},
      {"a key never set", MAP_GET, "s", "notes", "meta", "missing", NULL, 0, 0, 0, NULL},
      {"a removal of a document not held", REMOVE_DOC, "s", "ghost", NULL, NULL, NULL, 0, 0, 0, NULL},
      {"a removal of a space not held", REMOVE_SPACE, "elsewhere", NULL, NULL, NULL, NULL, 0, 0, 0, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const BadCase *c = &cases[i];
    char out[1024];
    int code = 0;
    run_bad_case(d, c, out, sizeof out, &code);
    if (c->error == NULL) {
      /* A document not held reads as "{}"; an absent text or key and the removals leave out empty. */
      CHECK(code == 0 && (out[0] == '\0' || strcmp(out, "{}") == 0), "%s: code %d \"%s\"", c->name, code, out);
    } else {
      const size_t n = strlen(c->error);
      const int prefix = c->error[n - 1] == '*';
      /* With the star, all characters but the last are compared: kValueError has 51, so the first
         50 count. */
      const int matches = prefix ? strncmp(out, c->error, n - 1) == 0 : strcmp(out, c->error) == 0;
      CHECK(code == 1 && matches, "%s: code %d \"%s\"", c->name, code, out);
    }
    char now[2048], now_version[512], now_docs[512];
    take_text(DS(doc_json)(ds(d), text("s"), text("notes"), &s), now, sizeof now);
    take_text(DS(doc_version)(ds(d), text("s"), text("notes"), &s), now_version, sizeof now_version);
    take_list(DS(list_docs)(ds(d), text("s"), &s), now_docs, sizeof now_docs);
    CHECK(strcmp(now, json) == 0 && strcmp(now_version, version) == 0, "%s: the document changed: %s", c->name, now);
    /* Catches a refused or read-only call that adds its name to the space, such as "ghost" turning
       up after it was merely read. */
    CHECK(strcmp(now_docs, docs) == 0, "%s: the space lists %s", c->name, now_docs);
  }
  /* Created again, the removed name reads as a new document. */
  DS(create_doc)(ds(d), text("s"), text("gone"), &s);
  expect_ok(&s, "create_doc again");
  char again[64];
  take_text(DS(doc_json)(ds(d), text("s"), text("gone"), &s), again, sizeof again);
  expect_ok(&s, "doc_json of the name created again");
  CHECK(strcmp(again, "{}") == 0, "the removed name created again: %s", again);
  free_both(d, h);
}

/* The host's store for with_storage: records in memory; `fail_after` stores
 * succeed, then every store fails. */
#define HOST_RECORDS 64
/* Keeps only the type and key of each record, with no values, since the tests just count records.
   Entries 0 to host_count - 1 are in use. */
static struct {
  char type[64];
  char key[256];
} host_records[HOST_RECORDS];
static int host_count;
/* Negative means no failures. A positive number counts down with each store that succeeds and 0
   fails; it stays at 0 until a test sets it again. */
static int fail_after = -1;

/* Also releases the buffer, as the callbacks have to do with every argument buffer they are
   handed. */
static void copy_text(KestraneByteBuffer b, char *out, size_t cap) {
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
}
static void hs_release(uint64_t handle) { (void)handle; }
/* The handle is a plain number and all state is in the statics above, so a clone can be the same
   number and a release has nothing to do. */
static uint64_t hs_clone(uint64_t handle) { return handle; }
static void hs_store(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer key, KestraneByteBuffer value, void *out,
                     KestraneCallStatus *status) {
  (void)h;
  (void)out;
  char t[64], k[256];
  copy_text(type, t, sizeof t);
  copy_text(key, k, sizeof k);
  release(value);
  /* Comes after all three argument buffers were released, so the failing path doesn't leak them. */
  if (fail_after == 0) {
    static const uint8_t kStoreFailed[4] = {0, 0, 0, 1};
    KestraneCallStatus s = fresh_status();
    status->code = 1;
    /* The error buffer comes from the library's own allocator because it is handed over through
       the status and not freed here. Its len is set by hand. */
    status->error_buf = ffi_kestrane_hostbind_bytebuffer_alloc(4, &s);
    memcpy(status->error_buf.data, kStoreFailed, 4);
    status->error_buf.len = 4;
    return;
  }
  if (fail_after > 0) --fail_after;
  /* Storing under a known type and key adds no entry, so host_count is the number of different
     records and not of writes. */
  for (int i = 0; i < host_count; ++i)
    if (strcmp(host_records[i].type, t) == 0 && strcmp(host_records[i].key, k) == 0) return;
  if (host_count < HOST_RECORDS) {
    /* t and k have the same sizes as the fields, so the copies fit. */
    strcpy(host_records[host_count].type, t);
    strcpy(host_records[host_count].key, k);
    ++host_count;
  }
}
/* Always answers that there is no such record: the single 0 byte is the tag of an absent optional,
   as take_optional reads it. */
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
      /* The last entry fills the gap, so the order of records isn't kept. Deleting a record that
         isn't there changes nothing and reports no error. */
      host_records[i] = host_records[--host_count];
      return;
    }
}
/* Always answers with a count of zero, four 0 bytes, whatever host_records holds. */
static void hs_list_keys(uint64_t h, KestraneByteBuffer type, KestraneByteBuffer *out, KestraneCallStatus *status) {
  (void)h;
  (void)status;
  release(type);
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(4, &s);
  memset(out->data, 0, 4);
  out->len = 4;
}
/* Filled by position, so the order must be that of the struct's fields. Static, so the pointer
   given to the library stays valid until the program ends. */
static const KestraneVTableProtocolStateStorageProvider kHostTable = {hs_release, hs_clone, hs_store,
                                                                      hs_load,    hs_delete, hs_list_keys};

/* Continues from the files test_restart left for alice, and so has to run after it. First comes a
   move that fails and must leave the old store working, then one that succeeds, and last the wipe
   on newly opened file stores. */
static void test_wipe_and_move(const char *root) {
  char state_dir[512], buf[512];
  snprintf(state_dir, sizeof state_dir, "%s/alice-state", root);
  uint64_t h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  uint64_t d = new_store(h);
  KestraneCallStatus s = fresh_status();
  take_list(DS(list_spaces)(ds(d), &s), buf, sizeof buf);
  /* Only the space of test_restart is there: the refused calls of test_refusals on "s" left no
     trace in alice's store. */
  CHECK(strcmp(buf, "team:1") == 0, "list_spaces: %s", buf);
  /* Two documents open; the host store fails on its second write. */
  DS(text_insert)(ds(d), text("team:1"), text("notes"), text("body"), 0, text("!"), &s);
  expect_ok(&s, "text_insert");
  DS(create_doc)(ds(d), text("team:1"), text("other"), &s);
  expect_ok(&s, "create_doc");
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kHostTable);
  /* The first store succeeds and brings this to 0, and the second fails. The move thus breaks with
     one record already written, which is what the roll-back has to remove. */
  fail_after = 1;
  uint64_t moved = hostbind_kestrane_hostbind_fn_constructor_datastore_with_storage(clone_of(h), 7, &s);
  char err[512];
  int code = s.code;
  error_text(&s, err, sizeof err);
  s = fresh_status();
  CHECK(code == 1 && moved == 0 && strncmp(err, "failed to persist compacted document: ", 38) == 0,
        "a failed move: %d %s", code, err);
  /* One record had been stored, so 0 means it was taken out again through hs_delete. */
  CHECK(host_count == 0, "the failed move left nothing in the host store (%d)", host_count);
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "the old store is still in use");
  fail_after = -1;
  moved = hostbind_kestrane_hostbind_fn_constructor_datastore_with_storage(clone_of(h), 7, &s);
  expect_ok(&s, "with_storage");
  /* Three records: notes, other and the index. */
  CHECK(moved != 0 && host_count == 3, "both documents and the index moved (%d records)", host_count);
  DS(text_insert)(ds(moved), text("team:1"), text("notes"), text("body"), 0, text("?"), &s);
  /* The edit went in through moved and the flush goes through d. That it lands in the host store,
     as record 4, shows that both share the data of h and that d follows the move. */
  DS(flush)(ds(d), text("team:1"), text("notes"), &s);
  expect_ok(&s, "a flush into the host store");
  CHECK(host_count == 4, "the delta went to the host store (%d records)", host_count);
  /* Passes 0 for the handle, which d still needs; h is freed with d on the next line. */
  free_both(moved, 0);
  free_both(d, h);

  /* The wipe: the file store loses every data record and keeps the rest.
   * The record files are counted with the stores closed: an open store's
   * files follow its journal. */
  h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  d = new_store(h);
  /* Opens and closes without an edit, so that the count below is taken with everything closed. */
  free_both(d, h);
  const int before = count_records(state_dir);
  h = make_data_handle("alice", 1);
  initialize_file_store_mls(h, root, "alice", 0x5A);
  d = new_store(h);
  DS(wipe_all)(ds(d), &s);
  expect_ok(&s, "wipe_all");
  take_list(DS(list_spaces)(ds(d), &s), buf, sizeof buf);
  CHECK(strcmp(buf, "") == 0, "no space after the wipe: %s", buf);
  take_text(DS(doc_json)(ds(d), text("team:1"), text("notes"), &s), buf, sizeof buf);
  /* After a wipe the document reads as one never used, unlike a document removed by remove_doc,
     which answers with an error. */
  CHECK(strcmp(buf, "{}") == 0, "the document opens empty: %s", buf);
  free_both(d, h);
  const int after = count_records(state_dir);
  /* Fewer files show that data records went; more than 0 shows that the store's other records
     survived. */
  CHECK(after < before && after > 0, "the wipe took the data records only (%d -> %d)", before, after);
}

int main(int argc, char **argv) {
  /* test_restart starts this same program with "reopen" and the directory. This must come first,
     or the child would run all the tests again and start children of its own. */
  if (argc >= 3 && strcmp(argv[1], "reopen") == 0) return reopen_phase(argv[2]);
  /* An array and not a pointer to a literal, because mkdtemp writes the final name into it. */
  char root[] = "/tmp/kestrane-c-data-XXXXXX";
  if (!mkdtemp(root)) return 2;
  /* The order matters: test_wipe_and_move expects the document flushed here and no space added by
     the tests in between. */
  test_restart(argv[0], root);
  test_refusals(root);
  test_bad_input_changes_nothing(root);
  test_wipe_and_move(root);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  /* A failed cleanup is only reported; the exit status depends on the checks alone. */
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
