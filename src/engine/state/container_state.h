#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/op/op.h"
#include "engine/state/counter_state.h"
#include "engine/state/list_state.h"
#include "engine/state/map_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_state.h"
#include "engine/state/unknown_state.h"

namespace vorn {

// Every container's state, in the one order every per-kind switch follows.
using ContainerState = std::variant<ListState, MovableListState, MapState, RichtextContainerState, TreeState,
                                    CounterState, UnknownState>;

// The diff handed to a state, one kind per state kind.
using InternalDiff = std::variant<ListRawDiff, RichtextRawDiff, MapInternalDiff, TreeInternalDiff,
                                  MovableListInnerDelta, CounterInternalDiff, UnknownDiff, RichtextSoleEdit>;

// The event a state hands back; lists and movable lists share the list form.
using Diff = std::variant<ListDelta, TextEventDelta, MapDelta, TreeDiff, CounterDiff, UnknownDiff>;

// The empty state of the index's kind.
ContainerState create_container_state(ContainerIdx idx, std::shared_ptr<const StyleConfigMap> text_style_config);
ContainerIdx state_idx(const ContainerState& s);

Diff apply_diff_and_convert(ContainerState& s, InternalDiff diff, const DiffApplyContext& ctx);
// A text reads its difference in place; the other kinds take theirs.
void apply_diff(ContainerState& s, InternalDiff&& diff, const DiffApplyContext& ctx);
// The text kind's one-edit difference, as apply_diff takes it.
void apply_sole_edit(ContainerState& s, RichtextSoleEdit&& edit);
// The raw op carries the id and the lamport; the op the text kind's content.
std::expected<ApplyLocalOpReturn, VornError> apply_local_op(ContainerState& s, const RawOp& raw, const Op& op);
Diff to_diff(ContainerState& s, EngineArena& arena);
VornValue get_value(const ContainerState& s);
bool is_state_empty(const ContainerState& s);
// A mergeable child answers by its name, before any state is asked.
std::optional<ChildIndex> get_child_index(const ContainerState& s, const ContainerID& child);
void encode_snapshot(const ContainerState& s, kestrane::base::Bytes& out);
std::expected<ContainerState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                         kestrane::base::ByteView state,
                                                         std::shared_ptr<const StyleConfigMap> text_style_config);

}  // namespace vorn
