#include "engine/diff/linear_import.h"

#include <array>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "engine/container/richtext/richtext_container_state.h"
#include "engine/delta/richtext_delta.h"

namespace vorn {

namespace {

// The text's length in entity positions as the state holds it now; 0 for a
// text the state does not hold yet.
std::optional<std::uint64_t> text_entity_len(DocumentState& st, ContainerIdx idx) {
  // Mostly the text is decoded already: no look-up of its stored form.
  ContainerState* decoded = st.store().decoded_state_mut(idx);
  if (!decoded) {
    auto s = st.store().try_get_state_mut(idx);
    if (!s) return std::nullopt;
    if (!*s) return 0;
    decoded = *s;
  }
  auto* text = std::get_if<RichtextContainerState>(decoded);
  if (!text) return std::nullopt;
  text->materialize();
  return text->entity_len();
}

// A text op at the state's version, as the calculation's rope walk gives it:
// the retained run before it, then the inserted chunk or the deletion.
std::optional<RichtextSoleEdit> text_op_diff(EngineArena& arena, const ListOp& l, IdFull id, std::uint64_t len,
                                             const ReentrantLock::Hold& held) {
  if (const auto* ins = l.get<ListInsertText>()) {
    if (ins->unicode_len == 0 || ins->pos > len) return std::nullopt;
    // The op holds its text's slice, the one the arena would cut while its
    // storage has not moved since: one byte per character is ASCII, whose
    // lengths are its size, with no look-up.
    if (ins->slice.size() == ins->unicode_len && ins->slice.storage() == arena.text_storage(held))
      return RichtextSoleEdit{ins->pos, 0, TextChunk{ins->slice, ins->unicode_len, ins->unicode_len, id}};
    const std::uint32_t end = ins->unicode_start + ins->unicode_len;
    return RichtextSoleEdit{ins->pos, 0, arena.text_chunk(ins->unicode_start, end, id, held)};
  }
  if (const auto* del = l.get<DeleteSpanWithId>()) {
    const std::int64_t start = del->span.start(), n = del->span.len();
    if (n == 0 || start < 0 || static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(n) > len)
      return std::nullopt;
    return RichtextSoleEdit{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(n), {}};
  }
  return std::nullopt;
}

}  // namespace

bool read_linear_import_diffs(OpLog& log, DocumentState& st, const std::vector<Change>& changes,
                              std::vector<RecordedContainerDiff>& out, std::optional<SoleTextEdit>* sole,
                              const ReentrantLock::Hold& held) {
  out.clear();
  std::optional<Lamport> lamport = log.frontiers_to_next_lamport(log.frontiers());
  if (!lamport) return false;
  EngineArena& arena = log.arena();
  auto refuse = [&] {
    out.clear();
    return false;
  };
  // A batch touches a container or two and comes from a peer or two: short
  // scans over a few slots in place, no tables. A batch that needs more
  // takes the general path. Each container's difference is read in place
  // in `out`, in the order the containers turn up.
  constexpr std::size_t kFew = 4;
  std::array<std::pair<PeerID, Counter>, kFew> next_room;  // per peer, the counter the batch must bring
  std::span<std::pair<PeerID, Counter>> next(next_room.data(), 0);
  // The last id of the change before: each change after the first is built
  // on it alone, a version of one id, which is only ever held as that id.
  std::optional<ID> before;
  for (const Change& c : changes) {
    // Plain scans: the slots are one or two, where an unrolled search only
    // costs its set-up.
    auto at = next.begin();
    while (at != next.end() && at->first != c.id.peer) ++at;
    if (at == next.end()) {
      if (next.size() == kFew) return refuse();
      next = std::span(next_room.data(), next.size() + 1);
      next.back() = {c.id.peer, log.vv().get(c.id.peer)};
      at = next.end() - 1;
    }
    const std::size_t n = c.atom_len();
    if (c.id.counter != at->second || n == 0 || (before ? c.deps.as_single() != before : c.deps != log.frontiers()))
      return refuse();
    if (std::int64_t{c.id.counter} + static_cast<std::int64_t>(n) >= std::numeric_limits<Counter>::max() ||
        std::uint64_t{*lamport} + n >= std::numeric_limits<Lamport>::max())
      return refuse();
    for (const Op& op : c.ops) {
      const ContainerType type = op.container.kind();
      if (type.is_unknown()) return refuse();
      const auto kind = type.kind();
      auto found = out.begin();
      while (found != out.end() && found->idx != op.container) ++found;
      // The container's difference, made empty where it first turns up.
      auto slot = [&](auto empty) -> decltype(empty)* {
        if (found == out.end()) {
          if (out.size() == kFew) return nullptr;
          out.push_back(RecordedContainerDiff{op.container, false, DiffMode::Import,
                                              DiffPayload(std::in_place_type<InternalDiff>, std::move(empty))});
          found = out.end() - 1;
        }
        return &std::get<decltype(empty)>(std::get<InternalDiff>(found->payload));
      };
      const auto op_lamport = static_cast<Lamport>(*lamport + static_cast<Lamport>(op.counter - c.id.counter));
      if (kind == ContainerType::Kind::Text) {
        // One op per text: the positions of a second would be those after
        // the first, which the walk's difference folds differently.
        const ListOp* l = op.content.as_list();
        if (!l || found != out.end() || out.size() == kFew) return refuse();
        auto len = text_entity_len(st, op.container);
        if (!len) return refuse();
        auto d = text_op_diff(arena, *l, IdFull{c.id.peer, op_lamport, op.counter}, *len, held);
        if (!d) return refuse();
        if (sole && changes.size() == 1 && c.ops.size() == 1) {
          // The whole batch: nothing follows that could refuse it.
          sole->emplace(SoleTextEdit{op.container, std::move(*d)});
          continue;
        }
        // Pushed holding nothing, then filled in place: the difference is
        // not moved through a temporary.
        out.push_back(
            RecordedContainerDiff{op.container, false, DiffMode::Import, DiffPayload(std::monostate{})});
        out.back().payload.emplace<InternalDiff>(std::in_place_type<RichtextSoleEdit>, std::move(*d));
      } else if (kind == ContainerType::Kind::Map) {
        const MapSet* set = op.content.as_map();
        MapInternalDiff* map = set ? slot(MapInternalDiff{}) : nullptr;
        if (!map) return refuse();
        // Each op of the batch follows every write before it.
        map->updated[set->key] = MapValue{set->value, op_lamport, c.id.peer};
      } else if (kind == ContainerType::Kind::Counter) {
        const FutureContent* f = op.content.as_future();
        const auto* counter = f ? std::get_if<FutureCounter>(f) : nullptr;
        CounterInternalDiff* sum = counter ? slot(CounterInternalDiff{}) : nullptr;
        if (!sum) return refuse();
        sum->increment += counter->delta;
      } else {
        return refuse();
      }
    }
    // The end and the last id as the change's own would give them, its
    // length known.
    at->second = c.id.counter + static_cast<Counter>(n);
    *lamport += static_cast<Lamport>(n);
    before = c.id_last_for(n);
  }
  return true;
}

}  // namespace vorn
