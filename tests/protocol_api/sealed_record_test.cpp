/*
 * Checks that a sealed record opens only with the key, type and id it was sealed under, and that
 * damaged or cut-off bytes are refused. Sealing draws on the system random source, so the tests
 * compare sizes and round trips, not fixed ciphertext.
 */
#include "protocol_api/storage/sealed_record.h"

#include <gtest/gtest.h>
#include "testing/system_random.h"


namespace kestrane::protocol {
namespace {

RecordKey test_key(std::uint8_t fill) {
  RecordKey key;
  key.fill(fill);
  return key;
}

TEST(SealedRecord, AssociatedDataBindsTypeAndId) {
  auto aad = sealed_record_aad("outbox", "m1");
  std::string text(aad.begin(), aad.end());
  EXPECT_EQ(text, std::string("KTS1outbox\x1f") + "m1");
  // Six bytes of type, two of id, and five more for the four-byte KTS1 prefix and the 0x1f
  // separator. The separator keeps pairs such as outbox/m1 and outboxm/1 from giving the same
  // bytes.
  EXPECT_EQ(aad.size(), 6u + 2u + 5u);
}

TEST(SealedRecord, RoundTripIsThirtyTwoBytesLongerWithFreshNonces) {
  base::Bytes plain = {1, 2, 3, 4, 5};
  auto a = seal_record(test_key(7), "outbox", "m1", plain, kestrane::testing::system_random());
  auto b = seal_record(test_key(7), "outbox", "m1", plain, kestrane::testing::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), plain.size() + kSealedRecordOverhead);
  // Key, address and plaintext are equal in both calls, so the difference must come from the
  // random source.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(open_sealed_record(test_key(7), "outbox", "m1", *a), plain);
  auto empty = seal_record(test_key(7), "outbox", "m1", {}, kestrane::testing::system_random());
  ASSERT_TRUE(empty);
  // An empty record opens to an engaged optional holding no bytes, which differs from the empty
  // optional of a refusal.
  EXPECT_EQ(open_sealed_record(test_key(7), "outbox", "m1", *empty), base::Bytes{});
}

TEST(SealedRecord, RefusesEveryMismatch) {
  base::Bytes plain = {9, 9, 9};
  auto sealed = *seal_record(test_key(1), "outbox", "m1", plain, kestrane::testing::system_random());
  auto damaged = sealed;
  damaged.back() ^= 1;
  auto no_magic = sealed;
  no_magic[0] = 'X';
  struct Case {
    const char* name;
    RecordKey key;
    std::string type, id;
    base::Bytes value;
  };
  // Each row departs in one respect from a record sealed with test_key(1) for outbox/m1.
  const Case cases[] = {
      {"other key", test_key(2), "outbox", "m1", sealed},
      {"other key type", test_key(1), "custody", "m1", sealed},
      {"other key id", test_key(1), "outbox", "m2", sealed},
      {"damaged tag", test_key(1), "outbox", "m1", damaged},
      {"no magic", test_key(1), "outbox", "m1", no_magic},
      {"header only", test_key(1), "outbox", "m1", base::Bytes(sealed.begin(), sealed.begin() + 16)},
      {"shorter than a tag", test_key(1), "outbox", "m1", base::Bytes(sealed.begin(), sealed.begin() + 31)},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_sealed_record(c.key, c.type, c.id, c.value)) << c.name;
}

}  // namespace
}  // namespace kestrane::protocol
