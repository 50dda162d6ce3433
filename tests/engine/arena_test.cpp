/*
 * Exercises an arena that hands out handles made of a slot and a generation. An insert takes the
 * most recently freed slot, or a fresh one when none is free, and reuse raises the generation so
 * that handles from before the removal find nothing. The tests follow handles through removal,
 * reuse, growth and copying, and call check_free_list after such changes to confirm that the chain
 * of free slots is still sound.
 */
#include "engine/arena/arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(Arena, SlotsAndGenerations) {
  Arena<std::string> a;
  Index x = a.insert("x");
  Index y = a.insert("y");
  EXPECT_EQ(x, (Index{0, {1}}));
  EXPECT_EQ(y, (Index{1, {1}}));

  EXPECT_EQ(a.remove(x), "x");
  EXPECT_FALSE(a.remove(x).has_value());  // removing twice changes nothing
  EXPECT_EQ(a.len(), 1u);
  Index z = a.insert("z");
  // Slot 0 was freed, so it is taken before a new slot 2 would be. Its generation goes from 1 to
  // 2, which is why x, still at generation 1, no longer matches.
  EXPECT_EQ(z, (Index{0, {2}}));
  EXPECT_EQ(a.get(x), nullptr);  // the old handle never reaches the new value
  EXPECT_FALSE(a.remove(x).has_value());
  EXPECT_EQ(*a.get(z), "z");
  EXPECT_EQ(a.len(), 2u);
  // Slot 7 lies past the two slots in use; the lookup gives null and does not fault.
  EXPECT_EQ(a.get(Index{7, {1}}), nullptr);
  EXPECT_TRUE(a.check_free_list());
}

TEST(Arena, FreedSlotsAreReusedLastFreedFirst) {
  Arena<int> a;
  Index i0 = a.insert(0), i1 = a.insert(1), i2 = a.insert(2);
  a.remove(i0);
  a.remove(i1);
  a.remove(i2);
  EXPECT_TRUE(a.check_free_list());
  // Slots were freed in the order 0, 1, 2, so they come back as 2, 1, 0.
  EXPECT_EQ(a.insert(10).slot, 2u);
  EXPECT_EQ(a.insert(11).slot, 1u);
  Index last = a.insert(12);
  EXPECT_EQ(last, (Index{0, {2}}));
  EXPECT_TRUE(a.check_free_list());
}

TEST(Arena, EmplaceBuildsInFreshAndReusedSlotsAcrossGrowth) {
  // An aggregate, as a tree's leaf is: built from its fields in the slot.
  struct Pair {
    std::string name;
    int n = 0;
  };
  Arena<Pair> a;
  std::vector<Index> handles;
  // Enough values to make the store grow several times: every value and
  // handle must survive each move to a larger store.
  for (int i = 0; i < 40; ++i) handles.push_back(a.emplace(std::string(static_cast<std::size_t>(i % 7 + 1), 'a'), i));
  for (int i = 0; i < 40; ++i) {
    const Pair* p = a.get(handles[static_cast<std::size_t>(i)]);
    ASSERT_NE(p, nullptr);
    // Name and number both derive from i, so a mixed-up slot would show: i = 9 must give "aaa" and
    // 9.
    EXPECT_EQ(p->name, std::string(static_cast<std::size_t>(i % 7 + 1), 'a'));
    EXPECT_EQ(p->n, i);
  }
  ASSERT_TRUE(a.remove(handles[5]).has_value());
  Index reused = a.emplace(std::string("reused"), -1);
  // Slot 5 is the only free one, so emplace builds there and the count returns to 40.
  EXPECT_EQ(reused, (Index{5, {2}}));
  EXPECT_EQ(a.get(handles[5]), nullptr);
  EXPECT_EQ(a.get(reused)->name, "reused");
  EXPECT_EQ(a.get(reused)->n, -1);
  EXPECT_EQ(a.len(), 40u);
  EXPECT_TRUE(a.check_free_list());
}

TEST(Arena, GenerationWrapsPastZero) {
  // Adding one to UINT32_MAX wraps to 0, which is skipped, so the result is 1.
  EXPECT_EQ(Generation{UINT32_MAX}.next(), Generation{1});
  EXPECT_EQ(Generation{1}.next(), Generation{2});
}

TEST(Arena, Get2Mut) {
  Arena<int> a;
  Index x = a.insert(1), y = a.insert(2);
  auto [p, q] = a.get2_mut(x, y);
  ASSERT_TRUE(p && q);
  EXPECT_EQ(*p, 1);
  EXPECT_EQ(*q, 2);
  a.remove(x);
  auto [s, t] = a.get2_mut(x, y);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(*t, 2);
  Index x2 = a.insert(3);  // same slot as x, newer generation
  // Two handles to one slot are allowed when their generations differ, since at most one can be
  // live and the caller never gets two pointers to one value.
  auto [u, v] = a.get2_mut(x, x2);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(*v, 3);
  auto [w, z] = a.get2_mut(x2, x);
  EXPECT_EQ(*w, 3);
  EXPECT_EQ(z, nullptr);
  try {
    // Equal handles would give two mutable pointers to the same value, so the call faults.
    a.get2_mut(y, y);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Arena::get2_mut is called with two identical indices");
  }
}

TEST(Arena, CloneIsIndependent) {
  Arena<int> a;
  Index x = a.insert(1), y = a.insert(2);
  a.remove(x);
  Arena<int> b = a;
  *b.get(y) = 20;
  EXPECT_EQ(*a.get(y), 2);
  b.remove(y);
  EXPECT_EQ(*a.get(y), 2);
  // The copy took its own free list: a has only slot 0 free, while b freed slot 1 after it and so
  // reuses 1 first.
  EXPECT_EQ(a.insert(5).slot, 0u);
  EXPECT_EQ(b.insert(5).slot, 1u);  // b freed slot 1 last
  EXPECT_TRUE(a.check_free_list());
  EXPECT_TRUE(b.check_free_list());
}

TEST(Arena, DebugForms) {
  EXPECT_EQ(debug_string(Index{3, {2}}), "Index { slot: 3, generation: Generation(2) }");
  EXPECT_EQ(debug_string(Index{3, {2}}, true), "Index {\n    slot: 3,\n    generation: Generation(\n        2,\n    ),\n}");
}

}  // namespace
}  // namespace vorn
