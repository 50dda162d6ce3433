// Text positions in bytes, UTF-16 units, events and entities: lengths,
// conversions, the code-point boundary check and edits given in each unit,
// on detached texts and on attached ones with or without a decoded state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/transaction.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {
namespace {

namespace klog = kestrane::base::log;

// a, e acute (2 bytes), a CJK ideograph (3 bytes), an emoji outside the
// BMP (4 bytes, 2 UTF-16 units), b.
const std::string kMixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"
                           "b";

// The same point counted in each unit, at every character boundary of kMixed.
struct UnitPoint {
  std::uint64_t bytes, unicode, utf16;
};
// The fifth entry lies after the emoji: 1 + 2 + 3 + 4 = 10 bytes, 4 code points, and 5 UTF-16
// units because the emoji takes two.
constexpr UnitPoint kMixedPoints[] = {{0, 0, 0}, {1, 1, 1}, {3, 2, 2}, {6, 3, 3}, {10, 4, 5}, {11, 5, 6}};

// Detached has no document. Decoded uses the document the text was typed into. NotDecoded uses a
// second document that imported a snapshot, where the text's state has not been decoded yet.
enum class Mode { Detached, Decoded, NotDecoded };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Detached: return "detached";
    case Mode::Decoded: return "attached, decoded";
    case Mode::NotDecoded: return "attached, not decoded";
  }
  return "";
}

// A text holding `content` in one of the three forms; the documents it
// needs live here.
struct UnitsText {
  // Declared before the documents built on it, so it is destroyed after them; text, declared last,
  // goes first.
  kestrane::base::FakeEnv env;
  std::unique_ptr<VornDoc> doc;
  std::unique_ptr<VornDoc> loaded;
  std::optional<TextHandler> text;

  UnitsText(Mode mode, const std::string& content) {
    if (mode == Mode::Detached) {
      text = TextHandler::new_detached();
      EXPECT_TRUE(text->insert_unicode(0, content));
      return;
    }
    doc = std::make_unique<VornDoc>(1, env);
    TextHandler t = doc->get_text("text");
    EXPECT_TRUE(t.insert_unicode(0, content));
    // Ends the pending transaction, so the content is committed before it is used or exported.
    doc->commit();
    if (mode == Mode::Decoded) {
      text = t;
      return;
    }
    // A different peer id makes this a replica of its own. The handler comes from here, so edits
    // and commits for this mode concern loaded and not doc.
    loaded = std::make_unique<VornDoc>(2, env);
    EXPECT_TRUE(loaded->import(*doc->export_snapshot()));
    text = loaded->get_text("text");
  }

  // A detached text has no document and counts as not decoded. The state lock is released at the
  // end of the return expression, so the caller doesn't hold it during its next call.
  bool decoded() const {
    VornDoc* d = text->doc();
    return d && d->state().lock()->has_decoded_state(text->idx());
  }
};

constexpr Mode kModes[] = {Mode::Detached, Mode::Decoded, Mode::NotDecoded};

TEST(TextUnits, LengthsInEveryUnit) {
  for (Mode m : kModes) {
    UnitsText t(m, kMixed);
    TextHandler& h = *t.text;
    EXPECT_EQ(h.len_utf8(), 11u) << mode_name(m);
    EXPECT_EQ(h.len_unicode(), 5u) << mode_name(m);
    EXPECT_EQ(h.len_utf16(), 6u) << mode_name(m);
    // Events count code points here: the emoji adds one, giving 5 and not the 6 of UTF-16.
    EXPECT_EQ(h.len(PosUnit::Event), 5u) << mode_name(m);
    // Asked before the entity length on purpose: the four lengths above must not decode the state,
    // and nothing is claimed about the call below.
    if (m == Mode::NotDecoded) {
      EXPECT_FALSE(t.decoded());
    }
    EXPECT_EQ(h.len(PosUnit::Entity), 5u) << mode_name(m);
  }
}

