/*
 * Checks the container state of a rich text through its public calls: snapshots, raw diffs, local
 * ops, the events they yield, and a long replayed edit. Tests fill a state with chunks from
 * `Source`, then compare its text, lengths and element layout with a copy that went through
 * `round_trip`, or with a fixed result. A decoded state starts out unloaded and gets its tree when
 * `materialize` or an edit needs it, so several tests check `is_loaded` around each step. Diff
 * retains and state indices count entities, where a character and a style anchor each count one;
 * event lengths count text alone.
 */
#include "engine/container/richtext/richtext_container_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/varint.h"
#include "edit_trace.h"
#include "engine/columnar/columnar.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/state_decode.h"
#include "engine/utils/text_position.h"
#include "style_config.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

const ContainerIdx kIdx = ContainerIdx::from_index_and_type(1, ContainerType::text());
constexpr PeerID kEditor = 9;

using test_support::config;

// Picks the sequence length by the size of the scalar and puts six bits in each trailing byte. For
// example 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Hands out chunks that follow each other both in the buffer and in ids. The lamport equals the
// counter, so a chunk's place in typing order can be read from either.
struct Source {
  AppendOnlyBytes buf;
  Counter counter = 0;
  TextChunk chunk(std::string_view s) {
    // Taken before the push, so that the slice covers just the bytes of `s`.
    std::size_t at = buf.len();
    buf.push_str(s);
    auto n = unicode_len_of(s);
    TextChunk c = TextChunk::make(buf.slice(at, buf.len()), IdFull{kEditor, static_cast<Lamport>(counter), counter});
    // Ids count characters, not bytes: after "h\xC3\xA9" the counter is 2, though the buffer holds
    // three bytes.
    counter += static_cast<Counter>(n);
    return c;
  }
};

// Encodes, splits into value and state bytes, decodes.
std::expected<RichtextContainerState, VornError> round_trip(const RichtextContainerState& s, Bytes* bytes = nullptr) {
  Bytes out;
  s.encode_snapshot(out);
  // Copied before decoding, so the caller has the bytes even when the decode fails.
  if (bytes) *bytes = out;
  auto v = decode_text_value(out);
  if (!v) return std::unexpected(v.error());
  return RichtextContainerState::decode_snapshot(kIdx, v->first, v->second, config());
}

std::string text_of(const RichtextContainerState& s) { return s.get_value().as_string(); }

// Elements by content: text, ids, anchors and their styles' fields.
std::string layout(RichtextState& st) { return debug_string(st.elems()); }

// Builds the expected message through the error type itself, so the cases spell out just the inner
// text and not the wording around it.
std::string decode_error(const std::string& text) { return VornError(VornError::DecodeError{text}).display(); }

TEST(RichtextContainerState, SnapshotRoundTripKeepsIdsAndStyles) {
  Source src;
  RichtextContainerState s(kIdx, config());
  RichtextState& st = s.state();
  st.insert_at_entity_index(0, src.chunk("h\xC3\xA9llo w\xE2\x82\xAC" "rld \xF0\x9F\x98\x80").text, IdFull{kEditor, 0, 0});
  // The style op has its own lamport and counter, 50, well clear of the text's ids 0 to 12.
  auto bold = std::make_shared<const StyleOp>(StyleOp{50, kEditor, 50, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{0x04}});
  ASSERT_TRUE(st.mark(1, 4, bold));
  st.drain_by_entity_index(8, 2);

  Bytes first;
  auto back = round_trip(s, &first);
  ASSERT_TRUE(back) << back.error().display();
  // Reading text and length must work without building the tree, and the encode below has to run
  // before `materialize`, or both encodes would test the loaded form.
  EXPECT_FALSE(back->is_loaded());
  EXPECT_EQ(back->update_counter(), 1u);
  EXPECT_EQ(text_of(*back), text_of(s));
  EXPECT_EQ(back->len(PosType::Entity), s.len(PosType::Entity));
  Bytes second;
  back->encode_snapshot(second);
  EXPECT_EQ(second, first);  // unloaded form
  back->materialize();
  Bytes third;
  back->encode_snapshot(third);
  EXPECT_EQ(third, first);  // loaded form
  EXPECT_TRUE(back->state().style_ranges()->styles_at(2).keys.contains(InternalString("bold")));
  EXPECT_EQ(layout(back->state()), layout(s.state()));
}

