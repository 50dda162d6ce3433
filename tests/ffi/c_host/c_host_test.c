/* A host written in plain C11 that uses nothing but the public header: the
 * calling contract as a binding generator's runtime sees it. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef KESTRANE_TEST_HOOKS
#include "test_hooks.h"
#endif

/* Calls the library's exports the way a generated binding would, with hand-encoded big-endian
   buffers, and checks each result byte for byte. Arguments are built with Enc or from_bytes and
   pass to the library with the call; returned buffers and error buffers belong to the host and go
   back through release. Handles are counted references, so methods are normally given a clone. The
   host's side of the callbacks is played by static tables of functions that record what they saw
   in file-level counters and a record table, which the tests using them reset. A callback table
   must be registered before a handle is given a callback or store. */
static void release(KestraneByteBuffer b) {
  KestraneCallStatus s = fresh_status();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  CHECK(s.code == 0, "free of a returned buffer failed");
}

/* Makes a library-owned buffer out of host memory. Callers such as bytes_arg pass a local array
   that is gone before the buffer is used, so this relies on the library copying the bytes. A
   buffer that is then passed as an argument must not be released by the caller as well. */
static KestraneByteBuffer from_bytes(const void *data, size_t len) {
  KestraneCallStatus s = fresh_status();
  KestraneHostBytes hb;
  hb.len = (int32_t)len;
  hb.data = (const uint8_t *)data;
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_from_bytes(hb, &s);
  CHECK(s.code == 0, "from_bytes failed");
  return b;
}

/* Compares a status with an expected code and text; for code 1 the text is
 * the lowered error's display text and `index` its host index. */
static void expect_status(KestraneCallStatus *s, int code, int32_t index, const char *text, const char *what) {
  /* A wanted code of 0 with an empty text checks that the call succeeded and wrote no error text. */
  CHECK(s->code == code, "%s: code %d, wanted %d", what, s->code, code);
  const uint8_t *d = s->error_buf.data;
  size_t n = (size_t)s->error_buf.len;
  /* Code 1 carries an encoded error: a four-byte index, a four-byte text length, then the text.
     Other codes carry the bare text. Once the eight header bytes are skipped, both kinds are
     compared by the same check below; a 28-byte buffer, for example, leaves 20 bytes of text. */
  if (code == 1 && n >= 8) {
    int32_t got_index = (int32_t)(((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3]);
    uint32_t len = ((uint32_t)d[4] << 24) | ((uint32_t)d[5] << 16) | ((uint32_t)d[6] << 8) | d[7];
    CHECK(got_index == index, "%s: host index %d, wanted %d", what, got_index, index);
    CHECK(len == n - 8, "%s: text length %u of %zu", what, len, n - 8);
    d += 8;
    n -= 8;
  }
  /* The n == 0 test comes before memcmp because an untouched status has a null data pointer. */
  CHECK(n == strlen(text) && (n == 0 || memcmp(d, text, n) == 0), "%s: text \"%.*s\", wanted \"%s\"", what, (int)n, (const char *)d,
        text);
  /* The error buffer is the host's to give back, and this does it once. The status is then made
     fresh, which lets a test use one status for a whole run of calls. */
  if (s->code != 0) release(s->error_buf);
  *s = fresh_status();
}

/* Checks the number the library reports when it runs and the one the header was compiled with, so
   a header and a library that have drifted apart fail here. */
static void test_contract_version(void) {
  CHECK(ffi_kestrane_hostbind_hostbind_contract_version() == 30u, "contract version");
  CHECK(KESTRANE_CONTRACT_VERSION == 30u, "header's contract version");
}

/* One checksum for a plain function and one for a method of each of two callback interfaces, each
   compared with the constant the header holds for it. A signature that changed on one side only
   shows up as a difference. */
static void test_checksums(void) {
  CHECK(hostbind_kestrane_hostbind_checksum_func_derive_address() == KESTRANE_CHECKSUM_FUNC_DERIVE_ADDRESS,
        "derive_address checksum");
  CHECK(hostbind_kestrane_hostbind_checksum_method_eventcallback_on_event() ==
            KESTRANE_CHECKSUM_METHOD_EVENTCALLBACK_ON_EVENT,
        "on_event checksum");
  CHECK(hostbind_kestrane_hostbind_checksum_method_protocolstatestorageprovider_load() ==
            KESTRANE_CHECKSUM_METHOD_PROTOCOLSTATESTORAGEPROVIDER_LOAD,
        "load checksum");
}

/* Encodes a byte array argument: a four-byte big-endian length, then the bytes. The local buffer
   holds 64 bytes, so n may be at most 60; the longest key used here, 33 bytes, takes 37. */
static KestraneByteBuffer bytes_arg(const uint8_t *key, uint32_t n) {
  uint8_t buf[64];
  buf[0] = (uint8_t)(n >> 24);
  buf[1] = (uint8_t)(n >> 16);
  buf[2] = (uint8_t)(n >> 8);
  buf[3] = (uint8_t)n;
  memcpy(buf + 4, key, n);
  return from_bytes(buf, 4 + n);
}

static void test_derive_address(void) {
  uint8_t key[33];
  /* The array has 33 bytes so that the too-long case still reads inside it. The values run from 1
     to 225 and so fit a byte without wrapping. */
  for (int i = 0; i < 33; ++i) key[i] = (uint8_t)(i * 7 + 1);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  /* Both calls above wrote to the same status, so this one check covers the two of them. */
  CHECK(s.code == 0 && s.error_buf.data == NULL, "a success leaves the status as it was");
  /* A string returned on its own is just its characters, with the buffer's len as its length; the
     four-byte prefix appears only when a string sits inside a larger value. */
  CHECK(a.len == 44 && memcmp(a.data, "kst1", 4) == 0, "a 44-character kst address");
  CHECK(a.len == b.len && memcmp(a.data, b.data, a.len) == 0, "the same key gives the same address");
  release(a);
  release(b);
  /* The result is dropped without a release because a failed call returns the zero value, which
     owns nothing. expect_status releases the error text and resets s for the next call. */
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 31), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 31",
                "31-byte key");
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 33), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 33",
                "33-byte key");
}