TEST(TextUnits, ConvertBetweenEveryPairOfUnits) {
  for (Mode m : kModes) {
    UnitsText t(m, kMixed);
    TextHandler& h = *t.text;
    for (const UnitPoint& p : kMixedPoints) {
      // The same spot in four units, so the nested loops check 16 conversions per point, including
      // each unit to itself. Event takes the unicode number.
      const std::pair<PosUnit, std::uint64_t> at[] = {
          {PosUnit::Bytes, p.bytes}, {PosUnit::Unicode, p.unicode}, {PosUnit::Utf16, p.utf16}, {PosUnit::Event, p.unicode}};
      for (const auto& [from, i] : at)
        for (const auto& [to, want] : at)
          EXPECT_EQ(h.convert_pos(i, from, to), want) << mode_name(m) << " " << int(from) << "->" << int(to) << " at " << i;
      // Entity positions don't convert to or from the other units, even at 0. Entity to entity,
      // checked below, hands the position back.
      for (const auto& [unit, i] : at) {
        EXPECT_EQ(h.convert_pos(i, unit, PosUnit::Entity), std::nullopt) << mode_name(m);
        EXPECT_EQ(h.convert_pos(i, PosUnit::Entity, unit), std::nullopt) << mode_name(m);
      }
    }
    EXPECT_EQ(h.convert_pos(3, PosUnit::Entity, PosUnit::Entity), 3u);
    // Past the end in the source unit there is nothing to convert.
    EXPECT_EQ(h.convert_pos(12, PosUnit::Bytes, PosUnit::Unicode), std::nullopt) << mode_name(m);
    // Each position tried here is one more than the length in its unit: 11 bytes, 6 UTF-16 units,
    // 5 code points or events.
    EXPECT_EQ(h.convert_pos(7, PosUnit::Utf16, PosUnit::Bytes), std::nullopt) << mode_name(m);
    EXPECT_EQ(h.convert_pos(6, PosUnit::Unicode, PosUnit::Utf16), std::nullopt) << mode_name(m);
    EXPECT_EQ(h.convert_pos(6, PosUnit::Event, PosUnit::Unicode), std::nullopt) << mode_name(m);
    // A conversion on the value leaves the state undecoded.
    if (m == Mode::NotDecoded) {
      EXPECT_FALSE(t.decoded());
    }
  }
}

TEST(TextUnits, UndecodedPositionInsideACharacterHasNotReachedIt) {
  UnitsText t(Mode::NotDecoded, kMixed);
  // The result is the start of the character the position falls in. Byte 2 is inside the e acute,
  // which starts at code point 1. Byte 9 is inside the emoji, which starts at UTF-16 unit 3.
  // UTF-16 position 4 splits the emoji's pair, so it gives code point 3.
  EXPECT_EQ(t.text->convert_pos(2, PosUnit::Bytes, PosUnit::Unicode), 1u);
  EXPECT_EQ(t.text->convert_pos(9, PosUnit::Bytes, PosUnit::Utf16), 3u);
  EXPECT_EQ(t.text->convert_pos(4, PosUnit::Utf16, PosUnit::Unicode), 3u);
  EXPECT_FALSE(t.decoded());
}

