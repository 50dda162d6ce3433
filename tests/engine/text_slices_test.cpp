#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/container/richtext/text_value.h"
#include "engine/fault_text.h"
#include "engine/op/list_op.h"
#include "engine/rle/rle_vec.h"
#include "engine/utils/append_only_bytes.h"
#include "engine/utils/string_slice.h"
#include "engine/utils/text_chunk.h"
#include "engine/utils/text_position.h"

namespace vorn {
namespace {

using test_support::fault_text;
using kestrane::base::as_bytes;

// Character boundaries computed directly from code points.
struct Boundaries {
  std::vector<std::size_t> utf8;   // byte offset before character i, and the end
  std::vector<std::size_t> utf16;  // UTF-16 offset before character i, and the end
};
Boundaries boundaries_of(const std::u32string& cps) {
  Boundaries b{{0}, {0}};
  for (char32_t c : cps) {
    b.utf8.push_back(b.utf8.back() + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4));
    b.utf16.push_back(b.utf16.back() + (c >= 0x10000 ? 2 : 1));
  }
  return b;
}
std::string encode(const std::u32string& cps) {
  std::string s;
  for (char32_t c : cps) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18);
      s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// For an offset in a unit: the exact character index, or the characters
// wholly before it when it falls inside one or beyond the end.
std::pair<bool, std::size_t> expected_index(const std::vector<std::size_t>& bounds, std::size_t offset) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (bounds[i] == offset) return {true, i};
    if (bounds[i] > offset) return {false, i - 1};
  }
  return {false, bounds.size() - 1};
}

TEST(TextPositions, AgreeWithDirectComputationOverRandomText) {
  std::mt19937 rng(5);
  const char32_t pool[] = {U'a', U'Z', U'0', 0xE9, 0x3B1, 0x4E2D, 0xFFFD, 0x1F600, 0x10348, 0x1F91D};
  for (int round = 0; round < 2000; ++round) {
    std::u32string cps;
    bool ascii_only = round % 5 == 0, bmp_only = round % 7 == 0;
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) {
      char32_t c = pool[rng() % std::size(pool)];
      if (ascii_only) c = U'a' + rng() % 26;
      if (bmp_only && c >= 0x10000) c = 0x4E2D;
      cps += c;
    }
    std::string text = encode(cps);
    Boundaries b = boundaries_of(cps);
    TextRun run = TextRun::of(text);
    ASSERT_EQ(run.unicode_len, cps.size());
    ASSERT_EQ(run.utf16_len, b.utf16.back());
    for (std::size_t off = 0; off <= text.size() + 2; ++off) {
      auto got = utf8_to_unicode_index(run, off);
      if (text.size() == cps.size()) {  // the ASCII shortcut returns the offset unchecked
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, off);
        continue;
      }
      auto [exact, index] = off == 0 ? std::pair{true, std::size_t{0}} : expected_index(b.utf8, off);
      ASSERT_EQ(got.has_value(), exact) << text << " @" << off;
      EXPECT_EQ(got.has_value() ? *got : got.error(), index) << text << " @" << off;
    }
    for (std::size_t off = 0; off <= b.utf16.back() + 2; ++off) {
      auto got = utf16_to_unicode_index(run, off);
      if (run.utf16_len == run.unicode_len) {  // no astral characters: unchecked
        EXPECT_EQ(*got, off);
        continue;
      }
      auto [exact, index] = off == 0 ? std::pair{true, std::size_t{0}} : expected_index(b.utf16, off);
      ASSERT_EQ(got.has_value(), exact) << text << " @" << off;
      EXPECT_EQ(got.has_value() ? *got : got.error(), index) << text << " @" << off;
    }
    for (std::size_t p = 0; p <= cps.size(); ++p) {
      EXPECT_EQ(unicode_to_utf8_index(text, p), b.utf8[p]);
      EXPECT_EQ(text_prefix(text, p).utf16, b.utf16[p]);
    }
  }
}

