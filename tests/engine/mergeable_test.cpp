/*
 * Checks how a child container under a map key gets a name derived from its parent and key, how
 * that name is parsed back, and how the marker value stored in the parent is verified. A name is a
 * fixed prefix, the parent's path, a `>` and the escaped key, so the last unescaped `>` splits it
 * again. The marker holds a kind and a checksum over parent, key and kind, which ties it to one
 * place. The CRC, base-36 and escaping helpers that these formats depend on have tests of their
 * own.
 */
#include "engine/common/mergeable.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "engine/common/crc32.h"
#include "engine/common/fault.h"

namespace vorn {
namespace {

// The hex escapes end at the colon because `:` is not a hex digit. The prefix appears once at the
// start of a name, however deep the nesting.
const std::string kPrefix = "\xF0\x9F\xA4\x9D:";

ContainerID root_map(std::string_view name) { return ContainerID::root(name, ContainerType::map()); }
// Puts the path behind the prefix unescaped and unchecked, so the tests can hold malformed names
// as well as good ones.
ContainerID named(const std::string& path, ContainerType t = ContainerType::list()) {
  return ContainerID::root_unchecked(InternalString(kPrefix + path), t);
}

// 0xCBF43926 is the well-known CRC-32 check value for "123456789". The last check shows that a
// finished checksum can be continued: the CRC of "a" updated with "b" equals the CRC of "ab".
TEST(Crc32, StandardCheckValues) {
  EXPECT_EQ(crc32(kestrane::base::as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  auto ab = kestrane::base::as_bytes("ab");
  EXPECT_EQ(crc32_update(crc32(ab.subspan(0, 1)), ab.subspan(1)), crc32(ab));
}

// Root parents are written as `$name` and normal ones as `@peer:counter` in base 36, so peer 36
// with counter 35 becomes `@10:z`. Inside names and keys `>` becomes `\>`, `/` becomes `\s`, a
// backslash is doubled and NUL becomes `\0`. Each case is also parsed back and must return the
// same parent, key and kind.
TEST(Mergeable, ChildNames) {
  struct Case {
    ContainerID parent;
    std::string key;
    std::string path;
  } cases[] = {
      {root_map("board"), "tasks", "$board>tasks"},
      {ContainerID::normal(36, 35, ContainerType::map()), "tasks", "@10:z>tasks"},
      {ContainerID::normal(36, -1, ContainerType::map()), "tasks", "@10:-1>tasks"},
      {ContainerID::normal(0, INT32_MIN, ContainerType::map()), "k", "@0:-zik0zk>k"},
      {root_map("board"), "a>b/c", "$board>a\\>b\\sc"},
      {root_map("x\\y>z"), std::string("n\0l", 3), "$x\\\\y\\>z>n\\0l"},
  };
  for (const auto& c : cases) {
    ContainerID child = mergeable_child_id(c.parent, c.key, ContainerType::list());
    ASSERT_TRUE(child.is_root());
    EXPECT_EQ(child.name().as_str(), kPrefix + c.path);
    EXPECT_TRUE(is_mergeable_name(child)) << c.path;
    auto parsed = parse_mergeable_name(child);
    ASSERT_TRUE(parsed.has_value()) << c.path;
    EXPECT_EQ(parsed->parent, c.parent) << c.path;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->kind, ContainerType::list());
  }
}

// The parent's path is already escaped and is reused as it stands; only the new key is escaped.
// Parsing must therefore split `$board>col>k\>2` before `k`, not at the escaped `>` inside the
// key, and return `inner` as the parent.
TEST(Mergeable, ChildOfAMergeableMap) {
  ContainerID inner = mergeable_child_id(root_map("board"), "col", ContainerType::map());
  ContainerID leaf = mergeable_child_id(inner, "k>2", ContainerType::text());
  EXPECT_EQ(leaf.name().as_str(), kPrefix + "$board>col>k\\>2");
  auto parsed = parse_mergeable_name(leaf);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->parent, inner);
  EXPECT_EQ(parsed->key, "k>2");
  EXPECT_EQ(parsed->kind, ContainerType::text());
  try {
    mergeable_child_id(ContainerID::root("l", ContainerType::list()), "k", ContainerType::map());
    FAIL();
  } catch (const Fault& f) {
    EXPECT_TRUE(std::string(f.what()).find("mergeable child parent must be a map") != std::string::npos);
    EXPECT_TRUE(std::string(f.what()).find("left: List") != std::string::npos);
  }
}

// The rejected paths cover a missing parent marker or separator, an empty root name or peer,
// uppercase digits, a leading zero, a missing or too large counter, a raw `/`, and unknown or
// unfinished escapes. `$b\s>x` is well escaped, but its root name would contain a slash, and it is
// refused too.
TEST(Mergeable, NotMergeableNames) {
  for (const char* path : {"", "tasks", ">x", "$>x", "@A:1>x", "@01:1>x", "@:1>x", "@1:zik0zk>x", "@1>x",
                           "$b>a/b", "$b>a\\q", "$b>a\\", "x>y", "$b\\s>x"}) {
    EXPECT_FALSE(is_mergeable_name(named(path))) << path;
    EXPECT_FALSE(parse_mergeable_name(named(path)).has_value()) << path;
  }
  EXPECT_FALSE(is_mergeable_name(ContainerID::normal(1, 2, ContainerType::map())));
  EXPECT_FALSE(is_mergeable_name(root_map("plain")));
  EXPECT_TRUE(is_mergeable_name(named("@0:0>")));  // an empty key is allowed
}

// Each number has exactly one accepted spelling, so "-0", "00" and "-01" are refused. The range is
// lopsided as in any 32-bit integer: `zik0zk` is 2147483648, valid only with a minus sign.
TEST(Mergeable, Base36Counters) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {{"z", 35},          {"-1", -1},         {"0", 0},
               {"-0", std::nullopt}, {"00", std::nullopt}, {"-01", std::nullopt},
               {"A", std::nullopt},  {"", std::nullopt},   {"-", std::nullopt},
               {"-zik0zk", INT32_MIN}, {"zik0zk", std::nullopt}, {"zik0zj", INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parse_base36_counter(c.text), c.value) << c.text;
  // `write_base36` appends, so the expected text is "0" followed directly by the digits of the
  // largest 64-bit value.
  std::string out;
  write_base36(out, 0);
  write_base36(out, UINT64_MAX);
  EXPECT_EQ(out, "03w5e11264sgsf");
}

TEST(Mergeable, MarkersCheckOutOnlyWhereTheyWereMade) {
  ContainerID parent = root_map("a");
  VornValue marker = mergeable_marker(parent, "k", ContainerType::list());
  const auto& b = marker.as_binary();
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(kestrane::base::to_hex(std::span(b).first(5)), "00564d0101");

  // The check bytes cover the label, the parent's byte form, the key, the kind.
  kestrane::base::Bytes input = kestrane::base::to_bytes("vorn-mergeable-marker-v1");
  for (std::uint8_t x : {0x03, 0x80, 0x01, 0x61, 0x01, 0x6B, 0x01}) input.push_back(x);
  std::uint32_t crc = crc32(input);
  // Only the low 24 bits of the checksum are kept, highest byte first; the casts drop everything
  // above each byte.
  EXPECT_EQ(b[5], static_cast<std::uint8_t>(crc >> 16));
  EXPECT_EQ(b[6], static_cast<std::uint8_t>(crc >> 8));
  EXPECT_EQ(b[7], static_cast<std::uint8_t>(crc));

  EXPECT_EQ(mergeable_marker_type(parent, "k", marker), ContainerType::list());
  EXPECT_FALSE(mergeable_marker_type(parent, "other", marker).has_value());
  EXPECT_FALSE(mergeable_marker_type(root_map("b"), "k", marker).has_value());
  // Works on a copy of the marker's bytes, so every altered marker differs from the good one in a
  // single byte.
  auto with = [&](std::size_t i, std::uint8_t v) {
    auto copy = b;
    copy[i] = v;
    return VornValue::from_bytes(copy);
  };
  // The kind byte is covered by the checksum, so changing it alone invalidates the marker instead
  // of turning it into one for another kind.
  EXPECT_FALSE(mergeable_marker_type(parent, "k", with(4, 0)).has_value());  // another kind
  EXPECT_FALSE(mergeable_marker_type(parent, "k", with(4, 6)).has_value());
  EXPECT_FALSE(mergeable_marker_type(parent, "k", with(3, 2)).has_value());
  auto shorter = b;
  shorter.pop_back();
  EXPECT_FALSE(mergeable_marker_type(parent, "k", VornValue::from_bytes(shorter)).has_value());
  auto longer = b;
  longer.push_back(0);
  EXPECT_FALSE(mergeable_marker_type(parent, "k", VornValue::from_bytes(longer)).has_value());
  EXPECT_FALSE(mergeable_marker_type(parent, "k", VornValue::from_str(std::string_view("\x00VM\x01", 4))).has_value());

  // A value that checks out resolves to the child's container ID. With the wrong key the same
  // value comes back unchanged, so ordinary binary data passes through.
  EXPECT_EQ(resolve_mergeable_marker(parent, "k", marker),
            VornValue::from_container(mergeable_child_id(parent, "k", ContainerType::list())));
  EXPECT_EQ(resolve_mergeable_marker(parent, "x", marker), marker);
}

TEST(Mergeable, Escaping) {
  EXPECT_EQ(escape_mergeable_segment(std::string("\\>/\0:@$", 7)), "\\\\\\>\\s\\0:@$");
  EXPECT_EQ(unescape_mergeable_segment("\\\\\\>\\s\\0:@$"), std::string("\\>/\0:@$", 7));
  EXPECT_FALSE(unescape_mergeable_segment("a\\x").has_value());
  EXPECT_FALSE(unescape_mergeable_segment("a\\").has_value());
  EXPECT_FALSE(unescape_mergeable_segment("a/b").has_value());
  // Unescaping tolerates a raw `>` although it refuses a raw `/`. In the next check, the `>` at
  // index 3 and the one at index 10 are escaped, so the last real separator is at index 7.
  EXPECT_EQ(unescape_mergeable_segment("a>b"), "a>b");
  EXPECT_EQ(last_mergeable_separator("$a\\>b>c>d\\>"), 7u);
}

}  // namespace
}  // namespace vorn
