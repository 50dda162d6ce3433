/*
 * Pins the byte, text and debug forms of container ids, along with the root name rule and the
 * default value of each kind. Ids are encoded, compared with fixed hex and decoded again.
 * Malformed bytes come back as an error from try_from_bytes, whereas from_bytes faults on them,
 * and fault_text captures that message for comparison.
 */
#include "engine/common/container_id.h"

#include <gtest/gtest.h>

#include "engine/fault_text.h"

#include "base/hex.h"
#include "engine/common/error.h"
#include "engine/common/fault.h"
#include "engine/common/value.h"

namespace vorn {
namespace {

using test_support::fault_text;

using kestrane::base::from_hex;
using kestrane::base::to_hex;

// A normal id is 13 bytes: the kind, the peer in eight little-endian bytes and the counter in
// four. A root id is the kind with its top bit set, a varint name length and the name, so map root
// "a" is 80 01 61.
TEST(ContainerId, ByteForms) {
  struct Case {
    ContainerID id;
    const char* hex;
  } cases[] = {
      {ContainerID::normal(1, 2, ContainerType::list()), "01010000000000000002000000"},
      {ContainerID::root("a", ContainerType::map()), "800161"},
      {ContainerID::root("abc", ContainerType::unknown(9)), "8903616263"},
      {ContainerID::normal(0, -1, ContainerType::counter()), "050000000000000000ffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.id.to_bytes()), c.hex);
    auto back = ContainerID::try_from_bytes(*from_hex(c.hex));
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(*back, c.id);
  }
  auto long_name = ContainerID::root(std::string(200, 'n'), ContainerType::text());
  // A length of 200 takes two varint bytes: 72 with the continuation bit is c8, then 01 for the
  // remaining 128.
  EXPECT_EQ(to_hex(long_name.to_bytes()).substr(0, 6), "82c801");
  EXPECT_EQ(ContainerID::from_bytes(long_name.to_bytes()), long_name);

  // Seven bytes still fit inline and eight do not; equality must hold for both ways of storing a
  // name.
  auto seven = ContainerID::try_from_bytes(ContainerID::root("sevenxx", ContainerType::map()).to_bytes());
  EXPECT_TRUE(seven->name().is_inline());
  auto eight = ContainerID::try_from_bytes(ContainerID::root("eightxxx", ContainerType::map()).to_bytes());
  EXPECT_FALSE(eight->name().is_inline());
  EXPECT_EQ(*eight, ContainerID::root("eightxxx", ContainerType::map()));
}

TEST(ContainerId, RefusedByteForms) {
  // In order: nothing at all, a normal id too short and one too long, a root name shorter than its
  // length, one with a byte left over, a name that is not UTF-8, a missing length, and a length
  // far beyond the input.
  for (const char* hex : {"", "010000000000000000000000", "0100000000000000000000000000", "800261", "80016162",
                          "8001ff", "80", "80ffffffffffffffffff7f"}) {
    auto r = ContainerID::try_from_bytes(*from_hex(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    ASSERT_TRUE(r.error().is<VornError::DecodeError>());
    EXPECT_EQ(r.error().display(), "Decode error: (Decode container id failed)");
  }
  EXPECT_EQ(fault_text([] { ContainerID::from_bytes(*from_hex("80")); }),
            "called `Result::unwrap()` on an `Err` value: DecodeError(\"Decode container id failed\")");
}

TEST(ContainerId, UnknownKindsAreCarried) {
  // Kind 6 has no type of its own, so its number is kept. The root form of the same kind starts
  // with 86, which is 06 with the top bit set.
  auto normal = ContainerID::try_from_bytes(*from_hex("06000000000000000000000000"));
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->container_type(), ContainerType::unknown(6));
  auto root = ContainerID::try_from_bytes(*from_hex("860178"));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_root());
  EXPECT_EQ(root->container_type(), ContainerType::unknown(6));
  EXPECT_NE(ContainerType::unknown(6), ContainerType::unknown(7));
  EXPECT_EQ(ContainerType::from_u8(4), ContainerType::movable_list());
}

TEST(ContainerId, TextAndDebugForms) {
  EXPECT_EQ(to_string(ContainerID::root("users", ContainerType::map())), "cid:root-users:Map");
  // The text form puts the counter before the peer, the reverse of the argument order of normal().
  EXPECT_EQ(to_string(ContainerID::normal(12, 7, ContainerType::list())), "cid:7@12:List");
  EXPECT_EQ(to_string(ContainerID::normal(0, -1, ContainerType::counter())), "cid:-1@0:Counter");
  EXPECT_EQ(to_string(ContainerID::root("x", ContainerType::unknown(9))), "cid:root-x:Unknown(9)");
  EXPECT_EQ(to_string(ContainerID::placeholder(ContainerType::map())), "cid:0@18446744073709551615:Map");
  EXPECT_EQ(debug_string(ContainerID::root("a", ContainerType::map())), "Root(\"a\" Map)");
  EXPECT_EQ(debug_string(ContainerID::normal(7, 3, ContainerType::list())), "Normal(List 3@7)");
  EXPECT_EQ(debug_string(ContainerType::unknown(9)), "Unknown(9)");
}

TEST(ContainerId, RootNameRule) {
  struct Case {
    // A std::string can hold the name with the embedded NUL, given its length of 3. A bare literal
    // would end at the NUL and leave the valid name "a".
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"\xF0\x9F\xA4\x9D:", false},
      {"\xF0\x9F\xA4\x9D:x", false},
      {"\xF0\x9F\xA4\x9D", true},
      {"a:b", true},
      {"\xF0\x9F\xA4\x9Dx", true},
  };
  // The four-byte character is refused only when a colon follows it at the start; alone, or before
  // another character, it is allowed, and so is a colon elsewhere.
  for (const auto& c : cases) EXPECT_EQ(is_valid_root_container_name(c.name), c.valid) << c.name;
  EXPECT_EQ(fault_text([] { ContainerID::root("a/b", ContainerType::map()); }),
            "Invalid root container name, it should not be empty or contain '/' or '\\0'");
}

TEST(ContainerId, DefaultValues) {
  EXPECT_EQ(default_value(ContainerType::counter()), VornValue::from_double(0.0));
  // Equality looks at the kind of number too, so a counter's default must stay a double.
  EXPECT_NE(default_value(ContainerType::counter()), VornValue::from_i64(0));
  EXPECT_EQ(default_value(ContainerType::movable_list()), VornValue::from_list({}));
  EXPECT_EQ(default_value(ContainerType::tree()), VornValue::from_list({}));
  EXPECT_EQ(default_value(ContainerType::text()), VornValue::from_str(""));
  EXPECT_EQ(default_value(ContainerType::map()).kind(), VornValue::Kind::Map);
  EXPECT_EQ(fault_text([] { default_value(ContainerType::unknown(9)); }), kUnreachable);
}

}  // namespace
}  // namespace vorn