/* Status code 1 with the Mls host index and a text that starts "MLS error: " and names `part`. */
static void expect_mls_error(KestraneCallStatus *s, const char *part, const char *what) {
  /* Used where the full wording is not pinned down: only the code, the index, the prefix and one
     telling part of the text are checked. */
  CHECK(s->code == 1, "%s: code %d, wanted 1", what, s->code);
  const uint8_t *d = s->error_buf.data;
  size_t n = (size_t)s->error_buf.len;
  if (s->code == 1 && n >= 8) {
    int32_t got_index = (int32_t)(((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3]);
    CHECK(got_index == KESTRANE_FFI_ERROR_MLS, "%s: host index %d", what, got_index);
    char text[512];
    /* Copied so that strstr has a terminated string to search, since the buffer's text has no NUL.
       Texts over 511 bytes are cut, so part must occur before that point. */
    size_t len = n - 8 < sizeof text - 1 ? n - 8 : sizeof text - 1;
    memcpy(text, d + 8, len);
    text[len] = '\0';
    CHECK(strncmp(text, "MLS error: ", 11) == 0 && strstr(text, part) != NULL, "%s: text \"%s\"", what, text);
  }
  if (s->code != 0) release(s->error_buf);
  *s = fresh_status();
}

/* Reads a big-endian number. Each shifted byte is widened to unsigned first; without the cast, a
   top byte of 0x80 or more would be shifted into the sign bit of an int. */
static uint32_t read_u32(const uint8_t *d) {
  return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

/* RFC 8032, section 7.1, test 1: the key and the signature of the empty message. */
static const uint8_t kRfcKey[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                    0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                    0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
static const uint8_t kRfcSignature[64] = {
    0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
    0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
    0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
    0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};

/* The key's address through the library's own export, NUL-terminated into `out` (45 bytes). */
static void address_of_key(const uint8_t *key, char *out) {
  /* The tests compare what other exports return with this address, so they check that the exports
     agree and need no address written out by hand. */
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  CHECK(s.code == 0 && a.len == 44, "the test key's address");
  memcpy(out, a.data, 44);
  out[44] = '\0';
  release(a);
}

/* Encodes without padding and returns the length without the closing NUL. The input is taken three
   bytes at a time into a 24-bit number, with zeros for bytes past the end, and read out six bits
   at a time from the top. */
static size_t base64url(const uint8_t *in, size_t n, char *out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    /* A full group gives four characters, a rest of two bytes gives three and a rest of one gives
       two. The single byte 0xff becomes 0xff0000, whose first two six-bit parts are 63 and 48, so
       the text is "_w". */
    size_t chars = n - i >= 3 ? 4 : n - i + 1;
    for (size_t c = 0; c < chars; ++c) out[o++] = kAlphabet[(v >> (18 - 6 * c)) & 63];
  }
  out[o] = '\0';
  return o;
}

/* An invite record: version 1, the flags, the key, the address, an optional petname and signature. */
static size_t invite_text(const char *address, const char *petname, const uint8_t *signature, char *out) {
  /* The longest record built here is the signed one without a petname: 2 + 32 + 1 + 44 + 64 = 143
     bytes, or 191 characters of text. Both the address and the petname have a one-byte length, so
     neither may exceed 255 bytes. */
  uint8_t rec[256];
  size_t n = 0;
  rec[n++] = 1;
  /* Bit 0 announces the petname and bit 1 the signature. The flags must match the optional parts
     appended below, as nothing else in the record tells whether they are there. */
  rec[n++] = (uint8_t)((petname ? 1 : 0) | (signature ? 2 : 0));
  memcpy(rec + n, kRfcKey, 32);
  n += 32;
  rec[n++] = (uint8_t)strlen(address);
  memcpy(rec + n, address, strlen(address));
  n += strlen(address);
  if (petname) {
    rec[n++] = (uint8_t)strlen(petname);
    memcpy(rec + n, petname, strlen(petname));
    n += strlen(petname);
  }
  if (signature) {
    memcpy(rec + n, signature, 64);
    n += 64;
  }
  return base64url(rec, n, out);
}

static void test_parse_invite(void) {
  char address[45];
  address_of_key(kRfcKey, address);
  char text[512];
  size_t n = invite_text(address, "alice", NULL, text);
  KestraneCallStatus s = fresh_status();
  /* The invite is passed as bare characters, without a length prefix, because the string is the
     whole argument. */
  KestraneByteBuffer r = hostbind_kestrane_hostbind_fn_func_parse_invite(from_bytes(text, n), &s);
  CHECK(s.code == 0, "an unsigned invite parses");
  /* address, public_key, optional petname, signed */
  const size_t want = 4 + 44 + 4 + 32 + 1 + 4 + 5 + 1;
  /* The sum is 95 bytes. The address's length is at 0, the key's at 48 with the key itself at 52,
     the petname's tag at 84, its length at 85 and text at 89, and the signed flag at 94. The
     fields are read only when the total fits, so a wrong layout fails the check without reading
     past the end. */
  CHECK((size_t)r.len == want, "ParsedInvite is %d bytes, wanted %zu", (int)r.len, want);
  if ((size_t)r.len == want) {
    const uint8_t *d = r.data;
    CHECK(read_u32(d) == 44 && memcmp(d + 4, address, 44) == 0, "the inviter's address");
    CHECK(read_u32(d + 48) == 32 && memcmp(d + 52, kRfcKey, 32) == 0, "the inviter's key");
    CHECK(d[84] == 1 && read_u32(d + 85) == 5 && memcmp(d + 89, "alice", 5) == 0, "the petname");
    CHECK(d[94] == 0, "an invite without a signature is not signed");
  }
  release(r);

  /* A signature of the right length but with made-up bytes, so the record itself is well formed
     and the refusal has to come from verifying it. */
  uint8_t forged[64];
  memset(forged, 0x5a, sizeof forged);
  n = invite_text(address, NULL, forged, text);
  hostbind_kestrane_hostbind_fn_func_parse_invite(from_bytes(text, n), &s);
  expect_mls_error(&s, "signature", "an invite whose signature does not verify");
  /* The spaces and the exclamation mark are outside the alphabet, so this text fails in decoding
     and never gets as far as a record. */
  hostbind_kestrane_hostbind_fn_func_parse_invite(from_bytes("not an invite!", 14), &s);
  expect_mls_error(&s, "base64url", "an invite that is not base64url");
}

static void test_verify_identity_assertion(void) {
  /* Four bytes of length and then the assertion: a 32-byte key and a 64-byte signature. Nothing
     follows them because the signature used here is the one over the empty message. */
  uint8_t assertion[4 + 96];
  const uint32_t n = 96;
  assertion[0] = 0;
  assertion[1] = 0;
  assertion[2] = 0;
  assertion[3] = (uint8_t)n;
  memcpy(assertion + 4, kRfcKey, 32);
  memcpy(assertion + 36, kRfcSignature, 64);
  char address[45];
  address_of_key(kRfcKey, address);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer r =
      hostbind_kestrane_hostbind_fn_func_verify_identity_assertion(from_bytes(assertion, sizeof assertion), &s);
  CHECK(s.code == 0, "an assertion signed by its own key verifies");
  CHECK(r.len == 44 && memcmp(r.data, address, 44) == 0, "it asserts the key's address");
  release(r);

  /* Index 99 is the last byte of the signature. One flipped bit is enough, and the length and the
     key stay valid, so only the verification can refuse it. */
  assertion[4 + 32 + 63] ^= 0x01;
  hostbind_kestrane_hostbind_fn_func_verify_identity_assertion(from_bytes(assertion, sizeof assertion), &s);
  expect_mls_error(&s, "does not verify", "an assertion with a damaged signature");
  /* The prefix now says 10 and 14 bytes are passed, 4 + 10, so the argument still decodes
     properly. The refusal therefore comes from the assertion's own minimum length and not from the
     buffer reading. */
  assertion[3] = 10;
  hostbind_kestrane_hostbind_fn_func_verify_identity_assertion(from_bytes(assertion, 14), &s);
  expect_mls_error(&s, "minimum is 96", "an assertion shorter than its header");
}

/* ------------------------------------------------------------ encoding */

typedef struct {
  /* The put functions append without comparing against this size, so whoever encodes a longer
     record must enlarge the array. */
  uint8_t data[512];
  size_t len;
} Enc;

static void put_u8(Enc *e, uint8_t v) { e->data[e->len++] = v; }
/* Highest byte first, the order the library reads: 256 becomes 0, 0, 1, 0. */
static void put_u32(Enc *e, uint32_t v) {
  for (int i = 3; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
static void put_u64(Enc *e, uint64_t v) {
  for (int i = 7; i >= 0; --i) put_u8(e, (uint8_t)(v >> (8 * i)));
}
/* For a string inside a record or list, which needs its length in front. A string that is a whole
   argument goes through from_bytes without one. */
static void put_str(Enc *e, const char *s) {
  size_t n = strlen(s);
  put_u32(e, (uint32_t)n);
  memcpy(e->data + e->len, s, n);
  e->len += n;
}

/* Where the fields sit in an encoded configuration, for the tests that spoil one. */
typedef struct {
  /* With the names config writes, 16 and 5 characters behind four-byte lengths, this offset is 29. */
  size_t enable_ble;
  /* Offset 64, the first of the index's four bytes; the low byte, the one worth changing, is three
     further on. */
  size_t overflow_policy;
  /* Offset 84, the byte that says whether the optional value follows. */
  size_t mesh_relay_tag;
} ConfigOffsets;

/* An FfiConfig: app "com.example.chat", user "alice", Internet only. */
static Enc config(int internet, ConfigOffsets *at) {
  /* Fields are found by position alone, so their order and widths must follow the library's record
     exactly; one byte too many or too few makes the whole record unreadable. The result is 88
     bytes. at may be NULL when the caller does not want the offsets, and internet set to 0 leaves
     no transport switched on. */
  Enc e;
  memset(&e, 0, sizeof e);
  put_str(&e, "com.example.chat");
  put_str(&e, "alice");
  if (at) at->enable_ble = e.len;
  put_u8(&e, 0);                   /* enable_ble */
  put_u8(&e, 0);                   /* enable_wifi_direct */
  put_u8(&e, (uint8_t)internet);   /* enable_internet */
  put_u8(&e, 0);                   /* enable_reticulum */
  put_u8(&e, 0);                   /* enable_nostr */
  put_u8(&e, 0);                   /* prefer_internet */
  put_u8(&e, 8);                   /* initial_ttl */
  for (int i = 0; i < 4; ++i) put_u8(&e, 0); /* encryption switches */
  put_u64(&e, 32);                 /* max_pending_per_peer */
  put_u64(&e, 256);                /* max_pending_global */
  put_u64(&e, 60000);              /* pending_ttl_ms */
  if (at) at->overflow_policy = e.len;
  put_u32(&e, 1);                  /* pending_overflow_policy: DropOldest */
  put_u8(&e, 0);                   /* park_unreachable */
  put_u32(&e, 64);                 /* max_group_members */
  for (int i = 0; i < 11; ++i) put_u8(&e, 0); /* group, identity, wire, Nostr, envelope, rich, strict */
  if (at) at->mesh_relay_tag = e.len;
  put_u8(&e, 0);                   /* mesh_relay: absent */
  put_u8(&e, 0);                   /* custody: absent */
  put_u8(&e, 0);                   /* data_layer_enabled */
  put_u8(&e, 0);                   /* enforce_control_freshness */
  return e;
}

/* Encodes nothing itself and checks nothing, so a test can pass a damaged configuration and look
   at the status. The new handle comes back with one reference, or is 0 on a refusal. */
static uint64_t new_handle(Enc e, KestraneCallStatus *s) {
  return hostbind_kestrane_hostbind_fn_constructor_kestrane_new(from_bytes(e.data, e.len), s);
}

/* The usual starting point of a test: an Internet-only handle that has not been started. The
   caller owns the one reference and ends it with free_handle. */
static uint64_t must_new(void) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = new_handle(config(1, NULL), &s);
  CHECK(s.code == 0 && h != 0, "constructing a handle");
  return h;
}

/* Adds a reference and returns the same value. A method gives up the reference it is called with,
   so a test passes clone_of(h) to each call and keeps its own; passing h itself would destroy the
   object when that was the last one. */
static uint64_t clone_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
}

/* Gives up one reference. The object is destroyed only when no other is left, which
   test_clone_and_free_counting checks. */
static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
  CHECK(s.code == 0, "free");
}

/* ------------------------------------------------------------ the call contract in one table */

/* Which export a case goes through. */
typedef enum {
  ALLOC_EMPTY,     /* bytebuffer_alloc(0) */
  RESERVE_EMPTY,   /* bytebuffer_reserve of an empty buffer by 10 */
  FREE,            /* bytebuffer_free(buf) */
  FROM_BYTES,      /* bytebuffer_from_bytes(host) */
  DERIVE_BYTES,    /* derive_address with the case's bytes as its argument */
  DERIVE_BUFFER,   /* derive_address with the case's buffer as it stands */
  DERIVE_OVERLONG, /* derive_address with a buffer whose len exceeds its capacity */
  NEW_CONFIG,      /* the constructor with a configuration spoiled by `spoil` */
  NULL_RECEIVER,   /* a method called on the handle 0 */
  INVITE_BUFFER,   /* parse_invite (reports FfiError) with the case's bytes as its string */
  BLOCKED_BUFFER,  /* is_user_blocked (reports no error) with the case's bytes as its string */
  GROUP_PRIORITY,  /* send_group_message (reports FfiError) with the case's bytes as its optional priority */
  SEND_PRIORITY,   /* send_message (reports FfiError) with the case's bytes as its priority */
  RELAY_PRIORITY,  /* set_relay_priority (reports FfiError) with the case's bytes as its priority */
  METRICS_KIND,    /* get_transport_metrics (reports no error) with the case's bytes as its kind */
  NOSTR_FLAG,      /* nostr_status_changed (reports FfiError) with the case's first byte as its flag */
#ifdef KESTRANE_TEST_HOOKS
  FAIL_NO_TEXT,    /* an export whose body fails with no text */
#endif
} Road;

/* Counting starts at 1 so that the 0 left in rows that do not set spoil matches none of the cases. */
enum { SPOIL_BOOL = 1, SPOIL_TAG, SPOIL_ENUM, SPOIL_EXTRA, SPOIL_SHORT, SPOIL_UTF8 };

typedef struct {
  const char *what;
  Road road;
  /* Passed on exactly as written, without from_bytes, so that a pointer and sizes that contradict
     each other reach the library. */
  KestraneByteBuffer buf;
  KestraneHostBytes host;
  /* The encoded argument, of which the first len bytes are used. {0, 0, 0, 3, 9} with len 5, for
     instance, announces three bytes and brings only one. */
  uint8_t bytes[8];
  size_t len;
  int spoil;
  const char *arg;  /* the argument named in the lift text, or NULL */
  /* The status code wanted: 0 for success, 1 for an error the export declares, 2 for a failure
     outside those errors. Rows that leave it out expect success. */
  int code;
  const char *text; /* for code 0: nothing written */
} ContractCase;

/* A readable byte for the negative-length case, so that the length is the only thing wrong with
   it. */
static const uint8_t kOne = 1;
/* FfiError::InvalidArgument as the host reads it. */
static const int32_t kInvalidArgumentIndex = 20;

/* Runs one row: the switch makes the call and leaves its result in r and its status in s, and the
   shared part below judges both. Branches whose export returns no buffer leave r at its zero
   value, which passes the same checks. */
static void run_contract_case(const ContractCase *c) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer r = {0, 0, NULL};
  switch (c->road) {
    case ALLOC_EMPTY:
      r = ffi_kestrane_hostbind_bytebuffer_alloc(0, &s);
      CHECK(r.len == 0 && r.capacity == 0, "%s: an empty buffer", c->what);
      break;
    case RESERVE_EMPTY:
      r = ffi_kestrane_hostbind_bytebuffer_alloc(0, &s);
      /* reserve takes over the buffer it is given and returns the one to use from then on, so the
         first r is replaced and not released. */
      r = ffi_kestrane_hostbind_bytebuffer_reserve(r, 10, &s);
      CHECK(r.len == 0 && r.capacity >= 10, "%s: room for 10", c->what);
      break;
    case FREE:
      ffi_kestrane_hostbind_bytebuffer_free(c->buf, &s);
      break;
    case FROM_BYTES:
      r = ffi_kestrane_hostbind_bytebuffer_from_bytes(c->host, &s);
      break;
    case DERIVE_BYTES: {
      /* An empty argument is given as a null buffer with no length and no capacity, a form the
         library accepts. The refusal then comes from finding 0 bytes where the four-byte length
         should be. */
      KestraneByteBuffer arg = c->len ? from_bytes(c->bytes, c->len) : (KestraneByteBuffer){0, 0, NULL};
      r = hostbind_kestrane_hostbind_fn_func_derive_address(arg, &s);
      break;
    }
    case DERIVE_BUFFER:
      r = hostbind_kestrane_hostbind_fn_func_derive_address(c->buf, &s);
      break;
    case DERIVE_OVERLONG: {
      KestraneByteBuffer over = ffi_kestrane_hostbind_bytebuffer_alloc(2, &s);
      over.len = 3; /* the library still takes it over and releases it */
      r = hostbind_kestrane_hostbind_fn_func_derive_address(over, &s);
      break;
    }
    case NEW_CONFIG: {
      ConfigOffsets at;
      Enc e = config(1, &at);
      /* Each change breaks one thing in an otherwise valid record, so the text wanted can only
         come from that change. Only the extra byte and the cut alter the length; the rest
         overwrite a byte in place. */
      switch (c->spoil) {
        case SPOIL_BOOL: e.data[at.enable_ble] = 2; break;
        case SPOIL_TAG: e.data[at.mesh_relay_tag] = 2; break;
        /* The index is big-endian, so adding 3 reaches its low byte and turns 1 into 3, the first
           value past the enum's range as the wanted text shows. */
        case SPOIL_ENUM: e.data[at.overflow_policy + 3] = 3; break;
        case SPOIL_EXTRA: put_u8(&e, 0); break;
        /* Drops the record's last byte, a flag, so the reader looks for 1 byte and finds 0. */
        case SPOIL_SHORT: e.len -= 1; break;
        /* Index 4 is the first character of the app id, just after its length. The byte 0xff never
           occurs in UTF-8. */
        case SPOIL_UTF8: e.data[4] = 0xff; break;
      }
      CHECK(new_handle(e, &s) == 0, "%s: no handle", c->what);
      break;
    }
    case NULL_RECEIVER:
      r = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(0, &s);
      break;
    case INVITE_BUFFER:
      r = hostbind_kestrane_hostbind_fn_func_parse_invite(from_bytes(c->bytes, c->len), &s);
      break;
    case BLOCKED_BUFFER: {
      uint64_t h = must_new();
      /* This export has no error of its own to report, so the refusal leaves false as the returned
         value and code 2 in the status. */
      CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_is_user_blocked(clone_of(h), from_bytes(c->bytes, c->len), &s) == 0,
            "%s: false", c->what);
      free_handle(h);
      break;
    }
    case GROUP_PRIORITY:
    case SEND_PRIORITY:
    case RELAY_PRIORITY:
    case METRICS_KIND:
    case NOSTR_FLAG: {
      uint64_t h = must_new();
      /* The wanted texts follow from reading these bytes in order. As an optional value, {0, 0, 0,
         2} is an absent tag followed by three unread bytes. As a bare index, {1, 0, 0, 0, 2}
         starts with 0x01000000, which is 16777216. {1, 0, 0} says a value is present and then has
         2 of its 4 bytes. */
      KestraneByteBuffer arg = from_bytes(c->bytes, c->len);
      static const uint8_t kNone = 0;
      if (c->road == GROUP_PRIORITY)
        r = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
            clone_of(h), from_bytes("group:g", 7), from_bytes("hi", 2), arg, from_bytes(&kNone, 1), &s);
      else if (c->road == SEND_PRIORITY)
        r = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(clone_of(h), from_bytes("bob", 3),
                                                                       from_bytes("hi", 2), arg, from_bytes(&kNone, 1), &s);
      else if (c->road == RELAY_PRIORITY)
        hostbind_kestrane_hostbind_fn_method_kestrane_set_relay_priority(clone_of(h), arg, &s);
      else if (c->road == METRICS_KIND)
        r = hostbind_kestrane_hostbind_fn_method_kestrane_get_transport_metrics(clone_of(h), arg, &s);
      else {
        /* The flag is passed as a plain byte, so the buffer made above is not handed to the
           library on this road and has to be released here. */
        release(arg);
        hostbind_kestrane_hostbind_fn_method_kestrane_nostr_status_changed(clone_of(h), (int8_t)c->bytes[0], &s);
      }
      free_handle(h);
      break;
    }