TEST(TextUnits, BoundaryCheck) {
  const std::string a_e_acute = "a\xC3\xA9";
  const std::string a_emoji = "a\xF0\x9F\x98\x80";
  struct Case {
    const std::string* text;
    PosUnit unit;
    std::uint64_t pos;
    // At most one is set in a row; with both false the position must be accepted.
    bool utf8_refused, utf16_refused;
  };
  const std::string ascii = "abc";
  // In the first text the e acute covers bytes 1 and 2, so byte position 2 alone splits it. In the
  // second the emoji covers bytes 1 to 4 and UTF-16 units 1 and 2, so byte 3 and UTF-16 position 2
  // are inside it. Unicode and entity positions are accepted.
  const Case cases[] = {
      {&a_e_acute, PosUnit::Bytes, 0, false, false},  {&a_e_acute, PosUnit::Bytes, 1, false, false},
      {&a_e_acute, PosUnit::Bytes, 2, true, false},   {&a_e_acute, PosUnit::Bytes, 3, false, false},
      {&a_e_acute, PosUnit::Bytes, 9, false, false},  // out of range is the caller's check
      {&a_e_acute, PosUnit::Utf16, 1, false, false},  {&a_emoji, PosUnit::Utf16, 1, false, false},
      {&a_emoji, PosUnit::Utf16, 2, false, true},     {&a_emoji, PosUnit::Utf16, 3, false, false},
      {&a_emoji, PosUnit::Bytes, 3, true, false},     {&a_emoji, PosUnit::Bytes, 5, false, false},
      {&a_emoji, PosUnit::Unicode, 2, false, false},  {&a_emoji, PosUnit::Entity, 1, false, false},
      {&ascii, PosUnit::Bytes, 2, false, false},      {&ascii, PosUnit::Utf16, 3, false, false},
  };
  for (Mode m : kModes) {
    for (const Case& c : cases) {
      // A new text for each case, so that a state decoded by one check can't change the mode of
      // the next.
      UnitsText t(m, *c.text);
      auto r = t.text->check_boundary(c.pos, c.unit);
      std::string what = std::string(mode_name(m)) + " unit " + std::to_string(int(c.unit)) + " pos " +
                         std::to_string(c.pos) + " of " + *c.text;
      if (!c.utf8_refused && !c.utf16_refused) {
        EXPECT_TRUE(r) << what;
        continue;
      }
      ASSERT_FALSE(r) << what;
      if (c.utf8_refused) {
        auto* e = r.error().get<VornError::UTF8InUnicodeCodePoint>();
        ASSERT_NE(e, nullptr) << what;
        // The error carries the position as the caller gave it, not moved to a character boundary.
        EXPECT_EQ(e->pos, c.pos);
        EXPECT_EQ(r.error().display(), "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode");
      } else {
        auto* e = r.error().get<VornError::UTF16InUnicodeCodePoint>();
        ASSERT_NE(e, nullptr) << what;
        EXPECT_EQ(e->pos, c.pos);
        EXPECT_EQ(r.error().display(), "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode");
      }
    }
  }
}

enum class Failure { None, OutOfBound, Utf8, Utf16, Misuse, Other };

// Reduces a result to one value that tables can compare. Other stands for errors not listed here;
// no test expects it, so an unforeseen kind of error fails the comparison.
Failure failure_of(const std::expected<void, VornError>& r) {
  if (r) return Failure::None;
  const auto& e = r.error();
  if (e.is<VornError::OutOfBound>()) return Failure::OutOfBound;
  if (e.is<VornError::UTF8InUnicodeCodePoint>()) return Failure::Utf8;
  if (e.is<VornError::UTF16InUnicodeCodePoint>()) return Failure::Utf16;
  if (e.is<VornError::MisuseDetachedContainer>()) return Failure::Misuse;
  return Failure::Other;
}