TEST(TextPositions, Examples) {
  TextRun acute = TextRun::of("a\xC3\xA9");
  EXPECT_EQ(*utf8_to_unicode_index(acute, 1), 1u);
  EXPECT_EQ(utf8_to_unicode_index(acute, 2).error(), 1u);
  EXPECT_EQ(*utf8_to_unicode_index(acute, 3), 2u);
  EXPECT_EQ(utf8_to_unicode_index(acute, 4).error(), 2u);
  TextRun astral = TextRun::of("\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_unicode_index(astral, 1).error(), 0u);
  EXPECT_EQ(*utf16_to_unicode_index(astral, 2), 1u);
  EXPECT_EQ(utf16_to_unicode_index(astral, 3).error(), 1u);
  EXPECT_EQ(*utf8_to_unicode_index(TextRun::of(""), 5), 5u);
  EXPECT_EQ(fault_text([] { unicode_to_utf8_index("ab", 3); }), "assertion failed: pos <= self.len_unicode()");
}

TEST(ByteSlices, SharingGrowthAndMerging) {
  AppendOnlyBytes buf;
  buf.push_str("hello");
  EXPECT_EQ(buf.capacity(), 32u);
  BytesSlice before = buf.slice(0, 5);
  buf.push_str(std::string(40, 'x'));  // grows into new storage
  EXPECT_EQ(buf.capacity(), 64u);
  EXPECT_EQ(before.as_chars(), "hello");  // the old storage stays alive for its slices
  BytesSlice after = buf.slice(5, 10);
  EXPECT_FALSE(before.can_merge(after));  // adjacent ranges, different storages
  EXPECT_FALSE(BytesSlice(before).merge(after).has_value());
  BytesSlice a = buf.slice(0, 3), b = buf.slice(3, 7);
  ASSERT_TRUE(a.merge(b).has_value());
  EXPECT_EQ(a.as_chars(), "helloxx");
  EXPECT_TRUE(a.slice(2, 2).empty());
  EXPECT_EQ(debug_string(buf.slice(0, 2)), "BytesSlice { data: [104, 101], start: 0, end: 2 }");
  EXPECT_EQ(debug_string(MergeFailed{}), "MergeFailed");
}

// A truncate back to a mark gives the bytes back only when nothing cut
// since can read them: then text pushed next continues the slice before
// the mark; otherwise every slice still reads what it read.
TEST(ByteSlices, TruncateToAMarkGivesBytesBackOnlyWhenNothingReadsThem) {
  struct Case {
    const char* what;
    void (*between)(AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice& before);
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"pushed, never cut", [](AppendOnlyBytes& buf, std::vector<BytesSlice>&, BytesSlice&) { buf.push_str("xyz"); },
       true},
      {"cut, then dropped",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>&, BytesSlice&) {
         buf.push_str("xyz");
         BytesSlice gone = buf.slice(5, 8);
         (void)gone;
       },
       true},
      {"a cut is held",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice&) {
         buf.push_str("xyz");
         held.push_back(buf.slice(6, 8));
       },
       false},
      {"a sub-slice of a cut is held",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice&) {
         buf.push_str("xyz");
         held.push_back(buf.slice(5, 8).slice(1, 3));
       },
       false},
      {"a slice from before grew over a cut",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>&, BytesSlice& before) {
         buf.push_str("xyz");
         ASSERT_TRUE(before.merge(buf.slice(5, 8)).has_value());
       },
       false},
      {"a later mark",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice&) {
         buf.push_str("x");
         held.push_back(buf.slice(5, 6));
         (void)buf.mark();
       },
       false},
      {"the storage grew",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>&, BytesSlice&) { buf.push_str(std::string(40, 'x')); }, false},
      {"a cut of the bytes before the mark is held",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice&) {
         buf.push_str("xyz");
         held.push_back(buf.slice(1, 5));
       },
       true},
      {"the mark ended, then a cut is held",
       [](AppendOnlyBytes& buf, std::vector<BytesSlice>& held, BytesSlice&) {
         buf.push_str("xyz");
         buf.end_mark();
         held.push_back(buf.slice(5, 8));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppendOnlyBytes buf;
    buf.push_str("hello");
    BytesSlice before = buf.slice(0, 5);
    const std::uint64_t mark = buf.mark();
    std::vector<BytesSlice> held;
    std::vector<std::string> read;
    c.between(buf, held, before);
    for (const BytesSlice& h : held) read.emplace_back(h.as_chars());
    const std::string before_read(before.as_chars());
    buf.truncate_to_mark(5, mark);
    EXPECT_EQ(buf.len(), 5u);
    buf.push_str("!!!!");
    BytesSlice next = buf.slice(5, 9);
    EXPECT_EQ(next.as_chars(), "!!!!");
    EXPECT_EQ(before.as_chars(), before_read);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].as_chars(), read[i]);
    EXPECT_EQ(before.can_merge(next), c.in_place);
    if (c.in_place) {
      ASSERT_TRUE(before.merge(next).has_value());
      EXPECT_EQ(before.as_chars(), "hello!!!!");
    }
  }
}