#ifdef KESTRANE_TEST_HOOKS
    case FAIL_NO_TEXT:
      kestrane_test_fail_without_text(&s);
      break;
#endif
  }
  /* The release works for rows without a result too, because freeing a null buffer with no length
     and no capacity succeeds; one of the rows checks just that. */
  if (c->code == 0) {
    CHECK(s.code == 0 && s.error_buf.data == NULL, "%s: succeeds and writes no error", c->what);
    release(r);
    return;
  }
  /* A failed call must not return anything the host would have to free, since a binding looks at
     the status first and drops the result. */
  CHECK(r.data == NULL && r.len == 0, "%s: the zero value is returned", c->what);
  /* Rows with an argument name hold only the last line of the text. The first line is added here,
     with "Invalid argument: " in front for code 1, where the failure is reported as a declared
     error whose display text starts that way. */
  char want[256];
  if (c->arg)
    snprintf(want, sizeof want, "%sFailed to convert arg '%s':\n%s", c->code == 1 ? "Invalid argument: " : "", c->arg,
             c->text);
  else
    snprintf(want, sizeof want, "%s", c->text);
  expect_status(&s, c->code, c->code == 1 ? kInvalidArgumentIndex : 0, want, c->what);
}

/* The buffer service's edge cases and every lift failure text. */
static void test_call_contract(void) {
  /* Fields a row does not name are zero, so a row without a code expects success. Rows that differ
     only in the kind of export show how the same fault is reported: invalid UTF-8 gives code 1
     from parse_invite and code 2 from is_user_blocked. */
  static const ContractCase cases[] = {
      {.what = "alloc(0)", .road = ALLOC_EMPTY},
      {.what = "reserve of an empty buffer", .road = RESERVE_EMPTY},
      {.what = "free of a null empty buffer", .road = FREE},
      {.what = "free of null data with a capacity", .road = FREE, .buf = {8, 0, NULL}, .code = 2,
       .text = "null ByteBuffer had non-zero capacity"},
      {.what = "free of null data with a length", .road = FREE, .buf = {0, 8, NULL}, .code = 2,
       .text = "null ByteBuffer had non-zero length"},
      {.what = "from_bytes of a null empty HostBytes", .road = FROM_BYTES, .host = {0, NULL}},
      {.what = "from_bytes of a negative length", .road = FROM_BYTES, .host = {-1, &kOne}, .code = 2,
       .text = "bytes length negative or overflowed"},
      {.what = "from_bytes of null data with a length", .road = FROM_BYTES, .host = {3, NULL}, .code = 2,
       .text = "null HostBytes had non-zero length"},
      {.what = "argument: null data with a capacity", .road = DERIVE_BUFFER, .buf = {4, 0, NULL}, .arg = "public_key",
       .code = 2, .text = "null ByteBuffer had non-zero capacity"},
      {.what = "argument: null data with a length", .road = DERIVE_BUFFER, .buf = {0, 4, NULL}, .arg = "public_key",
       .code = 2, .text = "null ByteBuffer had non-zero length"},
      {.what = "argument: length beyond capacity", .road = DERIVE_OVERLONG, .arg = "public_key", .code = 2,
       .text = "ByteBuffer length exceeds capacity"},
      /* A value the caller wrote wrongly is its error (code 1, InvalidArgument naming
       * the argument) from an export that reports FfiError; the buffer's own fields,
       * a plain flag byte and every refusal of an export with no error stay code 2. */
      {.what = "argument: empty bytes", .road = DERIVE_BYTES, .arg = "public_key", .code = 1,
       .text = "not enough bytes remaining in buffer (0 < 4)"},
      {.what = "argument: bytes shorter than their length", .road = DERIVE_BYTES, .bytes = {0, 0, 0, 3, 9}, .len = 5,
       .arg = "public_key", .code = 1, .text = "not enough bytes remaining in buffer (0 < 1)"},
      {.what = "argument: bytes followed by junk", .road = DERIVE_BYTES, .bytes = {0, 0, 0, 0, 9}, .len = 5,
       .arg = "public_key", .code = 1, .text = "junk data left in buffer after lifting (count: 1)"},
      {.what = "argument: negative length", .road = DERIVE_BYTES, .bytes = {0xff, 0xff, 0xff, 0xff}, .len = 4,
       .arg = "public_key", .code = 1, .text = "unexpected negative length or count: -1"},
      {.what = "record: bool byte 2", .road = NEW_CONFIG, .spoil = SPOIL_BOOL, .arg = "config", .code = 1,
       .text = "unexpected byte for Boolean"},
      {.what = "record: option tag 2", .road = NEW_CONFIG, .spoil = SPOIL_TAG, .arg = "config", .code = 1,
       .text = "unexpected tag byte for Option"},
      {.what = "record: enum index 3", .road = NEW_CONFIG, .spoil = SPOIL_ENUM, .arg = "config", .code = 1,
       .text = "Invalid OverflowPolicy enum value: 3"},
      {.what = "record: one byte too many", .road = NEW_CONFIG, .spoil = SPOIL_EXTRA, .arg = "config", .code = 1,
       .text = "junk data left in buffer after lifting (count: 1)"},
      {.what = "record: cut short", .road = NEW_CONFIG, .spoil = SPOIL_SHORT, .arg = "config", .code = 1,
       .text = "not enough bytes remaining in buffer (0 < 1)"},
      {.what = "a bare priority where an optional one is expected", .road = GROUP_PRIORITY, .bytes = {0, 0, 0, 2},
       .len = 4, .arg = "priority", .code = 1, .text = "junk data left in buffer after lifting (count: 3)"},
      {.what = "an optional priority where a bare one is expected", .road = SEND_PRIORITY, .bytes = {1, 0, 0, 0, 2},
       .len = 5, .arg = "priority", .code = 1, .text = "Invalid MessagePriority enum value: 16777216"},
      {.what = "an optional priority cut short", .road = GROUP_PRIORITY, .bytes = {1, 0, 0}, .len = 3,
       .arg = "priority", .code = 1, .text = "not enough bytes remaining in buffer (2 < 4)"},
      {.what = "enum index out of range", .road = RELAY_PRIORITY, .bytes = {0, 0, 0, 4}, .len = 4, .arg = "priority",
       .code = 1, .text = "Invalid RelayPriority enum value: 4"},
      {.what = "enum index out of range, export reporting no error", .road = METRICS_KIND, .bytes = {0, 0, 0, 6},
       .len = 4, .arg = "transport_type", .code = 2, .text = "Invalid TransportType enum value: 6"},
      {.what = "a plain flag byte 3", .road = NOSTR_FLAG, .bytes = {3}, .len = 1, .arg = "is_connected", .code = 2,
       .text = "unexpected byte for Boolean"},
      {.what = "record: invalid UTF-8", .road = NEW_CONFIG, .spoil = SPOIL_UTF8, .arg = "config", .code = 1,
       .text = "invalid UTF-8 in string"},
      {.what = "string not UTF-8, export reporting FfiError", .road = INVITE_BUFFER, .bytes = {'k', 0xff, 's'},
       .len = 3, .arg = "invite", .code = 1, .text = "invalid UTF-8 in string"},
      {.what = "string cut inside a character", .road = INVITE_BUFFER, .bytes = {'k', 0xc3}, .len = 2,
       .arg = "invite", .code = 1, .text = "invalid UTF-8 in string"},
      {.what = "string not UTF-8, export reporting no error", .road = BLOCKED_BUFFER, .bytes = {0xfe}, .len = 1,
       .arg = "user_id", .code = 2, .text = "invalid UTF-8 in string"},
      {.what = "receiver: the handle 0", .road = NULL_RECEIVER, .arg = "self", .code = 2, .text = "null object handle"},
#ifdef KESTRANE_TEST_HOOKS
      {.what = "a failure with no text", .road = FAIL_NO_TEXT, .code = 2, .text = "Unknown panic!"},
#endif
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) run_contract_case(&cases[i]);
}

