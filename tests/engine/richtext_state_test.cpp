#include "engine/container/richtext/richtext_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree_check.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/state/state_decode.h"
#include "engine/utils/text_position.h"
#include "fault_text.h"

namespace vorn {
namespace {

constexpr PeerID kTextPeer = 7;

// One shared buffer per test, so consecutive typing is adjacent in it.
struct Typist {
  AppendOnlyBytes buf;
  Counter counter = 0;

  BytesSlice bytes(std::string_view s) {
    std::size_t at = buf.len();
    buf.push_str(s);
    return buf.slice(at, buf.len());
  }
  IdFull next_id(std::size_t n) {
    IdFull id{kTextPeer, static_cast<Lamport>(counter), counter};
    counter += static_cast<Counter>(n);
    return id;
  }
  // Types `s` at a unicode position, as a local insert would.
  void type(RichtextState& st, std::uint64_t pos, std::string_view s) {
    auto at = st.get_entity_index_for_text_insert(pos, PosType::Unicode);
    st.insert_at_entity_index(at.entity_index, bytes(s), next_id(unicode_len_of(s)));
  }
  TextChunk chunk(std::string_view s) {
    BytesSlice b = bytes(s);
    return TextChunk::make(b, next_id(unicode_len_of(s)));
  }
};

StyleOpPtr style(const char* key, std::uint8_t info, Lamport lamport = 100, PeerID peer = kTextPeer,
                 VornValue value = VornValue::from_bool(true)) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, static_cast<Counter>(lamport), InternalString(key), std::move(value), TextStyleInfo{info}});
}

// "S" and "E" for anchors, the text of chunks.
std::vector<std::string> elem_shape(const RichtextState& st) {
  std::vector<std::string> out;
  for (const RichtextElem& e : st.elems()) {
    if (const TextChunk* t = as_text(e)) {
      out.emplace_back(t->as_str());
    } else {
      out.emplace_back(as_anchor(e)->anchor_type == AnchorType::Start ? "S" : "E");
    }
  }
  return out;
}

bool has_key_at(const RichtextState& st, std::uint64_t entity, const char* key) {
  return st.style_ranges() && st.style_ranges()->styles_at(entity).keys.contains(InternalString(key));
}

constexpr std::uint8_t kExpandBefore = 0x02, kExpandAfter = 0x04;

TEST(RichtextElem, LengthsSlicesAndConversions) {
  Typist t;
  TextChunk c = t.chunk("a\xC3\xA9" "bcd");  // five scalars, six bytes
  EXPECT_EQ(c.unicode_len, 5u);
  EXPECT_EQ(c.utf16_len, 5u);
  EXPECT_EQ(c.text.size(), 6u);
  TextChunk s = c.slice(1, 3);
  EXPECT_EQ(s.as_str(), "\xC3\xA9" "b");
  EXPECT_EQ(s.id, (IdFull{kTextPeer, 1, 1}));
  EXPECT_EQ(c.slice(0, 5), c);
  EXPECT_EQ(test_support::fault_text([&] { (void)c.slice(2, 2); }), "assertion failed: range.start < range.end");

  RichtextElem emoji = t.chunk("\xF0\x9F\x98\x80");
  EXPECT_EQ(elem_cache(emoji), (PosCache{1, 4, 2, 1}));
  EXPECT_FALSE(elem_unit_to_offset(emoji, 1, PosType::Utf16).exact);
  EXPECT_FALSE(elem_unit_to_offset(emoji, 2, PosType::Bytes).exact);
  EXPECT_EQ(elem_offset_to_unit(RichtextElem(c), 2, PosType::Bytes), 3u);

  RichtextElem anchor = StyleAnchor{style("bold", 0), AnchorType::Start};
  for (PosType u : {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event}) EXPECT_EQ(elem_len(anchor, u), 0u);
  EXPECT_EQ(elem_len(anchor, PosType::Entity), 1u);
  EXPECT_EQ(elem_slice(anchor, 0, 1), anchor);

  TextChunk a = t.chunk("ab"), b = t.chunk("cd");
  EXPECT_TRUE(a.can_merge(b));
  Typist other;
  other.counter = 2;
  EXPECT_FALSE(a.can_merge(other.chunk("cd")));
}

