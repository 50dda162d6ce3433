/*
 * Builds the event diffs of a local change from its ops and the edit hints kept beside them. The
 * ops are grouped by container, then each container's hints take ops in order until their atom
 * lengths are used up, cutting an op where a hint ends inside it. HintDiffs turns each hint and
 * its ops into diffs: the hint gives positions and the ops give inserted content. Hints and ops
 * must agree in length and kind; a mismatch the code detects is a fault, not a returned error.
 */
#include "engine/doc/local_diff.h"

#include <unordered_map>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/delta/list_delta.h"

namespace vorn {

namespace {

constexpr const char* kMissingHint = "internal error: entered unreachable code: Missing hint for op";
constexpr const char* kHintLengthMismatch = "Op/hint length mismatch";
constexpr const char* kHintOpKind = "internal error: an op of another kind than its edit hint";

// A container value becomes an attached handler, so that a reader of the event gets the child
// container; other values pass through as they are.
ValueOrHandler local_value_or_handler(const VornValue& v, EngineArena& arena, VornDoc* doc) {
  if (v.kind() != VornValue::Kind::Container) return v;
  return Handler::new_attached(v.as_container(), arena, doc);
}

// The start of a deletion span: its lowest position.
std::uint64_t span_start(const DeleteSpan& s) { return static_cast<std::uint64_t>(s.start()); }

// Keeps references to the change, the arena and the output vector, so all three must outlive it.
class HintDiffs {
 public:
  HintDiffs(const Change& change, EngineArena& arena, VornDoc* doc, std::vector<RecordedContainerDiff>& out)
      : change_(change), arena_(arena), doc_(doc), out_(out) {}

  // `group` holds the ops whose atom lengths add up to the hint's length, as local_diffs arranges.
  void build(ContainerIdx idx, const EditHint& hint, const std::vector<Op>& group) {
    if (const auto* h = hint.get<ListInserted>()) {
      // Each op gets a diff of its own, placed after the elements of the ops before it: a hint at
      // 3 over ops of 2 and 4 values gives retains of 3 and 5.
      std::uint64_t pos = h->pos;
      for (const Op& op : group) {
        const ListOp* l = op.content.as_list();
        const ListInsert* ins = l ? l->get<ListInsert>() : nullptr;
        if (!ins) fault(kHintOpKind);
        ListDelta d;
        d.push_retain(pos);
        std::vector<VornValue> values = arena_.get_values(ins->slice.start, ins->slice.end);
        std::size_t next = 0;
        while (auto item = chunk_from_iter([&]() -> std::optional<ValueOrHandler> {
                 if (next == values.size()) return std::nullopt;
                 return local_value_or_handler(values[next++], arena_, doc_);
               }))
          d.push(std::move(*item));
        pos += values.size();
        emit(idx, EventDiff(std::move(d)));
      }
    } else if (const auto* h = hint.get<ListDeleted>()) {
      // The merged span says all there is to know, so one diff covers the whole deletion and the
      // ops are not read.
      ListDelta d;
      d.push_retain(span_start(h->span));
      d.push(ListDeltaItem::deletion(static_cast<std::uint64_t>(h->span.len())));
      emit(idx, EventDiff(std::move(d)));
    } else if (const auto* h = hint.get<TextInserted>()) {
      TextMeta meta;
      // An empty style map counts the same as none: the attributes are left unset.
      if (h->styles && !h->styles->empty()) {
        std::unordered_map<InternalString, VornValue> plain;
        for (const auto& [k, a] : *h->styles) plain.emplace(k, a.value);
        meta.attributes = VornMapValue::from_internal_map(plain);
      }
      TextEventDelta d;
      // One retain and one diff for the whole hint: the text of the ops follows on within the same
      // delta, unlike the list case.
      d.push_retain(h->pos);
      for (const Op& op : group) {
        const ListOp* l = op.content.as_list();
        const ListInsertText* ins = l ? l->get<ListInsertText>() : nullptr;
        if (!ins) fault(kHintOpKind);
        d.push(TextDeltaItem::replace(StringSlice::from_bytes_slice(ins->slice), meta));
      }
      emit(idx, EventDiff(std::move(d)));
    } else if (const auto* h = hint.get<TextDeleted>()) {
      TextEventDelta d;
      d.push_retain(span_start(h->span));
      d.push(TextDeltaItem::deletion(static_cast<std::uint64_t>(h->span.len())));
      emit(idx, EventDiff(std::move(d)));
    } else if (const auto* h = hint.get<MapEntrySet>()) {
      // Each map entry is a single op, whose counter is needed below for the entry's lamport.
      if (group.size() != 1) fault(kHintLengthMismatch);
      const Op& op = group.front();
      std::optional<ValueOrHandler> value;
      if (h->value) {
        VornValue v = *h->value;
        // The marker is resolved before the value is wrapped, since wrapping depends on whether
        // the value is a container by then.
        if (auto own = arena_.idx_to_id(idx)) v = resolve_mergeable_marker(*own, h->key.as_str(), std::move(v));
        value = local_value_or_handler(v, arena_, doc_);
      }
      // The op's lamport lies as far into the change as its counter: a change at lamport 100 and
      // counter 40 gives an op at counter 43 lamport 103.
      auto lamport = static_cast<Lamport>(change_.lamport + static_cast<Lamport>(op.counter - change_.id.counter));
      MapDelta d;
      d.updated.emplace(h->key, ResolvedMapValue{std::move(value), IdLp{change_.id.peer, lamport}});
      emit(idx, EventDiff(std::move(d)));
    } else if (const auto* h = hint.get<CounterAdded>()) {
      emit(idx, EventDiff(CounterDiff{h->amount}));
    }
  }

