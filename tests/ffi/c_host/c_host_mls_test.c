/* Two handles over sealed file stores, driven through the public header
 * alone: key packages, a one-to-one session set up by hand, messages both
 * ways, the refusals with their texts, and the identity's own calls. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A reader over a returned buffer; `bad` is set on any overrun. */
typedef struct {
  /* Borrowed, not owned: the buffer has to outlive the reader, so release it only after the last
     read. `at` moves only in take(), and only when enough bytes remain, so at <= len holds and len
     - at cannot wrap. */
  const uint8_t *d;
  size_t len, at;
  int bad;
} Dec;
/* Failure sticks: once `bad` is set, later reads return NULL and move nothing, so a test can
   decode a whole record and look at `bad` once at the end. The remaining room is compared by
   subtraction, because at + n could overflow for a huge n taken from a garbled length prefix. */
static const uint8_t *take(Dec *r, size_t n) {
  if (r->bad || r->len - r->at < n) {
    r->bad = 1;
    return NULL;
  }
  r->at += n;
  return r->d + r->at - n;
}
/* Reads big-endian: the bytes 00 00 01 02 at width 4 give 258. An overrun gives 0, which looks
   like a real zero, so only `bad` tells the two apart. The result holds at most 8 bytes. */
static uint64_t get_uint(Dec *r, int width) {
  const uint8_t *p = take(r, (size_t)width);
  uint64_t v = 0;
  for (int i = 0; p && i < width; ++i) v = (v << 8) | p[i];
  return v;
}
/* A length-prefixed field copied out (NUL-terminated), with its length. */
static char *get_blob(Dec *r, size_t *n) {
  /* The caller frees the result, also after an overrun. If the body is too short, the copy is
     zeroed memory of the claimed length and *n still reports that length, so `bad` has to be
     checked before the length or the bytes mean anything. The extra byte is the terminator and is
     not counted in *n. */
  size_t len = (size_t)get_uint(r, 4);
  const uint8_t *p = take(r, len);
  char *out = (char *)calloc(len + 1, 1);
  if (p) memcpy(out, p, len);
  if (n) *n = len;
  return out;
}

/* Ownership depends on who fills it: test_session stores heap copies from get_blob and frees them,
   while the tests with made-up records point at literals and free nothing. The ciphertext carries
   its own length because it may contain zero bytes; the other strings are taken up to their
   terminator. */
typedef struct {
  char *group_id, *message_type, *ciphertext, *sender_id;
  size_t ciphertext_len;
  uint64_t epoch, timestamp_ms;
} Encrypted;
/* The encoded record has one more field, an optional string between the inviter and the timestamp.
   It is not kept here: test_session reads past it and welcome_value writes it as absent. */
typedef struct {
  char *group_id, *welcome_data, *inviter_id;
  size_t welcome_len;
  uint64_t timestamp_ms;
} Welcome;

/* The order of the puts is the wire format and mirrors the order in which test_session reads a
   sealed message. A non-NULL override replaces the field for this one encoding and leaves *m as it
   was, so the same message can be sent again as a replay. NULL keeps the field; "" is a real
   override and produces an empty id. */
static KestraneByteBuffer encrypted_value(const Encrypted *m, const char *group_id, const char *type) {
  Enc e = {0};
  put_str(&e, group_id ? group_id : m->group_id);
  put_str(&e, type ? type : m->message_type);
  put_u64(&e, m->epoch);
  put_bytes(&e, m->ciphertext, m->ciphertext_len);
  put_str(&e, m->sender_id);
  put_u64(&e, m->timestamp_ms);
  return done(&e);
}
static KestraneByteBuffer welcome_value(const Welcome *w, const char *group_id) {
  Enc e = {0};
  put_str(&e, group_id ? group_id : w->group_id);
  put_bytes(&e, w->welcome_data, w->welcome_len);
  put_str(&e, w->inviter_id);
  /* The optional string is left absent: a single zero byte, with no length or body after it. */
  put_u8(&e, 0);
  put_u64(&e, w->timestamp_ms);
  return done(&e);
}

/* The whole text is compared, so any change of wording in the library fails here. The code is
   copied first because error_text releases the status's error. What the call itself returned is
   not looked at; a caller that may receive a buffer from an unexpected success has to release it,
   as test_identity does for the long petname. */
static void expect_error(KestraneCallStatus *s, const char *wanted, const char *what) {
  char got[1024];
  int code = s->code;
  error_text(s, got, sizeof got);
  CHECK(code == 1 && strcmp(got, wanted) == 0, "%s: code %d, \"%s\", wanted \"%s\"", what, code, got, wanted);
}

/* Internet-only handles leave the route choice no other carrier. */
static KestraneByteBuffer config(const char *user, int key_exchange, int internet_only, int queue) {
  /* The record has no field names or tags, so meaning rests on position alone: adding, dropping or
     reordering one put shifts everything after it. The widths matter for the same reason. */
  Enc e = {0};
  put_str(&e, "com.example.chat");
  put_str(&e, user);
  put_u8(&e, !internet_only); /* enable_ble */
  put_u8(&e, !internet_only); /* enable_wifi_direct */
  put_u8(&e, 1);              /* enable_internet */
  put_u8(&e, !internet_only); /* enable_reticulum */
  put_u8(&e, 0);                             /* enable_nostr */
  put_u8(&e, 0);                             /* prefer_internet */
  put_u8(&e, 8);                             /* initial_ttl */
  put_u8(&e, 1);                             /* encryption_enabled */
  put_u8(&e, (uint8_t)key_exchange);         /* proactive_key_exchange */
  put_u8(&e, (uint8_t)queue);                /* queue_until_session */
  put_u8(&e, 1);                             /* require_encryption */
  put_u64(&e, 32);
  put_u64(&e, 256);
  put_u64(&e, 60000);
  put_u32(&e, 1); /* DropOldest */
  put_u8(&e, 0);
  put_u32(&e, 64);
  for (int i = 0; i < 11; ++i) put_u8(&e, 0);
  put_u8(&e, 0);
  put_u8(&e, 0);
  put_u8(&e, 0);
  put_u8(&e, 0);
  return done(&e);
}

/* internet_only does double duty: it switches off the other carriers and is also passed as the
   queue flag, so these handles hold messages until a session exists. With root NULL the MLS set-up
   is skipped, which is what test_before_initialisation needs. The caller frees the handle. */
static uint64_t make_handle_with(const char *user, const char *root, int key_exchange, int internet_only) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(
      config(user, key_exchange, internet_only, internet_only), &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  /* The stores are found again by the same root and user. test_establishment relies on this when
     it frees Bob and makes him anew with equal arguments, expecting his address and session back. */
  if (root) initialize_file_store_mls(h, root, user, 0x5A);
  return h;
}
/* With key exchange and queueing both off, the handles from here get their key packages only
   through the explicit calls in test_session. */
