// Composition checked against the plain meaning of a delta: applying the
// composed delta to a source equals applying the two deltas in turn.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree_check.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"
#include "engine/utils/text_position.h"

namespace vorn {
namespace {

// ---- list deltas: elements are ids; source position i is id i, inserted
// values are ids from 100000 on.
struct ComposedListElem {
  std::int64_t id;
  // Sticky: once a retain or an insert marked as a move has covered the element, no later delta
  // clears it.
  bool from_move;
  friend bool operator==(const ComposedListElem&, const ComposedListElem&) = default;
};

// The plain model that compose is measured against. A replace puts its values before the elements
// it deletes, and whatever the delta does not reach is kept. On ids 0 1 2 3, retain 1 then insert
// 9 and delete 2 gives 0 9 3: the retain copies 0, the replace adds 9 and moves pos from 1 to 3,
// and the tail copies 3.
std::vector<ComposedListElem> apply_delta(const ListDelta& d, const std::vector<ComposedListElem>& src) {
  std::vector<ComposedListElem> out;
  std::size_t pos = 0;
  for (const auto& item : d.iter()) {
    if (const auto* r = item.as_retain()) {
      for (std::uint64_t k = 0; k < r->len; ++k, ++pos) {
        ComposedListElem e = pos < src.size() ? src[pos] : ComposedListElem{static_cast<std::int64_t>(pos), false};
        e.from_move = e.from_move || r->attr.from_move;
        out.push_back(e);
      }
    } else {
      const auto* p = item.as_replace();
      for (const auto& v : p->value) out.push_back({v.value()->as_i64(), p->attr.from_move});
      pos += p->delete_;
    }
  }
  for (; pos < src.size(); ++pos) out.push_back(src[pos]);
  return out;
}

// Draws random deltas from a fixed seed. next_id_ only grows, so no two inserted values are alike
// and a misplaced one shows up in the comparison.
class ListGen {
 public:
  explicit ListGen(std::uint64_t seed) : rng_(seed) {}
  // Both bounds are included. The standard leaves the distribution's algorithm to the library, so
  // one seed can give other deltas on another platform.
  std::uint64_t u(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }

  // One item in three is a retain. Lengths may be zero, and a replace may have neither values nor
  // a deletion, so empty items are covered too.
  ListDeltaItem item() {
    ListDeltaMeta attr{u(0, 3) == 0};
    if (u(0, 2) == 0) return ListDeltaItem::retain(u(0, 6), attr);
    ListDeltaValues vals;
    for (std::uint64_t i = 0, n = u(0, 4); i < n; ++i) vals.push_back(VornValue::from_i64(next_id_++));
    return ListDeltaItem::replace(std::move(vals), attr, u(0, 3) == 0 ? 0 : u(0, 5));
  }
  ListDelta delta() {
    std::vector<ListDeltaItem> items;
    for (std::uint64_t i = 0, n = u(0, 7); i < n; ++i) items.push_back(item());
    if (u(0, 1)) return ListDelta::from_items(std::move(items));
    ListDelta d;  // built by pushes and inserts instead
    for (auto& it : items) {
      // Inserting at a random position reaches the middle of existing items, which pushing at the
      // end does not.
      if (u(0, 3) == 0 && !d.is_empty()) {
        d.insert(u(0, d.len()), std::move(it));
      } else {
        d.push(std::move(it));
      }
    }
    return d;
  }

