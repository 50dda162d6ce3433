#include "engine/diff/diff_calculator.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/container/richtext/tracker/movable_list_replay.h"
#include "engine/common/fault.h"
#include "engine/diff/container_calculators.h"
#include "engine/diff/diff_walk.h"

namespace vorn {

namespace {

constexpr const char* kBadMarkRange = "a style mark whose end lies before its start";
constexpr const char* kStyleEndWithoutStart = "a style end without its style start";

}  // namespace

SequenceDiffCalculator::SequenceDiffCalculator(ContainerIdx idx, const VersionVector& base)
    : idx_(idx), kind_(idx.kind().kind()) {
  tracker_.set_versions(base, base);
}

std::expected<void, VornError> SequenceDiffCalculator::apply_op(OpLog& log, const Op& op, IdFull id,
                                                               std::uint32_t from, std::uint32_t to,
                                                               const VersionVector& vv) {
  const ListOp* l = op.content.as_list();
  if (!l) return {};
  // Only an op made at the counted version moves the count. The tracker
  // stands there after one, so the next is one when it needs no switch;
  // otherwise entries in another order only cost the count.
  const bool stood = tracker_.checkout(vv, false);
  if (counted_.valid && (counted_.at_tracker ? stood : vv.same_in_order(counted_.to)))
    count_over(*l, id.id(), from, to);
  else
    counted_.at_tracker = false;
  if (kind_ == ContainerType::Kind::List) return apply_list_op_to_tracker(tracker_, id, *l);
  if (const auto* ins = l->get<ListInsertText>()) {
    if (from >= to || to > ins->unicode_len) fault("text slice out of range");
    return tracker_.insert(id, ins->pos + from, RichtextChunk::text(ins->unicode_start + from, ins->unicode_start + to));
  }
  if (const auto* del = l->get<DeleteSpanWithId>())
    return tracker_.delete_(id.id(), del->id_start, static_cast<std::uint32_t>(del->span.start()),
                            static_cast<std::uint32_t>(del->span.len()), !del->span.is_forward());
  if (const auto* mark = l->get<ListStyleStart>()) {
    if (mark->end < mark->start || mark->end == UINT32_MAX)
      return std::unexpected(VornError::DecodeError{kBadMarkRange});
    auto sid = static_cast<std::uint32_t>(styles_.size());
    styles_.push_back(std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, mark->key, mark->value, mark->info}));
    auto r = tracker_.insert(id, mark->start, RichtextChunk::style_anchor(sid, AnchorType::Start));
    if (!r) {
      styles_.pop_back();
      return r;
    }
    mark_starts_[id.id()] = MarkStart{sid, mark->end};
    return {};
  }
  if (l->get<ListStyleEnd>()) return apply_style_end(log, id);
  return {};
}

std::expected<void, VornError> SequenceDiffCalculator::seed_root_text(EngineArena& arena,
                                                                      const std::vector<RichtextElem>& elems) {
  std::vector<Tracker::SeedSpan> spans;
  spans.reserve(elems.size());
  std::unordered_map<const StyleOp*, std::uint32_t> root_styles;
  for (const RichtextElem& e : elems) {
    if (const TextChunk* t = as_text(e)) {
      AllocatedStr a = arena.alloc_str(t->as_str());
      spans.push_back(Tracker::SeedSpan{t->id, RichtextChunk::text(a.unicode_start, a.unicode_end)});
    } else if (const StyleAnchor* s = as_anchor(e)) {
      // An end anchor is the second atom of its style op; both anchors of a
      // style carry one index into the styles the diff hands out.
      const auto end = static_cast<std::uint32_t>(s->anchor_type == AnchorType::End);
      IdFull id{s->style->peer, s->style->lamport + end, s->style->cnt + static_cast<Counter>(end)};
      auto [at, fresh] = root_styles.try_emplace(s->style.get(), static_cast<std::uint32_t>(styles_.size()));
      if (fresh) styles_.push_back(s->style);
      spans.push_back(Tracker::SeedSpan{id, RichtextChunk::style_anchor(at->second, s->anchor_type)});
    }
  }
  return tracker_.seed(spans);
}