static uint64_t make_handle(const char *user, const char *root) { return make_handle_with(user, root, 0, 0); }

/* local_address: a present string?, copied into `out`. */
static int local_address(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
  Dec r = {b.data, (size_t)b.len, 0, 0};
  /* The presence byte is read only when the call succeeded; the address follows only when that
     byte is 1. */
  int present = s.code == 0 && get_uint(&r, 1) == 1;
  /* Set before the outcome is known, so `out` is a printable string even when there is no address
     and callers can pass it straight to a failure message. */
  out[0] = '\0';
  if (present) {
    char *a = get_blob(&r, NULL);
    snprintf(out, cap, "%s", a);
    free(a);
  }
  release(b);
  return present;
}

static void test_before_initialisation(void) {
  /* A NULL root gives a constructed handle whose MLS side was not set up; the calls below show
     which of them refuse and which just answer "none". */
  uint64_t h = make_handle("carol", NULL);
  char addr[128];
  CHECK(!local_address(h, addr, sizeof addr), "local_address before MLS");
  KestraneCallStatus s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_is_mls_initialized(clone_of(h), &s) == 0, "not initialised");
  s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_mls_generate_key_package(clone_of(h), &s);
  expect_error(&s, "MLS not initialized", "mls_generate_key_package before MLS");
  s = fresh_status();
  b = hostbind_kestrane_hostbind_fn_method_kestrane_mls_get_pending_key_packages(clone_of(h), &s);
  /* An empty list is only its 4-byte count, so the length is 4 and the count's last byte is 0.
     Listing is allowed before MLS, although generating a key package is refused. */
  CHECK(s.code == 0 && b.len == 4 && b.data[3] == 0, "no pending key packages before MLS");
  release(b);
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_mls_has_session(clone_of(h), text("bob"), &s) == 0,
        "no session before MLS");
  s = fresh_status();
  /* The method calls above each work on clone_of(h), while the free takes h itself, so it comes
     once and last. */
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* The key and the signature are fetched once and reused through the checks below, so both stay
   unreleased until the last verification. The address passed in is the yardstick: the public key
   and the assertion both have to lead back to it. */
static void test_identity(uint64_t h, const char *address) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer key = hostbind_kestrane_hostbind_fn_method_kestrane_get_identity_public_key(clone_of(h), &s);
  /* A byte array comes back behind a 4-byte length prefix, so 32 bytes of key make 36. */
  CHECK(s.code == 0 && key.len == 36, "a 32-byte public key");
  s = fresh_status();
  /* raw() hands on the returned bytes as they are. They already carry the prefix that a byte-array
     argument needs, so wrapping them in bytes_value would prefix them twice. */
  KestraneByteBuffer derived = hostbind_kestrane_hostbind_fn_func_derive_address(raw(key.data, (size_t)key.len), &s);
  /* A string returned on its own has neither length prefix nor terminator, unlike the byte arrays
     here, so its length is compared directly and its bytes with memcmp. */
  CHECK(s.code == 0 && (size_t)derived.len == strlen(address) && memcmp(derived.data, address, strlen(address)) == 0,
        "the address is the public key's");
  release(derived);

  s = fresh_status();
  KestraneByteBuffer sig =
      hostbind_kestrane_hostbind_fn_method_kestrane_sign_data(clone_of(h), bytes_value("data", 4), &s);
  /* 4 bytes of prefix and 64 of signature. */
  CHECK(s.code == 0 && sig.len == 68, "a 64-byte signature");
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_verify_signature(
            clone_of(h), raw(key.data, (size_t)key.len), bytes_value("data", 4), raw(sig.data, (size_t)sig.len), &s) == 1,
        "the signature verifies");
  s = fresh_status();
  /* A failed call could also return 0, so the code is checked as well: a signature over other
     bytes has to be a plain "no", not an error. */
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_verify_signature(
            clone_of(h), raw(key.data, (size_t)key.len), bytes_value("datA", 4), raw(sig.data, (size_t)sig.len), &s) == 0 &&
            s.code == 0,
        "over other bytes it does not");
  s = fresh_status();
  /* sig.data + 4 steps over the old prefix, and bytes_value writes a new one for 63 bytes. The
     argument is thus well formed and only the signature inside is too short, which is reported as
     an error and not as a negative answer. */
  hostbind_kestrane_hostbind_fn_method_kestrane_verify_signature(clone_of(h), raw(key.data, (size_t)key.len),
                                                                 bytes_value("data", 4), bytes_value(sig.data + 4, 63), &s);
  expect_error(&s, "MLS error: Signature verification failed: Invalid signature format: signature error",
               "a 63-byte signature");
  s = fresh_status();
  /* Cut short in the same way: the prefix is skipped and 31 of the 32 key bytes are wrapped anew,
     while the signature stays intact so that only the key can be at fault. */
  hostbind_kestrane_hostbind_fn_method_kestrane_verify_signature(clone_of(h), bytes_value(key.data + 4, 31),
                                                                 bytes_value("data", 4), raw(sig.data, (size_t)sig.len), &s);
  expect_error(&s, "MLS error: Invalid public key: Invalid Ed25519 public key: signature error", "a 31-byte key");
  release(sig);
  release(key);

  s = fresh_status();
  KestraneByteBuffer assertion =
      hostbind_kestrane_hostbind_fn_method_kestrane_identity_assertion(clone_of(h), bytes_value("", 0), &s);
  /* Signing empty input is allowed; the 4 is the length prefix again. */
  CHECK(s.code == 0 && assertion.len == 4 + 96, "an assertion of nothing is 96 bytes");
  s = fresh_status();
  /* This call gets the assertion alone, with no handle and no address, so the address it returns
     can only come from the assertion's own bytes. */
  KestraneByteBuffer asserted = hostbind_kestrane_hostbind_fn_func_verify_identity_assertion(
      raw(assertion.data, (size_t)assertion.len), &s);
  CHECK(s.code == 0 && (size_t)asserted.len == strlen(address) && memcmp(asserted.data, address, strlen(address)) == 0,
        "the assertion names this address");
  release(asserted);
  release(assertion);

  /* Invites, signed and not, with and without a petname. */
  for (int sign = 0; sign <= 1; ++sign) {
    Enc pet = {0};
    /* The petname is optional: a byte 1 says it is present, then the string follows with its own
       prefix. */
    put_u8(&pet, 1);
    put_str(&pet, "Alice");
    s = fresh_status();
    KestraneByteBuffer invite =
        hostbind_kestrane_hostbind_fn_method_kestrane_create_invite(clone_of(h), done(&pet), (int8_t)sign, &s);
    CHECK(s.code == 0 && invite.len > 0, "create_invite sign=%d", sign);
    s = fresh_status();
    KestraneByteBuffer parsed = hostbind_kestrane_hostbind_fn_func_parse_invite(raw(invite.data, (size_t)invite.len), &s);
    Dec r = {parsed.data, (size_t)parsed.len, 0, 0};
    char *a = get_blob(&r, NULL);
    /* The second field is not checked, but it has to be read so that the reader stands at the
       petname's presence byte. */
    free(get_blob(&r, NULL));
    int has_pet = (int)get_uint(&r, 1);
    /* A missing petname leaves NULL, which the check below tests before strcmp, so it fails as a
       check and does not crash. */
    char *petname = has_pet ? get_blob(&r, NULL) : NULL;
    int is_signed = (int)get_uint(&r, 1);
    /* is_signed is compared with the flag given to create_invite, so an unsigned invite that reads
       as signed fails just as the reverse does. */
    CHECK(s.code == 0 && !r.bad && strcmp(a, address) == 0 && petname && strcmp(petname, "Alice") == 0 &&
              is_signed == sign,
          "parse_invite of create_invite sign=%d", sign);
    free(a);
    free(petname);
    release(parsed);
    release(invite);
  }
  /* Room for 65 letters and the terminator: one letter over the limit of 64, the smallest name
     that has to be refused. */
  char long_name[66];
  memset(long_name, 'x', 65);
  long_name[65] = '\0';
  Enc pet = {0};
  put_u8(&pet, 1);
  put_str(&pet, long_name);
  s = fresh_status();
  KestraneByteBuffer refused = hostbind_kestrane_hostbind_fn_method_kestrane_create_invite(clone_of(h), done(&pet), 1, &s);
  /* Reached only if the name was wrongly accepted. The invite is then released, and expect_error
     still reports the failure because the code is 0. */
  if (s.code == 0) release(refused);
  expect_error(&s, "MLS error: Serialization failed: Invite petname is 65 bytes, maximum is 64", "a 65-byte petname");
}

