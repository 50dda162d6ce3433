/*
 * Applies batches of container differences to the document state and, when recording, turns them
 * into the events observers see. apply_diff checks every text and list difference first, then
 * works from the shallowest container down, so that a parent's event can announce children before
 * their own turn comes. Children brought into view without a difference of their own still get an
 * event holding their whole state. apply_sole_edit is the short path for a single text edit when
 * nothing is recorded. Both refuse to run inside a transaction, and both move frontiers_ forward
 * only at the end.
 */
#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/common/fault.h"
#include "engine/state/document_state.h"

namespace vorn {

namespace {

constexpr const char* kDiffApplicationTarget = "vorn_internal::state";

// The children an internal difference brings in.
std::vector<ContainerID> children_of(const InternalDiff& d, EngineArena& arena) {
  std::vector<ContainerID> out;
  auto add = [&](const VornValue& v) {
    if (v.kind() == VornValue::Kind::Container) out.push_back(v.as_container());
  };
  if (const auto* list = std::get_if<ListRawDiff>(&d)) {
    for (const ListRawItem& item : *list) {
      if (item.kind != ListRawItem::Kind::Insert) continue;
      // An inserted item carries either one value of its own or a range of values kept in the
      // arena.
      if (item.value) {
        add(*item.value);
      } else {
        for (const VornValue& v : arena.get_values(item.range.first, item.range.second)) add(v);
      }
    }
  } else if (const auto* map = std::get_if<MapInternalDiff>(&d)) {
    for (const auto& [k, v] : map->updated)
      if (v && v->value) add(*v->value);
  } else if (const auto* tree = std::get_if<TreeInternalDiff>(&d)) {
    // Creating a tree node also brings in its meta map, whose id is built from the node's own peer
    // and counter.
    for (const TreeDeltaItem& item : *tree)
      if (item.action == TreeDeltaItem::Action::Create)
        out.push_back(ContainerID::normal(item.target.peer, item.target.counter, ContainerType::map()));
  } else if (const auto* ml = std::get_if<MovableListInnerDelta>(&d)) {
    for (const auto& [id, e] : ml->elements) add(e.value);
  }
  return out;
}

// The containers an event-form difference brings into view.
void children_of_event(const EventDiff& d, EngineArena& arena, std::unordered_set<std::uint32_t>& into) {
  auto add_handler = [&](const ValueOrHandler& v) {
    if (const Handler* h = v.handler()) into.insert(arena.register_container(h->id()).raw);
  };
  if (const auto* list = std::get_if<ListDelta>(&d)) {
    for (const auto& item : list->iter())
      if (const auto* r = item.as_replace())
        for (const ValueOrHandler& v : r->value) add_handler(v);
  } else if (const auto* map = std::get_if<MapDelta>(&d)) {
    for (const auto& [k, v] : map->updated)
      if (v.value) add_handler(*v.value);
  } else if (const auto* tree = std::get_if<TreeDiff>(&d)) {
    for (const TreeDiffItem& item : tree->diff)
      if (item.action == TreeDiffItem::Action::Create)
        into.insert(arena.register_container(ContainerID::normal(item.target.peer, item.target.counter, ContainerType::map())).raw);
  }
}

// True when there is nothing to tell observers. A payload that is not in event form counts as
// empty too, which is how apply_diff drops the entries it has used up.
bool is_empty_event(const DiffPayload& p) {
  const auto* e = std::get_if<EventDiff>(&p);
  if (!e) return true;
  if (const auto* l = std::get_if<ListDelta>(e)) return l->is_empty();
  if (const auto* t = std::get_if<TextEventDelta>(e)) return t->is_empty();
  if (const auto* m = std::get_if<MapDelta>(e)) return m->updated.empty();
  if (const auto* tr = std::get_if<TreeDiff>(e)) return tr->diff.empty();
  // Rounding noise is not an event: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, which is below this
  // bound.
  if (const auto* c = std::get_if<CounterDiff>(e)) return std::fabs(c->value) < 2.220446049250313e-16;
  return true;
}

}  // namespace

// Drops cached is_deleted answers that the coming change may overturn. A checkout can bring
// deleted containers back, so it clears everything; the other modes keep the entries marked dead.
void DocumentState::forget_dead_containers(DiffMode mode) {
  if (dead_containers_.empty()) return;  // the common case: no walk, no call
  if (mode == DiffMode::Checkout) {
    dead_containers_.clear();
  } else {
    std::erase_if(dead_containers_, [](const auto& e) { return !e.second; });
  }
}

void DocumentState::warn_not_in_arena(ContainerIdx idx) {
  KLOG_WARN(kDiffApplicationTarget,
            fmt::format("{} is not in arena. It could be a dangling container that was deleted before the shallow "
                        "start version.",
                        debug_string(arena_.idx_to_id(idx))));
}

// Gives the length a text difference must fit. An empty optional means the container holds another
// kind of state and there is nothing to check, while the outer error means its state could not be
// read.
std::expected<std::optional<std::uint64_t>, VornError> DocumentState::text_len_to_check(ContainerIdx idx) {
  // A text the store does not hold yet starts empty.
  auto st = store_.get_state(idx);
  if (!st) return std::unexpected(st.error());
  const auto* text = *st ? std::get_if<RichtextContainerState>(*st) : nullptr;
  if (*st && !text) return std::nullopt;
  return text ? text->entity_len() : 0;
}

// Differences that are not one of the two text forms pass unchecked.
std::expected<void, VornError> DocumentState::check_text_diff(ContainerIdx idx, const InternalDiff& diff) {
  const auto* rope = std::get_if<RichtextRawDiff>(&diff);
  const auto* edit = rope ? nullptr : std::get_if<RichtextSoleEdit>(&diff);
  if (!rope && !edit) return {};
  auto length = text_len_to_check(idx);
  if (!length) return std::unexpected(length.error());
  if (!*length) return {};
  return rope ? RichtextContainerState::check_diff(*rope, **length) : RichtextContainerState::check_edit(*edit, **length);
}

// Does for one text edit what apply_diff does for a batch, without building lists or events. The
// edit is checked against the text's length before any state changes, so a failed check leaves the
// document as it was.
std::expected<void, VornError> DocumentState::apply_sole_edit(ContainerIdx idx, RichtextSoleEdit&& edit,
                                                              const Frontiers& new_version, DiffMode mode) {
  if (in_txn_) return std::unexpected(VornError::TransactionError{kApplyDiffInTxn});
  if (recording_) fault("internal error: a recorded batch applied as a sole edit");
  // The check apply_diff makes before anything changes, on the decoded
  // state when there is one, as there mostly is.
  ContainerState* st = store_.decoded_state_mut(idx);
  RichtextContainerState* text = st ? std::get_if<RichtextContainerState>(st) : nullptr;
  std::optional<std::uint64_t> length;  // none for a container of another kind
  if (text) {
    length = text->entity_len();
  } else if (!st) {
    auto found = text_len_to_check(idx);
    if (!found) return std::unexpected(found.error());
    length = *found;
  }
  if (length)
    if (auto ok = RichtextContainerState::check_edit(edit, *length); !ok) return ok;
  forget_dead_containers(mode);
  // The steps apply_diff takes for this one difference: a text brings in no
  // child, and nothing records the event.
  if (settled_text_ != idx && arena_.get_depth(idx) == 0) {
    warn_not_in_arena(idx);
  } else {
    if (mode == DiffMode::Import) {
      // An import may still be undone, so the text is noted apart and does not become the settled
      // one.
      found_text_ = idx;
    } else {
      // No undo follows a checkout; a failed snapshot import resets all.
      settled_text_ = idx;
    }
    // No decoded state was at hand, so it is loaded now, after the check has passed.
    if (!st) {
      auto loaded = store_.get_state_mut(idx);
      if (!loaded) return std::unexpected(loaded.error());
      st = *loaded;
    }
    if (text) {
      text->apply_edit(std::move(edit));
    } else {
      vorn::apply_sole_edit(*st, std::move(edit));
    }
  }
  // The version moves on even when the edit was skipped as dangling.
  frontiers_ = new_version;
  return {};
}

// Applies a batch in three stages: check, apply in depth order, then send out events for revived
// containers still waiting. The batch must own its list, because the entries are moved out and
// rewritten in place.
std::expected<void, VornError> DocumentState::apply_diff(RecordedDocDiff diff, DiffMode mode) {
  if (in_txn_) return std::unexpected(VornError::TransactionError{kApplyDiffInTxn});
  const bool recording = recording_;
  auto* owned = std::get_if<0>(&diff.diffs);
  if (!owned) fault("internal error: apply_diff was handed a shared list of differences");
  std::vector<RecordedContainerDiff> diffs = std::move(*owned);
  owned->clear();

  // Every list and text difference against its list or text, before
  // anything changes.
  for (const RecordedContainerDiff& d : diffs) {
    const auto* internal = std::get_if<InternalDiff>(&d.payload);
    if (!internal) continue;
    if (auto ok = check_text_diff(d.idx, *internal); !ok) return ok;
    const auto* list_diff = std::get_if<ListRawDiff>(internal);
    if (!list_diff) continue;
    auto st = store_.get_state(d.idx);
    if (!st) return std::unexpected(st.error());
    if (*st) {
      if (const auto* list = std::get_if<ListState>(*st)) {
        auto ok = list->check_diff(*list_diff);
        if (!ok) return std::unexpected(ok.error());
      }
    } else if (d.idx.kind() == ContainerType::list()) {
      // A list the store does not hold yet is checked as an empty one.
      auto ok = ListState(d.idx).check_diff(*list_diff);
      if (!ok) return std::unexpected(ok.error());
    }
  }

  forget_dead_containers(mode);
  pre_txn(diff.origin, diff.trigger);

  // Depth order, unknown depths first, stable. An import of a small update
  // touches one container: no order or sort buffer.
  using DepthAt = std::pair<std::uint16_t, std::size_t>;
  DepthAt only{};
  std::vector<DepthAt> many;
  std::span<const DepthAt> order;
  if (diffs.size() == 1) {
    only = {arena_.get_depth(diffs[0].idx), 0};
    order = {&only, 1};
  } else {
    many.reserve(diffs.size());
    for (std::size_t i = 0; i < diffs.size(); ++i) many.emplace_back(arena_.get_depth(diffs[i].idx), i);
    // Parents come before their children, and equal depths keep the batch's order: depths 2, 0, 1,
    // 1 are visited as entries 1, 2, 3, 0.
    std::stable_sort(many.begin(), many.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order = many;
  }

  // Only a recorded batch keeps the differences applied, as its event.
  std::vector<RecordedContainerDiff> out;
  if (recording) out.reserve(diffs.size());
  // Containers that events have brought into view: revive_now holds those at the depth being
  // worked on, revive_next those one level below. Only recording fills them, so otherwise both
  // stay empty.
  std::unordered_set<std::uint32_t> revive_now, revive_next;
  std::uint16_t last_depth = 0;

  // Emits a container's whole state as its event and queues its children. With keep_empty,
  // revive_now already stands for the child level, so children go there; in the final drain they
  // go to revive_next.
  auto revive = [&](std::uint32_t raw, bool keep_empty) -> std::expected<void, VornError> {
    ContainerIdx idx{raw};
    auto st = store_.get_state_mut(idx);
    if (!st) return std::unexpected(st.error());
    if (is_state_empty(**st)) return {};
    EventDiff whole = to_diff(**st, arena_);
    children_of_event(whole, arena_, keep_empty ? revive_now : revive_next);
    RecordedContainerDiff r{idx, true, DiffMode::Checkout, std::move(whole)};
    if (keep_empty || !is_empty_event(r.payload)) out.push_back(std::move(r));
    return {};
  };

  for (auto [depth, i] : order) {
    RecordedContainerDiff& d = diffs[i];
    if (depth == 0) {
      warn_not_in_arena(d.idx);
      continue;
    }
    // Moves down one level at a time. Going from depth 1 to 3, children found at 1 become current
    // at 2, are revived on the next turn, and their own children are current at 3.
    while (last_depth < depth) {
      if (revive_now.empty() && revive_next.empty()) {
        last_depth = depth;
        break;
      }
      // The set is taken out before the loop because revive inserts into revive_now while it runs.
      std::unordered_set<std::uint32_t> to_create = std::move(revive_now);
      revive_now = std::move(revive_next);
      revive_next.clear();
      for (std::uint32_t raw : to_create) {
        auto ok = revive(raw, true);
        if (!ok) return ok;
      }
      ++last_depth;
    }
    // The difference is read where it lies; what replaces it is the event
    // form when recording, else nothing.
    if (std::holds_alternative<std::monostate>(d.payload)) {
      // An entry without a difference changes no state; it only asks for an event that shows the
      // container whole.
      if (recording) {
        auto st = store_.get_state_mut(d.idx);
        if (!st) return std::unexpected(st.error());
        EventDiff whole = to_diff(**st, arena_);
        children_of_event(whole, arena_, revive_next);
        d.payload = std::move(whole);
      }
    } else if (auto* internal = std::get_if<InternalDiff>(&d.payload)) {
      // Child containers must exist in the store before the parent's state refers to them.
      for (const ContainerID& child : children_of(*internal, arena_)) {
        auto ok = store_.get_or_create(child);
        if (!ok) return ok;
      }
      auto st = store_.get_state_mut(d.idx);
      if (!st) return std::unexpected(st.error());
      DiffApplyContext entry_ctx{&arena_, d.mode};
      if (recording) {
        EventDiff converted;
        // Observers have no earlier content for a container that comes back into view, so the
        // event is its whole state after the change. A revived list of three that gains one
        // element reports four, not one insertion.
        if (d.revived || revive_now.contains(d.idx.raw)) {
          vorn::apply_diff(**st, std::move(*internal), entry_ctx);
          converted = to_diff(**st, arena_);
        } else {
          converted = apply_diff_and_convert(**st, std::move(*internal), entry_ctx);
        }
        children_of_event(converted, arena_, revive_next);
        d.payload = std::move(converted);
      } else {
        vorn::apply_diff(**st, std::move(*internal), entry_ctx);
        d.payload = std::monostate{};
      }
    } else {
      fault("internal error: an event-form difference handed to apply_diff");
    }
    // The container has had its event, so it must not be revived again at the next level.
    if (!revive_now.empty()) revive_now.erase(d.idx.raw);
    if (!is_empty_event(d.payload)) out.push_back(std::move(d));
  }
  // Revived containers below the deepest difference are still waiting here. Each round emits one
  // level and queues the next, until no children are left.
  while (!revive_now.empty() || !revive_next.empty()) {
    std::unordered_set<std::uint32_t> to_create = std::move(revive_now);
    revive_now.clear();
    for (std::uint32_t raw : to_create) {
      auto ok = revive(raw, false);
      if (!ok) return ok;
    }
    revive_now = std::move(revive_next);
    revive_next.clear();
  }

  if (!recording) {
    // Nothing keeps the batch: its version moves into the state.
    if (auto* own = std::get_if<Frontiers>(&diff.new_version)) {
      frontiers_ = std::move(*own);
    } else {
      frontiers_ = diff.version();
    }
    return {};
  }
  diff.diffs = std::move(out);
  // The version is copied before record_diff, which takes the batch over.
  frontiers_ = diff.version();
  record_diff(std::move(diff));
  return {};
}

}  // namespace vorn