/* ------------------------------------------------------------ the host's event callback */

static int events_seen;
/* The first eight handles released, in order. released_count keeps counting beyond them, so a
   surplus release still shows in the count. */
static uint64_t released[8];
static int released_count;
/* While set, cb_on_event reports a failure for each event. It is file-level state, so a test that
   sets it must clear it again. */
static int fail_callback;

static void cb_release(uint64_t handle) {
  /* The bound protects the array only; the count goes on. */
  if (released_count < 8) released[released_count] = handle;
  ++released_count;
}
/* The host object is just a number here, so a clone is that number again and nothing is counted.
   The tests accordingly expect one release for each callback they set. */
static uint64_t cb_clone(uint64_t handle) { return handle; }
static void cb_on_event(uint64_t handle, KestraneByteBuffer json, void *out, KestraneCallStatus *status) {
  (void)handle;
  (void)out;
  ++events_seen;
  /* The event text is handed over to the callback, which must give it back whether or not it then
     reports a failure. */
  release(json);
  if (fail_callback) {
    /* A failure outside the declared errors: code 2 with bare text and no index in front, the same
       form the library's own code 2 takes. */
    status->code = 2;
    status->error_buf = from_bytes("host failed", 11);
  }
}
/* The entries are positional: release and clone come first, then the interface's methods in their
   order. */