/* B's key package to A; A encrypts, B joins from the parked Welcome and
 * decrypts; a reply; the refusals. */
static void test_session(uint64_t a, const char *a_addr, uint64_t b, const char *b_addr) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer kp = hostbind_kestrane_hostbind_fn_method_kestrane_mls_generate_key_package(clone_of(b), &s);
  Dec r = {kp.data, (size_t)kp.len, 0, 0};
  char *package_id = get_blob(&r, NULL);
  char *user = get_blob(&r, NULL);
  size_t kp_len = 0;
  char *kp_data = get_blob(&r, &kp_len);
  /* The initialisers run from left to right, so the creation time is read before the expiry, as
     the record has them. */
  uint64_t created = get_uint(&r, 8), expires = get_uint(&r, 8);
  int synced = (int)get_uint(&r, 1);
  /* r.at == r.len demands that the record ends here, so a field added to the key package shows up
     as a failure. The owner is named by B's address, not by the user name "bob" given to the
     handle. */
  CHECK(s.code == 0 && !r.bad && r.at == r.len && strcmp(user, b_addr) == 0 && kp_len > 0 && expires > created &&
            !synced,
        "a key package of B");
  /* package_id and kp_data are copies, so they stay usable for the calls below after the record is
     released. */
  release(kp);

  /* The pool lists it until it is marked synced. */
  s = fresh_status();
  KestraneByteBuffer pending = hostbind_kestrane_hostbind_fn_method_kestrane_mls_get_pending_key_packages(clone_of(b), &s);
  /* data[3] is the low byte of the big-endian count. At least one is asked for, not exactly one,
     so other packages in the pool do no harm. */
  CHECK(s.code == 0 && pending.len > 4 && pending.data[3] >= 1, "the pool lists it");
  release(pending);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_mark_key_package_synced(clone_of(b), text(package_id), &s);
  CHECK(s.code == 0, "mark synced");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_mark_key_package_synced(clone_of(b), text("no-such-id"), &s);
  CHECK(s.code == 0, "an unknown id is no error");

  s = fresh_status();
  /* Nothing is carried between these two handles, so A can reach B only after this import. It has
     to come before the first encryption. */
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(clone_of(a), text(b_addr),
                                                                       bytes_value(kp_data, kp_len), &s);
  CHECK(s.code == 0, "A imports B's key package");
  s = fresh_status();
  /* No separate call sets up the session: this first encryption does, and it leaves the Welcome
     for B parked with A, where it is fetched below. */
  KestraneByteBuffer sealed = hostbind_kestrane_hostbind_fn_method_kestrane_mls_encrypt_for_user(
      clone_of(a), text(b_addr), bytes_value("hello", 5), &s);
  Encrypted m = {0};
  /* The reads follow the order of the puts in encrypted_value, so m can be encoded again and
     handed to B. */
  r = (Dec){sealed.data, (size_t)sealed.len, 0, 0};
  m.group_id = get_blob(&r, NULL);
  m.message_type = get_blob(&r, NULL);
  m.epoch = get_uint(&r, 8);
  m.ciphertext = get_blob(&r, &m.ciphertext_len);
  m.sender_id = get_blob(&r, NULL);
  m.timestamp_ms = get_uint(&r, 8);
  /* The session's id names both addresses, in the session's own order. */
  char wanted_group[256], other_order[256];
  snprintf(wanted_group, sizeof wanted_group, "session:%s:%s", a_addr, b_addr);
  snprintf(other_order, sizeof other_order, "session:%s:%s", b_addr, a_addr);
  /* Either order of the two addresses is accepted, and nothing else. If the id has B's address
     first, wanted_group takes that form; from here on it holds the exact id that B's join has to
     report. */
  if (strcmp(m.group_id, other_order) == 0) memcpy(wanted_group, other_order, sizeof wanted_group);
  CHECK(s.code == 0 && !r.bad && strcmp(m.group_id, wanted_group) == 0 && strcmp(m.message_type, "Application") == 0 &&
            strcmp(m.sender_id, a_addr) == 0,
        "A encrypts for B in %s", m.group_id);
  release(sealed);

  s = fresh_status();
  KestraneByteBuffer parked = hostbind_kestrane_hostbind_fn_method_kestrane_mls_get_pending_welcome(clone_of(a), text(b_addr), &s);
  r = (Dec){parked.data, (size_t)parked.len, 0, 0};
  Welcome w = {0};
  /* The presence byte is consumed inside this check, and the reads below count on the reader
     standing just behind it. */
  CHECK(s.code == 0 && get_uint(&r, 1) == 1, "A parked the Welcome");
  w.group_id = get_blob(&r, NULL);
  w.welcome_data = get_blob(&r, &w.welcome_len);
  w.inviter_id = get_blob(&r, NULL);
  /* The optional field is read only if its presence byte is 1, then dropped. Without this step the
     timestamp would be read from the wrong place. */
  if (get_uint(&r, 1) == 1) free(get_blob(&r, NULL));
  w.timestamp_ms = get_uint(&r, 8);
  CHECK(!r.bad && strcmp(w.inviter_id, a_addr) == 0, "the Welcome names A");
  release(parked);

  s = fresh_status();
  /* The refused join comes before the good one on purpose of the check: since the same Welcome
     then works, a refusal for the empty id has not used up the Welcome or B's key package. */
  KestraneByteBuffer details = hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone_of(b), welcome_value(&w, ""), &s);
  expect_error(&s, "MLS error: Invalid group id: Group ID cannot be empty", "a Welcome without a group id");
  s = fresh_status();
  details = hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone_of(b), welcome_value(&w, NULL), &s);
  r = (Dec){details.data, (size_t)details.len, 0, 0};
  char *joined = get_blob(&r, NULL);
  /* The details begin with the group id; the rest of the record is not read. */
  CHECK(s.code == 0 && strcmp(joined, wanted_group) == 0, "B joins %s", joined);
  free(joined);
  release(details);

  s = fresh_status();
  /* This can work only after the join, which gave B the keys of the session. */
  KestraneByteBuffer plain = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt(clone_of(b), encrypted_value(&m, NULL, NULL), &s);
  /* The result is an optional byte array: 1 presence byte, 4 bytes of length and 5 of text make
     10, and the text starts at offset 5. */
  CHECK(s.code == 0 && plain.len == 1 + 4 + 5 && plain.data[0] == 1 && memcmp(plain.data + 5, "hello", 5) == 0,
        "B decrypts hello");
  release(plain);
  s = fresh_status();
  /* The same message encoded a second time, byte for byte. B has already opened it, so decrypting
     it again has to fail. */
  plain = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt(clone_of(b), encrypted_value(&m, NULL, NULL), &s);
  char replay[512];
  /* The code is checked before error_text takes the status. Only the start of the message is
     compared below, so the layer's own wording for a replay may change. */
  CHECK(s.code == 1, "a replay is refused");
  error_text(&s, replay, sizeof replay);
  CHECK(strncmp(replay, "MLS error: ", 11) == 0, "the replay's refusal is an MLS error: %s", replay);
  s = fresh_status();
  /* m has already been opened once, yet the refusal is about the group id, so the id is checked
     before the replay is noticed. */
  plain = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt(clone_of(b), encrypted_value(&m, "", NULL), &s);
  expect_error(&s, "MLS error: Invalid group id: Group ID cannot be empty", "mls_decrypt without a group id");

  /* The reply, B to A, over the same session. */
  s = fresh_status();
  /* B imported no key package of A's; joining the session is enough to send in it. */
  sealed = hostbind_kestrane_hostbind_fn_method_kestrane_mls_encrypt_for_user(clone_of(b), text(a_addr),
                                                                              bytes_value("hi back", 7), &s);
  Encrypted reply = {0};
  r = (Dec){sealed.data, (size_t)sealed.len, 0, 0};
  reply.group_id = get_blob(&r, NULL);
  reply.message_type = get_blob(&r, NULL);
  reply.epoch = get_uint(&r, 8);
  reply.ciphertext = get_blob(&r, &reply.ciphertext_len);
  reply.sender_id = get_blob(&r, NULL);
  reply.timestamp_ms = get_uint(&r, 8);
  CHECK(s.code == 0 && strcmp(reply.group_id, m.group_id) == 0, "B replies in the same session");
  release(sealed);
  s = fresh_status();
  /* The variant that works from the sender takes the same record as mls_decrypt. The reply is 1 +
     4 + 7 = 12 bytes, again with the text at offset 5. */
  plain = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt_from_user(clone_of(a), encrypted_value(&reply, NULL, NULL), &s);
  CHECK(s.code == 0 && plain.len == 1 + 4 + 7 && memcmp(plain.data + 5, "hi back", 7) == 0, "A decrypts the reply");
  release(plain);

  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_mls_has_session(clone_of(a), text(b_addr), &s) == 1, "A has it");
  s = fresh_status();
  KestraneByteBuffer peers = hostbind_kestrane_hostbind_fn_method_kestrane_mls_list_sessions(clone_of(b), &s);
  /* A list is a 4-byte count followed by its items. Strings inside a list do carry their length
     prefix, so get_blob reads them. */
  r = (Dec){peers.data, (size_t)peers.len, 0, 0};
  CHECK(get_uint(&r, 4) == 1, "B lists one session");
  char *peer = get_blob(&r, NULL);
  CHECK(strcmp(peer, a_addr) == 0, "with A");
  free(peer);
  release(peers);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_clear_pending_welcome(clone_of(a), text(b_addr), &s);
  CHECK(s.code == 0, "clear the parked Welcome");
  s = fresh_status();
  parked = hostbind_kestrane_hostbind_fn_method_kestrane_mls_get_pending_welcome(clone_of(a), text(b_addr), &s);
  /* An absent optional is one zero byte, so a length of 1 rules out a leftover record. */
  CHECK(s.code == 0 && parked.len == 1 && parked.data[0] == 0, "nothing parked any more");
  release(parked);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_mls_delete_session(clone_of(a), text(b_addr), &s);
  CHECK(s.code == 0, "A deletes the session");
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_mls_has_session(clone_of(a), text(b_addr), &s) == 0, "gone");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_rekey_session(clone_of(a), text(b_addr), &s);
  char rekey[512];
  CHECK(s.code == 1, "no session to re-key");
  error_text(&s, rekey, sizeof rekey);
  /* Only the prefix and the peer's address are looked for, not the full sentence. */
  CHECK(strncmp(rekey, "MLS error: ", 11) == 0 && strstr(rekey, b_addr) != NULL, "re-key refusal: %s", rekey);

  free(package_id);
  free(user);
  free(kp_data);
  free(m.group_id), free(m.message_type), free(m.ciphertext), free(m.sender_id);
  free(reply.group_id), free(reply.message_type), free(reply.ciphertext), free(reply.sender_id);
  free(w.group_id), free(w.welcome_data), free(w.inviter_id);
}

