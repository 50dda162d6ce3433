#include "engine/doc/text_handler.h"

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

}  // namespace

std::uint64_t TextHandler::len_unicode() const {
  auto st = doc_->state().lock();
  return st->get_text_len(idx_, PosType::Unicode).value_or(0);
}

std::uint64_t TextHandler::len_utf8() const {
  auto st = doc_->state().lock();
  return st->get_text_len(idx_, PosType::Bytes).value_or(0);
}

std::expected<void, VornError> TextHandler::insert_unicode(std::uint64_t pos, std::string_view text) {
  if (text.empty()) {
    std::uint64_t len = len_unicode();
    if (pos > len) return std::unexpected(text_out_of_bound(pos, len));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    auto st = doc_->state().lock();
    RichtextState& s = text_state(*st, idx_);
    std::uint64_t len = s.len(PosType::Unicode);
    if (pos > len) return std::unexpected(text_out_of_bound(pos, len));
    // Without style anchors entity positions are Unicode positions.
    std::uint64_t entity =
        s.has_styles() ? s.get_entity_index_for_text_insert(pos, PosType::Unicode).entity_index : pos;
    AllocatedStr a = doc_->arena().alloc_str(text);
    return txn.apply_local_text_op(
        *st, idx_,
        ListOp(ListInsertText{a.slice, a.unicode_start, a.unicode_end - a.unicode_start,
                              static_cast<std::uint32_t>(entity)}));
  });
}

std::expected<void, VornError> TextHandler::delete_unicode(std::uint64_t pos, std::uint64_t len) {
  if (len == 0) return {};
  std::uint64_t end = pos + len < pos ? UINT64_MAX : pos + len;
  {
    std::uint64_t total = len_unicode();
    if (end > total) return std::unexpected(text_out_of_bound(end, total));
  }
  return doc_->run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    auto st = doc_->state().lock();
    std::vector<TextEntityRange> ranges = text_state(*st, idx_).get_text_entity_ranges(pos, len, PosType::Unicode);
    // The last range first, so the entity positions of earlier ones hold.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      DeleteSpanWithId del{it->id_start, DeleteSpan{static_cast<std::int64_t>(it->entity_start),
                                                    static_cast<std::int64_t>(it->entity_end - it->entity_start)}};
      auto r = txn.apply_local_text_op(*st, idx_, ListOp(del));
      if (!r) return r;
    }
    return {};
  });
}

std::string TextHandler::to_string() const {
  auto st = doc_->state().lock();
  auto v = st->store().get_value(idx_);
  if (!v) fault("internal error: a stored text state that does not decode");
  if (!*v) return {};
  if ((*v)->kind() != VornValue::Kind::String) fault("internal error: a text whose value is not a string");
  return (*v)->as_string();
}

}  // namespace vorn