static const KestraneVTableEventCallback kEventTable = {cb_release, cb_clone, cb_on_event};

/* Passes h on as it is, so the call uses up that reference; callers give it clone_of(h) to keep
   their own. */
static void set_callback(uint64_t h, uint64_t callback_handle) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_set_event_callback(h, callback_handle, &s);
  CHECK(s.code == 0, "set_event_callback");
}

/* poll_event: an optional string. Returns 1 and copies the text when there was one. */
static int poll_text(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "poll_event");
  /* The first byte is the tag: 1 when an event follows and 0 when the queue is empty. */
  int present = b.data[0] == 1;
  if (present) {
    /* The length is in bytes 1 to 4 and the text starts at 5, so a 10-character event makes a
       15-byte buffer. */
    uint32_t n = ((uint32_t)b.data[1] << 24) | ((uint32_t)b.data[2] << 16) | ((uint32_t)b.data[3] << 8) | b.data[4];
    CHECK(n + 5 == b.len, "poll_event text length");
    /* Longer texts are cut to fit. Since the event has already left the queue, the rest cannot be
       polled again. */
    size_t copy = n < cap - 1 ? n : cap - 1;
    memcpy(out, b.data + 5, copy);
    out[copy] = '\0';
  } else {
    CHECK(b.len == 1, "an absent event is the single byte 0");
  }
  release(b);
  return present;
}

/* Returns the state's index, which the lifecycle test reads as 1 for Stopped, 2 for Running and 3
   for Paused. A result that is not four bytes gives -1, which equals none of them. */
static int32_t state_of(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(clone_of(h), &s);
  CHECK(s.code == 0 && b.len == 4, "get_state is one enum index");
  int32_t v = b.len == 4 ? (int32_t)(((uint32_t)b.data[0] << 24) | ((uint32_t)b.data[1] << 16) |
                                     ((uint32_t)b.data[2] << 8) | b.data[3])
                         : -1;
  release(b);
  return v;
}

/* ------------------------------------------------------------ the handle */

static void test_construction_refused(void) {
  KestraneCallStatus s = fresh_status();
  /* Internet is the only transport config can switch on, so 0 leaves the record valid but without
     any. The refusal comes from the configuration check and not from reading the bytes. */
  uint64_t h = new_handle(config(0, NULL), &s);
  CHECK(h == 0, "no handle without a transport");
  expect_status(&s, 1, KESTRANE_FFI_ERROR_INVALID_CONFIGURATION,
                "Invalid configuration: At least one transport must be enabled", "no transport");
}

static void test_error_lowering_bytes(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_pause(clone_of(h), &s);
  /* Index 1, then the length 20, then the 20 characters, 28 bytes in all. expect_status reads this
     layout; here it is compared as raw bytes, so a mistake in that reading could not hide a change
     in the layout. */
  static const uint8_t want[] = {0, 0, 0, 1, 0, 0, 0, 20, 'P', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', 'n',
                                 'o', 't', ' ', 's', 't', 'a', 'r', 't', 'e', 'd'};
  CHECK(s.code == 1 && s.error_buf.len == sizeof want && memcmp(s.error_buf.data, want, sizeof want) == 0,
        "ProtocolNotStarted lowers to its index and text");
  release(s.error_buf);
  free_handle(h);
}

static void test_clone_and_free_counting(void) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventTable);
  released_count = 0;
  uint64_t h = must_new();
  /* 77 and 78 are arbitrary numbers for host objects, different so that the release record shows
     which one went. */
  set_callback(clone_of(h), 77); /* the handle keeps the host object until it is destroyed */
  /* After this line the count is two: the one from must_new and the clone, which is kept on
     purpose. The first free below leaves one and the second leaves none, and only then may the
     callback be released. */
  CHECK(clone_of(h) == h, "clone returns the same value");
  free_handle(h);
  CHECK(released_count == 0, "one reference left: nothing destroyed");
  free_handle(h);
  CHECK(released_count == 1 && released[0] == 77, "the second free destroys the handle and releases its callback");

  /* A method called with the only reference destroys the object when it returns. */
  uint64_t once = must_new();
  set_callback(clone_of(once), 78);
  KestraneCallStatus s = fresh_status();
  /* The handle is passed without a clone, so the call takes the only reference. The result is
     still valid afterwards and is released as usual, but once must not be used or freed again. */
  KestraneByteBuffer st = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(once, &s);
  release(st);
  CHECK(released_count == 2 && released[1] == 78, "a call without a clone consumes the last reference");
}

static void test_lifecycle(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  /* The states are walked in order, with one wrong call tried on the way for start and for resume.
     expect_status resets s after each refusal, so the later checks on s.code cover only the calls
     made since. */
  CHECK(state_of(h) == 1, "a new handle is Stopped");
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "start succeeds and leaves the status untouched");
  CHECK(state_of(h) == 2, "Running after start");
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_PROTOCOL_ALREADY_STARTED, "Protocol already started", "start twice");
  hostbind_kestrane_hostbind_fn_method_kestrane_resume(clone_of(h), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_INVALID_CONFIGURATION, "Invalid configuration: Protocol is not paused",
                "resume while running");
  hostbind_kestrane_hostbind_fn_method_kestrane_pause(clone_of(h), &s);
  CHECK(state_of(h) == 3, "Paused");
  hostbind_kestrane_hostbind_fn_method_kestrane_resume(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  /* The status was last reset after the refused resume, so this covers the pause, the resume,
     process and stop together. */
  CHECK(s.code == 0 && state_of(h) == 1, "Stopped after stop");

  KestraneByteBuffer d = hostbind_kestrane_hostbind_fn_method_kestrane_protocol_lock_diagnostics(clone_of(h), &s);
  /* One byte for the flag, four for each of the two empty texts' lengths and eight for the number
     make 17. */
  static const uint8_t idle[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CHECK(s.code == 0 && d.len == sizeof idle && memcmp(d.data, idle, sizeof idle) == 0,
        "no holder: false, two empty texts, 0");
  release(d);
  char text[1024];
  /* Exactly one event is expected from the whole walk, so the other calls must have queued
     nothing. */
  CHECK(poll_text(h, text, sizeof text) == 1 && strstr(text, "\"type\":\"network_metrics\"") != NULL,
        "start raised network_metrics");
  CHECK(poll_text(h, text, sizeof text) == 0, "then nothing");
  free_handle(h);
}

static void test_event_delivery(void) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventTable);
  uint64_t h = must_new();
  set_callback(clone_of(h), 5);
  /* Set just before the loop, so events from setting up the handle are not counted. */
  events_seen = 0;
  KestraneCallStatus s = fresh_status();
  /* One more than the 1000 the queue holds. The callback must see all 1001 and the queue must be
     left with 1000, which shows that the two ways of delivery do not depend on each other. */
  for (int i = 0; i < 1001; ++i) hostbind_kestrane_hostbind_fn_method_kestrane_emit_test_event(clone_of(h), &s);
  CHECK(events_seen == 1001, "the callback got every event (%d)", events_seen);
  char text[1024];
  int queued = 0;
  while (poll_text(h, text, sizeof text)) ++queued;
  CHECK(queued == 1000, "the queue kept the newest 1000 (%d)", queued);

  /* The host's failure must stay on its side: the call that raised the event still succeeds, and
     the event can still be polled. */
  fail_callback = 1;
  hostbind_kestrane_hostbind_fn_method_kestrane_emit_test_event(clone_of(h), &s);
  CHECK(s.code == 0, "a failing callback does not fail the call");
  CHECK(poll_text(h, text, sizeof text) == 1, "and the event is still queued");
  fail_callback = 0;
  free_handle(h);
}

