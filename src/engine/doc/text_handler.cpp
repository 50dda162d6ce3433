/*
 * Measures, converts and edits a text whose positions count bytes, UTF-16 units, characters,
 * events or entities. An attached edit passes a bound check and a boundary check, then
 * record_insert or record_delete turns its position into an entity position for the op and an
 * event position for the hint, and hands both to the transaction. A detached handler has no
 * document, so insert and delete_ change its own mutex-guarded state and record no op. Conversions
 * read the decoded state when there is one and otherwise walk the stored string.
 */
#include "engine/doc/text_handler.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"
#include "engine/arena/engine_arena.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn {

namespace {

VornError text_out_of_bound(std::uint64_t pos, std::uint64_t len) {
  return VornError::OutOfBound{pos, len, message_with_location("Position: ")};
}

// Tries the already decoded state first and falls back to get_state_mut. The result is a reference
// into the store, so the caller must keep its hold on the document state while using it.
RichtextContainerState& text_container(DocumentState& st, ContainerIdx idx) {
  if (ContainerState* decoded = st.store().decoded_state_mut(idx))
    if (auto* text = std::get_if<RichtextContainerState>(decoded)) return *text;
  auto s = st.store().get_state_mut(idx);
  if (!s) fault("internal error: a stored text state that does not decode");
  auto* text = std::get_if<RichtextContainerState>(*s);
  if (!text) fault("internal error: a text handler over a container that is not a text");
  return *text;
}

RichtextState& text_state(DocumentState& st, ContainerIdx idx) { return text_container(st, idx).state(); }

// The styles new text at entity position p takes: those on both sides of p.
std::optional<StyleAttributes> insert_styles(const RichtextState& s, std::uint64_t p) {
  // Position 0 has no left neighbour to intersect with, so text put there takes no styles. An
  // empty result also sends record_insert down its plain-text path.
  if (!s.has_styles() || p == 0) return std::nullopt;
  const StyleRangeMap& ranges = *s.style_ranges();
  return Styles::intersect(ranges.styles_at(p - 1), ranges.styles_at(p)).to_attributes();
}

// No op ever has this id: text typed into a detached handler.
constexpr IdFull kDetachedTextId{kPeerIdMax, 0, 0};

constexpr std::string_view kHandlerTarget = "vorn_internal::handler";

// Reads the length off the lead byte alone, so a walk must start at a character and advance by
// whole characters. A continuation byte such as 0x80 would count as 2.
std::uint64_t utf8_seq_len(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// One character's length in a unit other than Unicode or Event.
std::uint64_t char_len_in(std::uint64_t utf8_len, PosUnit unit) {
  if (unit == PosUnit::Bytes) return utf8_len;
  // Characters of four UTF-8 bytes lie above U+FFFF and take a surrogate pair in UTF-16; shorter
  // ones take one unit.
  return utf8_len == 4 ? 2 : 1;
}

// Units other than bytes and UTF-16 count characters here. A text of "a", a two-byte and a
// four-byte character gives 7 bytes, 4 UTF-16 units or 3 characters.
std::uint64_t value_len_in(const std::string& s, PosUnit unit) {
  if (unit == PosUnit::Bytes) return s.size();
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint64_t k = utf8_seq_len(static_cast<unsigned char>(s[i]));
    n += unit == PosUnit::Utf16 ? char_len_in(k, unit) : 1;
    i += k;
  }
  return n;
}

// The event position of index on a text not yet decoded, walked on its
// value: a position inside a character has not reached it.
std::optional<std::uint64_t> value_event_pos(const std::string& s, std::uint64_t index, PosUnit from) {
  if (index > value_len_in(s, from)) return std::nullopt;
  if (from != PosUnit::Bytes && from != PosUnit::Utf16) return index;
  std::uint64_t at = 0, chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint64_t k = utf8_seq_len(static_cast<unsigned char>(s[i]));
    std::uint64_t u = char_len_in(k, from);
    // Stops before a character that would overshoot. With "a" and a four-byte character, UTF-16
    // index 2 gives 1 + 2 > 2 at the second one, so the answer is 1.
    if (at + u > index) break;
    at += u;
    ++chars;
    i += k;
  }
  return chars;
}

// The length in unit of the first e characters of a value.
std::optional<std::uint64_t> value_unit_pos(const std::string& s, std::uint64_t e, PosUnit to) {
  // Expects bytes or UTF-16 as the target. For a two-byte and then a four-byte character, e = 2
  // gives 2 + 4 = 6 bytes or 1 + 2 = 3 UTF-16 units.
  std::uint64_t at = 0, chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < e;) {
    std::uint64_t k = utf8_seq_len(static_cast<unsigned char>(s[i]));
    at += char_len_in(k, to);
    ++chars;
    i += k;
  }
  if (chars < e) return std::nullopt;
  return at;
}

