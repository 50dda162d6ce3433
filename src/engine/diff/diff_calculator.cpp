#include "engine/diff/diff_calculator.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include "engine/container/richtext/tracker/movable_list_replay.h"
#include "engine/diff/container_calculators.h"

namespace vorn {

namespace {

constexpr const char* kBadMarkRange = "a style mark whose end lies before its start";
constexpr const char* kStyleEndWithoutStart = "a style end without its style start";

// Map: per key whose writes differ between the versions, the winner
// (greatest lamport, then peer) among the walked writes the target holds.
class MapDiffCalculator {
 public:
  void apply_change(const RichOp& rop, const DiffVersions& v) {
    const MapSet* set = rop.op.content.as_map();
    if (!set) return;
    if (v.changes(rop.peer, rop.op.counter)) touched_.insert(set->key);
    if (!v.in_to(rop.peer, rop.op.counter)) return;
    auto& w = winners_[set->key];
    if (!w || std::pair(w->lamp, w->peer) <= std::pair(rop.lamport, rop.peer))
      w = MapValue{set->value, rop.lamport, rop.peer};
  }

  InternalDiff calculate_diff() {
    MapInternalDiff d;
    for (const InternalString& k : touched_) {
      auto it = winners_.find(k);
      d.updated.emplace(k, it == winners_.end() ? std::nullopt : it->second);
    }
    return InternalDiff(std::move(d));
  }

 private:
  std::map<InternalString, std::optional<MapValue>> winners_;
  std::set<InternalString> touched_;
};

// Counter: what the target holds beyond the source, less what it lacks.
class CounterDiffCalculator {
 public:
  void apply_change(const RichOp& rop, const DiffVersions& v) {
    const FutureContent* f = rop.op.content.as_future();
    const auto* c = f ? std::get_if<FutureCounter>(f) : nullptr;
    if (!c) return;
    bool in_from = v.in_from(rop.peer, rop.op.counter), in_to = v.in_to(rop.peer, rop.op.counter);
    if (in_to && !in_from) sum_ += c->delta;
    if (in_from && !in_to) sum_ -= c->delta;
  }
  InternalDiff calculate_diff() const { return InternalDiff(CounterInternalDiff{sum_}); }