/* ------------------------------------------------------------ MLS over the host's storage */

/* Both providers in one table of records, told apart by their handle (1 MLS, 2 protocol state). */
enum { MAX_RECORDS = 256 };
typedef struct {
  /* The provider handle the record was stored under; equal labels and keys in different stores are
     separate records. */
  uint64_t store;
  char *label;
  char *key;
  uint8_t *value; /* the value as lowered: i32 length, then the bytes */
  size_t value_len;
} HostRecord;
static HostRecord records[MAX_RECORDS];
static size_t record_count;
/* Calls received per provider handle, which is the index. The tests use handles 1 to 3, so a new
   store numbered 4 or more needs a larger array. */
static int store_calls[4];
/* The store whose every load fails with LoadFailed (0: none). */
static uint64_t failing_store;

/* Takes over the buffer: it is released here, and the caller must free the returned copy. The copy
   exists to add the closing NUL, which lets the table be searched with strcmp. */
static char *text_of(KestraneByteBuffer b) {
  char *t = malloc((size_t)b.len + 1);
  memcpy(t, b.data, (size_t)b.len);
  t[b.len] = '\0';
  release(b);
  return t;
}
/* Returns a pointer into the table, or NULL when nothing matches. st_delete moves records about,
   so the pointer must not be kept across a delete. */
static HostRecord *find_record(uint64_t store, const char *label, const char *key) {
  for (size_t i = 0; i < record_count; ++i)
    if (records[i].store == store && strcmp(records[i].label, label) == 0 && strcmp(records[i].key, key) == 0)
      return &records[i];
  return NULL;
}
static void st_release(uint64_t handle) { (void)handle; }
static uint64_t st_clone(uint64_t handle) { return handle; }
static void st_store(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, KestraneByteBuffer value,
                     void *out, KestraneCallStatus *status) {
  (void)out;
  (void)status;
  ++store_calls[h];
  char *l = text_of(label);
  char *k = text_of(key);
  HostRecord *r = find_record(h, l, k);
  /* An existing record keeps its own label and key, so the new copies and the old value are freed.
     For a new record the table takes l and k over, and they must not be freed here. */
  if (r) {
    free(l);
    free(k);
    free(r->value);
  } else {
    CHECK(record_count < MAX_RECORDS, "room for another record");
    r = &records[record_count++];
    r->store = h;
    r->label = l;
    r->key = k;
  }
  /* Kept with the length prefix it arrived with, so st_load can return it unchanged behind a tag
     byte. */
  r->value = malloc((size_t)value.len);
  memcpy(r->value, value.data, (size_t)value.len);
  r->value_len = (size_t)value.len;
  release(value);
}
static void st_load(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, KestraneByteBuffer *out,
                    KestraneCallStatus *status) {
  ++store_calls[h];
  if (h == failing_store) {
    release(label);
    release(key);
    /* This interface's error is encoded as a four-byte index alone, with no length or text after
       it, unlike the errors the library returns to the host. */
    static const uint8_t kLoadFailed[] = {0, 0, 0, KESTRANE_STORAGE_PROVIDER_ERROR_LOAD_FAILED};
    /* The allocation gets a status of its own because status is the answer being put together for
       the library. */
    KestraneCallStatus s = fresh_status();
    status->error_buf = ffi_kestrane_hostbind_bytebuffer_alloc(4, &s);
    memcpy(status->error_buf.data, kLoadFailed, 4);
    status->error_buf.len = 4;
    status->code = 1;
    return;
  }
  char *l = text_of(label);
  char *k = text_of(key);
  HostRecord *r = find_record(h, l, k);
  /* Safe to free before r is used, because r points at the table's record and not at these copies. */
  free(l);
  free(k);
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(1 + (r ? r->value_len : 0), &s);
  /* An optional value: 1 and the stored bytes, or the single byte 0 when there is no record. A
     32-byte value is stored as 36 bytes with its prefix and comes back as 37. A missing record is
     an answer and not an error. */
  out->data[0] = r ? 1 : 0;
  if (r) memcpy(out->data + 1, r->value, r->value_len);
  out->len = (int32_t)(1 + (r ? r->value_len : 0));
}
static void st_delete(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, void *out,
                      KestraneCallStatus *status) {
  (void)out;
  (void)status;
  ++store_calls[h];
  char *l = text_of(label);
  char *k = text_of(key);
  HostRecord *r = find_record(h, l, k);
  free(l);
  free(k);
  /* Deleting something that is not there succeeds quietly. */
  if (!r) return;
  /* The last record is then copied over the freed one and the count lowered, which closes the gap
     but changes the order of the table. When r is the last record, it is copied onto itself and
     just drops off the end. */
  free(r->label);
  free(r->key);
  free(r->value);
  *r = records[--record_count];
}
static void st_list_keys(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer *out, KestraneCallStatus *status) {
  (void)status;
  ++store_calls[h];
  char *l = text_of(label);
  /* The first pass adds up the size and the second writes, so both must select the same records.
     The total starts with the four-byte count, and each key adds four bytes and its length: keys
     "a" and "bc" need 4 + 5 + 6 = 15. */
  size_t total = 4;
  uint32_t count = 0;
  for (size_t i = 0; i < record_count; ++i)
    if (records[i].store == h && strcmp(records[i].label, l) == 0) {
      total += 4 + strlen(records[i].key);
      ++count;
    }
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(total, &s);
  uint8_t *d = out->data;
  d[0] = (uint8_t)(count >> 24);
  d[1] = (uint8_t)(count >> 16);
  d[2] = (uint8_t)(count >> 8);
  d[3] = (uint8_t)count;
  d += 4;
  for (size_t i = 0; i < record_count; ++i)
    if (records[i].store == h && strcmp(records[i].label, l) == 0) {
      uint32_t n = (uint32_t)strlen(records[i].key);
      d[0] = (uint8_t)(n >> 24);
      d[1] = (uint8_t)(n >> 16);
      d[2] = (uint8_t)(n >> 8);
      d[3] = (uint8_t)n;
      memcpy(d + 4, records[i].key, n);
      d += 4 + n;
    }
  out->len = (int32_t)total;
  free(l);
}
/* Both tables use the same functions, because the handle passed to each call already tells the
   stores apart. */
static const KestraneVTableMlsStorageProvider kMlsTable = {st_release, st_clone, st_store, st_load, st_delete,
                                                           st_list_keys};
static const KestraneVTableProtocolStateStorageProvider kStateTable = {st_release, st_clone, st_store,
                                                                       st_load,    st_delete, st_list_keys};