std::expected<void, VornError> SequenceDiffCalculator::seed_root_list(EngineArena& arena,
                                                                      const std::vector<ListElem>& elems) {
  std::vector<Tracker::SeedSpan> spans;
  spans.reserve(elems.size());
  for (const ListElem& e : elems) {
    SliceRange r = arena.alloc_values({e.value});
    spans.push_back(Tracker::SeedSpan{e.id, RichtextChunk::text(r.start, r.end)});
  }
  return tracker_.seed(spans);
}

// The end anchor follows its start op: one counter before it, in the same
// change. A walk that began between the two finds the start in the history.
std::expected<void, VornError> SequenceDiffCalculator::apply_style_end(OpLog& log, IdFull id) {
  ID start_id{id.peer, id.counter - 1};
  auto found = id.counter > 0 ? mark_starts_.find(start_id) : mark_starts_.end();
  if (found == mark_starts_.end()) {
    std::optional<OpRef> op = id.counter > 0 ? log.get_op_containing(start_id) : std::nullopt;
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

std::expected<RichtextElem, VornError> SequenceDiffCalculator::rich_insert_value(EngineArena& arena,
                                                                               const RopeDiffItem& item) const {
  // Text first: what an insert mostly is, read without unpacking the chunk.
  if (item.chunk.is_text()) {
    IdFull first{item.id.peer, item.lamport.value_or(0), item.id.counter};
    return RichChunk(arena.text_chunk(item.chunk.start, item.chunk.end, first));
  }
  RichtextChunk::Value content = item.chunk.value();
  if (const auto* anchor = std::get_if<RichtextChunk::StyleAnchor>(&content); anchor && anchor->id < styles_.size())
    return RichChunk(StyleAnchor{styles_[anchor->id], anchor->anchor_type});
  return std::unexpected(VornError::NotImplemented{"text content the history does not hold"});
}

std::expected<void, VornError> SequenceDiffCalculator::known_inserts(OpLog& log, const RopeDiffItem& item,
                                                                     std::vector<RopeDiffItem>& out) const {
  const VornError missing = VornError::NotImplemented{"text content the history does not hold"};
  ID at = item.id;
  std::uint32_t left = item.chunk.len();
  while (left > 0) {
    std::optional<OpRef> found = log.get_op_containing(at);
    if (!found) return std::unexpected(missing);
    const Op& op = found->op();
    const ListOp* l = op.container.raw == idx_.raw ? op.content.as_list() : nullptr;
    if (!l || at.counter < op.counter) return std::unexpected(missing);
    const auto off = static_cast<std::uint32_t>(at.counter - op.counter);
    std::uint32_t start = 0, len = 0;
    if (const auto* ins = l->get<ListInsertText>()) {
      start = ins->unicode_start;
      len = ins->unicode_len;
    } else if (const auto* list_ins = l->get<ListInsert>()) {
      start = list_ins->slice.start;
      len = list_ins->slice.end - list_ins->slice.start;
    } else {
      return std::unexpected(missing);
    }
    if (off >= len) return std::unexpected(missing);
    const std::uint32_t n = std::min(left, len - off);
    const Change& c = found->change();
    RopeDiffItem piece;
    piece.kind = RopeDiffItem::Kind::Insert;
    piece.chunk = RichtextChunk::text(start + off, start + off + n);
    piece.id = at;
    piece.lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(at.counter - c.id.counter));
    out.push_back(std::move(piece));
    at.counter += static_cast<Counter>(n);
    left -= n;
  }
  return {};
}

std::expected<InternalDiff, VornError> SequenceDiffCalculator::calculate_diff(OpLog& log, const DiffVersions& v) {
  EngineArena& arena = log.arena();
  // The checkouts below move the tracker away from the counted version.
  counted_.at_tracker = false;
  // From the empty version (an import into a fresh document) the inserts
  // come straight from the rope.
  std::optional<std::vector<RopeDiffItem>> inserts;
  if (v.from.empty()) inserts = tracker_.diff_from_empty(v.to);
  std::optional<RopeDiffWalk> rope_walk;
  if (!inserts) rope_walk.emplace(tracker_.diff(v.from, v.to));
  struct Items {
    std::optional<std::vector<RopeDiffItem>>& inserts;
    std::optional<RopeDiffWalk>& rope_walk;
    std::size_t at = 0;
    std::optional<RopeDiffItem> next() {
      if (rope_walk) return rope_walk->next();
      if (at == inserts->size()) return std::nullopt;
      return std::move((*inserts)[at++]);
    }
  } walk{inserts, rope_walk};
  std::vector<RopeDiffItem> pieces;
  if (kind_ == ContainerType::Kind::List) {
    ListRawDiff out;
    while (auto item = walk.next()) {
      switch (item->kind) {
        case RopeDiffItem::Kind::Retain: out.push_back(ListRawItem::retain(item->len)); break;
        case RopeDiffItem::Kind::Delete: out.push_back(ListRawItem::del(item->len)); break;
        case RopeDiffItem::Kind::Insert: {
          pieces.clear();
          if (item->chunk.is_unknown()) {
            if (auto found = known_inserts(log, *item, pieces); !found) return std::unexpected(found.error());
          } else {
            pieces.push_back(std::move(*item));
          }
          for (const RopeDiffItem& piece : pieces) {
            if (!piece.chunk.is_text())
              return std::unexpected(VornError::NotImplemented{"list content the history does not hold"});
            out.push_back(ListRawItem::insert_range(piece.chunk.start, piece.chunk.end,
                                                    IdFull{piece.id.peer, piece.lamport.value_or(0), piece.id.counter}));
          }
          break;
        }
      }
    }
    return InternalDiff(std::move(out));
  }
  if (inserts) {
    // Only inserts, in order: the delta is built in one pass.
    std::vector<RichtextDeltaItem> values;
    values.reserve(inserts->size());
    for (RopeDiffItem& item : *inserts) {
      auto value = rich_insert_value(arena, item);
      if (!value) return std::unexpected(value.error());
      values.push_back(RichtextDeltaItem::replace(std::move(*value)));
    }
    return InternalDiff(RichtextRawDiff::from_pushed_replaces(std::move(values)));
  }
  RichtextRawDiff out;
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain: out.push_retain(item->len); break;
      case RopeDiffItem::Kind::Delete: out.push(RichtextDeltaItem::deletion(item->len)); break;
      case RopeDiffItem::Kind::Insert: {
        pieces.clear();
        if (item->chunk.is_unknown()) {
          if (auto found = known_inserts(log, *item, pieces); !found) return std::unexpected(found.error());
        } else {
          pieces.push_back(std::move(*item));
        }
        for (const RopeDiffItem& piece : pieces) {
          auto value = rich_insert_value(arena, piece);
          if (!value) return std::unexpected(value.error());
          out.push(RichtextDeltaItem::replace(std::move(*value)));
        }
        break;
      }
    }
  }
  return InternalDiff(std::move(out));
}