/* The host index of a code-1 status, read before error_text releases it. */
static int32_t error_index(const KestraneCallStatus *s) {
  /* The index is the first 4 bytes of the error buffer. The result is 0 when the call succeeded,
     when it failed with a code other than 1, or when the buffer is too short to hold an index. */
  return s->code == 1 && s->error_buf.len >= 4 ? (int32_t)read_u32(s->error_buf.data) : 0;
}

/* A failure of the MLS layer under a session call reads "MLS error: " once,
 * then the layer's own text. */
static void test_mls_error_prefix_once(uint64_t h, const char *peer) {
  static const char kPrefix[] = "MLS error: ";
  /* The terminator is left out: 11 characters, so got + n is where the layer's own text has to
     begin. */
  const size_t n = sizeof kPrefix - 1;
  char group[256];
  /* The peer stands at both ends, so this id cannot be the slot between the handle and that peer. */
  snprintf(group, sizeof group, "session:%s:%s", peer, peer);
  /* The Welcome's bytes are nonsense too, but the expected text is the slot mismatch, so the slot
     is compared before those bytes are judged. The fields point at literals and locals and are not
     to be freed. */
  Welcome w = {.group_id = group, .welcome_data = "not a Welcome", .welcome_len = 13, .inviter_id = (char *)peer};
  struct {
    const char *what;
    int join;
    const char *layer_text;
  } cases[] = {{"mls_join_session of a Welcome for another slot", 1, "Welcome session-slot mismatch: "},
               {"mls_import_key_package of bytes that are no key package", 0, "Invalid key package: "}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KestraneCallStatus s = fresh_status();
    /* The import returns no buffer. The comma expression gives its branch an empty one, so both
       branches have the same type and one release serves both. */
    KestraneByteBuffer r =
        cases[i].join ? hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone_of(h), welcome_value(&w, NULL), &s)
                      : (hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(
                             clone_of(h), text(peer), bytes_value("not a key package", 17), &s),
                         (KestraneByteBuffer){0, 0, NULL});
    release(r);
    const int32_t index = error_index(&s);
    char got[1024];
    error_text(&s, got, sizeof got);
    /* A doubled prefix is caught by the second comparison: for "MLS error: MLS error: Invalid ..."
       the text at got + n would start with "MLS error" and not with the layer's words. */
    CHECK(index == KESTRANE_FFI_ERROR_MLS && strncmp(got, kPrefix, n) == 0 &&
              strncmp(got + n, cases[i].layer_text, strlen(cases[i].layer_text)) == 0,
          "%s: index %d, \"%s\"", cases[i].what, index, got);
  }
}