/* The identity_ready events polled so far; the last one's address into `address`. */
static int identity_ready_events(uint64_t h, char *address, size_t cap) {
  static char event[4096];
  static const char kMarker[] = "{\"type\":\"identity_ready\",\"address\":\"";
  int seen = 0;
  /* Polls until the queue is empty and throws away events of other kinds, so each call reports
     only what was raised since the last one. */
  while (poll_text(h, event, sizeof event)) {
    if (strncmp(event, kMarker, sizeof kMarker - 1) != 0) continue;
    ++seen;
    const char *start = event + sizeof kMarker - 1;
    /* The marker ends just after the opening quote, so the next quote closes the address. Without
       one the address becomes empty. */
    const char *end = strchr(start, '"');
    size_t n = end ? (size_t)(end - start) : 0;
    if (n >= cap) n = cap - 1;
    memcpy(address, start, n);
    address[n] = '\0';
  }
  return seen;
}

static void test_initialize_mls(void) {
  /* Both tables have to be registered before initialize_mls, which is given only the numbers 1 and
     2 and reaches the stores through them. */
  hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(&kMlsTable);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kStateTable);
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(h), 1, 2, &s);
  expect_status(&s, 0, 0, "", "the first initialize_mls");
  CHECK(store_calls[1] > 0, "the first call made the identity in the MLS store");
  char address[128];
  CHECK(identity_ready_events(h, address, sizeof address) == 1, "one identity_ready event");
  CHECK(strlen(address) == 44 && strncmp(address, "kst1", 4) == 0, "a 44-character address: %s", address);

  /* The counts after the first call. Comparing them shows that the second call did not even read
     from a store, which its success alone would not show. */
  const int mls_before = store_calls[1];
  const int state_before = store_calls[2];
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(h), 1, 2, &s);
  expect_status(&s, 0, 0, "", "the second initialize_mls");
  CHECK(store_calls[1] == mls_before && store_calls[2] == state_before, "the second call touched no store");
  CHECK(identity_ready_events(h, address, sizeof address) == 0, "no second identity_ready event");
  free_handle(h);

  /* After start the identity would replace the running transports' address. */
  h = must_new();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "start");
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(h), 1, 2, &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_INVALID_STATE,
                "Invalid state: initialize_mls must be called before start(): the protocol is Running, and deriving "
                "this device's address here would replace transports the platform has already connected",
                "initialize_mls after start");
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  free_handle(h);

  /* A store that cannot be read: the MLS layer's failure reads "MLS error: " once. */
  failing_store = 3;
  /* Store 3 is used for nothing else, so the failing loads do not touch the records the earlier
     handles left in stores 1 and 2. */
  h = must_new();
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls(clone_of(h), 3, 2, &s);
  static const char kStorageRefusal[] = "MLS error: Storage error: ";
  /* Only the start of the text is compared, as what follows depends on the failing operation.
     Because "Storage error: " must come directly after "MLS error: ", a prefix added twice would
     fail here. */
  const int refused = s.code == 1 && s.error_buf.len >= 8 + sizeof kStorageRefusal - 1 &&
                      read_u32(s.error_buf.data) == KESTRANE_FFI_ERROR_MLS &&
                      memcmp(s.error_buf.data + 8, kStorageRefusal, sizeof kStorageRefusal - 1) == 0;
  CHECK(refused, "initialize_mls over an unreadable store: code %d, \"%.*s\"", s.code,
        s.error_buf.len >= 8 ? (int)s.error_buf.len - 8 : 0, s.error_buf.len >= 8 ? (const char *)s.error_buf.data + 8 : "");
  if (s.code != 0) release(s.error_buf);
  /* Cleared before the table is emptied, so that no later test finds its loads failing. */
  failing_store = 0;
  free_handle(h);
  for (size_t i = 0; i < record_count; ++i) {
    free(records[i].label);
    free(records[i].key);
    free(records[i].value);
  }
  record_count = 0;
}

/* ------------------------------------------------------------ telemetry */

static void put_u16(Enc *e, uint16_t v) {
  put_u8(e, (uint8_t)(v >> 8));
  put_u8(e, (uint8_t)v);
}

/* A telemetry configuration; a field left 0 or NULL is absent where it may be. */
typedef struct {
  const char *api_key;
  const char *app_id;
  uint32_t os;
  const char *app_version;
  uint64_t flush_interval_ms;
  uint64_t max_batch_bytes;
  uint32_t mls_verbosity;
} TelemetryCfg;

/* The plainest accepted configuration, with the optional fields absent; tests that need other
   values copy it and change the copy. */
static const TelemetryCfg kTelemetryOk = {"key-123", "com.example.chat", 2, NULL, 0, 0, 0};

/* Zero stands for absent, so a value that is present and 0 cannot be written this way. */
static void put_opt_u64(Enc *e, uint64_t v) {
  put_u8(e, v != 0);
  if (v != 0) put_u64(e, v);
}

/* As with config, the library reads the fields by position, so each must be written in its place
   even when absent, as a single 0 byte. */
static Enc telemetry_config(const TelemetryCfg *c) {
  Enc e;
  memset(&e, 0, sizeof e);
  put_str(&e, c->api_key);
  put_str(&e, c->app_id);
  put_u32(&e, c->os);
  put_u16(&e, 14);                 /* os_major */
  /* NULL and the empty string differ: NULL writes the tag 0, while "" writes the tag 1 and a
     length of 0. The refusal table needs the second form for its empty app_version. */
  put_u8(&e, c->app_version != NULL);
  if (c->app_version) put_str(&e, c->app_version);
  put_u8(&e, 0);                   /* debug_logging */
  put_opt_u64(&e, c->flush_interval_ms);
  put_opt_u64(&e, c->max_batch_bytes);
  put_u8(&e, 0);                   /* max_buffered_records */
  put_u8(&e, 0);                   /* include_device_id */
  put_u8(&e, 0);                   /* scrub_identifiers */
  put_u8(&e, c->mls_verbosity != 0);
  if (c->mls_verbosity) put_u32(&e, c->mls_verbosity);
  for (int i = 0; i < 3; ++i) put_u8(&e, 0); /* metrics interval, routing, unthrottled */
  return e;
}

static KestraneByteBuffer enum_arg(uint32_t index) {
  Enc e;
  /* Setting the length is enough, because only the bytes written after this are read. */
  e.len = 0;
  put_u32(&e, index);
  return from_bytes(e.data, e.len);
}

static void enable_telemetry(uint64_t h, const TelemetryCfg *c, uint32_t app_state, KestraneCallStatus *s) {
  Enc e = telemetry_config(c);
  hostbind_kestrane_hostbind_fn_method_kestrane_enable_telemetry(clone_of(h), from_bytes(e.data, e.len),
                                                                  enum_arg(app_state), s);
}

/* telemetry_stats: 1 and the session id when present; checks the zero counters. */
static int stats_of(uint64_t h, char *session, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_telemetry_stats(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "telemetry_stats");
  int present = b.data[0] == 1;
  if (!present) {
    CHECK(b.len == 1, "absent statistics are the single byte 0");
  } else {
    static const uint8_t zeros[32] = {0};
    /* After the tag come four eight-byte counters, so the session id's length is at 33 and its
       text at 37. With 36 characters the two absent optionals are at 73 and 74, and the whole is
       75 bytes. */
    CHECK(b.len >= 1 + 32 + 4 && memcmp(b.data + 1, zeros, 32) == 0, "four zero counters");
    uint32_t n = ((uint32_t)b.data[33] << 24) | ((uint32_t)b.data[34] << 16) | ((uint32_t)b.data[35] << 8) | b.data[36];
    CHECK(n == 36 && b.len == 37 + n + 2, "a 36-character session id, no error, no success time");
    CHECK(b.data[37 + n] == 0 && b.data[38 + n] == 0, "last_error and last_success_ms absent");
    size_t copy = n < cap - 1 ? n : cap - 1;
    memcpy(session, b.data + 37, copy);
    session[copy] = '\0';
  }
  release(b);
  return present;
}

/* Returns whether the flush completed. Running out of time or having no pipe is a result and not
   an error, so the status must be clean either way. */
static int8_t flush_blocking(uint64_t h, uint64_t timeout_ms) {
  KestraneCallStatus s = fresh_status();
  int8_t r = hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry_blocking(clone_of(h), timeout_ms, &s);
  CHECK(s.code == 0, "flush_telemetry_blocking");
  return r;
}

static void test_telemetry_off(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  char session[64];
  CHECK(flush_blocking(h, 1000) == 0, "no pipe: a blocking flush is false at once");
  CHECK(stats_of(h, session, sizeof session) == 0, "no pipe: no statistics");
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_telemetry_install_id(clone_of(h), &s);
  CHECK(s.code == 0 && id.len == 1 && id.data[0] == 0, "no persistent secret: no install id");
  release(id);
  /* These calls share one status that is looked at only after the last one, so a failure in the
     middle would have to survive the later calls to be seen. disable_telemetry is called twice to
     show that repeating it changes nothing. */
  hostbind_kestrane_hostbind_fn_method_kestrane_end_telemetry_session(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(2), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "every telemetry method is a no-op without a pipe");
  free_handle(h);
}