bool SequenceDiffCalculator::sole_insert_diff(OpLog& log, const DiffVersions& v, IdFull id, RichtextChunk content,
                                              RichtextSoleEdit& out, const ReentrantLock::Hold* held) {
  if (kind_ != ContainerType::Kind::Text || !content.is_text() || content.len() == 0 || v.from.empty())
    return false;
  // At the target every other element stands as at the source, so the rope
  // walk would give the run before the new span, then the span.
  auto at_insert = [&] { return tracker_.present_run(id.id(), content.len()); };
  // The tracker stays where the insert left it when the target's other
  // elements can be counted from there: the next import made beside the
  // same local edits then finds them retreated already.
  const bool counted = counted_.valid && counted_.end.counter > counted_.start.counter;
  counted_.valid = false;
  std::optional<std::uint64_t> before;
  bool runs_on = false;
  if (std::optional<Cursor> at = at_insert()) {
    // The run's last element comes just before the insert, or only what
    // is deleted for good lies between: the run's count holds for it. Most
    // often the insert continues the run in its span.
    const ID run_last{counted_.end.peer, static_cast<Counter>(counted_.end.counter - 1)};
    if (counted && (at->offset >= 1 ? counted_.end == id.id() : tracker_.follows(run_last, *at)) &&
        (v.from.same_in_order(counted_.to) || v.from == counted_.to)) {
      before = counted_.before_end;
      runs_on = counted_.end == id.id();
    }
    if (!before) before = tracker_.active_before_at(v.to, *at);
  }
  if (!before) {
    tracker_.checkout(v.to, false);
    std::optional<Cursor> at = at_insert();
    if (!at) return false;
    std::uint64_t n = 0;
    tracker_.rope().tree().prefix_cache_before_leaf(
        *at, [&](const RopeCache& c) { n += static_cast<std::uint32_t>(c.active_len); },
        [&](const FugueSpan&, std::uint64_t off) { n += off; });
    before = n;
  }
  counted_.to = v.to;
  counted_.at_tracker = false;
  if (!runs_on) counted_.start = id.id();
  counted_.end = ID{id.peer, static_cast<Counter>(id.counter + static_cast<Counter>(content.len()))};
  counted_.before_end = *before + content.len();
  counted_.valid = true;
  out.retain = *before;
  out.del = 0;
  out.text = held ? log.arena().text_chunk(content.start, content.end, id, *held)
                  : log.arena().text_chunk(content.start, content.end, id);
  return true;
}

