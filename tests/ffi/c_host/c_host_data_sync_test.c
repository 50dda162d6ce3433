/* Data sync through the public header alone: two handles with sealed file
 * stores and a confirmed one-to-one session over a simulated Internet link
 * share a 1:1 space, named on Alice by Bob's address and on Bob by Alice's.
 * Concurrent edits converge; Bob leaves the link, both edit, he comes back
 * and both catch up; a removal reaches Bob as the peer's. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_encoding.h"

#define DS(name) hostbind_kestrane_hostbind_fn_method_datastore_##name

static KestraneByteBuffer sync_config(const char *user, int key_exchange) {
  ConfigFields c = {0};
  c.app_id = "com.example.sync";
  c.internet = 1;
  c.encryption = c.queue_until_session = c.require_encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  Enc e = {0};
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 1);
  return done(&e);
}

static uint64_t make_sync_handle(const char *user, const char *root, int key_exchange) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(sync_config(user, key_exchange), &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  initialize_file_store_mls(h, root, user, 0x5A);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start %s", user);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  return h;
}

static void address_of(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
  out[0] = '\0';
  if (s.code == 0 && b.len >= 5 && b.data[0] == 1) {
    size_t n = read_u32(b.data + 1);
    if (n < cap) {
      memcpy(out, b.data + 5, n);
      out[n] = '\0';
    }
  }
  if (s.code == 0) release(b);
}

static int contains(const uint8_t *hay, size_t n, const char *needle) {
  size_t k = strlen(needle);
  for (size_t i = 0; k <= n && i + k <= n; ++i)
    if (memcmp(hay + i, needle, k) == 0) return 1;
  return 0;
}

/* Every frame waiting in `from`'s Internet queue, confirmed sent; handed to
 * `to` as sent by `from_addr`, or dropped when `to` is 0 (off the link).
 * No frame may carry `secret` in the clear. Returns the frames moved. */
static int pump(uint64_t from, const char *from_addr, uint64_t to, const char *secret) {
  int moved = 0;
  InternetFrame f;
  while (next_internet_frame(from, &f)) {
    CHECK(!contains(f.data, f.len, secret), "a frame carries \"%s\" in the clear", secret);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(f.id), &s);
    if (to) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_addr),
                                                                               bytes_value(f.data, f.len), &s);
      CHECK(s.code == 0, "internet_message_received");
    }
    release(f.buffer);
    ++moved;
  }
  return moved;
}

static void exchange(uint64_t a, const char *a_addr, uint64_t b, const char *b_addr, const char *secret) {
  for (int round = 0; round < 12; ++round) {
    int moved = pump(a, a_addr, b, secret) + pump(b, b_addr, a, secret);
    if (moved == 0) return;
  }
}

static void process(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(h), &s);
}

static uint64_t store_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t d = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(h), &s);
  CHECK(s.code == 0 && d != 0, "datastore_new");
  return d;
}

static uint64_t dsc(uint64_t d) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
}

static void ok(KestraneCallStatus *s, const char *what) {
  char err[512];
  int good = s->code == 0;
  error_text(s, err, sizeof err);
  CHECK(good, "%s: %s", what, err);
}

static void edit_text(uint64_t d, const char *space, uint32_t pos, const char *content) {
  KestraneCallStatus s = fresh_status();
  DS(text_insert)(dsc(d), text(space), text("notes"), text("body"), pos, text(content), &s);
  ok(&s, "text_insert");
}

static void bump(uint64_t d, const char *space, double delta) {
  KestraneCallStatus s = fresh_status();
  DS(counter_increment)(dsc(d), text(space), text("notes"), text("hits"), delta, &s);
  ok(&s, "counter_increment");
}

static void flush(uint64_t d, const char *space) {
  KestraneCallStatus s = fresh_status();
  DS(flush)(dsc(d), text(space), text("notes"), &s);
  ok(&s, "flush");
}