/* A string inside a record argument that is not UTF-8 is refused as a
 * top-level one is: code 1, InvalidArgument, naming the argument. */
static void test_record_strings_not_utf8(uint64_t h) {
  /* The byte 0xff cannot occur anywhere in UTF-8, and the letters on both sides keep it in the
     middle of an otherwise ordinary string. */
  char bad[] = {'s', (char)0xff, 'x', 0};
  Encrypted m = {.group_id = "session:a:b", .message_type = "Application", .ciphertext = "c", .ciphertext_len = 1,
                 .sender_id = "a"};
  /* A copy with a single field changed, so each case has exactly one bad string and the refusal
     cannot come from another field. */
  Encrypted bad_sender = m;
  bad_sender.sender_id = bad;
  Welcome w = {.group_id = "session:a:b", .welcome_data = "w", .welcome_len = 1, .inviter_id = "a"};
  Welcome bad_inviter = w;
  bad_inviter.inviter_id = bad;
  enum { DECRYPT, DECRYPT_FROM_USER, JOIN, PROCESS };
  const struct {
    const char *what;
    int call;
    /* Encoded once, when the table is built, and handed to exactly one call in the loop below. */
    KestraneByteBuffer arg;
    /* The name of the argument, not of the field inside it: a bad group id and a bad sender id are
       both reported under "encrypted". */
    const char *arg_name;
  } cases[] = {
      {"mls_decrypt, group id", DECRYPT, encrypted_value(&m, bad, NULL), "encrypted"},
      {"mls_decrypt, sender id", DECRYPT, encrypted_value(&bad_sender, NULL, NULL), "encrypted"},
      {"mls_decrypt_from_user, message type", DECRYPT_FROM_USER, encrypted_value(&m, NULL, bad), "encrypted"},
      {"mls_join_session, group id", JOIN, welcome_value(&w, bad), "welcome"},
      {"mls_process_welcome, inviter id", PROCESS, welcome_value(&bad_inviter, NULL), "welcome"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer r = {0, 0, NULL};
    switch (cases[i].call) {
      case DECRYPT: r = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt(clone_of(h), cases[i].arg, &s); break;
      case DECRYPT_FROM_USER:
        r = hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt_from_user(clone_of(h), cases[i].arg, &s);
        break;
      case JOIN: r = hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone_of(h), cases[i].arg, &s); break;
      case PROCESS:
        r = hostbind_kestrane_hostbind_fn_method_kestrane_mls_process_welcome(clone_of(h), cases[i].arg, &s);
        break;
    }
    /* A refused call hands back an empty buffer, which is checked here, so r needs no release. */
    CHECK(r.data == NULL && r.len == 0, "%s: the zero value", cases[i].what);
    /* The index and the code are both taken now, because error_text below releases the error they
       are read with. */
    const int32_t index = error_index(&s);
    const int code = s.code;
    char want[256], got[1024];
    snprintf(want, sizeof want, "Invalid argument: Failed to convert arg '%s':\ninvalid UTF-8 in string",
             cases[i].arg_name);
    error_text(&s, got, sizeof got);
    CHECK(code == 1 && index == KESTRANE_FFI_ERROR_INVALID_ARGUMENT && strcmp(got, want) == 0,
          "%s: code %d, index %d, \"%s\"", cases[i].what, code, index, got);
  }
}

/* ---- a session established through the handle's own road ---- */


/* The texts the establishment test sends: no frame may carry one in the clear. */
static const char *const sealed_texts[] = {"queued one", "queued two", "queued three", "the eagle lands at noon",
                                           "sent while you were away"};

/* Every frame waiting in `from`'s Internet queue, fed to `to` as sent by
 * `from_addr`; a Welcome or key package is confirmed as sent. Returns the
 * frames moved; the last frame's bytes go to `last` when asked. */
static int pump(uint64_t from, const char *from_addr, uint64_t to, uint8_t *last, size_t *last_len, size_t cap) {
  int moved = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(from), &s);
    Dec r = {b.data, (size_t)b.len, 0, 0};
    /* The loop ends when no frame is left, and also, without a failed check, when the call itself
       fails; callers notice that through the returned count or the checks that follow. Answers
       provoked by a delivery go into the receiver's queue, not this one, so a full exchange takes
       a pump in each direction. */
    if (s.code != 0 || get_uint(&r, 1) != 1) {
      release(b);
      return moved;
    }
    char *id = get_blob(&r, NULL);
    /* The second field is unused and read only to reach the frame's data behind it. */
    free(get_blob(&r, NULL));
    size_t n = 0;
    char *data = get_blob(&r, &n);
    release(b);
    /* Each frame moved is searched for every listed text, so a new message in the establishment
       test is covered only if its text is added to sealed_texts. */
    for (size_t t = 0; t < sizeof sealed_texts / sizeof sealed_texts[0]; ++t)
      CHECK(!holds_bytes((const uint8_t *)data, n, sealed_texts[t]), "a frame carries \"%s\" in the clear", sealed_texts[t]);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(id), &s);
    CHECK(s.code == 0, "internet_confirm_sent");
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(from_addr),
                                                                             bytes_value(data, n), &s);
    CHECK(s.code == 0, "internet_message_received");
    /* A frame larger than `cap` is skipped and the earlier contents stay. The caller starts
       *last_len at 0, so it can tell that nothing was stored. */
    if (last && n <= cap) {
      memcpy(last, data, n);
      *last_len = n;
    }
    free(id);
    free(data);
    ++moved;
  }
}