// Hand-written state bytes: peer table of kEditor, then the body.
Bytes body(std::vector<std::int32_t> counters, std::vector<std::int32_t> lens, std::vector<std::uint64_t> peers,
           std::vector<std::string> keys, std::size_t marks, std::uint64_t mark_key = 0) {
  Bytes out;
  PeerTableWriter pt;
  // Registers the one peer, which becomes index 0. That makes peer index 0 valid in the cases and
  // 4 out of range.
  pt.index_of(kEditor);
  pt.write(out);
  SerialWriter w(out);
  w.u64(3);
  w.u64(4);
  // One lamport per row, so `counters` sets the length of this column; callers must pass `lens`
  // and `peers` of the same size.
  std::vector<std::int32_t> lamports(counters.size(), 0);
  // Columns go out as peers, counters, lamports, lengths, which is not the order of the
  // parameters.
  serialize_delta_rle_column(w, peers);
  serialize_delta_rle_column_i32(w, counters);
  serialize_delta_rle_column_i32(w, lamports);
  serialize_delta_rle_column_i32(w, lens);
  w.u64(keys.size());
  for (const auto& k : keys) w.text(k);
  w.u64(marks);
  for (std::size_t k = 0; k < marks; ++k) {
    w.u64(3);
    w.u64(mark_key);
    // Written straight to `out`, the same buffer `w` appends to, so the value lands between the
    // key index and the closing byte of its mark.
    serialize_value(VornValue::from_bool(true), out);
    w.u8(0);
  }
  return out;
}

