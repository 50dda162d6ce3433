/*
 * Checks that short strings are held inline while longer ones share one reference-counted copy in
 * a process-wide set. The set's entry count is read before, during and after the holders'
 * lifetimes, which shows that an entry goes away with its last holder. Further tests compare
 * strings across both forms, check the display and debug text, and decode length-prefixed lists of
 * strings.
 */
#include "engine/common/internal_string.h"

#include <gtest/gtest.h>

#include "engine/common/error.h"

namespace vorn {
namespace {

TEST(InternalString, FormsAndSharing) {
  InternalString comment("comment");
  EXPECT_TRUE(comment.is_inline());
  EXPECT_EQ(comment.as_str(), "comment");

  // Counts are compared with this starting value because the set is shared by the whole process
  // and may already hold other strings.
  std::size_t before = interner_stats().entries;
  {
    InternalString a("underline-x");
    InternalString b("underline-x");
    EXPECT_FALSE(a.is_inline());
    EXPECT_EQ(a.shared_identity(), b.shared_identity());
    EXPECT_EQ(a.shared_count(), 3u);  // two holders and the set
    EXPECT_EQ(interner_stats().entries, before + 1);
    {
      InternalString c = a;
      EXPECT_EQ(a.shared_count(), 4u);
    }
    EXPECT_EQ(a.shared_count(), 3u);
  }
  // The last outside holder took the copy out of the set.
  EXPECT_EQ(interner_stats().entries, before);
  EXPECT_GE(interner_stats().cleanup_threshold, 65536u);
}

TEST(InternalString, EqualityAndOrderAcrossForms) {
  EXPECT_EQ(InternalString("abc"), InternalString("abc"));
  EXPECT_LT(InternalString("ab"), InternalString("abc"));
  // Order follows the text, not the form or the length: "b" is greater than the longer
  // "abcdefghij".
  EXPECT_GT(InternalString("b"), InternalString("abcdefghij"));
  EXPECT_EQ(InternalString("abcdefghij"), InternalString("abcdefghij"));
  EXPECT_NE(InternalString("abcdefgh"), InternalString("abcdefg"));
  InternalString moved("a-long-enough-name");
  InternalString target(std::move(moved));
  EXPECT_EQ(target.as_str(), "a-long-enough-name");
  EXPECT_EQ(fmt::format("{:>5}", InternalString("ab")), "   ab");  // display honours width
}

TEST(InternalString, DebugForm) {
  EXPECT_EQ(debug_string(InternalString("bold")), "InternalString(\"bold\")");
  EXPECT_EQ(debug_string(InternalString("a\"b")), "InternalString(\"a\\\"b\")");
}

TEST(InternalString, PackedLists) {
  using B = std::vector<std::uint8_t>;
  auto ok = decode_interned_strings(B{0x03, 'a', 'b', 'c', 0x00});
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], "abc");
  EXPECT_EQ((*ok)[1], "");
  EXPECT_TRUE(decode_interned_strings(B{})->empty());
  // In turn: a length of 3 with two bytes left, a byte that is not UTF-8, a length whose
  // continuation bit promises a missing byte, and a length that never ends.
  for (const B& bad : {B{0x03, 'a', 'b'}, B{0x01, 0xFF}, B{0x80}, B(10, 0xFF)}) {
    auto r = decode_interned_strings(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>());
  }
}

}  // namespace
}  // namespace vorn
