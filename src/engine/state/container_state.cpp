/*
 * Routes the operations shared by the container kinds to the concrete state held in the
 * ContainerState variant. Functions whose arguments differ by kind switch on the variant's index;
 * those with one common call use std::visit. A state starts in create_container_state or
 * decode_snapshot, chosen by the kind in its index, is then changed through diffs or local ops,
 * and is read back as a value, an event or snapshot bytes. A diff or op that does not fit the held
 * kind ends in a fault, not in a returned error.
 */
#include "engine/state/container_state.h"

#include <type_traits>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"

namespace vorn {

namespace {

[[noreturn]] void wrong_kind() { fault("internal error: a diff or op of another kind reached this container state"); }

// Moves the payload out, so the caller's diff is spent afterwards. Testing with get_if makes a
// mismatch end in wrong_kind's message instead of a std::bad_variant_access.
template <class D>
D take(InternalDiff& diff) {
  auto* d = std::get_if<D>(&diff);
  if (!d) wrong_kind();
  return std::move(*d);
}

}  // namespace

ContainerState create_container_state(ContainerIdx idx, std::shared_ptr<const StyleConfigMap> text_style_config) {
  ContainerType t = idx.kind();
  // The switch has no default, so a compiler that warns on unhandled enumerators can point here
  // when a kind is added. Only the text state takes the style config.
  switch (t.kind()) {
    case ContainerType::Kind::Text: return RichtextContainerState(idx, std::move(text_style_config));
    case ContainerType::Kind::Map: return MapState(idx);
    case ContainerType::Kind::List: return ListState(idx);
    case ContainerType::Kind::MovableList: return MovableListState(idx);
    case ContainerType::Kind::Tree: return TreeState(idx);
    case ContainerType::Kind::Counter: return CounterState(idx);
    case ContainerType::Kind::Unknown: return UnknownState(idx);
  }
  fault(kUnreachable);
}

ContainerIdx state_idx(const ContainerState& s) {
  return std::visit([](const auto& x) { return x.idx(); }, s);
}

Diff apply_diff_and_convert(ContainerState& s, InternalDiff diff, const DiffApplyContext& ctx) {
  // The case numbers are positions in ContainerState: 0 list, 1 movable list, 2 map, 3 text, 4
  // tree, 5 counter, 6 unknown. The variant's order and these cases must change together. An
  // unknown state has no case and faults, even when handed an UnknownDiff.
  switch (s.index()) {
    case 0: return std::get<0>(s).apply_diff_and_convert(take<ListRawDiff>(diff), ctx);
    case 1: return std::get<1>(s).apply_diff_and_convert(take<MovableListInnerDelta>(diff), ctx);
    case 2: return std::get<2>(s).apply_diff_and_convert(take<MapInternalDiff>(diff), ctx);
    case 3:
      // Text accepts two diff forms. The single edit has to be tested first, because
      // take<RichtextRawDiff> would fault on it; here it is widened to a rope so that one
      // conversion path produces the event.
      if (const auto* edit = std::get_if<RichtextSoleEdit>(&diff)) return std::get<3>(s).apply_diff_and_convert(edit->to_rope());
      return std::get<3>(s).apply_diff_and_convert(take<RichtextRawDiff>(diff));
    case 4: return std::get<4>(s).apply_diff_and_convert(take<TreeInternalDiff>(diff), ctx);
    case 5: return std::get<5>(s).apply_diff_and_convert(take<CounterInternalDiff>(diff), ctx);
    default: wrong_kind();
  }
}

void apply_diff(ContainerState& s, InternalDiff&& diff, const DiffApplyContext& ctx) {
  switch (s.index()) {
    case 0: std::get<0>(s).apply_diff(take<ListRawDiff>(diff), ctx); return;
    case 1: std::get<1>(s).apply_diff(take<MovableListInnerDelta>(diff), ctx); return;
    case 2: std::get<2>(s).apply_diff(take<MapInternalDiff>(diff), ctx); return;
    case 3: {
      // With no event to build, the single edit goes straight to the state and no rope is made
      // from it.
      if (auto* edit = std::get_if<RichtextSoleEdit>(&diff)) {
        apply_sole_edit(s, std::move(*edit));
        return;
      }
      // The raw diff is read through a pointer rather than moved out with take, so the caller's
      // object is left as it was.
      const auto* text = std::get_if<RichtextRawDiff>(&diff);
      if (!text) wrong_kind();
      std::get<3>(s).apply_diff(*text);
      return;
    }
    case 4: std::get<4>(s).apply_diff(take<TreeInternalDiff>(diff), ctx); return;
    case 5: std::get<5>(s).apply_diff(take<CounterInternalDiff>(diff), ctx); return;
    default: wrong_kind();
  }
}

void apply_sole_edit(ContainerState& s, RichtextSoleEdit&& edit) {
  auto* text = std::get_if<RichtextContainerState>(&s);
  if (!text) wrong_kind();
  text->apply_edit(std::move(edit));
}

std::expected<ApplyLocalOpReturn, VornError> apply_local_op(ContainerState& s, const RawOp& raw, const Op& op) {
  switch (s.index()) {
    case 0: return std::get<0>(s).apply_local_op(raw);
    case 1: return std::get<1>(s).apply_local_op(raw);
    case 2: return std::get<2>(s).apply_local_op(raw);
    case 3: {
      // Text needs the list content of the op, while the id and lamport come from raw; both
      // arguments must therefore describe the same operation. Content that is not a list op
      // faults.
      const ListOp* content = op.content.as_list();
      if (!content) wrong_kind();
      return std::get<3>(s).apply_local_op(raw.id, raw.lamport, *content);
    }
    case 4: return std::get<4>(s).apply_local_op(raw);
    case 5: return std::get<5>(s).apply_local_op(raw);
    default: wrong_kind();
  }
}

Diff to_diff(ContainerState& s, EngineArena& arena) {
  switch (s.index()) {
    case 0: return std::get<0>(s).to_diff(arena);
    case 1: return std::get<1>(s).to_diff(arena);
    case 2: return std::get<2>(s).to_diff(arena);
    case 3: return std::get<3>(s).to_diff();
    case 4: return std::get<4>(s).to_diff();
    case 5: return std::get<5>(s).to_diff();
    // Index 6, the unknown state, answers here, unlike in the apply functions where it faults.
    default: return std::get<6>(s).to_diff();
  }
}

VornValue get_value(const ContainerState& s) {
  // A container of a newer kind reads as null, as its stored form does.
  return std::visit([](const auto& x) { return x.get_value(); }, s);
}

bool is_state_empty(const ContainerState& s) {
  return std::visit([](const auto& x) { return x.is_state_empty(); }, s);
}

std::optional<ChildIndex> get_child_index(const ContainerState& s, const ContainerID& child) {
  // The key is taken from the child's own id, whatever kind s holds and without checking that s
  // contains the child. Other ids are looked up in the state.
  if (auto m = parse_mergeable_name(child)) return ChildIndex{InternalString(m->key)};
  return std::visit([&](const auto& x) { return x.get_child_index(child); }, s);
}

void encode_snapshot(const ContainerState& s, kestrane::base::Bytes& out) {
  std::visit([&](const auto& x) { x.encode_snapshot(out); }, s);
}

std::expected<ContainerState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                         kestrane::base::ByteView state,
                                                         std::shared_ptr<const StyleConfigMap> text_style_config) {
  // Lifts a per-kind result into the variant result: an error passes through unchanged, a state is
  // moved into ContainerState.
  auto wrap = [](auto r) -> std::expected<ContainerState, VornError> {
    if (!r) return std::unexpected(r.error());
    return ContainerState(std::move(*r));
  };
  switch (idx.kind().kind()) {
    case ContainerType::Kind::Text:
      return wrap(RichtextContainerState::decode_snapshot(idx, value, state, std::move(text_style_config)));
    case ContainerType::Kind::Map: return wrap(MapState::decode_snapshot(idx, value, state));
    case ContainerType::Kind::List: return wrap(ListState::decode_snapshot(idx, value, state));
    case ContainerType::Kind::MovableList: return wrap(MovableListState::decode_snapshot(idx, value, state));
    case ContainerType::Kind::Tree: return wrap(TreeState::decode_snapshot(idx, value, state));
    case ContainerType::Kind::Counter: return wrap(CounterState::decode_snapshot(idx, value, state));
    // This decoder hands back a state directly, with no error to pass on, so it bypasses wrap.
    case ContainerType::Kind::Unknown: return ContainerState(UnknownState::decode_snapshot(idx, value, state));
  }
  fault(kUnreachable);
}

}  // namespace vorn