// From a text state: none past the end of from.
std::optional<std::uint64_t> state_convert_pos(const RichtextState& s, std::uint64_t index, PosUnit from,
                                               PosUnit to) {
  // Conversions go through the event index, so each unit needs just a step to it and a step from
  // it.
  if (index > s.len(from)) return std::nullopt;
  std::uint64_t e = s.index_to_event_index(index, from);
  if (to == PosUnit::Unicode || to == PosUnit::Event) return e;
  if (e > s.len(PosUnit::Unicode)) return std::nullopt;
  return s.unicode_to_unit_index(e, to);
}

}  // namespace

// Held through a shared_ptr, so copies of a detached handler lock and edit the same text.
struct TextHandler::Detached {
  VornMutex<RichtextState> text;
};

TextHandler TextHandler::new_detached() {
  // The document pointer stays null, so methods must test detached_ before they touch doc_.
  TextHandler h(nullptr, ContainerID::placeholder(ContainerType::text()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

std::uint64_t TextHandler::len_unicode() const { return len(PosUnit::Unicode); }

std::uint64_t TextHandler::len(PosUnit unit) const {
  if (detached_) return detached_->text.lock()->len(unit);
  auto st = doc_->state().lock();
  // A container for which the state reports no text length counts as empty.
  return st->get_text_len(idx_, unit).value_or(0);
}

std::optional<std::uint64_t> TextHandler::convert_pos(std::uint64_t index, PosUnit from, PosUnit to) const {
  // Equal units return the index before any range check, so a caller that needs a bound compares
  // with len itself.
  if (from == to) return index;
  if (from == PosUnit::Entity || to == PosUnit::Entity) return std::nullopt;
  if (detached_) return state_convert_pos(*detached_->text.lock(), index, from, to);
  auto st = doc_->state().lock();
  if (st->has_decoded_state(idx_)) return state_convert_pos(text_state(*st, idx_), index, from, to);
  // Not decoded yet: the value answers without building the tree.
  auto v = st->store().get_container_value(idx_);
  if (!v) fault("internal error: a stored text state that does not decode");
  static const std::string kEmpty;
  // A value that is not a string is read as an empty text here, where position 0 is the one index
  // that converts.
  const std::string& text = v->kind() == VornValue::Kind::String ? v->as_string() : kEmpty;
  auto e = value_event_pos(text, index, from);
  if (!e) return std::nullopt;
  if (to == PosUnit::Unicode || to == PosUnit::Event) return e;
  return value_unit_pos(text, *e, to);
}

// Converts the position to characters and back: one inside a character rounds down and returns
// changed. Byte 1 of a two-byte character becomes character 0, then byte 0, which differs from 1
// and is refused.
std::expected<void, VornError> TextHandler::check_boundary(std::uint64_t pos, PosUnit unit) const {
  if (unit != PosUnit::Bytes && unit != PosUnit::Utf16) return {};
  std::uint64_t n = len(unit);
  // A position past the end passes, since callers do their own bound check first. When the length
  // equals the character count, each character is one unit wide and no position can split one.
  if (pos > n || n == len_unicode()) return {};
  auto u = convert_pos(pos, unit, PosUnit::Unicode);
  auto back = u ? convert_pos(*u, PosUnit::Unicode, unit) : std::nullopt;
  if (back == pos) return {};
  if (unit == PosUnit::Bytes) return std::unexpected(VornError::UTF8InUnicodeCodePoint{pos});
  return std::unexpected(VornError::UTF16InUnicodeCodePoint{pos});
}

std::expected<void, VornError> TextHandler::insert(std::uint64_t pos, std::string_view text, PosUnit unit) {
  // Empty text on an attached handler still has its position checked here, but it opens no
  // transaction and records nothing.
  if (detached_ || text.empty()) {
    std::uint64_t n = len(unit);
    if (pos > n) return std::unexpected(text_out_of_bound(pos, n));
    if (auto b = check_boundary(pos, unit); !b) return b;
    if (!detached_ || text.empty()) return {};
    auto s = detached_->text.lock();
    std::uint64_t entity = s->get_entity_index_for_text_insert(pos, unit).entity_index;
    s->insert_at_entity_index(entity, BytesSlice::from_bytes(kestrane::base::as_bytes(text)), kDetachedTextId);
    return {};
  }
  return doc_->run_in_txn_held(
      [&](Transaction& txn, const ReentrantLock::Hold& held) { return insert_held(held, txn, pos, text, unit); });
}

std::expected<void, VornError> TextHandler::insert_with_txn(Transaction& txn, std::uint64_t pos,
                                                           std::string_view text, PosUnit unit) {
  // Unlike insert, empty text succeeds here whatever the position, even on a detached handler.
  if (text.empty()) return {};
  if (!detached_) return insert_held(doc_->hold(), txn, pos, text, unit);
  // Nothing to insert into, but a position outside the text is that error.
  if (unit != PosUnit::Unicode) {
    std::uint64_t n = len(unit);
    if (pos > n) return std::unexpected(text_out_of_bound(pos, n));
    if (auto b = check_boundary(pos, unit); !b) return b;
  }
  return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
}

[[gnu::hot]] std::expected<void, VornError> TextHandler::insert_held(const ReentrantLock::Hold& held, Transaction& txn,
                                                       std::uint64_t pos, std::string_view text, PosUnit unit) {
  if (text.empty()) return {};
  DocumentState& st = doc_->state().under(held);
  // Unicode positions in a text without styles need no conversion or boundary check, so one
  // container lookup serves both the bound check and the recording.
  if (unit == PosUnit::Unicode) {
    RichtextContainerState& c = text_container(st, idx_);
    RichtextState& s = c.state();
    if (!s.has_styles()) {
      std::uint64_t n = s.len(PosUnit::Unicode);
      if (pos > n) return std::unexpected(text_out_of_bound(pos, n));
      return record_insert(held, txn, c, pos, text, unit);
    }
  }
  // Entity positions are checked too: one past the end has no place.
  std::uint64_t n = len(unit);
  // len and check_boundary lock the document state again while held is in force, which relies on
  // that lock being re-entrant.
  if (pos > n) return std::unexpected(text_out_of_bound(pos, n));
  if (auto b = check_boundary(pos, unit); !b) return b;
  return record_insert(held, txn, text_container(st, idx_), pos, text, unit);
}

[[gnu::hot]] std::expected<void, VornError> TextHandler::record_insert(const ReentrantLock::Hold& held, Transaction& txn,
                                                          RichtextContainerState& state, std::uint64_t pos,
                                                          std::string_view text, PosUnit unit) {
  RichtextState& s = state.state();
  // The op is placed by entity position, which also counts style anchors, while the hint reports
  // the event position. Both start as pos and part ways below when styles or another unit are
  // involved.
  std::uint64_t entity = pos, event = pos;
  // Without style anchors entity positions are Unicode positions.
  if (s.has_styles() || (unit != PosUnit::Unicode && unit != PosUnit::Event)) {
    entity = s.get_entity_index_for_text_insert(pos, unit).entity_index;
    event = unit == PosUnit::Event ? pos : s.index_to_event_index(pos, unit);
  }
  // The text goes into the arena first, because the op carries the arena slice and its character
  // range. The length that follows is therefore in characters, not bytes.
  AllocatedStr a = doc_->arena().alloc_str(text, held);
  const std::uint32_t len = a.unicode_end - a.unicode_start;
  ListInsertText insert{std::move(a.slice), a.unicode_start, len, static_cast<std::uint32_t>(entity)};
  // Read before the op is applied, since the insertion shifts the positions that the style ranges
  // are looked up by.
  std::optional<StyleAttributes> styles = insert_styles(s, entity);
  if (!styles)
    return txn.apply_local_text_op(state, idx_, std::move(insert),
                                   PlainTextHint::inserted(static_cast<std::uint32_t>(event), len));
  // Built in place: each move of a hint moves its style map.
  return txn.apply_local_text_op(
      state, idx_, ListOp(std::move(insert)),
      std::optional<EditHint>(std::in_place, TextInserted{std::move(styles), static_cast<std::uint32_t>(event), len, len}));
}

std::expected<void, VornError> TextHandler::delete_(std::uint64_t pos, std::uint64_t len, PosUnit unit) {
  if (len == 0) return {};
  // A sum that wraps is pinned to the maximum so the bound check refuses it. With pos 5 and len
  // UINT64_MAX the sum wraps to 4, which would otherwise pass as a small end.
  std::uint64_t end = pos + len < pos ? UINT64_MAX : pos + len;
  if (unit == PosUnit::Unicode && !detached_) {
    // Inside an open transaction the bound is checked under the hold the
    // deletion takes anyway; without one, below, as before it opens.
    auto done = doc_->run_in_open_txn_held([&](Transaction& txn, const ReentrantLock::Hold& held) {
      return record_delete(held, txn, pos, len, unit, end);
    });
    // An empty result means no transaction was open and nothing was tried, so the checks below run
    // before one is opened.
    if (done) return std::move(*done);
  }
  {
    std::uint64_t total = this->len(unit);
    if (end > total) return std::unexpected(text_out_of_bound(end, total));
  }
  if (auto b = check_boundary(pos, unit); !b) return b;
  // Both ends need the check, as a deletion could otherwise start on a character and stop inside
  // another.
  if (auto b = check_boundary(end, unit); !b) return b;
  if (detached_) {
    auto s = detached_->text.lock();
    std::vector<TextEntityRange> ranges = s->get_text_entity_ranges(pos, len, unit);
    // Drained from the back so that the entity positions of the ranges still to go do not shift.
    for (std::size_t k = ranges.size(); k-- > 0;)
      s->drain_by_entity_index(ranges[k].entity_start, ranges[k].entity_end - ranges[k].entity_start);
    return {};
  }
  return doc_->run_in_txn_held(
      [&](Transaction& txn, const ReentrantLock::Hold& held) { return record_delete(held, txn, pos, len, unit); });
}

std::expected<void, VornError> TextHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                           PosUnit unit) {
  if (len == 0) return {};
  std::uint64_t end = pos + len < pos ? UINT64_MAX : pos + len;
  {
    std::uint64_t total = this->len(unit);
    if (end > total) {
      KLOG_ERROR(kHandlerTarget, fmt::format("pos={} len={}", pos, len));
      return std::unexpected(text_out_of_bound(end, total));
    }
  }
  if (auto b = check_boundary(pos, unit); !b) return b;
  if (auto b = check_boundary(end, unit); !b) return b;
  // Tested last, so a bad range on a detached handler reports its position error rather than the
  // misuse.
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  return record_delete(doc_->hold(), txn, pos, len, unit);
}

std::expected<void, VornError> TextHandler::record_delete(const ReentrantLock::Hold& held, Transaction& txn,
                                                          std::uint64_t pos, std::uint64_t len, PosUnit unit,
                                                          std::optional<std::uint64_t> unicode_end) {
  {
    DocumentState& st = doc_->state().under(held);
    RichtextContainerState& c = text_container(st, idx_);
    RichtextState& s = c.state();
    // The bound is given when delete_ skipped its own check; it is compared before anything is
    // changed.
    if (unicode_end) {
      std::uint64_t total = s.len(PosUnit::Unicode);
      if (*unicode_end > total) return std::unexpected(text_out_of_bound(*unicode_end, total));
    }
    // The event range of [pos, pos + len): no conversion for plain text in
    // Unicode positions.
    std::uint64_t start = pos, n = len;
    if (unit != PosUnit::Unicode || s.has_styles()) {
      start = s.index_to_event_index(pos, unit);
      // The end is converted rather than the length, whose size in events depends on the
      // characters covered. In "a", a four-byte character and "b", UTF-16 position 1 with length 2
      // gives events 1 to 2, so n is 1.
      n = s.index_to_event_index(pos + len, unit) - start;
    }
    // Records one range as an op of its own: the op takes the entity span and the range's start
    // id, the hint takes the event position and length.
    auto remove = [&](const TextEntityRange& range, std::uint64_t at) {
      DeleteSpanWithId del{range.id_start, DeleteSpan{static_cast<std::int64_t>(range.entity_start),
                                                      static_cast<std::int64_t>(range.entity_end - range.entity_start)}};
      const PlainTextHint hint = PlainTextHint::deleted(
          DeleteSpan{static_cast<std::int64_t>(at), static_cast<std::int64_t>(range.len)}, range.len);
      return txn.apply_local_text_op(c, idx_, del, hint);
    };
    // Most deletions lie inside one chunk: no list of ranges.
    if (auto one = s.text_entity_range_in_one_chunk(start, n, PosUnit::Event)) return remove(*one, start);
    std::vector<TextEntityRange> ranges = s.get_text_entity_ranges(start, n, PosUnit::Event);
    // Where each range starts among the events, before anything goes: walked
    // back from the end of the last one.
    std::uint64_t at = start;
    for (const TextEntityRange& r : ranges) at += r.len;
    // The last range first, so the entity positions of earlier ones hold.
    for (std::size_t k = ranges.size(); k-- > 0;) {
      // With start 4 and ranges of 3 and 2 events, at begins at 9; the last range is removed at 7,
      // then the first at 4.
      at -= ranges[k].len;
      auto r = remove(ranges[k], at);
      if (!r) return r;
    }
    return {};
  }
}

std::string TextHandler::to_string() const {
  if (detached_) return detached_->text.lock()->to_string();
  auto st = doc_->state().lock();
  auto v = st->store().get_value(idx_);
  if (!v) fault("internal error: a stored text state that does not decode");
  // A container without a stored value reads as an empty string, while a value of another kind is
  // a fault.
  if (!*v) return {};
  if ((*v)->kind() != VornValue::Kind::String) fault("internal error: a text whose value is not a string");
  return (*v)->as_string();
}

}  // namespace vorn