TEST(TextUnits, EditsInEachUnit) {
  const std::string ae = "a\xC3\xA9";                       // a e-acute
  const std::string aeb = "a\xC3\xA9" "b";                  // a e-acute b
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string a_emoji_b = "a" + emoji + "b";
  struct Case {
    const char* what;
    const std::string* start;
    // True inserts "x" at pos and ignores len; false deletes len units from pos.
    bool insert;
    std::uint64_t pos, len;  // len of a deletion
    PosUnit unit;
    Failure failure;
    std::string result;
    std::uint64_t bound_pos = 0, bound_len = 0;  // of an OutOfBound
  };
  // OutOfBound reports the position and the text length in the unit of the call. For a deletion
  // the position is its end: 1 + 4 = 5 against 4 bytes. Where 1 + UINT64_MAX would wrap to 0, the
  // reported end stays at UINT64_MAX. A deletion of length 0 succeeds even at position 99, so it
  // is not range-checked. Failed edits list the starting text as their result.
  const Case cases[] = {
      {"append at the end in bytes", &ae, true, 3, 0, PosUnit::Bytes, Failure::None, ae + "x"},
      {"between characters in bytes", &ae, true, 1, 0, PosUnit::Bytes, Failure::None, "ax\xC3\xA9"},
      {"inside e-acute in bytes", &ae, true, 2, 0, PosUnit::Bytes, Failure::Utf8, ae},
      {"past the end in bytes", &ae, true, 4, 0, PosUnit::Bytes, Failure::OutOfBound, ae, 4, 3},
      {"after the emoji in utf-16", &a_emoji_b, true, 3, 0, PosUnit::Utf16, Failure::None, "a" + emoji + "xb"},
      {"inside the emoji in utf-16", &a_emoji_b, true, 2, 0, PosUnit::Utf16, Failure::Utf16, a_emoji_b},
      {"in events", &a_emoji_b, true, 2, 0, PosUnit::Event, Failure::None, "a" + emoji + "xb"},
      {"in entities", &a_emoji_b, true, 1, 0, PosUnit::Entity, Failure::None, "ax" + emoji + "b"},
      {"past the end in entities", &ae, true, 3, 0, PosUnit::Entity, Failure::OutOfBound, ae, 3, 2},
      {"delete e-acute in bytes", &aeb, false, 1, 2, PosUnit::Bytes, Failure::None, "ab"},
      {"delete ending inside e-acute", &aeb, false, 1, 1, PosUnit::Bytes, Failure::Utf8, aeb},
      {"delete starting inside e-acute", &aeb, false, 2, 2, PosUnit::Bytes, Failure::Utf8, aeb},
      {"delete past the end in bytes", &aeb, false, 1, 4, PosUnit::Bytes, Failure::OutOfBound, aeb, 5, 4},
      {"delete the emoji in utf-16", &a_emoji_b, false, 1, 2, PosUnit::Utf16, Failure::None, "ab"},
      {"delete half the emoji", &a_emoji_b, false, 1, 1, PosUnit::Utf16, Failure::Utf16, a_emoji_b},
      {"delete in events", &a_emoji_b, false, 1, 2, PosUnit::Event, Failure::None, "a"},
      {"delete in entities", &a_emoji_b, false, 0, 2, PosUnit::Entity, Failure::None, "b"},
      {"delete overflowing", &aeb, false, 1, UINT64_MAX, PosUnit::Utf16, Failure::OutOfBound, aeb, UINT64_MAX, 3},
      // Unicode deletions check their bound inside the open transaction.
      {"delete past the end in unicode", &aeb, false, 1, 3, PosUnit::Unicode, Failure::OutOfBound, aeb, 4, 3},
      {"delete overflowing in unicode", &aeb, false, 1, UINT64_MAX, PosUnit::Unicode, Failure::OutOfBound, aeb,
       UINT64_MAX, 3},
      {"delete to the end in unicode", &aeb, false, 1, 2, PosUnit::Unicode, Failure::None, "a"},
      {"delete nothing past the end", &aeb, false, 99, 0, PosUnit::Bytes, Failure::None, aeb},
  };
  for (Mode m : kModes) {
    for (const Case& c : cases) {
      UnitsText t(m, *c.start);
      TextHandler& h = *t.text;
      auto r = c.insert ? h.insert(c.pos, "x", c.unit) : h.delete_(c.pos, c.len, c.unit);
      std::string what = std::string(mode_name(m)) + ": " + c.what;
      EXPECT_EQ(failure_of(r), c.failure) << what << (r ? "" : " " + r.error().display());
      // The error is read only if there is one; an edit that wrongly succeeded was already
      // reported by the check above.
      if (c.failure == Failure::OutOfBound && !r) {
        const auto& e = *r.error().get<VornError::OutOfBound>();
        EXPECT_EQ(e.pos, c.bound_pos) << what;
        EXPECT_EQ(e.len, c.bound_len) << what;
      }
      EXPECT_EQ(h.to_string(), c.result) << what;
      // Detached texts have nothing to commit. For the others the document that owns the handler
      // is committed, and the text must read the same before and after.
      if (t.doc) {
        VornDoc& d = t.loaded ? *t.loaded : *t.doc;
        d.commit();
        EXPECT_EQ(h.to_string(), c.result) << what << " after commit";
      }
    }
  }
}