// Cuts of the bytes before a mark are not counted: a truncate below the
// mark's length, to no length taken there, must copy rather than give back
// bytes such a cut reads.
TEST(ByteSlices, TruncateBelowAMarksLengthKeepsItsUncountedCuts) {
  AppendOnlyBytes buf;
  buf.push_str("hello");
  const std::uint64_t mark = buf.mark();
  const BytesSlice tail = buf.slice(2, 5);
  buf.truncate_to_mark(3, mark);
  EXPECT_EQ(buf.len(), 3u);
  buf.push_str("!!");
  EXPECT_EQ(tail.as_chars(), "llo");
  EXPECT_EQ(buf.slice(0, 5).as_chars(), "hel!!");
}

// A cut used up by a merge hands its count to the slice it joins, whether
// the ops holding them merge by copy or by move: a truncate to the mark
// must still see the bytes read and copy, not give them back.
TEST(ByteSlices, AJoinedSliceKeepsTheCountOfTheCutItTook) {
  for (const bool by_move : {false, true}) {
    SCOPED_TRACE(by_move);
    AppendOnlyBytes buf;
    buf.push_str("hello");
    std::vector<ListOp> ops;
    ops.push_back(ListOp(ListInsertText{buf.slice(0, 5), 0, 5, 0}));
    const std::uint64_t mark = buf.mark();
    buf.push_str("xyz");
    {
      ListOp cut(ListInsertText{buf.slice(5, 8), 5, 3, 5});
      ASSERT_TRUE(ops[0].can_merge(cut));
      if (by_move) {
        ops[0].merge(std::move(cut));
      } else {
        ops[0].merge(cut);
      }
    }
    buf.truncate_to_mark(5, mark);
    buf.push_str("!!!");
    const ListInsertText* text = ops[0].get<ListInsertText>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->slice.as_chars(), "helloxyz");
    EXPECT_EQ(text->unicode_len, 8u);
    EXPECT_EQ(buf.slice(5, 8).as_chars(), "!!!");
  }
}

// A merge undone gives the slice back its end and the owner it gave up. A
// slice that took the count of a cut made since a mark must let it go, or
// a truncate to the mark cannot give the bytes back in place.
TEST(ByteSlices, AnUndoneMergeGivesBackTheEndAndTheOwnerItReplaced) {
  for (const bool cut_since_mark : {false, true}) {
    SCOPED_TRACE(cut_since_mark);
    AppendOnlyBytes buf;
    buf.push_str("hello");
    BytesSlice s = buf.slice(0, 5);
    const std::uint64_t mark = cut_since_mark ? buf.mark() : 0;
    buf.push_str("xyz");
    {
      BytesSlice next = buf.slice(5, 8);
      ASSERT_TRUE(s.can_merge(next));
      std::shared_ptr<const ByteStorage> replaced;
      s.merge_adjacent(std::move(next), replaced);
      EXPECT_EQ(s.as_chars(), "helloxyz");
      // Only a cut counted since the mark brings an owner of its own.
      EXPECT_EQ(replaced != nullptr, cut_since_mark);
      s.unmerge(5, std::move(replaced));
    }
    EXPECT_EQ(s.as_chars(), "hello");
    EXPECT_EQ(fault_text([&] { BytesSlice(s).unmerge(6, nullptr); }), "assertion failed: start <= end");
    if (cut_since_mark) {
      buf.truncate_to_mark(5, mark);
      buf.push_str("ab");
      EXPECT_TRUE(s.can_merge(buf.slice(5, 7)));
    } else {
      EXPECT_TRUE(s.can_merge(buf.slice(5, 8)));
    }
  }
}

