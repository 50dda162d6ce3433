/*
 * Checks the encoded size cap and the strict base64 form that the payload decoder accepts.
 */
#include "groups/base64_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::groups {
namespace {

TEST(Base64Payload, SizeCapAndStrictForm) {
  auto over = decode_base64_payload(std::string(1'048'577, 'A'));
  ASSERT_FALSE(over);
  // This length is no multiple of four either, yet the size is what gets reported.
  EXPECT_EQ(over.error(), "payload too large: 1048577 encoded bytes exceeds 1048576 limit");
  auto at_cap = decode_base64_payload(std::string(1'048'576, 'A'));
  ASSERT_TRUE(at_cap);
  // Four characters give three bytes: 1048576 / 4 * 3 = 786432.
  EXPECT_EQ(at_cap->size(), 786'432u);

  const char* refused[] = {"AAA", "AA", "AAAA\nAAAA", "AA-_", "AB==", "A===", "AAAA AAAA"};
  for (const char* text : refused) EXPECT_FALSE(decode_base64_payload(text)) << text;
  auto empty = decode_base64_payload("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Canonical padding is accepted.
  EXPECT_EQ(decode_base64_payload("AQI="), (base::Bytes{1, 2}));
}

}  // namespace
}  // namespace kestrane::groups