TEST(StyleRangeMap, BordersUnmarksAndTies) {
  StyleRangeMap m;
  EXPECT_TRUE(m.insert(0, 5).empty());  // never annotated: nothing tracked
  auto bold = style("bold", 0, 1), italic = style("italic", 0, 2);
  m.annotate(0, 4, bold);
  m.annotate(0, 2, italic);
  // Border of {bold, italic} and {bold}: only bold carries over.
  Styles at2 = m.insert(2, 1);
  EXPECT_TRUE(at2.keys.contains(InternalString("bold")));
  EXPECT_FALSE(at2.keys.contains(InternalString("italic")));
  EXPECT_TRUE(m.insert(1, 1).keys.contains(InternalString("italic")));

  StyleRangeMap u;
  auto on = style("bold", 0, 1, kTextPeer), off = style("bold", 0, 5, kTextPeer, VornValue::null());
  u.annotate(0, 10, on);
  u.annotate(3, 6, off);
  EXPECT_EQ(u.styles_at(4).keys.at(InternalString("bold")).size(), 2u);
  EXPECT_TRUE(u.styles_at(4).to_attributes().at(InternalString("bold")).value.is_null());
  EXPECT_EQ(u.styles_at(1).to_attributes().at(InternalString("bold")).value, VornValue::from_bool(true));

  StyleRangeMap tie;
  tie.annotate(0, 3, style("link", 0, 4, 1, VornValue::from_string("a")));
  tie.annotate(1, 5, style("link", 0, 4, 2, VornValue::from_string("b")));
  auto attr = tie.styles_at(2).to_attributes().at(InternalString("link"));
  EXPECT_EQ(attr.value, VornValue::from_string("b"));
  EXPECT_EQ(attr.peer, 2u);

  tie.remove(0, 5);
  EXPECT_TRUE(tie.styles_at(0).empty());
}

TEST(RichtextState, MarkAndWhereTypedTextLands) {
  Typist t;
  RichtextState st;
  EXPECT_EQ(st.mark(0, 0, style("bold", 0)).error().display(), std::string("Unknown Error (") + kCannotMarkEmptyTree + ")");
  t.type(st, 0, "abcde");
  ASSERT_TRUE(st.mark(0, 3, style("bold", 0)));
  EXPECT_EQ(elem_shape(st), (std::vector<std::string>{"S", "abc", "E", "de"}));
  for (std::uint64_t e = 0; e < 5; ++e) EXPECT_TRUE(has_key_at(st, e, "bold")) << e;
  EXPECT_FALSE(has_key_at(st, 5, "bold"));
  EXPECT_EQ(st.len(PosType::Entity), 7u);
  EXPECT_EQ(st.len(PosType::Unicode), 5u);

  struct Case {
    const char* name;
    std::uint8_t info;
    VornValue value;
    std::uint64_t pos;  // unicode position typed at, in "ab" with a mark on "a"
    bool inside;
  };
  const Case cases[] = {
      {"after, expanding", kExpandAfter, VornValue::from_bool(true), 1, true},
      {"after, not expanding", 0, VornValue::from_bool(true), 1, false},
      {"before, expanding", kExpandBefore, VornValue::from_bool(true), 0, true},
      {"before, not expanding", 0, VornValue::from_bool(true), 0, false},
      {"before an unmark", kExpandBefore, VornValue::null(), 0, false},
  };
  for (const Case& c : cases) {
    Typist u;
    RichtextState s;
    u.type(s, 0, "ab");
    ASSERT_TRUE(s.mark(0, 1, style("bold", c.info, 100, kTextPeer, c.value)));
    u.type(s, c.pos, "x");
    auto sh = elem_shape(s);
    auto x = std::find(sh.begin(), sh.end(), "x") - sh.begin();
    auto start = std::find(sh.begin(), sh.end(), "S") - sh.begin();
    auto end = std::find(sh.begin(), sh.end(), "E") - sh.begin();
    EXPECT_EQ(start < x && x < end, c.inside) << c.name;
    EXPECT_EQ(s.to_string(), c.pos == 0 ? "xab" : "axb") << c.name;
  }
}

