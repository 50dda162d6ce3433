// The exported storage conformance probe, run against providers a host
// registers through the callback table.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/bytes.h"
#include "kestrane/kestrane.h"

namespace {

using Records = std::map<std::pair<std::string, std::string>, std::string>;
// Keyed by type first and id second, so the same id under two types makes two records. The
// callbacks share this one map whatever handle they are called with.
Records records;
bool fail_every_store = false;

// Copies the bytes out and then frees the buffer, so a buffer may pass through here only once and
// must not be read afterwards.
std::string take_text(KestraneByteBuffer b) {
  std::string text(reinterpret_cast<const char*>(b.data), b.len);
  KestraneCallStatus s{0, {0, 0, nullptr}};
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  return text;
}

KestraneByteBuffer give(const std::string& b) {
  KestraneCallStatus s{0, {0, 0, nullptr}};
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(
      {static_cast<std::int32_t>(b.size()), reinterpret_cast<const std::uint8_t*>(b.data())}, &s);
}

// Appends the highest byte first, the cast keeping the low eight bits of each shift: 258 becomes
// 00 00 01 02.
void put_be32(std::string& b, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(n >> shift));
}

void release(std::uint64_t) {}
std::uint64_t clone(std::uint64_t h) { return h; }
// All three buffers are taken before the failure switch is looked at, so a refused store frees its
// arguments too.
void store(std::uint64_t, KestraneByteBuffer type, KestraneByteBuffer id, KestraneByteBuffer value, void*,
           KestraneCallStatus* st) {
  // Texts arrive as their bytes, a byte value with its length in front.
  auto t = take_text(type), i = take_text(id), v = take_text(value).substr(4);
  if (fail_every_store) {
    st->code = KESTRANE_CALL_ERROR;
    std::string e;
    put_be32(e, 1);  // StoreFailed
    st->error_buf = give(e);
    return;
  }
  records[{t, i}] = v;
}
// A missing record answers with the single byte 0. A found one answers 1, the length and the
// value, so "ab" comes back as 01 00 00 00 02 61 62.
void load(std::uint64_t, KestraneByteBuffer type, KestraneByteBuffer id, KestraneByteBuffer* out,
          KestraneCallStatus*) {
  auto it = records.find({take_text(type), take_text(id)});
  std::string answer(1, it == records.end() ? 0 : 1);
  if (it != records.end()) {
    put_be32(answer, static_cast<std::uint32_t>(it->second.size()));
    answer += it->second;
  }
  *out = give(answer);
}
void remove(std::uint64_t, KestraneByteBuffer type, KestraneByteBuffer id, void*, KestraneCallStatus*) {
  auto t = take_text(type);
  records.erase({t, take_text(id)});
}
void list_keys(std::uint64_t, KestraneByteBuffer type, KestraneByteBuffer* out, KestraneCallStatus*) {
  const auto t = take_text(type);
  // Ids gather in their own string because the count that must precede them is known only after
  // the loop. Ids "a" and "bc" give the count 2, then length 1 and "a", then length 2 and "bc".
  std::string ids;
  std::uint32_t n = 0;
  for (const auto& [address, value] : records)
    if (address.first == t) {
      ++n;
      put_be32(ids, static_cast<std::uint32_t>(address.second.size()));
      ids += address.second;
    }
  std::string answer;
  put_be32(answer, n);
  *out = give(answer + ids);
}

// Filled by position, so the order must follow the struct's members.
const KestraneVTableProtocolStateStorageProvider kTable = {release, clone, store, load, remove, list_keys};

// The 7 is an arbitrary handle that the callbacks ignore. Failed checks show up in the report,
// while the call itself is still expected to succeed.
std::string run_probe() {
  KestraneCallStatus s{0, {0, 0, nullptr}};
  auto report = hostbind_kestrane_hostbind_fn_func_run_storage_conformance(7, &s);
  EXPECT_EQ(s.code, KESTRANE_CALL_SUCCESS);
  return take_text(report);
}

class StorageConformanceExport : public ::testing::Test {
 protected:
  void SetUp() override {
    records.clear();
    fail_every_store = false;
    hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kTable);
  }
  void TearDown() override { hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(nullptr); }
};

TEST_F(StorageConformanceExport, AConformingHostProviderPassesEveryCheck) {
  const std::string report = run_probe();
  // Only the start and end of the report are pinned, so a change to the checks between them does
  // not fail this test.
  EXPECT_TRUE(report.starts_with("{\"passed\":[\"key_types_are_separate_namespaces\",\"store_then_load\","))
      << report;
  EXPECT_TRUE(report.ends_with("\"listed_records_can_all_be_deleted\"],\"failures\":[]}")) << report;
  // The probe has to delete whatever it stored in the host's provider.
  EXPECT_TRUE(records.empty());
}

TEST_F(StorageConformanceExport, AFailingProviderEndsAtTheFirstCheck) {
  fail_every_store = true;
  EXPECT_EQ(run_probe(),
            "{\"passed\":[],\"failures\":[{\"check\":\"key_types_are_separate_namespaces\",\"detail\":\"store failed, "
            "so isolation could not be checked and nothing was deleted: Failed to store protocol state: Store "
            "failed\"}]}");
}

}  // namespace
