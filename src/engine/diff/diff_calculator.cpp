#include "engine/diff/diff_calculator.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/container/richtext/tracker/tracker.h"

namespace vorn {

namespace {

// The containers an op in the counters `spans` touched, in first-touch order.
std::vector<ContainerIdx> touched_containers(OpLog& log, const std::vector<IdSpan>& spans) {
  std::vector<ContainerIdx> out;
  std::set<std::uint32_t> seen;
  for (const IdSpan& span : spans) {
    auto changes = log.change_store().iter_changes_in_span(span);
    if (!changes) continue;
    for (const ChangeRef& c : *changes) {
      for (const Op& op : c.change().ops) {
        if (op.ctr_end() <= span.counter.start || op.counter >= span.counter.end) continue;
        if (seen.insert(op.container.raw).second) out.push_back(op.container);
      }
    }
  }
  return out;
}

VersionVector merged(const VersionVector& a, const VersionVector& b) {
  VersionVector m = a;
  m.merge(b);
  return m;
}

bool includes(const VersionVector& vv, PeerID peer, Counter c) { return c < vv.get(peer); }

// Text: the container's whole history into a tracker, then the walk from
// one version to the other, positions in entities.
std::expected<InternalDiff, VornError> text_diff(OpLog& log, ContainerIdx idx, const VersionVector& from,
                                                 const VersionVector& to) {
  Tracker t;
  std::optional<VornError> failed;
  visit_container_ops(log, merged(from, to), idx, [&](const VersionVector& vv, const RichOp& rop) {
    if (failed) return;
    const ListOp* l = rop.op.content.as_list();
    if (!l) return;
    t.checkout(vv, false);
    IdFull id{rop.peer, rop.lamport, rop.op.counter};
    if (const auto* ins = l->get<ListInsertText>()) {
      auto r = t.insert(id, ins->pos, RichtextChunk::text(ins->unicode_start, ins->unicode_start + ins->unicode_len));
      if (!r) failed = r.error();
    } else if (const auto* del = l->get<DeleteSpanWithId>()) {
      auto r = t.delete_(id.id(), del->id_start, static_cast<std::uint32_t>(del->span.start()),
                         static_cast<std::uint32_t>(del->span.len()), !del->span.is_forward());
      if (!r) failed = r.error();
    } else if (l->get<ListStyleStart>() || l->get<ListStyleEnd>()) {
      // Marks are never made here; an anchor still takes its place.
      auto r = t.insert(id, l->get<ListStyleStart>() ? l->get<ListStyleStart>()->start : 0,
                        RichtextChunk::unknown(1));
      if (!r) failed = r.error();
    }
  });
  if (failed) return std::unexpected(*failed);
  EngineArena& arena = log.arena();
  RichtextRawDiff out;
  RopeDiffWalk walk = t.diff(from, to);
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain: out.push_retain(item->len); break;
      case RopeDiffItem::Kind::Delete: out.push(RichtextDeltaItem::deletion(item->len)); break;
      case RopeDiffItem::Kind::Insert: {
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

// Map: per key touched between the versions, the winner (greatest lamport,
// then peer) among the sets the target version holds.
std::expected<InternalDiff, VornError> map_diff(OpLog& log, ContainerIdx idx, const VersionVector& from,
                                                const VersionVector& to) {
  std::map<InternalString, std::optional<MapValue>> winners;
  std::set<InternalString> touched;
  visit_container_ops(log, merged(from, to), idx, [&](const VersionVector&, const RichOp& rop) {
    const MapSet* set = rop.op.content.as_map();
    if (!set) return;
    bool in_from = includes(from, rop.peer, rop.op.counter), in_to = includes(to, rop.peer, rop.op.counter);
    if (in_from != in_to) touched.insert(set->key);
    if (!in_to) return;
    auto& w = winners[set->key];
    if (!w || std::pair(w->lamp, w->peer) < std::pair(rop.lamport, rop.peer)) w = MapValue{set->value, rop.lamport, rop.peer};
  });
  MapInternalDiff d;
  for (const InternalString& k : touched) {
    auto it = winners.find(k);
    d.updated.emplace(k, it == winners.end() ? std::nullopt : it->second);
  }
  return InternalDiff(std::move(d));
}

// Counter: what the target holds beyond the source, less what it lacks.
std::expected<InternalDiff, VornError> counter_diff(OpLog& log, ContainerIdx idx, const VersionVector& from,
                                                    const VersionVector& to) {
  double sum = 0;
  visit_container_ops(log, merged(from, to), idx, [&](const VersionVector&, const RichOp& rop) {
    const FutureContent* f = rop.op.content.as_future();
    const auto* c = f ? std::get_if<FutureCounter>(f) : nullptr;
    if (!c) return;
    bool in_from = includes(from, rop.peer, rop.op.counter), in_to = includes(to, rop.peer, rop.op.counter);
    if (in_to && !in_from) sum += c->delta;
    if (in_from && !in_to) sum -= c->delta;
  });
  return InternalDiff(CounterInternalDiff{sum});
}

}  // namespace

std::expected<std::vector<RecordedContainerDiff>, VornError> DiffCalculator::calc(OpLog& log,
                                                                                  const VersionVector& from,
                                                                                  const VersionVector& to) {
  std::vector<IdSpan> spans = to.sub_iter(from);
  for (const IdSpan& s : from.sub_iter(to)) spans.push_back(s);
  std::vector<RecordedContainerDiff> out;
  for (ContainerIdx idx : touched_containers(log, spans)) {
    std::expected<InternalDiff, VornError> d = std::unexpected(VornError::NotImplemented{"diff of this container kind"});
    switch (idx.kind().kind()) {
      case ContainerType::Kind::Text: d = text_diff(log, idx, from, to); break;
      case ContainerType::Kind::Map: d = map_diff(log, idx, from, to); break;
      case ContainerType::Kind::Counter: d = counter_diff(log, idx, from, to); break;
      default: break;
    }
    if (!d) return std::unexpected(d.error());
    out.push_back(RecordedContainerDiff{idx, false, mode_, DiffPayload(std::move(*d))});
  }
  return out;
}

}  // namespace vorn