// Each mark counts its own cuts, while the blocks that count earlier ones
// are let go (and their room taken again) in any order: a rollback gives
// the bytes back exactly when this mark's cut is gone.
TEST(ByteSlices, EachMarkCountsOnlyItsOwnCuts) {
  struct Round {
    bool keep_cut;
    bool drop_oldest_kept;
  };
  const Round rounds[] = {{true, false}, {false, false}, {true, false}, {true, true},  {false, true},
                          {false, false}, {true, true},  {false, true}, {true, false}, {false, true}};
  AppendOnlyBytes buf;
  buf.push_str("seed");
  std::vector<BytesSlice> kept;
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE(i);
    const Round& r = rounds[i];
    const std::size_t len = buf.len();
    // Cut before the mark, so counted by the one before (or by none).
    const BytesSlice before = buf.slice(len - 1, len);
    const std::uint64_t mark = buf.mark();
    buf.push_str("ab");
    {
      BytesSlice cut = buf.slice(len, len + 2);
      if (r.keep_cut) kept.push_back(std::move(cut));
    }
    if (r.drop_oldest_kept && !kept.empty()) kept.erase(kept.begin());
    buf.truncate_to_mark(len, mark);
    buf.push_str("cd");
    const BytesSlice next = buf.slice(len, len + 2);
    EXPECT_EQ(next.as_chars(), "cd");
    EXPECT_EQ(before.can_merge(next), !r.keep_cut);
    for (const BytesSlice& k : kept) EXPECT_EQ(k.as_chars(), "ab");
  }
}

TEST(StringSlices, SplitInsertMerge) {
  AppendOnlyBytes buf;
  buf.push_str("ab\xC3\xA9");
  StringSlice arena = StringSlice::from_bytes_slice(buf.slice(0, 4));
  EXPECT_EQ(arena.unicode_len(), 3u);
  StringSlice other = StringSlice::owned("q");
  EXPECT_FALSE(arena.try_insert(1, other));  // arena text never takes an insertion
  StringSlice whole = arena;
  StringSlice all = whole.split(0);
  EXPECT_EQ(whole.as_str(), "");
  EXPECT_EQ(all.as_str(), "ab\xC3\xA9");
  StringSlice end = arena.split(3);
  EXPECT_EQ(end.as_str(), "");
  StringSlice tail = arena.split(2);
  EXPECT_EQ(tail.as_str(), "\xC3\xA9");
  EXPECT_TRUE(arena.can_merge(tail));
  arena.merge_right(tail);
  EXPECT_EQ(arena.as_str(), "ab\xC3\xA9");

  StringSlice owned = StringSlice::fresh();
  EXPECT_TRUE(owned.try_insert(0, other));
  StringSlice big = StringSlice::owned(std::string(40, 'y'));
  EXPECT_FALSE(owned.try_insert(1, big));  // would outgrow the reserved room
  EXPECT_FALSE(owned.can_merge(big));
  EXPECT_EQ(owned.as_str(), "q");
  EXPECT_EQ(debug_string(owned), "StringSlice { bytes: \"q\" }");
}

TEST(TextChunks, SplitAndOffsets) {
  AppendOnlyBytes buf;
  buf.push_str("abcd");
  TextChunk c = TextChunk::make(buf.slice(0, 4), IdFull{7, 10, 20});
  TextChunk rest = c.split(1);
  EXPECT_EQ(c.unicode_len, 1u);
  EXPECT_EQ(rest.unicode_len, 3u);
  EXPECT_EQ(rest.id, (IdFull{7, 11, 21}));
  EXPECT_EQ(rest.text.storage(), c.text.storage());
  EXPECT_TRUE(c.can_merge(rest));
  c.merge(rest);
  EXPECT_EQ(c.as_str(), "abcd");

  buf.push_str("\xF0\x9F\x98\x80z");
  TextChunk astral = TextChunk::make(buf.slice(4, 9), IdFull{7, 0, 0});
  TextChunk z = astral.split(1);
  EXPECT_EQ(astral.utf16_len, 2u);
  EXPECT_EQ(z.utf16_len, 1u);
  EXPECT_FALSE(TextChunk::try_from_bytes(BytesSlice::from_bytes(std::vector<std::uint8_t>{0xFF}), {}).has_value());
  EXPECT_EQ(fault_text([&] { z.split(1); }), "assertion failed: pos < self.unicode_len");

  TextChunk three = TextChunk::make(BytesSlice::from_bytes(as_bytes("abc")), {});
  for (std::uint64_t o : {0u, 1u, 2u}) EXPECT_EQ(element_unicode_offset(PosType::Entity, three, o), o);
  EXPECT_FALSE(element_unicode_offset(PosType::Entity, three, 3).has_value());
  EXPECT_EQ(element_unicode_offset(PosType::Event, three, 3), 3u);
  for (PosType t : {PosType::Bytes, PosType::Utf16, PosType::Entity}) {
    EXPECT_EQ(style_marker_unicode_offset(t, 0), 0u);
    EXPECT_FALSE(style_marker_unicode_offset(t, 1).has_value());
  }
  EXPECT_EQ(style_marker_unicode_offset(PosType::Event, 1), 1u);
  EXPECT_FALSE(style_marker_unicode_offset(PosType::Event, 2).has_value());
}