TEST(RichtextContainerState, DecodeRefusesMalformedState) {
  const std::string pre = "Decode richtext state failed: ";
  struct Case {
    const char* name;
    VornValue value;
    Bytes state;
    std::string want;  // empty: decodes
  };
  // Rows are told apart by length: a positive one takes that many characters of the value, 0 opens
  // a style, -1 closes one, and -2 is refused. In "bold range", lengths {0, 1, -1} give a start
  // anchor, "a" and an end anchor. Lengths count characters: the multi-byte value has 9 bytes, yet
  // three rows of 1 cover it. They must use up the value exactly, so 2 and 4 over "abc" both fail.
  // A start takes one mark record, so with a single start 2 marks leave one over and 0 leave it
  // without any.
  const Case cases[] = {
      {"three in one row", VornValue::from_string("abc"), body({0}, {3}, {0}, {}, 0), ""},
      {"too short", VornValue::from_string("abc"), body({0}, {2}, {0}, {}, 0), pre + "text value not fully covered"},
      {"too long", VornValue::from_string("abc"), body({0}, {4}, {0}, {}, 0), pre + "text span exceeds value length"},
      {"multi-byte", VornValue::from_string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), body({0, 1, 2}, {1, 1, 1}, {0, 0, 0}, {}, 0), ""},
      {"bold range", VornValue::from_string("a"), body({5, 0, 6}, {0, 1, -1}, {0, 0, 0}, {"bold"}, 1), ""},
      {"unmatched end", VornValue::from_string("a"), body({0, 9}, {1, -1}, {0, 0}, {}, 0), pre + "unmatched style end"},
      {"unclosed start", VornValue::from_string("a"), body({5, 0}, {0, 1}, {0, 0}, {"bold"}, 1), pre + "unclosed style mark"},
      {"mark left over", VornValue::from_string("a"), body({5, 0, 6}, {0, 1, -1}, {0, 0, 0}, {"bold"}, 2), pre + "unused style mark"},
      {"mark missing", VornValue::from_string("a"), body({5, 0, 6}, {0, 1, -1}, {0, 0, 0}, {"bold"}, 0), pre + "missing style mark"},
      {"key out of range", VornValue::from_string("a"), body({5, 0, 6}, {0, 1, -1}, {0, 0, 0}, {"bold"}, 1, 3), pre + "style key index out of range"},
      {"bad length", VornValue::from_string("a"), body({0}, {-2}, {0}, {}, 0), pre + "invalid text span length"},
      {"peer out of range", VornValue::from_string("a"), body({0}, {1}, {4}, {}, 0), pre + "peer index out of range"},
      {"negative counter", VornValue::from_string("a"), body({-1}, {1}, {0}, {}, 0), pre + "negative counter"},
      {"list value", VornValue::from_list({}), body({0}, {1}, {0}, {}, 0), pre + "value is not a string"},
      {"truncated peer table", VornValue::from_string(""), Bytes{0x02, 1, 2, 3}, pre + "truncated peer table"},
      {"no body", VornValue::from_string(""), Bytes{0x00}, ""},
  };
  for (const Case& c : cases) {
    auto r = RichtextContainerState::decode_snapshot(kIdx, c.value, c.state, config());
    if (c.want.empty()) {
      // The exception among the cases with an empty `want`: this one must fail. Just the first 40
      // characters of the message are compared, so the detail that follows "invalid spans: " may
      // vary.
      if (std::string(c.name) == "no body") {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display().rfind(decode_error(pre + "invalid spans: ").substr(0, 40), 0), 0u) << r.error().display();
        continue;
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(text_of(*r), c.value.as_string()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), decode_error(c.want)) << c.name;
    }
  }
  // The bold range: three elements and one range over both anchors.
  auto bold = RichtextContainerState::decode_snapshot(kIdx, VornValue::from_string("a"),
                                                      body({5, 0, 6}, {0, 1, -1}, {0, 0, 0}, {"bold"}, 1), config());
  ASSERT_TRUE(bold);
  RichtextState& st = bold->state();
  EXPECT_EQ(st.elems().size(), 3u);
  for (std::uint64_t e = 0; e < 3; ++e) EXPECT_TRUE(st.style_ranges()->styles_at(e).keys.contains(InternalString("bold")));
}

RichtextRawDiff diff_of(std::vector<RichtextDeltaItem> items) { return RichtextRawDiff::from_items(std::move(items)); }

TEST(RichtextContainerState, AppendShortcutKeepsTheLoader) {
  Source src;
  RichtextContainerState s(kIdx, config());
  s.state().insert_at_entity_index(0, src.chunk("0123456789").text, IdFull{kEditor, 0, 0});
  auto loaded = round_trip(s);
  ASSERT_TRUE(loaded);
  // The retain covers all 10 entities, so the insert falls exactly at the end and can be added
  // without building the tree. The length is then 10 + 3 = 13.
  loaded->apply_diff(diff_of({RichtextDeltaItem::retain(10), RichtextDeltaItem::replace(src.chunk("abc"))}));
  EXPECT_FALSE(loaded->is_loaded());
  EXPECT_EQ(loaded->len(PosType::Entity), 13u);
  EXPECT_EQ(text_of(*loaded), "0123456789abc");

  // Each variant decodes afresh, since the state above has already been changed.
  auto mid = round_trip(s);
  // Entity 3 lies inside the text, so this edit needs the tree and loads it.
  mid->apply_diff(diff_of({RichtextDeltaItem::retain(3), RichtextDeltaItem::replace(src.chunk("x"))}));
  EXPECT_TRUE(mid->is_loaded());
  EXPECT_EQ(text_of(*mid), "012x3456789");

  auto retain_only = round_trip(s);
  // Nothing changes here, but without an insert at the end the shortcut does not apply and the
  // state is loaded all the same.
  retain_only->apply_diff(diff_of({RichtextDeltaItem::retain(4)}));
  EXPECT_TRUE(retain_only->is_loaded());
  EXPECT_EQ(text_of(*retain_only), "0123456789");
}