TEST(RichtextState, TypingMergesAndDeletingSplits) {
  Typist t;
  RichtextState st;
  t.type(st, 0, "hello ");
  for (char ch : std::string("world")) t.type(st, st.len(PosType::Unicode), std::string(1, ch));
  t.type(st, 3, "p");  // typing in the middle, then on at the same place
  t.type(st, 4, "q");
  EXPECT_EQ(st.to_string(), "helpqlo world");
  EXPECT_EQ(elem_shape(st), (std::vector<std::string>{"hel", "pq", "lo world"}));

  st.drain_by_entity_index(9, 2);  // "or" out of the middle of the last chunk
  auto els = st.elems();
  ASSERT_EQ(els.size(), 4u);
  const TextChunk& left = std::get<TextChunk>(els[2]);
  const TextChunk& right = std::get<TextChunk>(els[3]);
  EXPECT_EQ(left.as_str(), "lo w");
  EXPECT_EQ(right.as_str(), "ld");
  EXPECT_EQ(right.id.counter - left.id.counter, 4 + 2);
  EXPECT_EQ(st.to_string(), "helpqlo wld");
  EXPECT_EQ(test_support::fault_text([&] { st.drain_by_entity_index(10, 5); }), "pos: 10, len: 5, self.len(): 11");
}

