#pragma once

#include <expected>
#include <optional>
#include <unordered_map>

#include "engine/common/error.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "engine/op/list_op.h"

namespace vorn {

inline constexpr const char* kNoVisibleSource = "moved element should have a visible source position";
// The source id a move is replayed with when no lookup is asked for.
inline constexpr ID kPlaceholderMoveSource{UINT64_MAX - 2, 0};

class OpLog;

// Feeds one list or movable-list op into the tracker; `op_id` is the id of
// the op's first element (already advanced past any slice start) and
// `content` the op or its slice.
std::expected<void, VornError> apply_list_op_to_tracker(Tracker& tracker, IdFull op_id, const ListOp& content);

// The movable-list step: inserts and deletes go through the list step, sets
// leave the tracker alone, a move is recorded in `move_map` and replayed with
// its element's current source position, which the history cache of
// `history` gives (null: the placeholder source).
std::expected<void, VornError> apply_movable_list_op(Tracker& tracker, std::unordered_map<ID, IdLp>& move_map,
                                                     OpLog* history, IdFull op_id, const ListOp& content);

}  // namespace vorn