 private:
  double sum_ = 0;
};

// Trees are worked out from the history cache as a whole.
struct TreeDiffCalculator {};

using AnyCalculator = std::variant<SequenceDiffCalculator, MovableListDiffCalculator, MapDiffCalculator,
                                   CounterDiffCalculator, TreeDiffCalculator>;

struct Slot {
  ContainerIdx idx;
  AnyCalculator calc;
  bool touched = false;  // an op of it differs between the versions
};

std::optional<AnyCalculator> calculator_for(ContainerIdx idx, const VersionVector& base) {
  switch (idx.kind().kind()) {
    case ContainerType::Kind::Text:
    case ContainerType::Kind::List: return AnyCalculator(std::in_place_type<SequenceDiffCalculator>, idx, base);
    case ContainerType::Kind::MovableList:
      return AnyCalculator(std::in_place_type<MovableListDiffCalculator>, idx, base);
    case ContainerType::Kind::Map: return AnyCalculator(MapDiffCalculator{});
    case ContainerType::Kind::Counter: return AnyCalculator(CounterDiffCalculator{});
    case ContainerType::Kind::Tree: return AnyCalculator(TreeDiffCalculator{});
    default: return std::nullopt;
  }
}

struct WalkOutcome {
  std::vector<Slot> slots;
  // A walked change made on a version the base does not hold: the walk must
  // start lower, at this version.
  std::optional<VersionVector> lower_base;
};

// Per-peer minimum: the versions' common part, itself a version.
VersionVector meet(const VersionVector& a, const VersionVector& b) {
  VersionVector m;
  for (const auto& [peer, end] : a.map()) {
    Counter c = std::min(end, b.get(peer));
    if (c > 0) m.set(peer, c);
  }
  return m;
}

std::expected<WalkOutcome, VornError> walk(OpLog& log, const DiffVersions& v, const VersionVector& merged) {
  WalkOutcome out;
  std::unordered_map<std::uint32_t, std::size_t> slot_of;
  CausalIteration it = v.full ? log.iter_changes_causally({}, {}, merged, log.dag().vv_to_frontiers(merged))
                              : log.iter_changes_causally(v.base, log.dag().vv_to_frontiers(v.base), merged,
                                                          log.dag().vv_to_frontiers(merged));
  while (auto step = it.iter.next()) {
    const Change& c = step->change.change();
    VersionVector& vv = *step->vv;
    if (!v.full && !vv.ge(v.base)) {
      out.lower_base = meet(v.base, vv);
      return out;
    }
    const Counter s = step->start, e = step->end;
    for (const Op& op : ops_overlapping(c, s, e)) {
      if (op.counter + static_cast<std::int64_t>(op.atom_len()) <= s) continue;
      auto found = slot_of.find(op.container.raw);
      if (found == slot_of.end()) {
        auto calc = calculator_for(op.container, v.base);
        if (!calc) continue;
        found = slot_of.emplace(op.container.raw, out.slots.size()).first;
        out.slots.push_back(Slot{op.container, std::move(*calc), false});
      }
      Slot& slot = out.slots[found->second];
      RichOp rop = cut_to_step(c, op, s, e, vv);
      const std::size_t cut_len = rop.op.atom_len();
      // An op differs between the versions when its first or last atom does.
      if (v.changes(rop.peer, rop.op.counter) ||
          v.changes(rop.peer, rop.op.counter + static_cast<Counter>(cut_len) - 1))
        slot.touched = true;
      std::expected<void, VornError> r;
      std::visit(
          [&](auto& calc) {
            using T = std::decay_t<decltype(calc)>;
            if constexpr (std::is_same_v<T, SequenceDiffCalculator>) {
              r = calc.apply_change(log, rop, vv);
            } else if constexpr (std::is_same_v<T, MovableListDiffCalculator>) {
              r = calc.apply_change(log, rop, vv, v);
            } else if constexpr (std::is_same_v<T, TreeDiffCalculator>) {
            } else {
              calc.apply_change(rop, v);
            }
          },
          slot.calc);
      if (!r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace

SequenceDiffCalculator::SequenceDiffCalculator(ContainerIdx idx, const VersionVector& base) : idx_(idx) {
  tracker_.set_versions(base, base);
}

std::expected<void, VornError> SequenceDiffCalculator::apply_change(OpLog& log, const RichOp& rop,
                                                                   const VersionVector& vv) {
  const ListOp* l = rop.op.content.as_list();
  if (!l) return {};
  tracker_.checkout(vv, false);
  IdFull id = rich_op_id(rop);
  if (idx_.kind().kind() == ContainerType::Kind::List) return apply_list_op_to_tracker(tracker_, id, *l);
  if (const auto* ins = l->get<ListInsertText>())
    return tracker_.insert(id, ins->pos, RichtextChunk::text(ins->unicode_start, ins->unicode_start + ins->unicode_len));
  if (const auto* del = l->get<DeleteSpanWithId>())
    return tracker_.delete_(id.id(), del->id_start, static_cast<std::uint32_t>(del->span.start()),
                            static_cast<std::uint32_t>(del->span.len()), !del->span.is_forward());
  if (const auto* mark = l->get<ListStyleStart>()) {
    if (mark->end < mark->start || mark->end == UINT32_MAX)
      return std::unexpected(VornError::DecodeError{kBadMarkRange});
    auto sid = static_cast<std::uint32_t>(styles_.size());
    styles_.push_back(std::make_shared<const StyleOp>(
        StyleOp{rop.lamport, rop.peer, rop.op.counter, mark->key, mark->value, mark->info}));
    auto r = tracker_.insert(id, mark->start, RichtextChunk::style_anchor(sid, AnchorType::Start));
    if (!r) {
      styles_.pop_back();
      return r;
    }
    mark_starts_[id.id()] = MarkStart{sid, mark->end};
    return {};
  }
  if (l->get<ListStyleEnd>()) return apply_style_end(log, rop);
  return {};
}

// The end anchor follows its start op: one counter before it, in the same
// change. A walk that began between the two finds the start in the history.
std::expected<void, VornError> SequenceDiffCalculator::apply_style_end(OpLog& log, const RichOp& rop) {
  IdFull id = rich_op_id(rop);
  ID start_id{rop.peer, rop.op.counter - 1};
  auto found = rop.op.counter > 0 ? mark_starts_.find(start_id) : mark_starts_.end();
  if (found == mark_starts_.end()) {
    std::optional<OpRef> op = rop.op.counter > 0 ? log.get_op_containing(start_id) : std::nullopt;
    const ListOp* l = op ? op->op().content.as_list() : nullptr;
    const ListStyleStart* mark = l ? l->get<ListStyleStart>() : nullptr;
    if (!mark || op->op().container.raw != idx_.raw || mark->end == UINT32_MAX)
      return std::unexpected(VornError::DecodeError{kStyleEndWithoutStart});
    const Change& c = op->change();
    auto lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(start_id.counter - c.id.counter));
    auto sid = static_cast<std::uint32_t>(styles_.size());
    styles_.push_back(std::make_shared<const StyleOp>(
        StyleOp{lamport, start_id.peer, start_id.counter, mark->key, mark->value, mark->info}));
    found = mark_starts_.emplace(start_id, MarkStart{sid, mark->end}).first;
  }
  // The start anchor is in place now, one before the end's old position.
  return tracker_.insert(id, found->second.end + 1, RichtextChunk::style_anchor(found->second.style, AnchorType::End));
}

std::expected<InternalDiff, VornError> SequenceDiffCalculator::calculate_diff(OpLog& log, const DiffVersions& v) {
  EngineArena& arena = log.arena();
  RopeDiffWalk walk = tracker_.diff(v.from, v.to);
  if (idx_.kind().kind() == ContainerType::Kind::List) {
    ListRawDiff out;
    while (auto item = walk.next()) {
      switch (item->kind) {
        case RopeDiffItem::Kind::Retain: out.push_back(ListRawItem::retain(item->len)); break;
        case RopeDiffItem::Kind::Delete: out.push_back(ListRawItem::del(item->len)); break;
        case RopeDiffItem::Kind::Insert:
          if (!item->chunk.is_text())
            return std::unexpected(VornError::NotImplemented{"list content the history does not hold"});
          out.push_back(ListRawItem::insert_range(item->chunk.start, item->chunk.end,
                                                  IdFull{item->id.peer, item->lamport.value_or(0), item->id.counter}));
          break;
      }
    }
    return InternalDiff(std::move(out));
  }
  RichtextRawDiff out;
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain: out.push_retain(item->len); break;
      case RopeDiffItem::Kind::Delete: out.push(RichtextDeltaItem::deletion(item->len)); break;
      case RopeDiffItem::Kind::Insert: {
        RichtextChunk::Value content = item->chunk.value();
        if (const auto* anchor = std::get_if<RichtextChunk::StyleAnchor>(&content);
            anchor && anchor->id < styles_.size()) {
          out.push(RichtextDeltaItem::replace(RichChunk(StyleAnchor{styles_[anchor->id], anchor->anchor_type})));
          break;
        }
        if (!item->chunk.is_text())
          return std::unexpected(VornError::NotImplemented{"text content the history does not hold"});
        BytesSlice bytes = arena.slice_by_unicode(item->chunk.start, item->chunk.end);
        IdFull first{item->id.peer, item->lamport.value_or(0), item->id.counter};
        out.push(RichtextDeltaItem::replace(RichChunk(TextChunk::make(bytes, first))));
        break;
      }
    }
  }
  return InternalDiff(std::move(out));
}

std::expected<std::vector<RecordedContainerDiff>, VornError> DiffCalculator::calc(OpLog& log,
                                                                                  const VersionVector& from,
                                                                                  const VersionVector& to) {
  VersionVector merged = from;
  merged.merge(to);
  // Moving forward, the walk starts at the source and each container's
  // calculator stands in for the content before it; its cost then follows
  // the change, not the history. Otherwise every op is walked.
  VersionOrder order = to.partial_cmp(from);
  bool forward = order == VersionOrder::Greater || order == VersionOrder::Equal;
  VersionVector base = forward ? from : VersionVector{};
  std::optional<WalkOutcome> walked;
  for (;;) {
    DiffVersions v{from, to, base, forward ? DiffMode::Import : mode_, !forward || base.empty()};
    auto w = walk(log, v, merged);
    if (!w) return std::unexpected(w.error());
    if (!w->lower_base) {
      walked = std::move(*w);
      break;
    }
    base = std::move(*w->lower_base);
  }
  DiffVersions v{from, to, base, forward ? DiffMode::Import : mode_, !forward || base.empty()};
  // Forward differences let the states keep a later writer they hold.
  const DiffMode entry_mode = forward ? DiffMode::Import : mode_;
  std::vector<RecordedContainerDiff> out;
  for (Slot& slot : walked->slots) {
    if (!slot.touched) continue;
    std::expected<InternalDiff, VornError> d = std::visit(
        [&](auto& calc) -> std::expected<InternalDiff, VornError> {
          using T = std::decay_t<decltype(calc)>;
          if constexpr (std::is_same_v<T, SequenceDiffCalculator> || std::is_same_v<T, MovableListDiffCalculator>) {
            return calc.calculate_diff(log, v);
          } else if constexpr (std::is_same_v<T, TreeDiffCalculator>) {
            return tree_diff(log, slot.idx, v);
          } else {
            return calc.calculate_diff();
          }
        },
        slot.calc);
    if (!d) return std::unexpected(d.error());
    out.push_back(RecordedContainerDiff{slot.idx, false, entry_mode, DiffPayload(std::move(*d))});
  }
  return out;
}

}  // namespace vorn