// Typed text is measured in every unit whether it is ASCII or not, and bytes
// that are not UTF-8 are refused before anything changes.
TEST(RichtextState, TypedTextIsMeasuredAndCheckedAsUtf8) {
  struct Case {
    const char* text;
    std::uint64_t unicode, bytes, utf16;
  };
  const Case cases[] = {
      {"ab", 2, 2, 2},
      {"a\xc3\xa9", 2, 3, 2},
      {"\xf0\x9f\x98\x80" "b", 2, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Typist t;
    RichtextState st;
    t.type(st, 0, "xy");
    t.type(st, 1, c.text);
    EXPECT_EQ(st.len(PosType::Unicode), 2 + c.unicode);
    EXPECT_EQ(st.len(PosType::Bytes), 2 + c.bytes);
    EXPECT_EQ(st.len(PosType::Utf16), 2 + c.utf16);
  }
  for (const char* bad : {"\xff", "a\x80", "\xc3"}) {
    SCOPED_TRACE(bad);
    Typist t;
    RichtextState st;
    t.type(st, 0, "xy");
    EXPECT_EQ(test_support::fault_text([&] { t.type(st, 1, bad); }),
              "called `Result::unwrap()` on an `Err` value: Utf8Error");
    EXPECT_EQ(st.to_string(), "xy");
  }
}

// A chunk inserted at either edge of a leaf joins it only when it continues
// it in the buffer and in ids; any other chunk takes a leaf of its own, and
// the lengths in every unit count it once either way.
TEST(RichtextState, AChunkJoinsALeafOnlyWhenItContinuesIt) {
  // The buffer holds "a", "\u00e9\U0001F600" and "d"; the leaf holds the middle
  // two characters, ids from counter 1.
  struct Case {
    const char* name;
    bool at_start;
    std::uint32_t from, to;  // the new chunk's bytes
    PeerID peer;
    Counter counter;
    std::vector<std::string> shape;
  };
  const std::string mid = "\xc3\xa9\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"continues at the end", false, 7, 8, kTextPeer, 3, {mid + "d"}},
      {"another peer at the end", false, 7, 8, kTextPeer + 1, 3, {mid, "d"}},
      {"a counter gap at the end", false, 7, 8, kTextPeer, 4, {mid, "d"}},
      {"continues it backwards at the start", true, 0, 1, kTextPeer, 0, {"a" + mid}},
      {"the bytes before it, at the end", false, 0, 1, kTextPeer, 0, {mid, "a"}},
      {"the bytes after it, at the start", true, 7, 8, kTextPeer, 3, {"d", mid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendOnlyBytes buf;
    buf.push_str("a" + mid + "d");
    RichtextState st;
    st.insert_elem_at_entity_index_quietly(0, TextChunk::make(buf.slice(1, 7), IdFull{kTextPeer, 1, 1}));
    const auto lamport = static_cast<Lamport>(c.counter);
    st.insert_elem_at_entity_index_quietly(c.at_start ? 0 : 2,
                                           TextChunk::make(buf.slice(c.from, c.to), IdFull{c.peer, lamport, c.counter}));
    EXPECT_EQ(elem_shape(st), c.shape);
    EXPECT_EQ(std::get<TextChunk>(st.elems().front()).id.counter, c.at_start ? c.counter : 1);
    EXPECT_EQ(st.len(PosType::Unicode), 3u);
    EXPECT_EQ(st.len(PosType::Bytes), 7u);
    EXPECT_EQ(st.len(PosType::Utf16), 4u);
    EXPECT_EQ(st.len_entity(), 3u);
  }
}

// Text joining a leaf of a tree of several levels, at the leaf's end or its
// start, leaves the leaf's entry and every level above it exact in each unit.
TEST(RichtextState, JoiningALeafDeepInTheTreeKeepsEveryCacheExact) {
  // Run i of the buffer is mid twice, ids from counter 100 * i; its leaf
  // holds characters [1, 3). The leaves go in back to front, so none joins
  // its neighbour.
  const std::string mid = "\xc3\xa9\xf0\x9f\x98\x80";
  constexpr std::uint32_t kRuns = 150, kRunBytes = 12;
  AppendOnlyBytes buf;
  for (std::uint32_t i = 0; i < kRuns; ++i) buf.push_str(mid + mid);
  auto chunk = [&](std::uint32_t run, std::uint32_t from, std::uint32_t to, Counter first) {
    const std::uint32_t at = run * kRunBytes;
    const Counter c = static_cast<Counter>(100 * run) + first;
    return TextChunk::make(buf.slice(at + from, at + to), IdFull{kTextPeer, static_cast<Lamport>(c), c});
  };
  RichtextState st;
  for (std::uint32_t i = kRuns; i-- > 0;) st.insert_elem_at_entity_index_quietly(0, chunk(i, 2, 8, 1));
  ASSERT_EQ(st.elems().size(), kRuns);
  ASSERT_EQ(check_btree(st.tree()), "");

  // Each leaf takes its run's last character at its end (the leaves before
  // it hold three characters by then), the first leaf also the first one at
  // its start.
  std::uint64_t unicode = 2 * kRuns, bytes = 6 * kRuns, utf16 = 3 * kRuns;
  for (std::uint32_t i = 0; i <= kRuns; ++i) {
    SCOPED_TRACE(i);
    if (i < kRuns) {
      st.insert_elem_at_entity_index_quietly(3 * i + 2, chunk(i, 8, 12, 3));
      unicode += 1, bytes += 4, utf16 += 2;
    } else {
      st.insert_elem_at_entity_index_quietly(0, chunk(0, 0, 2, 0));
      unicode += 1, bytes += 2, utf16 += 1;
    }
    ASSERT_EQ(check_btree(st.tree()), "");
    ASSERT_EQ(st.elems().size(), kRuns);
    EXPECT_EQ(st.len(PosType::Unicode), unicode);
    EXPECT_EQ(st.len(PosType::Bytes), bytes);
    EXPECT_EQ(st.len(PosType::Utf16), utf16);
  }
  EXPECT_EQ(std::get<TextChunk>(st.elems().front()).as_str(), mid + mid);
  EXPECT_EQ(std::get<TextChunk>(st.elems().back()).as_str(), mid.substr(2) + mid);
}

TEST(RichtextState, DeletingAnEndAnchorUnstylesItsText) {
  Typist t;
  RichtextState st;
  t.type(st, 0, "abcde");
  ASSERT_TRUE(st.mark(1, 3, style("bold", 0)));  // a S b c E d e
  DrainInfo info = st.drain_by_entity_index(4, 1);
  EXPECT_EQ(st.to_string(), "abcde");
  EXPECT_TRUE(info.styles_changed);
  EXPECT_EQ(info.changed_entity_start, 1u);
  EXPECT_EQ(info.changed_entity_end, 4u);
  EXPECT_EQ(info.changed_event_start, 1u);
  EXPECT_EQ(info.changed_event_end, 3u);
  EXPECT_EQ(info.deleted_event_start, info.deleted_event_end);
  for (std::uint64_t e = 0; e < 6; ++e) EXPECT_FALSE(has_key_at(st, e, "bold")) << e;

  Typist u;
  RichtextState s2;
  u.type(s2, 0, "abcde");
  ASSERT_TRUE(s2.mark(1, 3, style("bold", 0)));
  DrainInfo only_start = s2.drain_by_entity_index(1, 1);
  EXPECT_FALSE(only_start.styles_changed);
  EXPECT_TRUE(has_key_at(s2, 1, "bold"));
}

// Elements appended at the end (all a diff from the empty text does) land
// and merge as elements inserted in front of the rest do, and report the
// event position the general conversion gives.
TEST(RichtextState, AppendingMatchesInsertingInFront) {
  const char* const pieces[] = {"a", "bc", "\xc3\xa9", "\xf0\x9f\x98\x80", " "};
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Typist t;
    StyleOpPtr bold = style("bold", 0);
    std::vector<RichtextElem> elems;
    for (int i = 0; i < 80; ++i) {
      if (rng() % 6 == 0) {
        elems.emplace_back(StyleAnchor{bold, rng() % 2 ? AnchorType::Start : AnchorType::End});
      } else {
        std::string text;
        for (std::uint32_t k = 1 + rng() % 3; k-- > 0;) text += pieces[rng() % 5];
        elems.emplace_back(t.chunk(text));
      }
    }
    RichtextState appended, in_front;
    for (const RichtextElem& e : elems) {
      std::uint64_t want = appended.entity_to_unit_index(appended.len_entity(), PosType::Event);
      EXPECT_EQ(appended.insert_elem_at_entity_index(appended.len_entity(), e).first, want);
    }
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) in_front.insert_elem_at_entity_index(0, *it);
    EXPECT_EQ(elem_shape(appended), elem_shape(in_front));
    for (PosType u : {PosType::Entity, PosType::Event, PosType::Unicode, PosType::Bytes})
      EXPECT_EQ(appended.len(u), in_front.len(u));
  }
}

