/*
 * Checks how neighbouring local edits fold into fewer hints. The pairwise rule for delete spans
 * comes first, as a table of span pairs with their merged lengths. The tests of the store then
 * push whole edit sequences through store() and read back what is left with of() and
 * by_container(), for one container and for several written in turn. The last two tests stand
 * apart from the folding: one turns style maps into plain maps, the other makes an attached
 * handler for an id the arena has not seen.
 */
#include "engine/doc/edit_hint.h"

#include "engine/arena/engine_arena.h"
#include "engine/handler/handler.h"

#include <gtest/gtest.h>

#include <vector>

// Local edits leave hints; continuing ones fold into one per run.

namespace vorn {
namespace {

// Uses n for both lengths of the insert, so it stands for text whose event length and code point
// count agree.
EditHint text_ins(std::uint32_t pos, std::uint32_t n, StyleAttributes styles = {}) {
  return TextInserted{std::move(styles), pos, n, n};
}
EditHint text_del(std::int64_t pos, std::int64_t len) {
  // The sign of len gives the direction and the second field holds its size, so a backspace of
  // length -1 still counts one code point.
  return TextDeleted{DeleteSpan{pos, len}, static_cast<std::uint64_t>(len < 0 ? -len : len)};
}
EditHint list_del(std::int64_t pos, std::int64_t len) { return ListDeleted{DeleteSpan{pos, len}}; }

TEST(EditHint, DeleteSpansContinueByTheSpanRule) {
  struct Case {
    // A backward span starts at its highest position: {10, -3} takes 10, 9 and 8, so a backward
    // span at 7 continues it. A forward span leaves its position in place because the text closes
    // up, so {3, 2} goes on at 3 and not at 4. A span of length 1 fits either direction, which
    // lets {5, 1} join {4, -3} as -4.
    DeleteSpan last, next;
    bool merges;
    std::int64_t joined;  // the merged length, when it merges
  } cases[] = {
      {{5, -1}, {4, -1}, true, -2},   // backspace twice
      {{4, 1}, {4, 1}, true, 2},      // delete forward twice
      {{4, -1}, {3, -1}, true, -2},
      {{3, 2}, {3, 2}, true, 4},
      {{3, 2}, {4, 2}, false, 0},
      {{10, -3}, {7, -2}, true, -5},
      {{10, -3}, {7, 2}, false, 0},
      {{5, 1}, {4, -3}, true, -4},    // a single one, then a longer backward run
      {{5, 1}, {5, 3}, true, 4},
      {{5, 1}, {6, 3}, false, 0},
      {{8, -3}, {5, 1}, true, -4},    // a longer backward run, then one more
      {{8, 3}, {8, 1}, true, 4},
      {{8, 3}, {9, 1}, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delete_spans_continue(c.last, c.next), c.merges) << c.last.pos << "," << c.last.signed_len << " then "
                                                               << c.next.pos << "," << c.next.signed_len;
    // Pairs that do not continue have no joined length; their 0 is a filler that must not be
    // compared.
    if (!c.merges) continue;
    DeleteSpan s = c.last;
    join_delete_spans(s, c.next);
    // The joined span keeps the first span's position in both directions; the length alone grows.
    EXPECT_EQ(s.pos, c.last.pos);
    EXPECT_EQ(s.signed_len, c.joined);
  }
}

TEST(EditHint, RunsOfOneContainerFoldIntoOneHint) {
  // The two maps differ just in the last number of the attribute, 4 against 9. That is enough to
  // keep hints apart, although key and value are equal.
  StyleAttributes bold{{InternalString("bold"), StyleAttribute{VornValue::from_bool(true), 1, 4}}};
  StyleAttributes bold_later{{InternalString("bold"), StyleAttribute{VornValue::from_bool(true), 1, 9}}};
  struct Case {
    const char* what;
    std::vector<EditHint> edits;
    // Hints left after folding. An insert continues where the last one ended: a list insert of 2
    // at 10 is followed by one at 12, while one at 13 leaves a gap and starts a new hint. Map
    // entries and counter steps stay separate even when they follow each other directly.
    std::size_t hints;
  } cases[] = {
      {"typing", {text_ins(0, 1), text_ins(1, 1), text_ins(2, 1)}, 1},
      {"a jump", {text_ins(0, 1), text_ins(5, 1)}, 2},
      {"other styles", {text_ins(0, 1, bold), text_ins(1, 1)}, 2},
      {"same styles", {text_ins(0, 1, bold), text_ins(1, 2, bold)}, 1},
      {"other stamps", {text_ins(0, 1, bold), text_ins(1, 1, bold_later)}, 2},
      {"backspacing", {text_del(5, -1), text_del(4, -1), text_del(3, -1)}, 1},
      {"list appends", {ListInserted{10, 2}, ListInserted{12, 1}}, 1},
      {"list gap", {ListInserted{10, 2}, ListInserted{13, 1}}, 2},
      {"list deletes", {list_del(4, 1), list_del(4, 1)}, 1},
      {"one key twice", {MapEntrySet{InternalString("k"), VornValue::from_i64(1)}, MapEntrySet{InternalString("k"), std::nullopt}}, 2},
      {"counters", {CounterAdded{1}, CounterAdded{2}}, 2},
      {"kinds differ", {text_ins(0, 1), text_del(1, -1)}, 2},
  };
  for (const Case& c : cases) {
    EditHints hints;
    for (const EditHint& h : c.edits) hints.store(ContainerIdx{7}, h);
    EXPECT_EQ(hints.of(ContainerIdx{7}).size(), c.hints) << c.what;
  }

  // A count of one does not show that the fold kept the right numbers, so the merged hints are
  // opened as well. Inserts at 0, 1 and 2 must give one that starts at 0 with both lengths 3.
  EditHints typing;
  for (std::uint32_t p = 0; p < 3; ++p) typing.store(ContainerIdx{7}, text_ins(p, 1));
  std::vector<EditHint> typed = typing.of(ContainerIdx{7});
  const auto& t = *typed.front().get<TextInserted>();
  EXPECT_EQ(t.pos, 0u);
  EXPECT_EQ(t.event_len, 3u);
  EXPECT_EQ(t.unicode_len, 3u);
  EditHints backspaces;
  for (std::int64_t p : {5, 4, 3}) backspaces.store(ContainerIdx{7}, text_del(p, -1));
  std::vector<EditHint> backspaced = backspaces.of(ContainerIdx{7});
  const auto& d = *backspaced.front().get<TextDeleted>();
  // Backspaces at 5, 4 and 3 keep the first position and add up to -3, while the code point count
  // and len() stay positive.
  EXPECT_EQ(d.span, (DeleteSpan{5, -3}));
  EXPECT_EQ(d.unicode_len, 3u);
  EXPECT_EQ(EditHint(d).len(), 3u);
}

TEST(EditHint, ContainersKeepTheirOwnHints) {
  EditHints hints;
  hints.store(ContainerIdx{1}, text_ins(0, 1));
  // This insert would continue the one in container 1 if hints were matched by position alone. It
  // also comes between that container's two inserts, which must still fold.
  hints.store(ContainerIdx{2}, text_ins(1, 1));
  hints.store(ContainerIdx{1}, text_ins(1, 1));
  auto lists = hints.by_container();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].first.raw, 1u);
  EXPECT_EQ(hints.of(ContainerIdx{1}).size(), 1u);
  EXPECT_EQ(hints.of(ContainerIdx{2}).size(), 1u);
  EXPECT_TRUE(hints.of(ContainerIdx{3}).empty());

