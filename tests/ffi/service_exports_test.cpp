// The buffer service exports as a host calls them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestrane/kestrane.h"

namespace {

// Holds the status a call writes and owns the error buffer it may leave there. One Status can
// serve several calls as long as no earlier one left an error text, since a later error could
// replace the buffer the destructor is to free.
struct Status {
  KestraneCallStatus s{0, {0, 0, nullptr}};
  // Yields the wrapped C struct, so tests can write &st where an export wants a KestraneCallStatus
  // pointer.
  KestraneCallStatus* operator&() { return &s; }
  std::string text() const { return std::string(reinterpret_cast<const char*>(s.error_buf.data), s.error_buf.len); }
  ~Status() {
    // The free reports into a status of its own, because the one held here is being released with
    // the buffer.
    KestraneCallStatus ignored{0, {0, 0, nullptr}};
    ffi_kestrane_hostbind_bytebuffer_free(s.error_buf, &ignored);
  }
};

TEST(BufferService, AllocAndFromBytes) {
  Status st;
  KestraneByteBuffer empty = ffi_kestrane_hostbind_bytebuffer_alloc(0, &st);
  EXPECT_EQ(st.s.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);

  KestraneByteBuffer zeros = ffi_kestrane_hostbind_bytebuffer_alloc(5, &st);
  ASSERT_EQ(st.s.code, 0);
  EXPECT_EQ(zeros.len, 5u);
  EXPECT_EQ(zeros.capacity, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zeros.data[i], 0);
  ffi_kestrane_hostbind_bytebuffer_free(zeros, &st);

  const uint8_t raw[3] = {1, 2, 3};
  KestraneByteBuffer copy = ffi_kestrane_hostbind_bytebuffer_from_bytes({3, raw}, &st);
  ASSERT_EQ(st.s.code, 0);
  EXPECT_EQ(copy.len, 3u);
  EXPECT_EQ(copy.data[2], 3);
  EXPECT_NE(copy.data, raw);
  ffi_kestrane_hostbind_bytebuffer_free(copy, &st);
  EXPECT_EQ(st.s.code, 0);
}

TEST(BufferService, RefusalsAreUnexpectedFailures) {
  struct Case {
    const char* what;
    std::function<void(KestraneCallStatus*)> call;
    const char* text;
  };
  // Static, so the captureless lambdas below can take its address. It gives the first case a
  // non-null pointer, which leaves the length of -1 as the only ground for refusal.
  static uint8_t byte = 0;
  const Case cases[] = {
      {"negative host bytes", [](KestraneCallStatus* s) { ffi_kestrane_hostbind_bytebuffer_from_bytes({-1, &byte}, s); },
       "bytes length negative or overflowed"},
      {"null host bytes with a length",
       [](KestraneCallStatus* s) { ffi_kestrane_hostbind_bytebuffer_from_bytes({2, nullptr}, s); },
       "null HostBytes had non-zero length"},
      {"null buffer with a capacity", [](KestraneCallStatus* s) { ffi_kestrane_hostbind_bytebuffer_free({4, 0, nullptr}, s); },
       "null ByteBuffer had non-zero capacity"},
      {"null buffer with a length", [](KestraneCallStatus* s) { ffi_kestrane_hostbind_bytebuffer_free({0, 4, nullptr}, s); },
       "null ByteBuffer had non-zero length"},
      {"alloc beyond i64", [](KestraneCallStatus* s) { ffi_kestrane_hostbind_bytebuffer_alloc(1ull << 63, s); },
       "buffer size 9223372036854775808 is beyond the signed 64-bit range"},
  };
  for (const auto& c : cases) {
    Status st;
    c.call(&st);
    EXPECT_EQ(st.s.code, 2) << c.what;
    EXPECT_EQ(st.text(), c.text) << c.what;
  }
  Status st;
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_alloc(2, &st);
  // Three bytes claimed in a buffer of two: the free is refused and must release nothing, since
  // the same buffer is freed again below with its length put back to 2.
  b.len = 3;
  ffi_kestrane_hostbind_bytebuffer_free(b, &st);
  EXPECT_EQ(st.text(), "ByteBuffer length exceeds capacity");
  b.len = 2;
  Status ok;
  ffi_kestrane_hostbind_bytebuffer_free(b, &ok);
}

TEST(BufferService, FreeOfEmptyAndNullHostBytes) {
  Status st;
  ffi_kestrane_hostbind_bytebuffer_free({0, 0, nullptr}, &st);
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_from_bytes({0, nullptr}, &st);
  EXPECT_EQ(st.s.code, 0);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(st.s.error_buf.data, nullptr);
}

TEST(BufferService, ReserveKeepsContentsAndGrows) {
  Status st;
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_reserve({0, 0, nullptr}, 10, &st);
  ASSERT_EQ(st.s.code, 0);
  EXPECT_EQ(b.len, 0u);
  EXPECT_GE(b.capacity, 10u);
  b.data[0] = 'x';
  b.len = 1;
  KestraneByteBuffer same = ffi_kestrane_hostbind_bytebuffer_reserve(b, 3, &st);
  EXPECT_EQ(same.data, b.data) << "enough room: no reallocation";
  // Room is counted from the length, not the capacity: 1 byte held plus 1000 asked for gives at
  // least 1001. The buffer passed in is used up by the call, so only grown is freed.
  KestraneByteBuffer grown = ffi_kestrane_hostbind_bytebuffer_reserve(same, 1000, &st);
  EXPECT_EQ(grown.len, 1u);
  EXPECT_GE(grown.capacity, 1001u);
  EXPECT_EQ(grown.data[0], 'x');
  ffi_kestrane_hostbind_bytebuffer_free(grown, &st);
  EXPECT_EQ(st.s.code, 0);
}

TEST(ContractVersion, IsThirty) { EXPECT_EQ(ffi_kestrane_hostbind_hostbind_contract_version(), 30u); }

TEST(Metadata, NamesModuleNamespaceAndStem) {
  const std::string ns(reinterpret_cast<const char*>(HOSTBIND_META_NAMESPACE_KESTRANE),
                       sizeof(HOSTBIND_META_NAMESPACE_KESTRANE));
  // The length is given because the array counts no terminator: 0x11 is 17, the length of
  // kestrane_hostbind, and 0x08 that of kestrane, so 1 + 1 + 17 + 1 + 8 makes 28.
  EXPECT_EQ(ns, std::string("\x06\x11kestrane_hostbind\x08kestrane", 28));
  const std::string udl(reinterpret_cast<const char*>(HOSTBIND_META_UDL_KESTRANE), sizeof(HOSTBIND_META_UDL_KESTRANE));
  EXPECT_EQ(udl, std::string("\x08\x11kestrane_hostbind\x08kestrane\x08kestrane", 37));
}

TEST(Futures, NoneExistSoCompleteReportsTheHandle) {
  int8_t seen = -1;
  static int8_t* slot = nullptr;
  // The callback captures nothing, so it reaches seen through a static pointer. Starting at -1,
  // seen turns 0 only if the callback ran before the poll returned.
  slot = &seen;
  ffi_kestrane_hostbind_call_future_poll_u32(7, [](uint64_t, int8_t r) { *slot = r; }, 0);
  EXPECT_EQ(seen, 0);
  Status st;
  EXPECT_EQ(ffi_kestrane_hostbind_call_future_complete_u32(7, &st), 0u);
  EXPECT_EQ(st.s.code, 2);
  EXPECT_EQ(st.text(), "no such future: 7 (this interface returns none)");
}

}  // namespace
