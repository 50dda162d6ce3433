/*
 * Turns the differences gathered while recording into document events. record_diff fills the
 * batch; a change of origin or trigger, or a call to take_events, closes it, folds it to one
 * difference per container and queues one event. Closing a batch moves start_version_ to that
 * event's end, so the next event continues from there. For an imported state, the live containers
 * are recorded as one batch that goes through the same steps.
 */
#include <algorithm>
#include <expected>
#include <unordered_map>

#include "engine/common/fault.h"
#include "engine/state/document_state.h"

namespace vorn {

namespace {

// The later difference applied to the result of the earlier one.
void compose_event(EventDiff& kept, EventDiff next) {
  // The std::get calls below rely on both variants holding the same alternative.
  if (kept.index() != next.index()) fault("internal error: two kinds of difference for one container");
  if (auto* l = std::get_if<ListDelta>(&kept)) {
    l->compose(std::get<ListDelta>(next));
  } else if (auto* t = std::get_if<TextEventDelta>(&kept)) {
    t->compose(std::get<TextEventDelta>(next));
  } else if (auto* m = std::get_if<MapDelta>(&kept)) {
    // The later entry is what the state holds now: a checkout back to an
    // older writer, or a removal (marked with the greatest lamport) undone
    // by the move after it, must not leave the earlier entry standing.
    for (auto& [k, v] : std::get<MapDelta>(next).updated) m->updated.insert_or_assign(k, std::move(v));
  } else if (auto* tr = std::get_if<TreeDiff>(&kept)) {
    // Tree items are appended, not merged, so they keep the order in which they happened.
    for (TreeDiffItem& item : std::get<TreeDiff>(next).diff) tr->diff.push_back(std::move(item));
  } else if (auto* c = std::get_if<CounterDiff>(&kept)) {
    // Counter differences are increments and add up: +2 followed by -5 is kept as -3.
    c->value += std::get<CounterDiff>(next).value;
  }
  // Unknown: one content-free difference stands for both.
}

}  // namespace

void DocumentState::end_batch_unless_same(const InternalString& origin, EventTrigger trigger) {
  // pre_txn calls this only with a non-empty batch, so back() is valid.
  const RecordedDocDiff& last = batch_.back();
  if (!(last.origin == origin) || last.trigger != trigger) convert_batch_into_event();
}

void DocumentState::convert_batch_into_event() {
  if (batch_.empty()) return;
  std::vector<RecordedDocDiff> batch = std::move(batch_);
  batch_.clear();
  if (!start_version_) fault("internal error: a batch without its start version");
  Frontiers from = std::move(*start_version_);
  // The event ends at the last difference's version, while origin and trigger can come from the
  // first, since pre_txn splits batches where either changes.
  Frontiers to = batch.back().version();
  start_version_ = to;
  InternalString origin = batch.front().origin;
  EventTrigger trigger = batch.front().trigger;

  struct Kept {
    EventDiff diff;
    ContainerPath path;
  };
  std::unordered_map<std::uint32_t, Kept> kept;
  // The map has no order of its own. This list keeps the order of first appearance, which the
  // stable sort below preserves among equal keys.
  std::vector<std::uint32_t> order;
  for (const RecordedDocDiff& d : batch) {
    for (const RecordedContainerDiff& c : d.diff_list()) {
      const auto* e = std::get_if<EventDiff>(&c.payload);
      if (!e) fault("internal error: a recorded difference not in event form");
      if (auto it = kept.find(c.idx.raw); it != kept.end()) {
        compose_event(it->second.diff, *e);
        continue;
      }
      // The path is looked up in the state as it is now, not as it was when the difference was
      // recorded. A container without a place now is left out of the event.
      auto path = resolve_path(c.idx);
      if (!path) continue;
      kept.emplace(c.idx.raw, Kept{*e, std::move(*path)});
      order.push_back(c.idx.raw);
    }
  }
  std::vector<ContainerEvent> containers;
  containers.reserve(order.size());
  for (std::uint32_t raw : order) {
    Kept& k = kept.at(raw);
    ContainerIdx idx{raw};
    auto id = arena_.idx_to_id(idx);
    if (!id) fault("internal error: a recorded container the arena does not hold");
    bool unknown = id->container_type().is_unknown();
    containers.push_back(ContainerEvent{*id, idx, std::move(k.path), unknown, std::move(k.diff)});
  }
  // Ancestors first: shorter paths, then roots, then normal ids by counter.
  std::stable_sort(containers.begin(), containers.end(), [](const ContainerEvent& a, const ContainerEvent& b) {
    auto key = [](const ContainerEvent& e) {
      return std::tuple(e.path.size(), e.id.is_root() ? 0 : 1, e.id.is_root() ? 0 : e.id.counter());
    };
    return key(a) < key(b);
  });
  // The event is queued even when no container was kept, so the version step is still reported.
  events_.push_back(DocEvent{std::move(from), std::move(to), std::move(origin), trigger, std::move(containers)});
}

void DocumentState::reset_for_snapshot_import() {
  const bool was_recording = recording_;
  frontiers_ = Frontiers();
  // The new store shares the existing arena and style configuration; arena_, peer_ and
  // shallow_root_ are not reset here.
  store_ = ContainerStore(arena_, text_style_config_);
  changed_in_txn_.clear();
  in_txn_ = false;
  events_.clear();
  batch_.clear();
  start_version_.reset();
  recording_ = false;
  if (was_recording) {
    recording_ = true;
    start_version_ = frontiers_;
  }
  // Swapping with a temporary also gives back the map's buckets, which clear() may keep.
  std::unordered_map<std::uint32_t, bool>().swap(dead_containers_);
  alive_cache_.reset();
  settled_text_.reset();
  found_text_.reset();
}

std::expected<void, VornError> DocumentState::record_imported_state(const InternalString& origin) {
  if (!recording_) return {};
  auto alive = ensure_alive_containers();
  if (!alive) return std::unexpected(alive.error());
  std::vector<ContainerIdx> live((*alive)->begin(), (*alive)->end());
  // A fixed order: the event sorts by path, equal paths keep this one.
  std::sort(live.begin(), live.end(), [](ContainerIdx a, ContainerIdx b) { return a.raw < b.raw; });
  RecordedDocDiff batch;
  batch.origin = origin;
  batch.trigger = EventTrigger::Import;
  std::vector<RecordedContainerDiff> diffs;
  for (ContainerIdx idx : live) {
    // A state that fails to decode returns its error before anything has been added to the batch.
    auto st = store_.get_state_mut(idx);
    if (!st) return std::unexpected(st.error());
    if (is_state_empty(**st)) continue;
    diffs.push_back(RecordedContainerDiff{idx, false, DiffMode::Checkout, to_diff(**st, arena_)});
  }
  batch.diffs = std::move(diffs);
  batch.new_version = frontiers_;
  // Must run before record_diff, which faults if the open batch has another trigger.
  pre_txn(batch.origin, batch.trigger);
  record_diff(std::move(batch));
  return {};
}

std::vector<DocEvent> DocumentState::take_events() {
  if (!recording_) return {};
  // The open batch is closed first, so its changes are part of the events handed out.
  convert_batch_into_event();
  return std::exchange(events_, {});
}

}  // namespace vorn