// Truncation drops the tail split would build: every cut of a text with
// one-, two- and four-byte characters leaves the same chunk, still adjacent
// to the tail so the two join again.
TEST(TextChunks, TruncateLeavesWhatSplitKeeps) {
  AppendOnlyBytes buf;
  buf.push_str("a\xC3\xA9\xF0\x9F\x98\x80z");
  const TextChunk whole = TextChunk::make(buf.slice(0, 8), IdFull{3, 40, 50});
  for (std::uint32_t p = 1; p < whole.unicode_len; ++p) {
    SCOPED_TRACE(p);
    TextChunk kept = whole, cut = whole;
    TextChunk tail = kept.split(p);
    cut.truncate(p);
    EXPECT_EQ(cut.as_str(), kept.as_str());
    EXPECT_EQ(cut.unicode_len, kept.unicode_len);
    EXPECT_EQ(cut.utf16_len, kept.utf16_len);
    EXPECT_EQ(cut.id, whole.id);
    EXPECT_EQ(cut.text.storage(), whole.text.storage());
    ASSERT_TRUE(cut.can_merge(tail));
    cut.merge(tail);
    EXPECT_EQ(cut, whole);
  }
  TextChunk one = whole;
  EXPECT_EQ(fault_text([&] { one.truncate(one.unicode_len); }), "assertion failed: pos < self.unicode_len");
}

TEST(TextValue, ChunksJoinedAndStyleMarkersSkipped) {
  AppendOnlyBytes buf;
  buf.push_str("h\xC3\xA9llo w\xF0\x9F\x98\x80rld");
  auto bold = std::make_shared<const StyleOp>(StyleOp{1, 7, 3, InternalString("bold"), VornValue::from_bool(true), {}});
  std::vector<RichtextStateChunk> elements{
      TextChunk::make(buf.slice(0, 6), IdFull{7, 0, 0}),
      StyleItem{bold, AnchorType::Start},
      TextChunk::make(buf.slice(6, 15), IdFull{7, 5, 5}),
      StyleItem{bold, AnchorType::End},
  };
  EXPECT_EQ(join_text_value(elements).as_string(), "h\xC3\xA9llo w\xF0\x9F\x98\x80rld");

  std::vector<std::string> pieces;
  EXPECT_FALSE(write_text(elements, [&](std::string_view s) {
    pieces.emplace_back(s);
    return false;  // a failing sink stops the walk at once
  }));
  EXPECT_EQ(pieces, std::vector<std::string>{"h\xC3\xA9llo"});

  std::vector<RichtextStateChunk> only_styles{StyleItem{bold, AnchorType::Start}, StyleItem{bold, AnchorType::End}};
  EXPECT_EQ(join_text_value(only_styles).as_string(), "");
  EXPECT_EQ(join_text_value({}).as_string(), "");
}

// A run of counters: merges when the next one continues it.
struct Span {
  int start, end;
  std::size_t atom_len() const { return static_cast<std::size_t>(end - start); }
  bool can_merge(const Span& n) const { return n.start == end; }
  void merge(const Span& n) { end = n.end; }
  Span slice(std::size_t a, std::size_t b) const { return {start + static_cast<int>(a), start + static_cast<int>(b)}; }
};

TEST(RleVec, MergesOnlyIntoTheLastElement) {
  RleVec<Span> v;
  EXPECT_FALSE(v.push({0, 2}));
  EXPECT_TRUE(v.push({2, 5}));
  EXPECT_EQ(v.size(), 1u);
  EXPECT_FALSE(v.push({7, 8}));
  EXPECT_FALSE(v.push({5, 7}));  // continues an earlier element, not the last
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].end, 5);
  Span whole = v[0].slice(0, v[0].atom_len());
  EXPECT_EQ(whole.end, 5);
}

}  // namespace
}  // namespace vorn