void SequenceDiffCalculator::count_over(const ListOp& l, ID id, std::uint32_t from, std::uint32_t to) {
  // A position the tracker refuses fails the walk, which drops the count
  // with the tracker. The op takes the tracker to the counted version.
  counted_.valid = false;
  counted_.at_tracker = true;
  if (const auto* ins = l.get<ListInsertText>(); ins && from < to)
    count_over_insert(id, std::uint64_t{ins->pos} + from, to - from);
  else if (const auto* del = l.get<DeleteSpanWithId>(); del && del->span.start() >= 0 && del->span.len() > 0)
    count_over_delete(id, static_cast<std::uint64_t>(del->span.start()), static_cast<std::uint32_t>(del->span.len()));
}

void SequenceDiffCalculator::count_over_insert(ID id, std::uint64_t pos, std::uint32_t n) {
  CountedInsert& c = counted_;
  const std::uint64_t at = c.before_end;
  const auto run = static_cast<std::uint64_t>(c.end.counter - c.start.counter);
  if (id.peer == c.end.peer) {
    // The run's own peer: its next op most likely types on after this.
    if (!(id == c.end && pos == at)) c.start = id;
    c.end = ID{id.peer, static_cast<Counter>(id.counter + static_cast<Counter>(n))};
    c.before_end = pos + n;
  } else if (pos < at) {
    // Text inside the run leaves only the run's part after it right
    // before the count.
    if (pos + run > at) c.start.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(at - pos));
    c.before_end = at + n;
  }
  vv_raise(c.to, id.peer, std::int64_t{id.counter} + n);
  c.valid = true;
}

void SequenceDiffCalculator::count_over_delete(ID id, std::uint64_t pos, std::uint32_t len) {
  CountedInsert& c = counted_;
  const std::uint64_t at = c.before_end, end = pos + len;
  const auto run = static_cast<std::uint64_t>(c.end.counter - c.start.counter);
  if (end <= at) {
    if (end == at) {
      // The run's last elements taken back: what is left of it ends before
      // them. Nothing left of it, nothing to count on.
      if (pos + run < at) return;
      c.end.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(len));
    } else if (end + run > at) {
      c.start.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(at - end));
    }
    c.before_end = at - len;
  } else if (pos < at) {
    // The run's last element deleted with what follows it.
    return;
  }
  vv_raise(c.to, id.peer, std::int64_t{id.counter} + len);
  c.valid = true;
}