/* The next frame in `from`'s Internet queue, confirmed sent and not delivered. */
static size_t take_frame(uint64_t from, uint8_t *out, size_t cap) {
  /* Returns 0 when the queue is empty, when the call fails, or when the frame does not fit. The
     caller alone holds the frame afterwards and decides when, and in what form, the other side
     gets it. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(from), &s);
  Dec r = {b.data, (size_t)b.len, 0, 0};
  size_t n = 0;
  if (s.code == 0 && get_uint(&r, 1) == 1) {
    char *id = get_blob(&r, NULL);
    free(get_blob(&r, NULL));
    char *data = get_blob(&r, &n);
    /* A frame that is too long counts as none and is not cut off, since half a frame could not be
       delivered later. It is still confirmed as sent. */
    if (n <= cap) memcpy(out, data, n); else n = 0;
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(from), text(id), &s);
    free(id);
    free(data);
  }
  release(b);
  return n;
}

/* Copies the bytes from `from` up to but not including `to`, both pointing into the same text. */
static void put_text(Enc *e, const char *from, const char *to) { put(e, from, (size_t)(to - from)); }
static void put_number(Enc *e, unsigned long long v) {
  /* The largest 64-bit value has 20 digits, so 24 leaves room for the terminator. */
  char digits[24];
  int len = snprintf(digits, sizeof digits, "%llu", v);
  put(e, digits, (size_t)len);
}

/* A sealed frame rewritten, as anyone on the path could: its MLS header (and
 * the envelope's epoch) name the next epoch, under a fresh message id. The
 * header is read before anything is authenticated. Returns 0 when the frame
 * is not of the expected form. */
static int forge_next_epoch(const uint8_t *frame, size_t n, Enc *out) {
  /* A terminated, writable copy: strstr needs the terminator, and the message id is changed in
     place further down, while the caller's frame has to stay genuine for its later delivery. */
  char *t = (char *)malloc(n + 1);
  memcpy(t, frame, n);
  t[n] = '\0';
  /* The sealed envelope is JSON held as a string inside the frame's JSON, so its quotes appear
     with a backslash before them. The id searched below belongs to the outer level and has plain
     quotes. */
  static const char kEpoch[] = "\\\"epoch\\\":";
  static const char kCiphertext[] = "\\\"ciphertext\\\":[";
  char *epoch = strstr(t, kEpoch);
  char *array = strstr(t, kCiphertext);
  char *id = strstr(t, "\"id\":\"");
  /* The epoch has to stand before the ciphertext, because the new frame is stitched together from
     left to right in that order. */
  if (!epoch || !array || !id || epoch > array) {
    free(t);
    return 0;
  }
  static uint8_t bytes[70000];
  size_t count = 0;
  char *p = array + strlen(kCiphertext);
  /* Turns the decimal list back into bytes: "[12,255]" gives 12 and 255 and stops at the bracket.
     Where there is no number, strtoul does not advance, so the loop runs until the array is full
     and the test for the closing bracket then rejects the frame. */
  while (*p && *p != ']' && count < sizeof bytes) {
    bytes[count++] = (uint8_t)strtoul(p, &p, 10);
    if (*p == ',') ++p;
  }
  /* MLSMessage: version, wire format, then the group id behind its varint length, then the epoch. */
  size_t at = 4, length = 0;
  /* The top two bits give the size of the length itself. With 00 it is one byte, so 0x20 means 32;
     otherwise two bytes are read and 14 bits kept, so 0x40 0x61 means 97. Lengths up to 16383 are
     covered. */
  if ((bytes[at] >> 6) == 0) {
    length = bytes[at] & 0x3f;
    at += 1;
  } else {
    length = ((size_t)(bytes[at] & 0x3f) << 8) | bytes[at + 1];
    at += 2;
  }
  at += length;
  /* `at` now stands on the first epoch byte. The list has to be properly closed and hold all 8
     bytes of the epoch before any of them is changed. */
  if (*p != ']' || at + 8 > count) {
    free(t);
    return 0;
  }
  /* Adds one to the 8-byte big-endian epoch, all in the loop's condition: it moves on to the next
     higher byte only when a byte wraps to 0. An epoch ending in 01 ff becomes 02 00, while one
     ending in 05 stops after a single step at 06. */
  for (int i = 7; i >= 0 && ++bytes[at + (size_t)i] == 0; --i) {
  }
  /* Index 6 is the first character after "id":" and is set to a digit that differs from the old
     one. With its own id the forged frame is not the same message as the genuine one, which is
     delivered afterwards and has to be shown. */
  id[6] = id[6] == '0' ? '1' : '0';
  char *epoch_digits = epoch + strlen(kEpoch);
  char *after_epoch = NULL;
  unsigned long long outer = strtoull(epoch_digits, &after_epoch, 10);
  /* The text is rebuilt and not patched, since numbers can grow: 9 becomes 10, and a ciphertext
     byte of 99 may become 100. The pieces are the text up to the epoch, the new epoch, the text up
     to the list, the new list, and the rest from the closing bracket. The caller frees out->data. */
  put_text(out, t, epoch_digits);
  put_number(out, outer + 1);
  put_text(out, after_epoch, array + strlen(kCiphertext));
  for (size_t i = 0; i < count; ++i) {
    if (i) put_u8(out, ',');
    put_number(out, bytes[i]);
  }
  put_text(out, p, t + n);
  free(t);
  return 1;
}

/* No network is involved: the handle is started and told that the Internet is up, and pump or
   take_frame then carries its frames by hand. */
static void connect_internet(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "internet_status_changed");
}


/* Bob sends his key package when he first hears from Alice; Alice, who
 * exchanges none on her own, establishes the session by hand, and then her
 * messages travel sealed. */
