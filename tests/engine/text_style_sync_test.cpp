#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

// Style marks made on one replica reach another through imports and
// checkouts: in its text state and in the events it records.

namespace vorn {
namespace {

RichtextContainerState& style_sync_text(DocumentState& st, ContainerIdx idx) {
  auto s = st.store().get_state_mut(idx);
  if (!s) ADD_FAILURE() << "the text state does not decode";
  return std::get<RichtextContainerState>(**s);
}

// The document's own marking: a style start and its end, one transaction.
void style_sync_mark(VornDoc& doc, TextHandler& text, std::uint64_t from, std::uint64_t to, const char* key,
                     VornValue value) {
  auto r = doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    auto st = doc.state().lock();
    RichtextState& s = style_sync_text(*st, text.idx()).state();
    auto e0 = static_cast<std::uint32_t>(s.get_entity_index_for_text_insert(from, PosType::Unicode).entity_index);
    auto e1 = static_cast<std::uint32_t>(s.get_entity_index_for_text_insert(to, PosType::Unicode).entity_index);
    auto ok = txn.apply_local_text_op(*st, text.idx(),
                                      ListOp(ListStyleStart{e0, e1, InternalString(key), std::move(value), TextStyleInfo{0x04}}));
    if (!ok) return ok;
    return txn.apply_local_text_op(*st, text.idx(), ListOp(ListStyleEnd{}));
  });
  ASSERT_TRUE(r) << r.error().display();
  doc.commit();
}

std::string style_sync_attrs(const TextMeta& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m.attributes) {
    std::string shown = v.kind() == VornValue::Kind::Null   ? "null"
                        : v.kind() == VornValue::Kind::Bool ? (v.as_bool() ? "true" : "false")
                                                            : debug_string(v);
    parts.push_back(k + "=" + shown);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return "{" + out + "}";
}

// r3{bold=true} +"abc"{} -2, item by item.
std::string style_sync_render(const TextDelta& d) {
  std::string out;
  for (const TextDeltaItem& item : d.iter()) {
    if (!out.empty()) out += " ";
    if (const auto* r = item.as_retain()) {
      out += "r" + std::to_string(r->len) + style_sync_attrs(r->attr);
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.value.unicode_len() > 0) out += "+\"" + std::string(rep.value.as_str()) + "\"" + style_sync_attrs(rep.attr);
    if (rep.delete_ > 0) out += (rep.value.unicode_len() > 0 ? " -" : "-") + std::to_string(rep.delete_);
  }
  return out;
}

// The whole text with the styles over each stretch.
std::string style_sync_content(VornDoc& doc, TextHandler& text) {
  auto st = doc.state().lock();
  return style_sync_render(style_sync_text(*st, text.idx()).to_diff());
}

// The text deltas of the events drained, one per event.
std::vector<std::string> style_sync_events(VornDoc& doc, ContainerIdx idx) {
  std::vector<std::string> out;
  for (const DocEvent& e : doc.drain_state_events())
    for (const ContainerEvent& c : e.containers)
      if (c.idx.raw == idx.raw) out.push_back(style_sync_render(std::get<TextEventDelta>(c.diff)));
  return out;
}

struct TextStyleSync : ::testing::Test {
  kestrane::base::FakeEnv env;
  VornDoc a{1, env};
  TextHandler ta = a.get_text("text");
  // The update of each step and the version after it.
  std::vector<kestrane::base::Bytes> steps;
  std::vector<Frontiers> versions;

  void step_done() {
    VersionVector before;
    if (!versions.empty()) before = *a.oplog().lock()->dag().frontiers_to_vv(versions.back());
    auto blob = a.export_updates(before);
    ASSERT_TRUE(blob);
    steps.push_back(std::move(*blob));
    versions.push_back(a.oplog_frontiers());
  }

  // "hello world", bold over "hello", italic over "lo wo", then bold taken
  // off "el" again: overlapping marks and a removed one.
  void write_styled() {
    ASSERT_TRUE(ta.insert_unicode(0, "hello world"));
    a.commit();
    step_done();
    style_sync_mark(a, ta, 0, 5, "bold", VornValue::from_bool(true));
    step_done();
    style_sync_mark(a, ta, 3, 8, "italic", VornValue::from_bool(true));
    step_done();
    style_sync_mark(a, ta, 1, 3, "bold", VornValue::null());
    step_done();
  }
};

// The content after each step of write_styled.
const std::vector<std::string> kStyleSteps = {
    "+\"hello world\"{}",
    "+\"hello\"{bold=true} +\" world\"{}",
    "+\"hel\"{bold=true} +\"lo\"{bold=true,italic=true} +\" wo\"{italic=true} +\"rld\"{}",
    "+\"h\"{bold=true} +\"el\"{bold=null} +\"lo\"{bold=true,italic=true} +\" wo\"{italic=true} +\"rld\"{}",
};