std::optional<std::uint64_t> SequenceDiffCalculator::take_back_counted(const DiffVersions& v, const IdSpan& op) {
  // The run's elements follow each other in the text, all present at the
  // target counted: from there, the last one has the count less one
  // before it.
  if (!counted_.valid || op.counter.end - op.counter.start != 1 || counted_.end.peer != counted_.start.peer ||
      counted_.end.counter <= counted_.start.counter || v.to.get(op.peer) < op.counter.end || !(v.from == counted_.to))
    return std::nullopt;
  const ID last{counted_.end.peer, static_cast<Counter>(counted_.end.counter - 1)};
  if (!tracker_.deleted_just(op, last)) return std::nullopt;
  counted_.to = v.to;
  counted_.at_tracker = false;
  counted_.end = last;
  counted_.before_end -= 1;
  return counted_.before_end;
}

bool SequenceDiffCalculator::sole_delete_diff(const DiffVersions& v, std::span<const IdSpan> ops, InternalDiff& out) {
  RichtextSoleEdit* edit = std::get_if<RichtextSoleEdit>(&out);
  if (!edit) edit = &out.emplace<RichtextSoleEdit>();
  switch (count_sole_deletes(v, ops, *edit)) {
    case SoleDeletes::Refused: return false;
    case SoleDeletes::OneRun: return true;
    case SoleDeletes::Runs: write_deleted_runs(out.emplace<RichtextRawDiff>()); return true;
  }
  return false;
}

SequenceDiffCalculator::SoleDeletes SequenceDiffCalculator::count_sole_deletes(const DiffVersions& v,
                                                                               std::span<const IdSpan> ops,
                                                                               RichtextSoleEdit& edit) {
  if (kind_ != ContainerType::Kind::Text || v.from.empty() || ops.empty()) return SoleDeletes::Refused;
  auto sole_edit = [&](std::uint64_t before, std::uint64_t len) {
    edit.retain = before;
    edit.del = len;
    return SoleDeletes::OneRun;
  };
  // A peer taking back what it just typed: no count.
  if (ops.size() == 1)
    if (std::optional<std::uint64_t> before = take_back_counted(v, ops[0])) return sole_edit(*before, 1);
  // The runs come as the rope walk gives its deletes, one per leaf, with a
  // retain before each that has elements before it.
  if (!tracker_.deleted_runs_at(v.to, ops[0], deleted_runs_)) return SoleDeletes::Refused;
  if (ops.size() > 1 && !merge_deleted_runs(v, ops)) return SoleDeletes::Refused;
  if (deleted_runs_.size() == 1 && deleted_runs_[0].len > 0)
    return sole_edit(deleted_runs_[0].before, deleted_runs_[0].len);
  return SoleDeletes::Runs;
}

void SequenceDiffCalculator::write_deleted_runs(RichtextRawDiff& out) const {
  std::uint64_t at = 0;
  for (const Tracker::DeletedRun& run : deleted_runs_) {
    if (run.before > at) out.push_retain(run.before - at);
    out.push_delete(run.len);
    at = run.before;
  }
}

bool SequenceDiffCalculator::merge_deleted_runs(const DiffVersions& v, std::span<const IdSpan> ops) {
  // Each op's runs are counted as if it alone moved the text: they hold
  // together when every element the ops name is present at the source and
  // taken by one op (all they name is then deleted once), and no two ops
  // take from one leaf, whose pieces only one op's count orders.
  std::uint64_t named = 0, taken = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    named += static_cast<std::uint64_t>(ops[i].counter.end - ops[i].counter.start);
    if (i == 0) continue;
    if (!tracker_.deleted_runs_at(v.to, ops[i], op_runs_)) return false;
    for (const Tracker::DeletedRun& run : op_runs_)
      for (const Tracker::DeletedRun& earlier : deleted_runs_)
        if (earlier.leaf == run.leaf) return false;
    deleted_runs_.insert(deleted_runs_.end(), op_runs_.begin(), op_runs_.end());
  }
  for (const Tracker::DeletedRun& run : deleted_runs_) taken += run.len;
  if (taken != named) return false;
  const RopeTree& tree = tracker_.rope().tree();
  auto in_order = [&](const Tracker::DeletedRun& a, const Tracker::DeletedRun& b) {
    if (a.before != b.before) return a.before < b.before;
    return tree.compare_leaf_order(a.leaf, b.leaf) == std::strong_ordering::less;
  };
  std::stable_sort(deleted_runs_.begin(), deleted_runs_.end(), in_order);
  return true;
}

