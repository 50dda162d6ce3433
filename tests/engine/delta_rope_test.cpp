/*
 * Exercises a delta rope, a tree of retain and replace items, in its list, text and rich text
 * forms. The tests build a rope by pushing, inserting or handing over a list of items, then look
 * at the leaf count, the length and the items, so both the merged shape and the content are
 * pinned. Length counts retained and inserted units and leaves deletions out, which is why pure
 * deletions get cases of their own in splitting, querying and merging. The larger tests also run
 * the tree's consistency check, since merging and composing rearrange leaves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "engine/btree/btree_check.h"
#include "engine/container/richtext/style_op.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/richtext_delta.h"
#include "engine/delta/text_delta.h"

namespace vorn {
namespace {

// Gives n consecutive integers from first, so value_run(3, 5) is 5, 6, 7 and carries on where
// value_run(5) stops.
ListDeltaValues value_run(std::size_t n, std::int64_t first = 0) {
  ListDeltaValues v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(VornValue::from_i64(first + static_cast<std::int64_t>(i)));
  return v;
}
std::string items_of(const ListDelta& d) { return debug_string(d.items()); }
// Neighbours that merge share a leaf, so this count tells whether a merge took place.
std::size_t leaves(const ListDelta& d) { return d.tree().leaves().len(); }

TEST(DeltaRope, PushAndMerge) {
  ListDelta d;
  d.push_retain(0);
  EXPECT_TRUE(d.is_empty());
  d.push_retain(2);
  d.push_retain(3);
  EXPECT_EQ(leaves(d), 1u);
  // The attribute differs from that of the retain of 5 before it, so the two cannot merge.
  d.push_retain(1, {true});
  EXPECT_EQ(leaves(d), 2u);
  d.push(ListDeltaItem::replace({}, {}, 0));  // empty: dropped
  EXPECT_EQ(leaves(d), 2u);

  ListDelta l;
  l.push(ListDeltaItem::replace(value_run(5)));
  l.push(ListDeltaItem::replace(value_run(3, 5)));
  EXPECT_EQ(leaves(l), 1u);  // 8 values fit one item
  // The last item already holds 5 + 3 = 8 values, so these four start a new leaf instead of
  // growing it to 12.
  l.push(ListDeltaItem::replace(value_run(4, 8)));
  EXPECT_EQ(leaves(l), 2u);
  EXPECT_EQ(l.len(), 12u);

  EXPECT_EQ(leaves(ListDelta::from_items({ListDeltaItem::retain(2), ListDeltaItem::retain(3)})), 1u);
}

TEST(DeltaRope, Split) {
  ListDeltaItem a = ListDeltaItem::replace(value_run(3), {true}, 2);
  // The cut falls among the values: the head keeps one value and no deletions, the tail takes the
  // other two values and both deletions.
  ListDeltaItem tail = a.split(1);
  EXPECT_EQ(a.len(), 1u);
  EXPECT_EQ(a.as_replace()->delete_, 0u);
  EXPECT_EQ(tail.len(), 2u);
  EXPECT_EQ(tail.as_replace()->delete_, 2u);
  EXPECT_TRUE(tail.attr().from_move);
  ListDeltaItem b = ListDeltaItem::replace(value_run(3), {true}, 2);
  // A split offset runs over the values first and then the deletions, so 4 means all three values
  // and one of the two deletions.
  ListDeltaItem del_tail = b.split(4);
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(b.as_replace()->delete_, 1u);
  EXPECT_EQ(del_tail.len(), 0u);
  EXPECT_EQ(del_tail.as_replace()->delete_, 1u);
  EXPECT_FALSE(del_tail.attr().from_move);  // a tail of deletes only gets the default attribute
}

TEST(DeltaRope, QueryStepsOverPureDeletions) {
  ListDelta d = ListDelta::from_items(
      {ListDeltaItem::replace(value_run(2)), ListDeltaItem::replace({}, {}, 5), ListDeltaItem::retain(3)});
  // Position 2 is the end of the inserted values. The five deletions have no length, so the cursor
  // passes them and rests at the start of the retain.
  auto at2 = d.query(2);
  ASSERT_TRUE(at2.has_value());
  EXPECT_TRUE(d.tree().get_elem(at2->cursor.leaf)->is_retain());
  EXPECT_EQ(at2->cursor.offset, 0u);
  EXPECT_TRUE(at2->found);
  // Position 5 is the whole length, 2 + 3, so the cursor stays at the end of the last item and
  // found is false.
  auto end = d.query(5);
  EXPECT_TRUE(d.tree().get_elem(end->cursor.leaf)->is_retain());
  EXPECT_EQ(end->cursor.offset, 3u);
  EXPECT_FALSE(end->found);
  EXPECT_FALSE(ListDelta().query(0).has_value());
}

TEST(DeltaRope, InsertMergesIntoTheLaterItemOnly) {
  ListDelta d = ListDelta::from_items({ListDeltaItem::replace(value_run(1, 10)), ListDeltaItem::retain(2)});
  // Position 1 lies between the value and the retain. The new value is not joined to the value
  // before it, which leaves three leaves.
  d.insert(1, ListDeltaItem::replace(value_run(1, 20)));
  EXPECT_EQ(leaves(d), 3u);
  ListDelta e = ListDelta::from_items({ListDeltaItem::retain(2), ListDeltaItem::replace(value_run(1, 10))});
  // Position 3 is the end of the rope, 2 retained plus 1 value, so the new value lands on the last
  // item and joins it.
  e.insert(3, ListDeltaItem::replace(value_run(1, 20)));
  EXPECT_EQ(leaves(e), 2u);
  EXPECT_EQ(e.items().back().len(), 2u);
  // Two pure deletions add up whatever their attributes.
  ListDelta f = ListDelta::from_items({ListDeltaItem::retain(2), ListDeltaItem::replace({}, {true}, 1)});
  f.insert(2, ListDeltaItem::replace({}, {false}, 4));
  EXPECT_EQ(leaves(f), 2u);
  EXPECT_EQ(f.items().back().as_replace()->delete_, 5u);
}

TEST(DeltaRope, TrimAndInsertValue) {
  TextMeta bold;
  bold.attributes.emplace("bold", VornValue::from_bool(true));
  TextDelta t = TextDelta::from_items({TextDeltaItem::replace(StringSlice::owned("x")), TextDeltaItem::retain(4),
                                       TextDeltaItem::retain(2, bold), TextDeltaItem::retain(3)});
  // Trimming works from the back and returns the last item left: the plain retain of 3 goes and
  // the bold one stays.
  auto last = t.trim_trailing_retains();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->attr(), bold);  // a retain with attributes stops the trimming
  TextDelta u = TextDelta::from_items(
      {TextDeltaItem::replace(StringSlice::owned("x")), TextDeltaItem::retain(4), TextDeltaItem::retain(2)});
  EXPECT_EQ(u.trim_trailing_retains()->as_replace()->value.as_str(), "x");
  EXPECT_EQ(u.tree().leaves().len(), 1u);

  RichtextDelta r;
  r.insert_value(0, TextChunk::make(BytesSlice::from_bytes(kestrane::base::as_bytes("abcd")), {1, 0, 0}));
  // The rope is only 4 long, so a retain of 10 - 4 = 6 fills the gap, and the length becomes 4 + 6
  // + 1 = 11.
  r.insert_value(10, TextChunk::make(BytesSlice::from_bytes(kestrane::base::as_bytes("z")), {1, 9, 9}));
  auto items = r.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].as_retain()->len, 6u);
  EXPECT_EQ(r.len(), 11u);
  EXPECT_EQ(check_btree(r.tree()), "");
}

// Built in one pass, a run of inserts gives the items, merges and lengths
// pushing them one at a time gives.
TEST(DeltaRope, InsertsBuiltInOnePassMatchPushing) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    AppendOnlyBytes buf;
    Counter counter = 0;
    std::shared_ptr<const StyleOp> bold = std::make_shared<const StyleOp>(
        StyleOp{1, 1, 0, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{0}});
    std::vector<RichtextDeltaItem> items;
    for (int i = 0; i < 400; ++i) {
      if (rng() % 8 == 0) {
        // An anchor advances neither the counter nor the buffer; it just stands between two runs
        // of text.
        items.push_back(RichtextDeltaItem::replace(RichChunk(StyleAnchor{bold, AnchorType::Start})));
        continue;
      }
      // Mostly the next bytes and ids (these merge), sometimes a jump.
      if (rng() % 4 == 0) counter += 5;
      // These bytes belong to no chunk, so the next slice does not touch the previous one even
      // when its ids follow on.
      if (rng() % 4 == 0) buf.push_str("--");
      std::string text(1 + rng() % 5, 'a');
      std::size_t at = buf.len();
      buf.push_str(text);
      items.push_back(RichtextDeltaItem::replace(
          RichChunk(TextChunk::make(buf.slice(at, buf.len()), IdFull{1, static_cast<Lamport>(counter), counter}))));
      // The text is plain ASCII, one byte per character, so its size is also the number of ids it
      // uses.
      counter += static_cast<Counter>(text.size());
    }
    RichtextDelta pushed;
    for (const RichtextDeltaItem& i : items) pushed.push(i);
    RichtextDelta built = RichtextDelta::from_pushed_replaces(items);
    EXPECT_EQ(debug_string(built.items()), debug_string(pushed.items()));
    // Without this check the two ropes could agree although nothing had merged.
    EXPECT_LT(built.items().size(), items.size());
    EXPECT_EQ(built.len(), pushed.len());
    EXPECT_EQ(check_btree(built.tree()), "");
  }
}

TEST(DeltaRope, ChunksOfEightValues) {
  std::int64_t n = 0;
  auto next = [&]() -> std::optional<ValueOrHandler> {
    if (n == 19) return std::nullopt;
    return ValueOrHandler(VornValue::from_i64(n++));
  };
  std::vector<std::size_t> sizes;
  while (auto item = chunk_from_iter(next)) sizes.push_back(item->len());
  // The 19 values split as 8 + 8 + 3. The source is then empty, so the next call returns nothing
  // and ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 3}));
}

TEST(DeltaRope, LargeRopesStayConsistent) {
  ListDelta d;
  for (int i = 0; i < 3000; ++i) {
    d.push(ListDeltaItem::replace(value_run(1, i), {i % 3 == 0}, static_cast<std::uint64_t>(i % 2)));
    // A retain after each value keeps neighbours of different kinds, so the items cannot merge and
    // the tree grows large.
    d.push_retain(1, {i % 5 == 0});
  }
  EXPECT_EQ(check_btree(d.tree()), "");
  // The compose changes its receiver, so it runs on a copy and d keeps the length to compare with.
  ListDelta clone = d;
  clone.compose(ListDelta::from_items({ListDeltaItem::retain(100), ListDeltaItem::replace({}, {}, 2000)}));
  EXPECT_EQ(check_btree(clone.tree()), "");
  EXPECT_EQ(clone.len(), d.len() - 2000);
  EXPECT_EQ(items_of(d).empty(), false);
}

}  // namespace
}  // namespace vorn
