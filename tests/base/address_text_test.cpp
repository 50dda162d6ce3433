/*
 * Checks address encoding against fixed texts, then takes one text apart with the generic bech32
 * functions.
 */
#include "base/address_text.h"

#include <gtest/gtest.h>

#include "base/bech32.h"

namespace kestrane::base {
namespace {

TEST(AddressText, CanonicalBech32mForm) {
  AddressBytes zero{}, counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(encode_address(zero), "kst1qyqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqmr4yxu");
  std::string text = encode_address(counting);
  EXPECT_EQ(text, "kst1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzvfv7kwp");
  EXPECT_EQ(text.size(), kAddressTextSize);

  auto decoded = bech32_decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hrp, kAddressHrp);
  EXPECT_EQ(decoded->variant, Bech32Variant::Bech32m);
  // The 44 characters are 4 of prefix and separator, 34 of data and 6 of checksum. The 34 five-bit
  // symbols hold 170 bits: 21 bytes, version first, and 2 bits of padding.
  auto payload = convert_bits(decoded->values5, 5, 8, false);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 21u);
  EXPECT_EQ((*payload)[0], kAddressVersion);
  EXPECT_TRUE(std::equal(counting.begin(), counting.end(), payload->begin() + 1));
}

}  // namespace
}  // namespace kestrane::base
