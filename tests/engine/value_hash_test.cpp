/*
 * Checks that value_hash agrees with value equality: pairs that compare equal must hash alike,
 * including NaNs with different payloads, zeros of either sign and maps filled in another order.
 */
#include "engine/common/value_hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vorn {
namespace {

TEST(ValueHash, AgreesWithEquality) {
  double nan1 = std::numeric_limits<double>::quiet_NaN();
  double nan2 = std::bit_cast<double>(0x7FF8000000001234ULL);
  struct Case {
    VornValue a, b;
    bool same;
  };
  const Case cases[] = {
      {VornValue::from_double(nan1), VornValue::from_double(nan2), true},
      {VornValue::from_double(-0.0), VornValue::from_double(0.0), true},
      {VornValue::from_map(VornMapValue::from_entries({{"a", VornValue::from_i64(1)}, {"b", VornValue::null()}})),
       VornValue::from_map(VornMapValue::from_entries({{"b", VornValue::null()}, {"a", VornValue::from_i64(1)}})), true},
      {VornValue::from_str("ab"), VornValue::from_bytes({'a', 'b'}), false},
      {VornValue::from_i64(1), VornValue::from_double(1.0), false},
      {VornValue::from_list({VornValue::from_i64(1), VornValue::from_i64(2)}),
       VornValue::from_list({VornValue::from_i64(2), VornValue::from_i64(1)}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.same);
    // The unequal rows must also hash apart. A hash in general may collide, so this pins that type
    // and list order enter the hash for these pairs.
    EXPECT_EQ(value_hash(c.a) == value_hash(c.b), c.same);
  }
}

}  // namespace
}  // namespace vorn
