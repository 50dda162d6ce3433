/*
 * Runs the record key loader against an in-memory secure store and checks which of four outcomes
 * it reports: present, absent, invalid or failed. A table seeds the store, may arm a load error,
 * and then matches the returned variant against the expected alternative. A second test files good
 * keys at neighbouring addresses to show that type and id must both match.
 */
#include "protocol_api/storage/record_key_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using Kind = MlsStorageError::Kind;

// The reason text is compared for Invalid rows; a Failed row is compared with the error that was
// armed.
struct Expected {
  enum { Present, Absent, Invalid, Failed } outcome;
  std::string reason{};
};

TEST(RecordKeyLoad, OutcomesByWhatTheSecureStoreHolds) {
  struct Case {
    const char* name;
    std::optional<base::Bytes> stored;
    std::optional<MlsStorageError> load_error;
    Expected expected;
  };
  const base::Bytes key(32, 0xA5);
  // Wrong length and a CorruptedData error both end as Invalid, even when the stored bytes are a
  // good key. A missing value is Absent when the store reports no error, but a KeyNotFound error
  // is Failed.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {Expected::Absent}},
      {"32 bytes", key, std::nullopt, {Expected::Present}},
      {"31 bytes", base::Bytes(31, 1), std::nullopt, {Expected::Invalid, "stored key is 31 bytes, expected 32"}},
      {"33 bytes", base::Bytes(33, 1), std::nullopt, {Expected::Invalid, "stored key is 33 bytes, expected 32"}},
      {"empty value", base::Bytes{}, std::nullopt, {Expected::Invalid, "stored key is 0 bytes, expected 32"}},
      {"reported corrupted", key, MlsStorageError(Kind::CorruptedData, "Data corrupted"),
       {Expected::Invalid, "Data corrupted"}},
      {"load failed", key, MlsStorageError(Kind::LoadFailed, "Load failed"), {Expected::Failed}},
      {"reported not found", std::nullopt, MlsStorageError(Kind::KeyNotFound, "current"), {Expected::Failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::testing::MemoryMlsStorage store;
    // An empty value still creates a record here, so it is Invalid at 0 bytes, while nullopt
    // leaves the address vacant.
    if (c.stored) store.records[{kRecordKeyType, kRecordKeyId}] = *c.stored;
    if (c.load_error) store.fail(kestrane::testing::StoreOp::Load, *c.load_error);

    RecordKeyLoad got = load_protocol_state_record_key(store);
    EXPECT_EQ(store.calls(kestrane::testing::StoreOp::Load), 1);
    EXPECT_EQ(store.calls(kestrane::testing::StoreOp::Store), 0) << "loading never writes";
    switch (c.expected.outcome) {
      case Expected::Present: {
        auto* present = std::get_if<RecordKeyPresent>(&got);
        ASSERT_NE(present, nullptr);
        EXPECT_TRUE(std::equal(present->key.begin(), present->key.end(), key.begin(), key.end()));
        break;
      }
      case Expected::Absent: EXPECT_TRUE(std::holds_alternative<RecordKeyAbsent>(got)); break;
      case Expected::Invalid: {
        auto* invalid = std::get_if<RecordKeyInvalid>(&got);
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->reason, c.expected.reason);
        break;
      }
      case Expected::Failed: {
        auto* failed = std::get_if<RecordKeyFailed>(&got);
        ASSERT_NE(failed, nullptr);
        // The dereference needs an armed error, so a row expecting Failed must set load_error.
        EXPECT_EQ(failed->error, *c.load_error) << "passed on unchanged";
        break;
      }
    }
  }
}

TEST(RecordKeyLoad, AKeyUnderAnotherAddressIsAbsent) {
  kestrane::testing::MemoryMlsStorage store;
  store.records[{kRecordKeyType, "previous"}] = base::Bytes(32, 1);
  store.records[{"scrub_secret", kRecordKeyId}] = base::Bytes(32, 1);
  EXPECT_TRUE(std::holds_alternative<RecordKeyAbsent>(load_protocol_state_record_key(store)));
}

}  // namespace
}  // namespace kestrane::protocol