 private:
  std::mt19937_64 rng_;
  std::int64_t next_id_ = 100000;
};

TEST(DeltaCompose, ListMatchesSequentialApplication) {
  ListGen g(7);
  std::vector<ComposedListElem> src;
  // Long enough that no round runs off the end: a delta has at most 7 items spanning at most 6
  // elements each, 42 in all, and a chain of six reaches at most 252 of the 400.
  for (std::int64_t i = 0; i < 400; ++i) src.push_back({i, false});
  for (int round = 0; round < 3000; ++round) {
    ListDelta a = g.delta();
    ListDelta b = g.delta();
    auto expect = apply_delta(b, apply_delta(a, src));
    // compose changes its target in place, so a copy is used and the failure message can still
    // print a as it was.
    ListDelta c = a;
    c.compose(b);
    ASSERT_EQ(apply_delta(c, src), expect) << "round " << round << "\nA " << debug_string(a) << "\nB " << debug_string(b)
                                     << "\nC " << debug_string(c);
    // Applying a delta only walks its items in order, so the tree that holds them is checked
    // separately.
    ASSERT_EQ(check_btree(c.tree()), "") << round;
    // Longer chains: keep composing onto one accumulating delta.
    ListDelta acc;
    auto seq = src;
    // An empty acc keeps every element, so it agrees with seq before the first step, and each step
    // has to preserve that.
    for (int k = 0; k < 6; ++k) {
      ListDelta step = g.delta();
      seq = apply_delta(step, seq);
      acc.compose(step);
    }
    ASSERT_EQ(apply_delta(acc, src), seq) << "chain " << round << "\nacc " << debug_string(acc);
    ASSERT_EQ(check_btree(acc.tree()), "");
  }
}

// ---- text deltas: elements are characters with their attribute maps.
struct TextElem {
  std::string ch;
  std::map<std::string, std::int64_t> attrs;
  friend bool operator==(const TextElem&, const TextElem&) = default;
};

// Splits on the length given by each lead byte, so the input must be valid UTF-8: "a\xC3\xA9"
// gives one byte at 0, then two bytes at 1.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_char_len(static_cast<unsigned char>(s[i]));
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The later value wins for a key. Values are read as integers, which is the kind TextGen::attr
// makes.
void compose_into(std::map<std::string, std::int64_t>& a, const TextMeta& m) {
  for (const auto& [k, v] : m.attributes) a[k] = v.as_i64();
}

std::vector<TextElem> apply_delta(const TextDelta& d, const std::vector<TextElem>& src) {
  std::vector<TextElem> out;
  std::size_t pos = 0;
  // A position past the end gets a made-up label such as "#300", which no source element has.
  auto source = [&](std::size_t i) { return i < src.size() ? src[i] : TextElem{"#" + std::to_string(i), {}}; };
  for (const auto& item : d.iter()) {
    if (const auto* r = item.as_retain()) {
      for (std::uint64_t k = 0; k < r->len; ++k, ++pos) {
        TextElem e = source(pos);
        compose_into(e.attrs, r->attr);
        out.push_back(e);
      }
    } else {
      const auto* p = item.as_replace();
      // Compares the length the slice reports with a fresh count of its characters, for each
      // insert that gets applied.
      EXPECT_EQ(p->value.unicode_len(), chars_of(p->value.as_str()).size());
      for (auto& c : chars_of(p->value.as_str())) {
        TextElem e{c, {}};
        compose_into(e.attrs, p->attr);
        out.push_back(e);
      }
      pos += p->delete_;
    }
  }
  for (; pos < src.size(); ++pos) out.push_back(src[pos]);
  return out;
}

class TextGen {
 public:
  explicit TextGen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t u(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }

  TextMeta attr() {
    TextMeta m;
    // Two keys and three values are few enough that deltas often meet on the same key, with equal
    // or different values.
    if (u(0, 2) == 0) m.attributes.emplace(u(0, 1) ? "bold" : "link", VornValue::from_i64(static_cast<std::int64_t>(u(0, 2))));
    return m;
  }
  std::string text() {
    // Characters of one to four bytes, so that byte offsets and character offsets drift apart.
    static const char* kChars[] = {"a", "b", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "z"};
    std::string s;
    for (std::uint64_t i = 0, n = u(0, 4); i < n; ++i) s += kChars[u(0, 5)];
    return s;
  }
  StringSlice value() {
    std::string s = text();
    switch (u(0, 2)) {
      case 0: {
        StringSlice f = StringSlice::fresh();  // owned with spare room: takes merges and inserts
        StringSlice add = StringSlice::owned(s);
        f.merge_right(add);
        return f;
      }
      case 1: {  // contiguous slices of one arena buffer merge
        // Taken before the push, so the slice covers just the new bytes and starts where the
        // previous one ended.
        std::size_t at = arena_.len();
        arena_.push_str(s);
        return StringSlice::from_bytes_slice(arena_.slice(at, arena_.len()));
      }
      default: return StringSlice::owned(s);
    }
  }
  TextDeltaItem item() {
    // Both arguments draw from rng_, and C++ does not fix which is evaluated first, so the
    // sequence may differ between compilers.
    if (u(0, 2) == 0) return TextDeltaItem::retain(u(0, 6), attr());
    return TextDeltaItem::replace(value(), attr(), u(0, 3) == 0 ? 0 : u(0, 5));
  }
  TextDelta delta() {
    TextDelta d;
    for (std::uint64_t i = 0, n = u(0, 7); i < n; ++i) d.push(item());
    return d;
  }