static void test_establishment(const char *root) {
  /* The names differ from the "alice" and "bob" that main still holds open under the same root, so
     these two have stores of their own. Only Bob exchanges keys by himself, and both are
     Internet-only so that their frames end up in the queue pump reads. */
  uint64_t alice = make_handle_with("alice2", root, 0, 1), bob = make_handle_with("bob2", root, 1, 1);
  char a[128], b[128], events[32768];
  local_address(alice, a, sizeof a);
  local_address(bob, b, sizeof b);
  connect_internet(alice);
  connect_internet(bob);

  CHECK(readiness(alice, b) == NO_KEY_PACKAGE, "a stranger has no key package");
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  char got[512];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Session not ready: NoKeyPackage") == 0, "establishing without a key package: \"%s\"", got);

  /* Blocked, he is refused before anything else; unblocked, he starts
   * over from a fresh key-package exchange. */
  s = fresh_status();
  /* The status of this call is not checked; the refusal that follows shows that the block took
     hold. */
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text(b), &s);
  s = fresh_status();
  w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  char blocked[256];
  snprintf(blocked, sizeof blocked, "User is blocked: %s", b);
  expect_error(&s, blocked, "establishing with a blocked user");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_unblock_user(clone_of(alice), text(b), &s);
  CHECK(readiness(alice, b) == NO_KEY_PACKAGE, "unblocked, he has no key package yet");

  /* Alice makes herself known; Bob answers with his key package. */
  s = fresh_status();
  /* The 4 bytes are an argument already in its encoded form, a big-endian 1. The length is given
     by hand because the value starts with zero bytes. */
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(alice), text(b), raw("\0\0\0\1", 4), &s);
  CHECK(s.code == 0, "send_presence_update");
  if (s.code == 0) release(pid);
  /* The order matters: Bob sends his key package only once he has heard from Alice, so with the
     two pumps swapped there would be nothing of his to move yet. */
  CHECK(pump(alice, a, bob, NULL, NULL, 0) >= 1, "Alice's presence reaches Bob");
  CHECK(pump(bob, b, alice, NULL, NULL, 0) >= 1, "Bob's key package reaches Alice");
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(clone_of(alice), text(b), &s) == 1,
        "Alice holds Bob's key package");
  CHECK(readiness(alice, b) == HAVE_KEY_PACKAGE, "readiness HaveKeyPackage");

  s = fresh_status();
  /* The call refused twice above now succeeds, since the key package is there. The Welcome
     returned is only inspected; Bob gets his through Alice's queue in the rounds below. */
  w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  Dec r = {w.data, (size_t)w.len, 0, 0};
  CHECK(s.code == 0 && get_uint(&r, 1) == 1, "establish_secure_session returns the Welcome");
  char *group = get_blob(&r, NULL);
  size_t welcome_len = 0;
  free(get_blob(&r, &welcome_len));
  char *inviter = get_blob(&r, NULL);
  CHECK(!r.bad && strncmp(group, "session:", 8) == 0 && welcome_len > 0 && strcmp(inviter, a) == 0,
        "a Welcome for %s from Alice", group);
  free(group);
  free(inviter);
  if (s.code == 0) release(w);
  CHECK(readiness(alice, b) == SESSION_PENDING, "readiness SessionPending");
  /* Three messages while the session waits for its confirmation: queued. */
  for (int i = 0; i < 3; ++i) {
    /* Encryption is required and there is no confirmed session yet, but the queue flag set in
       make_handle_with makes the handle accept the message and keep it. The arguments are encoded
       anew for each call. */
    s = fresh_status();
    Enc queued_prio = {0};
    put_u32(&queued_prio, 2);
    Enc no_reply = {0};
    put_u8(&no_reply, 0);
    KestraneByteBuffer qid = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
        clone_of(alice), text(b), text(sealed_texts[i]), done(&queued_prio), done(&no_reply), &s);
    CHECK(s.code == 0, "a message queued for the pending session (code %d)", (int)s.code);
    if (s.code == 0) release(qid);
  }
  s = fresh_status();
  w = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(clone_of(alice), text(b), &s);
  /* The absent optional, one zero byte, and code 0: asking again is not an error and starts no
     second session. */
  CHECK(s.code == 0 && w.len == 1 && w.data[0] == 0, "a second call finds the session and returns nothing");
  if (s.code == 0) release(w);

  /* The Welcome reaches Bob; what he answers confirms the session. */
  for (int round = 0; round < 4; ++round) {
    /* One pump moves only what is already waiting, and each delivery may provoke an answer, so the
       exchange needs several rounds. A round with nothing to do is harmless: pump returns 0. */
    pump(alice, a, bob, NULL, NULL, 0);
    pump(bob, b, alice, NULL, NULL, 0);
  }
  CHECK(readiness(bob, a) == SESSION_CONFIRMED, "Bob confirmed the session (%d)", readiness(bob, a));
  CHECK(readiness(alice, b) == SESSION_CONFIRMED, "Alice confirmed the session (%d)", readiness(alice, b));
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"secure_session_established\"") != NULL, "Alice raises the confirmation: %s",
        events);
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"secure_session_established\"") != NULL, "Bob raises the confirmation: %s",
        events);
  /* The queued messages reached Bob once the session confirmed, in order. */
  {
    /* These are still Bob's events from the last drain, so this has to stay ahead of the next one.
       Each search starts at the previous hit; a text that is missing or out of order leaves NULL
       and fails the check. */
    const char *one = strstr(events, sealed_texts[0]);
    const char *two = one ? strstr(one, sealed_texts[1]) : NULL;
    const char *three = two ? strstr(two, sealed_texts[2]) : NULL;
    CHECK(one && two && three, "the three queued messages arrive in order: %s", events);
  }

  /* Now a message goes sealed: its text is nowhere in the frame. */
  const char *secret = "the eagle lands at noon";
  s = fresh_status();
  Enc prio = {0};
  put_u32(&prio, 2);
  Enc none = {0};
  put_u8(&none, 0);
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      clone_of(alice), text(b), raw(secret, strlen(secret)), done(&prio), done(&none), &s);
  CHECK(s.code == 0, "send_message over the session");
  if (s.code == 0) release(id);
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_sent\"") != NULL && strstr(events, secret) != NULL &&
            strstr(events, "__MLS_ENC__") == NULL,
        "Alice's message_sent carries the text she sent, not the sealed envelope: %s", events);
  static uint8_t frame[65536];
  size_t frame_len = 0;
  /* pump overwrites `frame` with each delivery, so this is the last frame moved. A length above 0
     also shows that it fitted. */
  CHECK(pump(alice, a, bob, frame, &frame_len, sizeof frame) >= 1 && frame_len > 0, "the message leaves");
  CHECK(!holds_bytes(frame, frame_len, secret), "the frame does not carry the text");
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_received\"") != NULL && strstr(events, secret) != NULL,
        "Bob receives the text: %s", events);

  /* A forged frame of the next epoch is left unacknowledged and the session
   * stays; the genuine frame still lands afterwards. */
  {
    /* The same text as the message Bob has just received. The checks below depend on his events
       having been drained above, or the earlier delivery would pass for this one. */
    const char *forged_text = "the eagle lands at noon";
    s = fresh_status();
    Enc fprio = {0};
    put_u32(&fprio, 2);
    Enc freply = {0};
    put_u8(&freply, 0);
    id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(clone_of(alice), text(b), text(forged_text),
                                                                    done(&fprio), done(&freply), &s);
    CHECK(s.code == 0, "a message to forge from");
    if (s.code == 0) release(id);
    /* Taken from the queue and not pumped, so that Bob sees the forged frame first and the genuine
       one only when the test delivers it. */
    size_t genuine_len = take_frame(alice, frame, sizeof frame);
    Enc forged = {0};
    CHECK(genuine_len > 0 && forge_next_epoch(frame, genuine_len, &forged), "a sealed frame to forge");
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text(a),
                                                                             bytes_value(forged.data, forged.len), &s);
    char refused[512];
    int forged_code = s.code;
    error_text(&s, refused, sizeof refused);
    /* The receiving call reports no error for a frame that cannot be opened; that it was rejected
       shows only in the missing event and the unchanged session. */
    CHECK(forged_code == 0, "the forged frame is taken in: %s", refused);
    free(forged.data);
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"message_received\"") == NULL, "the forged frame shows nothing: %s", events);
    s = fresh_status();
    CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_mls_has_session(clone_of(bob), text(a), &s) == 1 &&
              readiness(bob, a) == SESSION_CONFIRMED,
          "Bob keeps his confirmed session after the forged frame");
    s = fresh_status();
    /* Delivered untouched from `frame`, which the forging only read. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text(a),
                                                                             bytes_value(frame, genuine_len), &s);
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, forged_text) != NULL, "the genuine frame lands after the forged one: %s", events);
    /* Whatever Bob queued meanwhile is handed over, so the control messages below start from an
       empty queue. */
    pump(bob, b, alice, NULL, NULL, 0);
  }

  /* Signed control messages between the two: a read receipt and typing. */
  Enc ids = {0};
  /* A list of one string. The id is made up and is not one that send_message returned; the receipt
     is expected to reach Alice all the same. */
  put_u32(&ids, 1);
  put_str(&ids, "00112233-4455-4677-8899-aabbccddeeff");
  s = fresh_status();
  id = hostbind_kestrane_hostbind_fn_method_kestrane_send_read_receipt(clone_of(bob), text(a), done(&ids), &s);
  CHECK(s.code == 0, "send_read_receipt");
  if (s.code == 0) release(id);
  s = fresh_status();
  id = hostbind_kestrane_hostbind_fn_method_kestrane_send_typing_indicator(clone_of(alice), text(b), text("chat-1"), 1,
                                                                           &s);
  CHECK(s.code == 0, "send_typing_indicator");
  if (s.code == 0) release(id);
  /* Each message travels in its sender's own direction, so both pumps are needed before the events
     are read. */
  pump(bob, b, alice, NULL, NULL, 0);
  pump(alice, a, bob, NULL, NULL, 0);
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"read_receipt_received\"") != NULL, "Alice hears the receipt: %s", events);
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"typing_indicator_received\"") != NULL, "Bob sees Alice typing: %s", events);

  /* A re-key goes through; a second inside the rate window is refused. */
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_rekey_session(clone_of(alice), text(b), &s) == 1 && s.code == 0,
        "the first re-key starts (code %d)", (int)s.code);
  s = fresh_status();
  int8_t again = hostbind_kestrane_hostbind_fn_method_kestrane_rekey_session(clone_of(alice), text(b), &s);
  /* The refusal may come as an error or as a plain 0, and either passes. error_text is then called
     only to release the error; the text is not compared. */
  CHECK(s.code != 0 || again == 0, "a second re-key inside the window is refused");
  if (s.code != 0) error_text(&s, got, sizeof got);
  /* The re-key also takes messages both ways, so readiness is judged only after several rounds. */
  for (int round = 0; round < 6; ++round) {
    pump(alice, a, bob, NULL, NULL, 0);
    pump(bob, b, alice, NULL, NULL, 0);
  }
  CHECK(readiness(alice, b) == SESSION_CONFIRMED && readiness(bob, a) == SESSION_CONFIRMED,
        "the re-keyed session is confirmed on both sides (%d, %d)", readiness(alice, b), readiness(bob, a));
  drain_events(bob, events, sizeof events);

  /* Bob goes away; Alice sends; Bob comes back on the same stores, still
   * confirmed, and the message waiting for him arrives. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(bob), &s);
  CHECK(s.code == 0, "stop Bob");
  s = fresh_status();
  /* Bob is stopped and freed before the same user is opened again below, so two handles do not
     work on his stores at once. */
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
  /* Taken from sealed_texts, so pump also checks that this one does not leave in the clear. */
  const char *away = sealed_texts[4];
  s = fresh_status();
  Enc away_prio = {0};
  put_u32(&away_prio, 2);
  Enc away_reply = {0};
  put_u8(&away_reply, 0);
  /* Alice's handle is not told that Bob is gone. The message stays in her queue until the pump
     after his return. */
  id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(clone_of(alice), text(b), text(away), done(&away_prio),
                                                                  done(&away_reply), &s);
  CHECK(s.code == 0, "Alice sends while Bob is away");
  if (s.code == 0) release(id);
  /* The variable now holds the new handle, the one freed at the end. Everything Bob still knows
     comes from his stores. */
  bob = make_handle_with("bob2", root, 1, 1);
  char b_again[128];
  local_address(bob, b_again, sizeof b_again);
  CHECK(strcmp(b_again, b) == 0, "Bob comes back under his address");
  connect_internet(bob);
  CHECK(readiness(bob, a) == SESSION_CONFIRMED, "Bob's session is still confirmed after the restart (%d)",
        readiness(bob, a));
  pump(alice, a, bob, NULL, NULL, 0);
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, away) != NULL, "the message sent while Bob was away arrives: %s", events);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

int main(void) {
  /* A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place. */
  char root[] = "/tmp/kestrane-c-mls-XXXXXX";
  /* Exit code 2 marks a failed set-up, as opposed to 1 for failed checks. */
  if (!mkdtemp(root)) return 2;
  test_before_initialisation();
  /* Both share one directory and are told apart by user name. */
  uint64_t a = make_handle("alice", root), b = make_handle("bob", root);
  char a_addr[128], b_addr[128];
  CHECK(local_address(a, a_addr, sizeof a_addr) && strlen(a_addr) == 44, "A's address: %s", a_addr);
  CHECK(local_address(b, b_addr, sizeof b_addr) && strlen(b_addr) == 44, "B's address: %s", b_addr);
  KestraneCallStatus s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_is_mls_initialized(clone_of(a), &s) == 1, "A is initialised");
  test_identity(a, a_addr);
  test_session(a, a_addr, b, b_addr);
  test_mls_error_prefix_once(a, b_addr);
  test_record_strings_not_utf8(a);
  test_establishment(root);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(a, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(b, &s);
  char cmd[600];
  /* The directory is removed only after the handles over it are freed. If that fails, it is
     reported but does not change the exit code, which depends on the checks alone. */
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