 private:
  void emit(ContainerIdx idx, EventDiff d) {
    out_.push_back(RecordedContainerDiff{idx, false, DiffMode::Import, DiffPayload(std::move(d))});
  }

  const Change& change_;
  EngineArena& arena_;
  VornDoc* doc_;
  std::vector<RecordedContainerDiff>& out_;
};

}  // namespace

std::vector<RecordedContainerDiff> local_diffs(const Change& change, EditHints& hints, EngineArena& arena,
                                               VornDoc* doc) {
  std::unordered_map<std::uint32_t, std::vector<Op>> ops_of;
  // Ops keep the change's order within their container, the order in which the hints take them.
  for (const Op& op : change.ops) ops_of[op.container.raw].push_back(op);
  std::vector<RecordedContainerDiff> out;
  HintDiffs diffs(change, arena, doc, out);
  for (auto& [idx, list] : hints.by_container()) {
    auto found = ops_of.find(idx.raw);
    // A container without ops here, or with an op recorded without a hint, gets no diff at all.
    if (found == ops_of.end() || hints.is_unhinted(idx)) continue;
    std::vector<Op>& ops = found->second;
    std::size_t next_op = 0, next_hint = 0;
    std::optional<Op> rest;  // the tail of an op a hint cut
    while (rest || next_op < ops.size()) {
      if (next_hint == list.size()) fault(kMissingHint);
      const EditHint& hint = list[next_hint++];
      const std::uint64_t need = hint.len();
      std::vector<Op> group;
      std::uint64_t have = 0;
      // With ops of 3 and 3 atoms and hints of 4 and 2, the first hint takes one whole op and 1
      // atom of the next; the other 2 atoms wait in `rest` for the second hint.
      while (have < need && (rest || next_op < ops.size())) {
        Op op = rest ? std::move(*rest) : ops[next_op++];
        rest.reset();
        std::uint64_t n = op.atom_len();
        if (have + n > need) {
          // Here `have` is below `need` and the op overshoots, so the cut falls strictly inside
          // the op and neither part is empty.
          std::size_t cut = static_cast<std::size_t>(need - have);
          rest = op.slice(cut, n);
          op = op.slice(0, cut);
          n = cut;
        }
        have += n;
        group.push_back(std::move(op));
      }
      // Reached with too little when the ops run out before the hint is filled.
      if (have != need) fault(kHintLengthMismatch);
      diffs.build(idx, hint, group);
    }
  }
  return out;
}

}  // namespace vorn