TEST(TextUnits, InsertedTextReplaysOnAnotherReplica) {
  // The ops recorded from byte and UTF-16 positions land at the same place
  // on a replica that only sees the ops.
  kestrane::base::FakeEnv env;
  VornDoc a(1, env), b(2, env);
  TextHandler t = a.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, kMixed));
  // Byte 10 is just after the emoji, so X lands before b. UTF-16 position 3 is after the
  // ideograph, so Y lands before the emoji. Bytes 1 and 2 are the e acute, which the deletion
  // removes.
  ASSERT_TRUE(t.insert(10, "X", PosUnit::Bytes));
  ASSERT_TRUE(t.insert(3, "Y", PosUnit::Utf16));
  ASSERT_TRUE(t.delete_(1, 2, PosUnit::Bytes));
  a.commit();
  // Replica b makes no edits of its own, so its text comes entirely from the imported ops.
  ASSERT_TRUE(b.import(*a.export_updates({})));
  const std::string want = "a\xE4\xB8\xADY\xF0\x9F\x98\x80Xb";
  EXPECT_EQ(t.to_string(), want);
  EXPECT_EQ(b.get_text("text").to_string(), want);
}

// Typing on after a backspace reuses where the last edit landed; a stale
// place shows as text in the wrong spot. A seeded session of typing,
// backspacing and moving the cursor, positions given in a unit picked per
// edit, against a plain list of characters.
TEST(TextUnits, TypingAndBackspacingInEachUnitMatchesAPlainList) {
  // One character of each UTF-8 length from 1 to 4 bytes, so the three units drift apart as the
  // text grows.
  const std::string chars[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  const PosUnit units[] = {PosUnit::Bytes, PosUnit::Utf16, PosUnit::Unicode};
  // Expects exactly one character. Only those of 4 bytes lie outside the BMP and take two UTF-16
  // units.
  auto width = [](const std::string& c, PosUnit u) -> std::uint64_t {
    if (u == PosUnit::Bytes) return c.size();
    if (u == PosUnit::Utf16) return c.size() == 4 ? 2 : 1;
    return 1;
  };
  for (Mode m : kModes) {
    UnitsText t(m, "");
    TextHandler& h = *t.text;
    // One element per character; cursor indexes this list and stays between 0 and its size,
    // whatever unit an edit uses.
    std::vector<std::string> model;
    std::size_t cursor = 0;
    // Reset for each mode, so the three modes go through the same session and a failing step can
    // be compared between them.
    std::uint32_t seed = 7;
    auto next = [&](std::uint32_t n) {
      // Unsigned overflow wraps by definition, which keeps the sequence the same on every
      // platform. The upper half is used because the low bits of such a generator repeat after
      // short periods.
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int step = 0; step < 1500; ++step) {
      const PosUnit u = units[next(3)];
      // Turns a list index into a position in unit u by adding up the widths before it. With a, e
      // acute and the ideograph, index 2 is 3 in bytes and 2 in UTF-16.
      auto at = [&](std::size_t i) {
        std::uint64_t p = 0;
        for (std::size_t k = 0; k < i; ++k) p += width(model[k], u);
        return p;
      };
      const std::uint32_t roll = next(10);
      std::string what = std::string(mode_name(m)) + ", step " + std::to_string(step);
      // Half the rolls type a character, and an empty text always does. Rolls 5 to 7 delete,
      // unless the cursor is at the start, in which case they move it like 8 and 9.
      if (roll < 5 || model.empty()) {
        const std::string& c = chars[next(4)];
        ASSERT_TRUE(h.insert(at(cursor), c, u)) << what;
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(cursor), c);
        ++cursor;
      } else if (roll < 8 && cursor > 0) {
        // A backspace, now and then over a few characters.
        const std::size_t n = std::min<std::size_t>(cursor, roll == 7 ? 1 + next(4) : 1);
        // Both ends are measured while the model still holds the characters; after the erase below
        // they could no longer be computed.
        const std::uint64_t from = at(cursor - n);
        ASSERT_TRUE(h.delete_(from, at(cursor) - from, u)) << what;
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(cursor - n),
                    model.begin() + static_cast<std::ptrdiff_t>(cursor));
        cursor -= n;
      } else {
        // The arrow keys, a few characters either way.
        const std::size_t by = 1 + next(6);
        // Clamped at both ends. The inner min keeps the unsigned subtraction from wrapping: cursor
        // 2 moved left by 5 ends at 0.
        cursor = next(2) ? std::min(cursor + by, model.size()) : cursor - std::min(cursor, by);
      }
      std::string want;
      for (const std::string& c : model) want += c;
      ASSERT_EQ(h.to_string(), want) << what;
      // A commit after every 50 steps, so edits are tried both on top of pending ones and right
      // after a commit.
      if (t.doc && step % 50 == 49) (t.loaded ? *t.loaded : *t.doc).commit();
    }
  }
}