static void doc_json(uint64_t d, const char *space, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = DS(doc_json)(dsc(d), text(space), text("notes"), &s);
  out[0] = '\0';
  if (s.code != 0) {
    error_text(&s, out, cap);
    return;
  }
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(void) {
  char root[] = "/tmp/kestrane_c_sync_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  uint64_t alice = make_sync_handle("alice", root, 0), bob = make_sync_handle("bob", root, 1);
  char a[128], b[128], events[65536];
  address_of(alice, a, sizeof a);
  address_of(bob, b, sizeof b);
  CHECK(strlen(a) == 44 && strlen(b) == 44, "addresses %s and %s", a, b);

  /* The session: Alice makes herself known, Bob answers with his key
   * package, Alice establishes, the Welcome and its answer confirm it. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(alice), text(b), raw("\0\0\0\1", 4), &s);
  if (s.code == 0) release(pid);
  exchange(alice, a, bob, b, "alpha");
  s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  ok(&s, "establish_secure_session");
  if (s.code == 0) release(w);
  exchange(alice, a, bob, b, "alpha");

  /* Concurrent edits of one document: on Alice in space b, on Bob in space a. */
  uint64_t da = store_of(alice), db = store_of(bob);
  edit_text(da, b, 0, "alpha");
  bump(da, b, 3);
  {
    s = fresh_status();
    DS(map_set)(dsc(da), text(b), text("notes"), text("meta"), text("title"), text("{\"kind\":\"text\",\"value\":\"t\"}"), &s);
    ok(&s, "map_set");
    s = fresh_status();
    DS(list_push)(dsc(da), text(b), text("notes"), text("items"), text("[\"int\",7]"), &s);
    ok(&s, "list_push");
  }
  edit_text(db, a, 0, "omega");
  bump(db, a, 2);
  flush(da, b);
  flush(db, a);
  exchange(alice, a, bob, b, "alpha");
  char ja[8192], jb[8192];
  doc_json(da, b, ja, sizeof ja);
  doc_json(db, a, jb, sizeof jb);
  CHECK(strcmp(ja, jb) == 0, "converged: \"%s\" and \"%s\"", ja, jb);
  CHECK(strstr(ja, "alpha") && strstr(ja, "omega") && strstr(ja, "\"hits\":5"), "both edits: %s", ja);
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"data_changed\"") != NULL, "Bob hears of Alice's change: %s", events);

  /* Bob leaves the link; both edit; he comes back and the quiet commits are
   * offered once the spaces settle. */
  edit_text(da, b, 0, "while-away-a ");
  flush(da, b);
  edit_text(db, a, 0, "while-away-b ");
  flush(db, a);
  pump(alice, a, 0, "alpha");
  pump(bob, b, 0, "alpha");
  sleep_ms(3200);
  process(alice);
  process(bob);
  exchange(alice, a, bob, b, "alpha");
  doc_json(da, b, ja, sizeof ja);
  doc_json(db, a, jb, sizeof jb);
  CHECK(strcmp(ja, jb) == 0, "caught up: \"%s\" and \"%s\"", ja, jb);
  CHECK(strstr(ja, "while-away-a") && strstr(ja, "while-away-b"), "both away edits: %s", ja);

  /* The version reads back as base64 text; interest refusals reach the
   * call status with their text. */
  s = fresh_status();
  KestraneByteBuffer version = DS(doc_version)(dsc(da), text(b), text("notes"), &s);
  CHECK(s.code == 0 && version.len >= 4, "doc_version");
  if (s.code == 0) release(version);
  Enc many = {0};
  put_u32(&many, 33);
  for (int i = 0; i < 33; ++i) put_str(&many, "notes");
  s = fresh_status();
  DS(set_interest)(dsc(da), text(b), done(&many), &s);
  char err[512];
  error_text(&s, err, sizeof err);
  CHECK(strstr(err, "at most 32 interest patterns per space, got 33") != NULL, "33 patterns: \"%s\"", err);
  Enc star = {0};
  put_u32(&star, 1);
  put_str(&star, "*");
  s = fresh_status();
  DS(set_interest)(dsc(da), text(b), done(&star), &s);
  ok(&s, "set_interest *");

  /* Alice removes the document: it reaches Bob as the peer's removal. */
  drain_events(bob, events, sizeof events);
  s = fresh_status();
  DS(remove_doc)(dsc(da), text(b), text("notes"), &s);
  ok(&s, "remove_doc");
  exchange(alice, a, bob, b, "alpha");
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"data_doc_removed\"") != NULL && strstr(events, "\"by\":\"peer\"") != NULL,
        "Bob hears of the removal: %s", events);
  s = fresh_status();
  KestraneByteBuffer listed = DS(list_docs)(dsc(db), text(a), &s);
  CHECK(s.code == 0 && listed.len == 4 && read_u32(listed.data) == 0, "Bob's space is empty");
  if (s.code == 0) release(listed);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(da, &s);
  hostbind_kestrane_hostbind_fn_free_datastore(db, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
  char cmd[700];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