// Inserts by entity position near the last one, where the cached leaf
// answers (inside it, at its end) or must leave the place to the descent
// (at its start, after anchors, past its end), land where a plain list of
// the entities puts them, and report the text before them as the event
// position.
TEST(RichtextState, InsertsAroundTheCachedLeafLandAsInAList) {
  for (unsigned seed : {5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Typist t;
    StyleOpPtr bold = style("bold", 0);
    RichtextState st;
    std::vector<std::string> model;  // one entity each: a letter, "S" or "E"
    std::uint64_t last = 0;
    for (int i = 0; i < 300; ++i) {
      const std::int64_t step = static_cast<std::int64_t>(rng() % 5) - 2;
      const auto at = static_cast<std::uint64_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(last) + step, 0, static_cast<std::int64_t>(model.size())));
      std::uint64_t text_before = 0;
      for (std::uint64_t k = 0; k < at; ++k) text_before += model[k].size() == 1 && model[k] != "S" && model[k] != "E";
      if (rng() % 8 == 0) {
        const bool start = rng() % 2;
        EXPECT_EQ(st.insert_elem_at_entity_index(at, StyleAnchor{bold, start ? AnchorType::Start : AnchorType::End}).first,
                  text_before);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), start ? "S" : "E");
        last = at + 1;
      } else {
        std::string text(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
        if (rng() % 2) {
          st.insert_elem_at_entity_index_quietly(at, t.chunk(text));
        } else {
          EXPECT_EQ(st.insert_elem_at_entity_index(at, t.chunk(text)).first, text_before);
        }
        for (std::size_t k = 0; k < text.size(); ++k)
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at + k), std::string(1, text[k]));
        last = at + text.size();
      }
    }
    std::vector<std::string> got;
    for (const std::string& e : elem_shape(st)) {
      if (e == "S" || e == "E") {
        got.push_back(e);
      } else {
        for (char ch : e) got.emplace_back(1, ch);
      }
    }
    EXPECT_EQ(got, model);
    EXPECT_EQ(st.len_entity(), model.size());
  }
}