TEST(TextUnits, OutOfRangeDeletionInsideATransactionIsLogged) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  TextHandler t = doc.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "abc"));
  // Must exist before the transaction runs in order to capture the message logged inside it.
  klog::CaptureSink sink;
  std::optional<VornError> seen;
  ASSERT_TRUE(doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    auto r = t.delete_with_txn(txn, 2, 5, PosUnit::Bytes);
    // The error is kept aside and the callback reports success, so run_in_txn itself succeeds and
    // the failed deletion can be examined afterwards.
    if (!r) seen = r.error();
    return {};
  }));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is<VornError::OutOfBound>());
  // The message holds the pos and len as passed, 2 and 5, and not the computed end 7 that lies
  // beyond the 3 bytes.
  auto logged = sink.with_message("pos=2 len=5");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, klog::Level::Error);
  EXPECT_EQ(logged[0].target, "vorn_internal::handler");
  EXPECT_EQ(t.to_string(), "abc");
}

TEST(TextUnits, TransactionFormsRefuseADetachedTextAfterTheirChecks) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  TextHandler t = TextHandler::new_detached();
  ASSERT_TRUE(t.insert_unicode(0, "a\xC3\xA9"));
  std::vector<Failure> seen;
  ASSERT_TRUE(doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    // A braced list is evaluated left to right, so the four calls run in the order written, and
    // all of them before the loop body. Position 2 is inside the e acute, 9 is past the 3 bytes, 1
    // is valid, and the deletion from 0 to 2 ends inside the e acute; only the valid one gets as
    // far as the refusal.
    for (auto r : {t.insert_with_txn(txn, 2, "x", PosUnit::Bytes), t.insert_with_txn(txn, 9, "x", PosUnit::Bytes),
                   t.insert_with_txn(txn, 1, "x", PosUnit::Bytes), t.delete_with_txn(txn, 0, 2, PosUnit::Bytes)}) {
      seen.push_back(failure_of(r));
    }
    return {};
  }));
  // The range and boundary checks come first, the refusal after them.
  EXPECT_EQ(seen, (std::vector<Failure>{Failure::Utf8, Failure::OutOfBound, Failure::Misuse, Failure::Utf8}));
  EXPECT_EQ(t.to_string(), "a\xC3\xA9");
}

}  // namespace
}  // namespace vorn