TEST_F(TextStyleSync, MarksReachAnotherReplicaThroughImport) {
  write_styled();
  ASSERT_EQ(style_sync_content(a, ta), kStyleSteps.back());

  // All at once into a fresh replica: its state and its one event.
  VornDoc b(2, env);
  TextHandler tb = b.get_text("text");
  b.state().lock()->set_recording(true);
  auto blob = a.export_updates({});
  ASSERT_TRUE(blob);
  ASSERT_TRUE(b.import(*blob));
  EXPECT_EQ(style_sync_content(b, tb), kStyleSteps.back());
  EXPECT_EQ(tb.to_string(), "hello world");
  EXPECT_EQ(style_sync_events(b, tb.idx()), std::vector<std::string>{kStyleSteps.back()});

  // Step by step: after the text, each mark comes as styled retains.
  VornDoc c(3, env);
  TextHandler tc = c.get_text("text");
  c.state().lock()->set_recording(true);
  const std::vector<std::string> events = {
      kStyleSteps[0],
      "r5{bold=true}",
      "r3{} r2{bold=true,italic=true} r3{italic=true}",
      "r1{} r2{bold=null}",
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto r = c.import(steps[i]);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(style_sync_content(c, tc), kStyleSteps[i]) << "step " << i;
    EXPECT_EQ(style_sync_events(c, tc.idx()), std::vector<std::string>{events[i]}) << "step " << i;
  }
}

TEST_F(TextStyleSync, CheckoutMovesMarksBothWays) {
  write_styled();
  VornDoc b(2, env);
  TextHandler tb = b.get_text("text");
  for (const auto& blob : steps) ASSERT_TRUE(b.import(blob));
  for (VornDoc* d : {&a, &b}) {
    TextHandler t = d->get_text("text");
    // Backwards one step at a time, then forwards again, then a jump.
    for (std::size_t i = versions.size(); i-- > 0;) {
      ASSERT_TRUE(d->checkout(versions[i]));
      EXPECT_EQ(style_sync_content(*d, t), kStyleSteps[i]) << "back to " << i;
    }
    for (std::size_t i = 1; i < versions.size(); ++i) {
      ASSERT_TRUE(d->checkout(versions[i]));
      EXPECT_EQ(style_sync_content(*d, t), kStyleSteps[i]) << "forward to " << i;
    }
    ASSERT_TRUE(d->checkout(versions[1]));
    d->state().lock()->set_recording(true);
    ASSERT_TRUE(d->checkout_to_latest());
    EXPECT_EQ(style_sync_content(*d, t), kStyleSteps.back());
    std::vector<std::string> events = style_sync_events(*d, t.idx());
    ASSERT_EQ(events.size(), 1u);
    d->state().lock()->set_recording(false);
  }
}

TEST_F(TextStyleSync, ConcurrentOverlappingMarksConverge) {
  ASSERT_TRUE(ta.insert_unicode(0, "abcdefgh"));
  a.commit();
  VornDoc b(2, env);
  TextHandler tb = b.get_text("text");
  auto base = a.export_updates({});
  ASSERT_TRUE(base);
  ASSERT_TRUE(b.import(*base));
  VersionVector shared = a.oplog_vv();

  // The same key from both sides over overlapping ranges, and a second key.
  style_sync_mark(a, ta, 1, 6, "color", VornValue::from_string("red"));
  style_sync_mark(b, tb, 3, 8, "color", VornValue::from_string("blue"));
  style_sync_mark(b, tb, 0, 2, "bold", VornValue::from_bool(true));
  ASSERT_TRUE(tb.insert_unicode(4, "XY"));
  b.commit();
  auto from_a = a.export_updates(shared);
  auto from_b = b.export_updates(shared);
  ASSERT_TRUE(from_a && from_b);
  ASSERT_TRUE(a.import(*from_b));
  ASSERT_TRUE(b.import(*from_a));
  EXPECT_EQ(style_sync_content(a, ta), style_sync_content(b, tb));
  EXPECT_EQ(ta.to_string(), "abcdXYefgh");
  // A fresh replica taking everything agrees too.
  VornDoc c(3, env);
  TextHandler tc = c.get_text("text");
  auto all = a.export_updates({});
  ASSERT_TRUE(all);
  ASSERT_TRUE(c.import(*all));
  EXPECT_EQ(style_sync_content(c, tc), style_sync_content(a, ta));
}

// A peer's delete may take a mark's start anchor out before its end comes:
// the end then styles nothing, in either way of applying it.
TEST(TextStyleSyncState, AnEndWhoseStartIsGoneStylesNothing) {
  AppendOnlyBytes buf;
  buf.push_str("abc");
  auto chunk = TextChunk::try_from_bytes(buf.slice(0, 3), IdFull{1, 0, 0});
  ASSERT_TRUE(chunk);
  auto bold = std::make_shared<const StyleOp>(StyleOp{5, 1, 5, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{0}});
  RichtextRawDiff d = RichtextRawDiff::from_items({RichtextDeltaItem::replace(RichChunk(*chunk)),
                                                   RichtextDeltaItem::replace(StyleAnchor{bold, AnchorType::End})});
  auto config = std::make_shared<const StyleConfigMap>(default_style_config());
  RichtextContainerState plain(ContainerIdx{0}, config), converted(ContainerIdx{0}, config);
  plain.apply_diff(d);
  TextEventDelta event = converted.apply_diff_and_convert(d);
  for (RichtextContainerState* s : {&plain, &converted}) {
    EXPECT_EQ(s->get_value().as_string(), "abc");
    EXPECT_EQ(style_sync_render(s->to_diff()), "+\"abc\"{}");
  }
  EXPECT_EQ(style_sync_render(event), "+\"abc\"{}");
}

}  // namespace
}  // namespace vorn