  // Past the scanned few, the table finds each container's last hint.
  EditHints many;
  // The containers are the inner loop, so 39 others are written between two stores to the same
  // one. The position equals the round, so each container sees inserts at 0, 1 and 2 and ends with
  // one hint of length 3.
  for (std::uint32_t round = 0; round < 3; ++round)
    for (std::uint32_t c = 0; c < 40; ++c) many.store(ContainerIdx{c}, text_ins(round, 1));
  auto all = many.by_container();
  ASSERT_EQ(all.size(), 40u);
  for (const auto& [c, list] : all) {
    ASSERT_EQ(list.size(), 1u) << c.raw;
    EXPECT_EQ(list.front().get<TextInserted>()->unicode_len, 3u);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(EditHintSupport, StyleMapsBecomePlainMaps) {
  EXPECT_TRUE(VornMapValue::from_internal_map({}).empty());
  auto plain = VornMapValue::from_internal_map(
      {{InternalString("bold"), VornValue::from_bool(true)}, {InternalString("a-rather-long-style-key"), VornValue::null()}});
  // A null value is still an entry: it must not be dropped on the way.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain.at("bold"), VornValue::from_bool(true));
  EXPECT_EQ(plain.at("a-rather-long-style-key"), VornValue::null());
}

TEST(EditHintSupport, NewAttachedHandlersRegisterTheirIds) {
  EngineArena arena;
  ContainerID id = ContainerID::root("never-seen", ContainerType::tree());
  // Shows that the id is unknown beforehand, so the last check can credit the registration to
  // new_attached.
  EXPECT_FALSE(arena.id_to_idx(id));
  Handler h = Handler::new_attached(id, arena);
  EXPECT_TRUE(h.is_attached());
  EXPECT_EQ(h.kind(), ContainerType::tree());
  EXPECT_EQ(h.id(), id);
  EXPECT_TRUE(arena.id_to_idx(id));
}

}  // namespace
}  // namespace vorn
