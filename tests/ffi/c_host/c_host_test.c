/* A host written in plain C11 that uses nothing but the public header: the
 * calling contract as a binding generator's runtime sees it. */
#include <kestrane/kestrane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int passed;
static int failed;

#define CHECK(cond, ...)                                           \
  do {                                                             \
    if (cond) {                                                    \
      ++passed;                                                    \
    } else {                                                       \
      ++failed;                                                    \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                \
      fputc('\n', stderr);                                         \
    }                                                              \
  } while (0)

static KestraneCallStatus fresh_status(void) {
  KestraneCallStatus s;
  memset(&s, 0, sizeof s);
  return s;
}

static void release(KestraneByteBuffer b) {
  KestraneCallStatus s = fresh_status();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  CHECK(s.code == 0, "free of a returned buffer failed");
}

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
  CHECK(s->code == code, "%s: code %d, wanted %d", what, s->code, code);
  const uint8_t *d = s->error_buf.data;
  size_t n = (size_t)s->error_buf.len;
  if (code == 1 && n >= 8) {
    int32_t got_index = (int32_t)(((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3]);
    uint32_t len = ((uint32_t)d[4] << 24) | ((uint32_t)d[5] << 16) | ((uint32_t)d[6] << 8) | d[7];
    CHECK(got_index == index, "%s: host index %d, wanted %d", what, got_index, index);
    CHECK(len == n - 8, "%s: text length %u of %zu", what, len, n - 8);
    d += 8;
    n -= 8;
  }
  CHECK(n == strlen(text) && memcmp(d, text, n) == 0, "%s: text \"%.*s\", wanted \"%s\"", what, (int)n, (const char *)d,
        text);
  if (s->code != 0) release(s->error_buf);
  *s = fresh_status();
}

static void test_contract_version(void) {
  CHECK(ffi_kestrane_hostbind_hostbind_contract_version() == 30u, "contract version");
  CHECK(KESTRANE_CONTRACT_VERSION == 30u, "header's contract version");
}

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

static void test_buffer_service(void) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_alloc(0, &s);
  CHECK(s.code == 0 && b.len == 0 && b.capacity == 0, "alloc(0) is an empty buffer");
  b = ffi_kestrane_hostbind_bytebuffer_reserve(b, 10, &s);
  CHECK(s.code == 0 && b.len == 0 && b.capacity >= 10, "reserve of an empty buffer by 10");
  release(b);

  KestraneByteBuffer null_buf = {0, 0, NULL};
  ffi_kestrane_hostbind_bytebuffer_free(null_buf, &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "free of a null empty buffer does nothing");

  static const uint8_t one = 1;
  KestraneHostBytes negative = {-1, &one};
  ffi_kestrane_hostbind_bytebuffer_from_bytes(negative, &s);
  expect_status(&s, 2, 0, "bytes length negative or overflowed", "negative HostBytes");
  KestraneHostBytes null_long = {3, NULL};
  ffi_kestrane_hostbind_bytebuffer_from_bytes(null_long, &s);
  expect_status(&s, 2, 0, "null HostBytes had non-zero length", "null HostBytes");
  KestraneByteBuffer bad_cap = {8, 0, NULL};
  ffi_kestrane_hostbind_bytebuffer_free(bad_cap, &s);
  expect_status(&s, 2, 0, "null ByteBuffer had non-zero capacity", "free of null data with a capacity");
  KestraneByteBuffer bad_len = {0, 8, NULL};
  ffi_kestrane_hostbind_bytebuffer_free(bad_len, &s);
  expect_status(&s, 2, 0, "null ByteBuffer had non-zero length", "free of null data with a length");
}

/* Every lift failure text, through an export's argument. */
static void test_lift_failures(void) {
  struct {
    const char *what;
    uint8_t bytes[8];
    size_t len;
    const char *text;
  } cases[] = {
      {"empty bytes argument", {0}, 0, "not enough bytes remaining in buffer (0 < 4)"},
      {"bytes shorter than their length", {0, 0, 0, 3, 9}, 5, "not enough bytes remaining in buffer (0 < 1)"},
      {"bytes followed by junk", {0, 0, 0, 0, 9}, 5, "junk data left in buffer after lifting (count: 1)"},
      {"negative length", {0xff, 0xff, 0xff, 0xff}, 4, "unexpected negative length or count: -1"},
  };
  char want[256];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer arg = cases[i].len ? from_bytes(cases[i].bytes, cases[i].len) : (KestraneByteBuffer){0, 0, NULL};
    KestraneByteBuffer r = hostbind_kestrane_hostbind_fn_func_derive_address(arg, &s);
    CHECK(r.data == NULL && r.len == 0, "%s: zero value returned", cases[i].what);
    snprintf(want, sizeof want, "Failed to convert arg 'public_key':\n%s", cases[i].text);
    expect_status(&s, 2, 0, want, cases[i].what);
  }
  /* Malformed buffers themselves. */
  struct {
    const char *what;
    KestraneByteBuffer buf;
    const char *text;
  } buffers[] = {
      {"null data with a capacity", {4, 0, NULL}, "null ByteBuffer had non-zero capacity"},
      {"null data with a length", {0, 4, NULL}, "null ByteBuffer had non-zero length"},
  };
  for (size_t i = 0; i < sizeof buffers / sizeof buffers[0]; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_func_derive_address(buffers[i].buf, &s);
    snprintf(want, sizeof want, "Failed to convert arg 'public_key':\n%s", buffers[i].text);
    expect_status(&s, 2, 0, want, buffers[i].what);
  }
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer over = ffi_kestrane_hostbind_bytebuffer_alloc(2, &s);
  over.len = 3; /* the library still takes it over and releases it */
  hostbind_kestrane_hostbind_fn_func_derive_address(over, &s);
  expect_status(&s, 2, 0, "Failed to convert arg 'public_key':\nByteBuffer length exceeds capacity", "len > capacity");
}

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
  for (int i = 0; i < 33; ++i) key[i] = (uint8_t)(i * 7 + 1);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 32), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "a success leaves the status as it was");
  CHECK(a.len == 44 && memcmp(a.data, "kst1", 4) == 0, "a 44-character kst address");
  CHECK(a.len == b.len && memcmp(a.data, b.data, a.len) == 0, "the same key gives the same address");
  release(a);
  release(b);
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 31), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 31",
                "31-byte key");
  hostbind_kestrane_hostbind_fn_func_derive_address(bytes_arg(key, 33), &s);
  expect_status(&s, 1, KESTRANE_FFI_ERROR_MLS, "MLS error: Invalid public key length: expected 32 bytes, got 33",
                "33-byte key");
}

int main(void) {
  test_contract_version();
  test_checksums();
  test_buffer_service();
  test_lift_failures();
  test_derive_address();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