 private:
  std::mt19937_64 rng_;
  AppendOnlyBytes arena_;
};

TEST(DeltaCompose, TextMatchesSequentialApplication) {
  TextGen g(11);
  std::vector<TextElem> src;
  // The index makes each label unique: element 1 is "B1" and element 27 is "B27".
  for (int i = 0; i < 300; ++i) src.push_back({std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i), {}});
  for (int round = 0; round < 3000; ++round) {
    TextDelta a = g.delta();
    TextDelta b = g.delta();
    auto expect = apply_delta(b, apply_delta(a, src));
    TextDelta c = a;
    c.compose(b);
    ASSERT_EQ(apply_delta(c, src), expect) << "round " << round << "\nA " << debug_string(a) << "\nB " << debug_string(b)
                                     << "\nC " << debug_string(c);
    ASSERT_EQ(check_btree(c.tree()), "");
  }
}

// ---- worked examples
ListDeltaValues vals(std::initializer_list<std::int64_t> ids) {
  ListDeltaValues v;
  for (auto id : ids) v.push_back(VornValue::from_i64(id));
  return v;
}
ListDeltaItem ins(std::initializer_list<std::int64_t> ids, std::uint64_t del = 0, bool from_move = false) {
  return ListDeltaItem::replace(vals(ids), {from_move}, del);
}
ListDeltaItem ret(std::uint64_t n, bool from_move = false) { return ListDeltaItem::retain(n, {from_move}); }
ListDeltaItem del(std::uint64_t n, bool from_move = false) { return ListDeltaItem::replace({}, {from_move}, n); }

// Unlike the random tests, which compare only the effect, these compare the exact list of items.
// In the row that deletes 3 after one retained element, the first delta yields s0 s1 1 s2 s3; the
// deletion takes s1, the inserted 1 and s2. The inserted value simply vanishes, leaving two
// separate deletions of one source element each, then the 9, then a retain for s3.
TEST(DeltaCompose, Examples) {
  struct Case {
    std::vector<ListDeltaItem> a, b, want;
  } cases[] = {
      {{}, {ret(2), ins({1})}, {ret(2), ins({1})}},
      {{ret(5)}, {ret(5), ins({1})}, {ret(5), ins({1})}},
      {{ins({1, 2})}, {ret(4, true)}, {ins({1, 2}, 0, true), ret(2, true)}},
      {{ret(4)}, {ret(1), ins({9}, 2)}, {ret(1), ins({9}, 2), ret(1)}},
      {{ins({1, 2, 3})}, {ret(1), del(1)}, {ins({1, 3})}},
      {{ret(2)}, {ret(1), del(5, true)}, {ret(1), del(5, true)}},
      {{ins({1, 2}, 3)}, {del(4)}, {del(5)}},
      {{ret(2), ins({1}), ret(2)}, {ret(1), ins({9}, 3)}, {ret(1), del(1), del(1), ins({9}), ret(1)}},
      {{ins({1})}, {ret(1, true)}, {ins({1}, 0, true)}},
      {{ins({1})}, {ret(1, false)}, {ins({1})}},
  };
  for (const auto& c : cases) {
    ListDelta a = ListDelta::from_items(c.a);
    a.compose(ListDelta::from_items(c.b));
    EXPECT_EQ(debug_string(a.items()), debug_string(c.want));
  }
  ListDelta tail = ListDelta::from_items({ret(3)});
  std::uint64_t index = 7;
  // Index 7 lies beyond the 3 retained elements, so the retain grows to 7 before the replace is
  // added. The index is then moved past the one inserted value, to 8; the 2 deleted elements do
  // not count.
  tail.compose_replace(vals({1}), {}, 2, index);
  EXPECT_EQ(debug_string(tail.items()), debug_string(std::vector{ret(7), ins({1}, 2)}));
  EXPECT_EQ(index, 8u);

  TextDelta t = TextDelta::from_items({TextDeltaItem::replace(StringSlice::owned("abc"))});
  TextMeta bold;
  bold.attributes.emplace("bold", VornValue::from_bool(true));
  // The retain covers two of the three inserted characters, so the insert is split and only "ab"
  // turns bold.
  t.compose(TextDelta::from_items({TextDeltaItem::retain(2, bold)}));
  auto items = t.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_replace()->value.as_str(), "ab");
  EXPECT_EQ(items[0].attr(), bold);
  EXPECT_EQ(items[1].as_replace()->value.as_str(), "c");
  EXPECT_TRUE(items[1].attr().attributes.empty());
}

}  // namespace
}  // namespace vorn