// A place past the end is the caller's fault, whichever form inserts, and
// the text stays as it was.
TEST(RichtextState, AnInsertPastTheEndFaultsAndChangesNothing) {
  Typist t;
  RichtextState st;
  st.insert_elem_at_entity_index_quietly(0, t.chunk("abc"));
  EXPECT_EQ(test_support::fault_text([&] { st.insert_elem_at_entity_index_quietly(4, t.chunk("x")); }),
            "entity index 4 past the end 3");
  EXPECT_EQ(test_support::fault_text([&] { st.insert_elem_at_entity_index(5, t.chunk("x")); }),
            "entity index 5 past the end 3");
  EXPECT_EQ(elem_shape(st), std::vector<std::string>{"abc"});
  EXPECT_EQ(st.len_entity(), 3u);
}

TEST(RichtextState, EntityRangesSkipAnchors) {
  Typist t;
  RichtextState st;
  t.type(st, 0, "abcdef");
  ASSERT_TRUE(st.mark(2, 4, style("bold", 0)));  // a b S c d E e f
  auto r = st.get_text_entity_ranges(1, 4, PosType::Unicode);  // b c d e
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (TextEntityRange{ID{kTextPeer, 1}, 1, 2, 1}));
  EXPECT_EQ(r[1], (TextEntityRange{ID{kTextPeer, 2}, 3, 5, 2}));
  EXPECT_EQ(r[2], (TextEntityRange{ID{kTextPeer, 4}, 6, 7, 1}));
  EXPECT_TRUE(st.get_text_entity_ranges(4, 9, PosType::Unicode).empty());
  EXPECT_EQ(st.index_to_event_index(4, PosType::Bytes), 4u);
  EXPECT_EQ(st.entity_to_unit_index(6, PosType::Event), 4u);
}

TEST(RichtextStateLoader, RecordsStyleRangesOverBothAnchors) {
  Typist t;
  auto bold = style("bold", 0);
  RichtextStateLoader l;
  l.push(StyleAnchor{bold, AnchorType::Start});
  l.push(t.chunk("ab"));
  l.push(StyleAnchor{bold, AnchorType::End});
  RichtextState st = std::move(l).into_state();
  for (std::uint64_t e = 0; e < 4; ++e) EXPECT_TRUE(has_key_at(st, e, "bold"));
  EXPECT_FALSE(has_key_at(st, 4, "bold"));

  RichtextStateLoader bad;
  EXPECT_EQ(test_support::fault_text([&] { bad.push(StyleAnchor{bold, AnchorType::End}); }), "Style start not found");
}

}  // namespace
}  // namespace vorn