TEST(RichtextContainerState, RebuildAndItemByItemAgree) {
  // 256 one-character replacements, dense: rebuilt on a small tree.
  Source src;
  std::string base(300, 'a');
  auto make = [&] {
    RichtextContainerState s(kIdx, config());
    for (std::size_t k = 0; k < base.size(); ++k)
      s.state().insert_elem_at_entity_index(k, src.chunk("a"));  // separate leaves: no merge across inserts
    return s;
  };
  std::vector<RichtextDeltaItem> items;
  for (int k = 0; k < 256; ++k) {
    items.push_back(RichtextDeltaItem::retain(1));
    RichtextDeltaItem rep = RichtextDeltaItem::replace(src.chunk("b"), NoAttr{}, 0);
    // With nothing deleted, each item is a pure insert after one retained "a". The result is "ab"
    // 256 times and then the 44 letters left over.
    rep.as_replace()->delete_ = 0;
    items.push_back(std::move(rep));
  }
  RichtextRawDiff d = diff_of(items);
  RichtextContainerState a = make();
  a.apply_diff(d);
  // Both states draw from the same `src`, so their characters carry different ids. That is why the
  // texts are compared and not the layouts.
  RichtextContainerState b = make();
  b.apply_diff_and_convert(d);
  EXPECT_EQ(text_of(a), text_of(b));
  // 300 letters to begin with plus 256 inserted.
  EXPECT_EQ(a.len(PosType::Unicode), 556u);
}

TEST(RichtextContainerState, LocalOps) {
  Source src;
  RichtextContainerState s(kIdx, config());
  ASSERT_TRUE(s.apply_local_op(ID{kEditor, 0}, 0, ListOp(ListInsertText{src.chunk("0123456789").text, 0, 10, 0})));
  // A negative length deletes backwards from its position: 5, 4 and 3 go. The id names the lowest
  // of the deleted characters, counter 3, not the one at position 5.
  ASSERT_TRUE(s.apply_local_op(ID{kEditor, 10}, 10, ListOp(DeleteSpanWithId{ID{kEditor, 3}, DeleteSpan{5, -3}})));
  EXPECT_EQ(text_of(s), "0126789");
  ASSERT_TRUE(s.apply_local_op(ID{kEditor, 11}, 11,
                               ListOp(ListStyleStart{0, 2, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{0}})));
  std::uint64_t before = s.update_counter();
  // The end op brings no range of its own, the start op having given 0 to 2, but it still counts
  // as one update.
  ASSERT_TRUE(s.apply_local_op(ID{kEditor, 12}, 12, ListOp(ListStyleEnd{})));
  EXPECT_EQ(s.update_counter(), before + 1);
  // Seven characters are left after the delete, plus the two anchors.
  EXPECT_EQ(s.len(PosType::Entity), 9u);
  TextEventDelta whole = s.to_diff();
  auto items = whole.items();
  ASSERT_EQ(items.size(), 3u);  // "01" bold, "2", then "6789" from another stretch of the buffer
  EXPECT_TRUE(items[0].attr().attributes.contains("bold"));
  EXPECT_FALSE(items[1].attr().attributes.contains("bold"));
  EXPECT_FALSE(items[2].attr().attributes.contains("bold"));
}

