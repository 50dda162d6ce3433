/*
 * Turns list and movable-list ops into tracker calls. Inserts and deletes go through the first
 * function, which the second falls back on, while moves get their source looked up and are
 * replayed there. Positions and lengths beyond 32 bits come back as a decode error before they are
 * narrowed for an insert or delete.
 */
#include "engine/container/richtext/tracker/movable_list_replay.h"

#include "engine/oplog/oplog.h"

namespace vorn {

std::expected<void, VornError> apply_list_op_to_tracker(Tracker& tracker, IdFull op_id, const ListOp& content) {
  if (const auto* ins = std::get_if<ListInsert>(&content.variant())) {
    if (ins->slice.end < ins->slice.start || ins->slice.end >= RichtextChunk::kMoveAnchor || ins->pos > UINT32_MAX)
      return std::unexpected(VornError::DecodeDataCorruptionError{});
    return tracker.insert(op_id, static_cast<std::uint32_t>(ins->pos), RichtextChunk::text(ins->slice.start, ins->slice.end));
  }
  if (const auto* del = std::get_if<DeleteSpanWithId>(&content.variant())) {
    std::int64_t n = del->span.len();
    // A negative length runs back from pos: pos 7 with -3 covers 7, 6, 5, so the lowest position
    // is 7 - 3 + 1 = 5.
    std::int64_t pos = del->span.signed_len < 0 ? del->span.pos + del->span.signed_len + 1 : del->span.pos;
    if (pos < 0 || pos > UINT32_MAX || n > UINT32_MAX) return std::unexpected(VornError::DecodeDataCorruptionError{});
    return tracker.delete_(op_id.id(), del->id_start, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(n),
                           del->span.signed_len < 0);
  }
  fault("internal error: a list diff replays only inserts and deletes");
}

std::expected<void, VornError> apply_movable_list_op(Tracker& tracker, std::unordered_map<ID, IdLp>& move_map,
                                                     OpLog* history, IdFull op_id, const ListOp& content) {
  if (std::holds_alternative<ListSet>(content.variant())) return {};
  const auto* mv = std::get_if<ListMove>(&content.variant());
  if (!mv) return apply_list_op_to_tracker(tracker, op_id, content);
  // Recorded before the check below, so a move the tracker already holds still gets its map entry.
  move_map.insert_or_assign(op_id.id(), mv->elem_id);
  // The current version includes this move, so neither the source look-up nor a tracker change is
  // needed.
  if (op_id.counter < tracker.current_vv().get(op_id.peer)) return {};
  ID source = kPlaceholderMoveSource;
  if (history) {
    // The cache lock is held for the lookup only, not for the tracker's change.
    auto found = history->history_cache().lock()->last_position_id(mv->elem_id, tracker.current_vv(), *history);
    // Only an inconsistent history moves an element it never placed.
    if (!found) return std::unexpected(VornError::Unknown{kNoVisibleSource});
    source = *found;
  }
  return tracker.move_item(op_id, source, mv->from, mv->to);
}

}  // namespace vorn