/* Lift failures and the configuration's refusals, in one table. */
static void test_telemetry_refusals(void) {
  enum { ENABLE, SET_ENABLED, NOTIFY };
  typedef struct {
    const char *what;
    int road;
    TelemetryCfg cfg;
    uint32_t index; /* app_state, state or the enabled byte */
    int code;
    const char *text;
  } Case;
  /* The limits are tried one step outside: 1048577 bytes is one too many and 999 ms one too few,
     while test_telemetry_on uses 1048576 and 1000. The row with both names empty fixes which one
     is reported, api_key. Rows that take no configuration leave it zeroed. */
  static const Case cases[] = {
      {"enabled byte 2", SET_ENABLED, {0}, 2, 2, "Failed to convert arg 'enabled':\nunexpected byte for Boolean"},
      {"TelemetryOs 7", ENABLE, {"k", "a", 7, NULL, 0, 0, 0}, 1, 1,
       "Invalid argument: Failed to convert arg 'config':\nInvalid TelemetryOs enum value: 7"},
      {"TelemetryOs 0", ENABLE, {"k", "a", 0, NULL, 0, 0, 0}, 1, 1,
       "Invalid argument: Failed to convert arg 'config':\nInvalid TelemetryOs enum value: 0"},
      {"MlsVerbosity 4", ENABLE, {"k", "a", 1, NULL, 0, 0, 4}, 1, 1,
       "Invalid argument: Failed to convert arg 'config':\nInvalid MlsVerbosity enum value: 4"},
      {"AppState 4", ENABLE, {"k", "a", 1, NULL, 0, 0, 0}, 4, 1,
       "Invalid argument: Failed to convert arg 'app_state':\nInvalid AppState enum value: 4"},
      {"notify AppState 0", NOTIFY, {0}, 0, 2, "Failed to convert arg 'state':\nInvalid AppState enum value: 0"},
      {"empty api_key", ENABLE, {"", "a", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"empty api_key and app_id", ENABLE, {"", "", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"api_key with a tab", ENABLE, {"a\tb", "a", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: api_key"},
      {"empty app_id", ENABLE, {"k", "", 1, NULL, 0, 0, 0}, 1, 1, "telemetry config invalid: app_id"},
      {"empty app_version", ENABLE, {"k", "a", 1, "", 0, 0, 0}, 1, 1, "telemetry config invalid: app_version"},
      {"max_batch_bytes 1048577", ENABLE, {"k", "a", 1, NULL, 0, 1048577, 0}, 1, 1,
       "telemetry config invalid: max_batch_bytes"},
      {"flush_interval_ms 999", ENABLE, {"k", "a", 1, NULL, 999, 0, 0}, 1, 1,
       "telemetry config invalid: flush_interval_ms"},
  };
  uint64_t h = must_new();
  char session[64];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case *c = &cases[i];
    KestraneCallStatus s = fresh_status();
    switch (c->road) {
      case ENABLE: enable_telemetry(h, &c->cfg, c->index, &s); break;
      case SET_ENABLED:
        hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), (int8_t)c->index, &s);
        break;
      case NOTIFY:
        hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(c->index), &s);
        break;
    }
    /* A refused lift is the caller's InvalidArgument; the rest the configuration's. */
    const int32_t index = strstr(c->text, "Failed to convert arg") ? KESTRANE_FFI_ERROR_INVALID_ARGUMENT
                                                                   : KESTRANE_FFI_ERROR_TELEMETRY_CONFIG_INVALID;
    /* The index counts only for rows with code 1; with code 2 expect_status compares the bare text
       and ignores it. */
    expect_status(&s, c->code, index, c->text, c->what);
    /* Checked after each row on the same handle, so a refused call that had left a pipe half set
       up would show at once and not in a later row. */
    CHECK(stats_of(h, session, sizeof session) == 0, "%s: telemetry stays off", c->what);
  }
  free_handle(h);
}

static void test_telemetry_on(void) {
  uint64_t h = must_new();
  KestraneCallStatus s = fresh_status();
  char first[64];
  char second[64];
  TelemetryCfg widest = kTelemetryOk;
  /* These two lie exactly on the limits, the largest batch and the shortest interval that are
     accepted. */
  widest.max_batch_bytes = 1048576;
  widest.flush_interval_ms = 1000;
  widest.mls_verbosity = 1;
  enable_telemetry(h, &widest, 1, &s);
  CHECK(s.code == 0, "enable_telemetry with the widest accepted values");
  CHECK(stats_of(h, first, sizeof first) == 1 && strlen(first) == 36, "statistics right after enabling");
  CHECK(flush_blocking(h, 10000) == 1, "a blocking flush completes");
  /* The calls from here to the next check share s, as do those before the second enabling, so one
     check covers each group. */
  hostbind_kestrane_hostbind_fn_method_kestrane_flush_telemetry(clone_of(h), &s);
  /* Nothing here records an event: with nothing queued no pass uploads. */
  hostbind_kestrane_hostbind_fn_method_kestrane_notify_app_state(clone_of(h), enum_arg(1), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 0, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_set_telemetry_enabled(clone_of(h), 1, &s);
  CHECK(s.code == 0, "the pipe's methods succeed");
  /* Enabling while a pipe is running is allowed. The ids are kept in two buffers because comparing
     them is the only proof here that a new pipe took over. */
  enable_telemetry(h, &kTelemetryOk, 1, &s);
  CHECK(s.code == 0, "enabling again replaces the pipe");
  CHECK(stats_of(h, second, sizeof second) == 1 && strcmp(first, second) != 0, "the new pipe has a new session");
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(clone_of(h), &s);
  CHECK(s.code == 0 && stats_of(h, first, sizeof first) == 0, "disabled: no statistics");
  CHECK(flush_blocking(h, 1000) == 0, "disabled: a blocking flush is false");
  enable_telemetry(h, &kTelemetryOk, 3, &s);
  CHECK(s.code == 0, "enable again after disabling");
  free_handle(h); /* the last reference stops the pipe without waiting */
}

#ifdef KESTRANE_TEST_HOOKS
static void test_event_json_goldens(const char *path) {
  FILE *f = fopen(path, "r");
  CHECK(f != NULL, "goldens at %s", path);
  if (!f) return;
  uint64_t h = must_new();
  /* Passes h itself, and h is polled afterwards, so unlike the exported methods this hook must not
     use up the reference. */
  int32_t raised = kestrane_test_raise_sample_events(h);
  CHECK(raised >= 76, "every kind raised (%d)", raised);
  static char want[4096];
  static char got[4096];
  int compared = 0;
  while (fgets(want, sizeof want, f)) {
    size_t n = strlen(want);
    /* The newline is removed before the comparison, as polled events have none. Blank lines are
       skipped and do not use up an event. */
    if (n && want[n - 1] == '\n') want[--n] = '\0';
    if (n == 0) continue;
    /* Events are matched to lines by position, so the file must list them in the order they are
       raised. A surplus line fails here because nothing is left to poll; a missing one fails at
       the final count. */
    CHECK(poll_text(h, got, sizeof got) == 1, "event %d polled", compared);
    CHECK(strcmp(got, want) == 0, "event %d:\n  got  %s\n  want %s", compared, got, want);
    ++compared;
  }
  fclose(f);
  CHECK(compared == raised, "one golden per raised event (%d of %d)", compared, raised);
  free_handle(h);
}
#endif

/* Each test makes its own handles, and those that depend on the callback counters reset them
   first. A failed check does not stop the run, so the totals cover all the tests, and the exit
   status is 1 if anything failed. */
int main(int argc, char **argv) {
  test_contract_version();
  test_checksums();
  test_call_contract();
  test_derive_address();
  test_parse_invite();
  test_verify_identity_assertion();
  test_construction_refused();
  test_error_lowering_bytes();
  test_clone_and_free_counting();
  test_lifecycle();
  test_event_delivery();
  test_telemetry_off();
  test_telemetry_refusals();
  test_telemetry_on();
  test_initialize_mls();
#ifdef KESTRANE_TEST_HOOKS
  CHECK(argc > 1, "the goldens' path is the first argument");
  if (argc > 1) test_event_json_goldens(argv[1]);
#else
  (void)argc;
  (void)argv;
#endif
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
