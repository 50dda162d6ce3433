#include "engine/doc/text_handler.h"

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn {

namespace {

VornError text_out_of_bound(std::uint64_t pos, std::uint64_t len) {
  return VornError::OutOfBound{pos, len, message_with_location("Position: ")};
}

RichtextState& text_state(DocumentState& st, ContainerIdx idx) {
  auto s = st.store().get_state_mut(idx);
  if (!s) fault("internal error: a stored text state that does not decode");
  auto* text = std::get_if<RichtextContainerState>(*s);
  if (!text) fault("internal error: a text handler over a container that is not a text");
  return text->state();
}

// The styles new text at entity position p takes: those on both sides of p.
StyleAttributes insert_styles(const RichtextState& s, std::uint64_t p) {
  if (!s.has_styles() || p == 0) return {};
  const StyleRangeMap& ranges = *s.style_ranges();
  return Styles::intersect(ranges.styles_at(p - 1), ranges.styles_at(p)).to_attributes();
}

// No op ever has this id: text typed into a detached handler.
constexpr IdFull kDetachedTextId{kPeerIdMax, 0, 0};

}  // namespace

struct TextHandler::Detached {
  VornMutex<RichtextState> text;
};

TextHandler TextHandler::new_detached() {
  TextHandler h(nullptr, ContainerID::placeholder(ContainerType::text()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

std::uint64_t TextHandler::len_unicode() const {
  if (detached_) return detached_->text.lock()->len(PosType::Unicode);
  auto st = doc_->state().lock();
  return st->get_text_len(idx_, PosType::Unicode).value_or(0);
}

std::uint64_t TextHandler::len_utf8() const {
  if (detached_) return detached_->text.lock()->len(PosType::Bytes);
  auto st = doc_->state().lock();
  return st->get_text_len(idx_, PosType::Bytes).value_or(0);
}

std::expected<void, VornError> TextHandler::insert_unicode(std::uint64_t pos, std::string_view text) {
  if (detached_) {
    auto s = detached_->text.lock();
    std::uint64_t len = s->len(PosType::Unicode);
    if (pos > len) return std::unexpected(text_out_of_bound(pos, len));
    if (text.empty()) return {};
    std::uint64_t entity = s->get_entity_index_for_text_insert(pos, PosType::Unicode).entity_index;
    s->insert_at_entity_index(entity, BytesSlice::from_bytes(kestrane::base::as_bytes(text)), kDetachedTextId);
    return {};
  }
  if (text.empty()) {
    std::uint64_t len = len_unicode();
    if (pos > len) return std::unexpected(text_out_of_bound(pos, len));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return insert_with_txn(txn, pos, text); });
}

std::expected<void, VornError> TextHandler::insert_with_txn(Transaction& txn, std::uint64_t pos,
                                                           std::string_view text) {
  if (text.empty()) return {};
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  {
    auto st = doc_->state().lock();
    RichtextState& s = text_state(*st, idx_);
    std::uint64_t len = s.len(PosType::Unicode);
    if (pos > len) return std::unexpected(text_out_of_bound(pos, len));
    // Without style anchors entity positions are Unicode positions.
    std::uint64_t entity =
        s.has_styles() ? s.get_entity_index_for_text_insert(pos, PosType::Unicode).entity_index : pos;
    AllocatedStr a = doc_->arena().alloc_str(text);
    const std::uint32_t n = a.unicode_end - a.unicode_start;
    TextInserted hint{insert_styles(s, entity), static_cast<std::uint32_t>(pos), n, n};
    return txn.apply_local_text_op(
        *st, idx_, ListOp(ListInsertText{a.slice, a.unicode_start, n, static_cast<std::uint32_t>(entity)}),
        EditHint(std::move(hint)));
  }
}

std::expected<void, VornError> TextHandler::delete_unicode(std::uint64_t pos, std::uint64_t len) {
  if (len == 0) return {};
  std::uint64_t end = pos + len < pos ? UINT64_MAX : pos + len;
  {
    std::uint64_t total = len_unicode();
    if (end > total) return std::unexpected(text_out_of_bound(end, total));
  }
  if (detached_) {
    auto s = detached_->text.lock();
    std::vector<TextEntityRange> ranges = s->get_text_entity_ranges(pos, len, PosType::Unicode);
    for (std::size_t k = ranges.size(); k-- > 0;)
      s->drain_by_entity_index(ranges[k].entity_start, ranges[k].entity_end - ranges[k].entity_start);
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return record_delete(txn, pos, len); });
}

std::expected<void, VornError> TextHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len) {
  if (len == 0) return {};
  std::uint64_t end = pos + len < pos ? UINT64_MAX : pos + len;
  {
    std::uint64_t total = len_unicode();
    if (end > total) return std::unexpected(text_out_of_bound(end, total));
  }
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  return record_delete(txn, pos, len);
}

std::expected<void, VornError> TextHandler::record_delete(Transaction& txn, std::uint64_t pos, std::uint64_t len) {
  {
    auto st = doc_->state().lock();
    std::vector<TextEntityRange> ranges = text_state(*st, idx_).get_text_entity_ranges(pos, len, PosType::Unicode);
    // Where each range starts among the events, before anything goes.
    std::vector<std::uint64_t> event_at;
    std::uint64_t at = pos;
    for (const TextEntityRange& r : ranges) {
      event_at.push_back(at);
      at += r.len;
    }
    // The last range first, so the entity positions of earlier ones hold.
    for (std::size_t k = ranges.size(); k-- > 0;) {
      const TextEntityRange& range = ranges[k];
      DeleteSpanWithId del{range.id_start, DeleteSpan{static_cast<std::int64_t>(range.entity_start),
                                                      static_cast<std::int64_t>(range.entity_end - range.entity_start)}};
      TextDeleted hint{DeleteSpan{static_cast<std::int64_t>(event_at[k]), static_cast<std::int64_t>(range.len)},
                       range.len};
      auto r = txn.apply_local_text_op(*st, idx_, ListOp(del), EditHint(hint));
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
  if (!*v) return {};
  if ((*v)->kind() != VornValue::Kind::String) fault("internal error: a text whose value is not a string");
  return (*v)->as_string();
}

}  // namespace vorn
