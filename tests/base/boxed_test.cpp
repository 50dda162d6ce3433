/*
 * Checks that a Boxed string behaves like an optional with value semantics: copies are
 * independent, an empty box differs from one holding an empty string, and reading an empty box
 * throws. The tests cover copying, assignment, comparison and conversion to and from
 * std::optional.
 */
#include "base/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrane::base {
namespace {

using Box = Boxed<std::string>;

TEST(Boxed, CopiesOwnTheirValue) {
  const std::string long_text(64, 'x');  // past the short-string buffer
  Box a = long_text;
  Box b = a;
  b->append("y");
  EXPECT_EQ(*a, long_text);
  EXPECT_EQ(*b, long_text + "y");

  // Assignment into a box that holds a value, into an empty one, and from an empty one.
  Box into_full = std::string("old");
  into_full = a;
  Box into_empty;
  into_empty = a;
  // Emptying the source after both assignments shows up any storage the copies still share with
  // it.
  a->clear();
  EXPECT_EQ(*into_full, long_text);
  EXPECT_EQ(*into_empty, long_text);
  into_full = Box();
  EXPECT_FALSE(into_full);

  Box& self = into_empty;
  // Assigning a box to itself must not destroy the value before it has been copied.
  into_empty = self;
  EXPECT_EQ(*into_empty, long_text);
}

TEST(Boxed, ComparesAndConvertsLikeAnOptional) {
  struct Case {
    std::optional<std::string> left, right;
    bool equal;
  };
  // An empty box and a box holding "" must compare unequal, in either order.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "", false},
      {"", std::nullopt, false},
      {"a", "a", true},
      {"a", "b", false},
  };
  for (const Case& c : cases) {
    const Box left = c.left, right = c.right;
    const std::string label = c.left.value_or("(none)") + " / " + c.right.value_or("(none)");
    EXPECT_EQ(left == right, c.equal) << label;
    EXPECT_EQ(left == c.right, c.equal) << label;
    EXPECT_EQ(left == std::nullopt, !c.left) << label;
    EXPECT_EQ(left.has_value(), c.left.has_value()) << label;
    EXPECT_EQ(std::optional<std::string>(left), c.left) << label;
  }

  Box moved_from = std::string("v");
  const Box moved_to = std::move(moved_from);
  EXPECT_EQ(moved_to, std::string("v"));
  std::optional<std::string> taken = Box(std::string("w"));
  EXPECT_EQ(taken, "w");
  Box reassigned = std::string("z");
  // Assigning an empty optional must drop the value already held, not leave it or store "".
  reassigned = std::optional<std::string>();
  EXPECT_FALSE(reassigned.has_value());
}

TEST(Boxed, ReadingAnEmptyBoxIsABrokenInvariant) {
  // Const, so the check goes through the const dereference; the cast to void discards the result,
  // leaving only the throw to test.
  const Box empty;
  EXPECT_THROW((void)*empty, Panic);
}

}  // namespace
}  // namespace kestrane::base