TEST(RichtextContainerState, EventsCarryStyles) {
  Source src;
  RichtextContainerState s(kIdx, config());
  s.state().insert_at_entity_index(0, src.chunk("abcd").text, IdFull{kEditor, 0, 0});
  auto bold = std::make_shared<const StyleOp>(StyleOp{50, kEditor, 50, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{0}});
  // Anchors around "bc": no insert for them, a styled retain over the text.
  TextEventDelta ev = s.apply_diff_and_convert(diff_of({RichtextDeltaItem::retain(1),
                                                       RichtextDeltaItem::replace(StyleAnchor{bold, AnchorType::Start}),
                                                       RichtextDeltaItem::retain(2),
                                                       RichtextDeltaItem::replace(StyleAnchor{bold, AnchorType::End})}));
  // The entities are now a S b c E d. The event skips "a", styles "bc" and stops there, as the
  // untouched "d" needs no trailing retain.
  auto items = ev.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_retain()->len, 1u);
  EXPECT_TRUE(items[0].attr().attributes.empty());
  EXPECT_EQ(items[1].as_retain()->len, 2u);
  EXPECT_EQ(items[1].attr().attributes.at("bold"), VornValue::from_bool(true));

  // Typing inside the bold range: a retain to the point, a bold insert.
  TextEventDelta typed = s.apply_diff_and_convert(diff_of({RichtextDeltaItem::retain(3), RichtextDeltaItem::replace(src.chunk("x"))}));
  // The diff's retain of 3 passes a, S and b, which is two characters of text, so the event
  // retains 2 and "x" lands between b and c.
  auto t = typed.items();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].as_retain()->len, 2u);
  EXPECT_TRUE(t[1].attr().attributes.contains("bold"));

  // Deleting only the End anchor: the text loses bold, reported as null.
  TextEventDelta unbold = s.apply_diff_and_convert(diff_of({RichtextDeltaItem::retain(5), RichtextDeltaItem::deletion(1)}));
  // The entities before this edit are a S b x c E d, so the retain of 5 stops right at the end
  // anchor and the deletion takes no text.
  auto u = unbold.items();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].as_retain()->len, 1u);
  EXPECT_EQ(u[1].as_retain()->len, 3u);
  // The key must be present with a null value: a missing key would say that the style is
  // unchanged, not that it is gone.
  EXPECT_TRUE(u[1].attr().attributes.at("bold").is_null());
  EXPECT_EQ(text_of(s), "abxcd");

  TextEventDelta nothing = s.apply_diff_and_convert(diff_of({RichtextDeltaItem::retain(3)}));
  EXPECT_TRUE(nothing.is_empty());
}

// The real trace typed into a text state, then stored and read back.
TEST(RichtextContainerState, ReplaysARealTrace) {
  // The data directory is a macro that the build has to define as a string literal.
  auto trace = test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/seph-blog1.json.gz");
  ASSERT_TRUE(trace);
  AppendOnlyBytes buf;
  RichtextContainerState s(kIdx, config());
  RichtextState& st = s.state();
  Counter counter = 0;
  for (const auto& p : trace->patches) {
    // The deletion goes first because the insert position of a patch refers to the text after it.
    if (p.del > 0) {
      auto ranges = st.get_text_entity_ranges(p.pos, p.del, PosType::Unicode);
      // Ranges are drained from the last to the first, since a drain shifts everything behind it.
      // With ranges 1 to 2 and 3 to 5, draining the first would move the second to 2 to 4 and its
      // stored indices would hit the wrong entities.
      for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
        st.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
      // Deletions use up ids too, one per character, so text typed after one does not continue the
      // ids of the text typed before it.
      counter += static_cast<Counter>(p.del);
    }
    if (!p.ins.empty()) {
      std::string ins = to_utf8(p.ins);
      std::size_t at = buf.len();
      buf.push_str(ins);
      // Looked up after the drain, because entity indices from before it would be stale.
      auto e = st.get_entity_index_for_text_insert(p.pos, PosType::Unicode).entity_index;
      st.insert_at_entity_index(e, buf.slice(at, buf.len()), IdFull{kEditor, static_cast<Lamport>(counter), counter});
      counter += static_cast<Counter>(p.ins.size());
    }
  }
  std::string want = to_utf8(trace->end_content);
  // Stops the test here if the replay itself went wrong, so a failure below points to the
  // snapshot.
  ASSERT_EQ(text_of(s), want);
  auto back = round_trip(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), want);
  // Equal text is not enough: the chunks must also come back with the same boundaries and ids.
  EXPECT_EQ(layout(back->state()), layout(st));
}

}  // namespace
}  // namespace vorn