DiffCalculator::DiffCalculator(DiffMode mode) : mode_(mode) {}
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

void DiffCalculator::reset() { retained_.reset(); }

std::expected<void, VornError> DiffCalculator::keep_trackers_to(OpLog& log, const VersionVector& merged) {
  if (!retained_) {
    retained_ = std::make_unique<Retained>();
    if (!log.dag().shallow_root_vv().empty()) {
      auto root = log.dag().frontiers_to_vv(log.dag().shallow_root_frontiers());
      retained_->start = root ? std::move(*root) : VersionVector::from_persistent(log.dag().shallow_root_vv());
      retained_->fed = retained_->start;
    }
  }
  if (auto fed = retained_->feed(log, merged); !fed) {
    retained_.reset();
    return std::unexpected(fed.error());
  }
  return {};
}

std::expected<void, VornError> DiffCalculator::calc(OpLog& log, const VersionVector& from, const VersionVector& to,
                                                   std::vector<RecordedContainerDiff>& out,
                                                   const ReentrantLock::Hold* held, std::optional<SoleTextEdit>* sole) {
  out.clear();
  // Moving forward, the walk starts at the source and each container's
  // calculator stands in for the content before it; its cost then follows
  // the change, not the history. Otherwise the walk starts at the common
  // part and the kept trackers, which know all content, give the sequences'
  // differences.
  // An import's own move goes from where the import began to the history's
  // version, which only grew: forward with no comparison.
  const bool import_move = &to == &log.vv() && &from == log.import_start_vv();
  if (!import_move) {
    const VersionOrder order = to.partial_cmp(from);
    if (order != VersionOrder::Greater && order != VersionOrder::Equal) return calc_back(log, from, to, out, held);
  }
  // Forward, the base is the source itself and the union of the versions
  // the target: no copies of either.
  const DiffVersions v{from, to, from, DiffMode::Import, from.empty()};
  // A head of the latest version that the source already holds is one no
  // new change was built on: every new change was made beside the source,
  // and the walk from it would stop at its first step. An import with kept
  // trackers takes them whatever its changes were built on: feeding them
  // now spares the next import beside the source that work.
  bool own_changes = import_move && retained_;
  if (!own_changes && (import_move || to == log.vv()))
    log.frontiers().for_each([&](ID head) { own_changes = own_changes || from.includes_id(head); });
  // The outcomes are made only when needed, as they are costly to set up.
  std::unique_ptr<WalkOutcome> w;
  if (!own_changes) {
    w = std::make_unique<WalkOutcome>();
    if (auto first = walk(log, v, to, nullptr, WalkScope::FromBase, *w, retained_.get()); !first)
      return std::unexpected(first.error());
    if (!w->lower_base) return diff_walked(log, v, true, held, *w, nullptr, false, out);
  }
  // A change made beside the source (concurrent editing): rather than
  // walking again from the fork, which grows with the history since it, the
  // kept trackers take the new ops and answer for the texts and lists, and
  // the walk covers only the changes beyond the source. Maps and counters
  // need no more: a map state keeps the later of its own writer and the
  // walked winner. The trackers are fed only once a text or list needs them.
  // Kept with the trackers, when they exist, for the room of its slots.
  std::unique_ptr<WalkOutcome> own_across;
  if (!retained_) own_across = std::make_unique<WalkOutcome>();
  WalkOutcome& across = retained_ ? retained_->across : *own_across;
  Retained* retained = nullptr;
  bool needs_trackers = true;
  // Kept trackers that already exist are fed and used at once, in one walk
  // when they hold no more than the source. They only ever hold ops of the
  // op log (a rollback forgets them), all of which an import's source
  // holds.
  if (retained_ && (import_move || from.ge(retained_->fed))) {
    if (auto r = walk(log, v, to, retained_.get(), WalkScope::ForwardChanges, across, retained_.get(), true); !r) {
      retained_.reset();
      return std::unexpected(r.error());
    }
    retained = retained_.get();
    needs_trackers = false;
  } else if (!retained_) {
    if (auto r = walk(log, v, to, nullptr, WalkScope::ForwardChanges, across, nullptr); !r)
      return std::unexpected(r.error());
    needs_trackers = across.needs_trackers;
  }
  if (needs_trackers) {
    if (auto kept = keep_trackers_to(log, to); !kept) return std::unexpected(kept.error());
    retained = retained_.get();
    if (auto r = walk(log, v, to, retained, WalkScope::ForwardChanges, across, retained); !r)
      return std::unexpected(r.error());
  }
  // The slots stay for the next walk, which mostly notes the same text.
  if (!across.needs_full_walk) return diff_walked(log, v, true, held, across, retained, false, out, sole);
  // A movable list or a tree: the walk from the source, or from the fork,
  // lowered as it requires, when the changes were made beside the source.
  across.slots.clear();
  if (!w) {
    w = std::make_unique<WalkOutcome>();
    if (auto first = walk(log, v, to, nullptr, WalkScope::FromBase, *w, retained_.get()); !first)
      return std::unexpected(first.error());
  }
  if (!w->lower_base) return diff_walked(log, v, true, held, *w, nullptr, false, out);
  return walk_and_diff(log, MoveVersions{from, to, to, DiffMode::Import, true, held}, *w->lower_base, nullptr,
                       retained_.get(), false, out);
}

std::expected<void, VornError> DiffCalculator::calc_back(OpLog& log, const VersionVector& from,
                                                        const VersionVector& to,
                                                        std::vector<RecordedContainerDiff>& out,
                                                        const ReentrantLock::Hold* held) {
  VersionVector merged = from;
  merged.merge(to);
  const VersionVector base = meet(from, to);
  if (!retained_) {
    // No kept trackers yet (a document just loaded or replayed): trackers
    // that hold the content before the common part as unknown serve a move
    // back, the content its walk's deletes name looked up in the history,
    // so it costs the ops between the versions and not the whole history.
    // What they cannot look up (anchors, a shallow root's content, movable
    // lists) falls to the kept trackers.
    if (walk_and_diff(log, MoveVersions{from, to, merged, mode_, false}, base, nullptr, nullptr, true, out)) return {};
  }
  if (auto kept = keep_trackers_to(log, merged); !kept) return std::unexpected(kept.error());
  return walk_and_diff(log, MoveVersions{from, to, merged, mode_, false, held}, base, retained_.get(), retained_.get(),
                       false, out);
}

std::vector<RecordedContainerDiff> root_map_winners(const std::vector<Change>& changes) {
  std::vector<RecordedContainerDiff> out;
  std::vector<MapInternalDiff> maps;
  std::unordered_map<std::uint32_t, std::size_t> slot_of;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      const MapSet* set = op.content.as_map();
      if (!set) continue;
      auto [found, fresh] = slot_of.try_emplace(op.container.raw, out.size());
      if (fresh) {
        out.push_back(RecordedContainerDiff{op.container, false, DiffMode::Import, {}});
        maps.emplace_back();
      }
      const auto lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
      std::optional<MapValue>& w = maps[found->second].updated[set->key];
      if (!w || std::pair(w->lamp, w->peer) <= std::pair(lamport, c.id.peer)) w = MapValue{set->value, lamport, c.id.peer};
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].payload = DiffPayload(InternalDiff(std::move(maps[i])));
  return out;
}

}  // namespace vorn
