#include "engine/oplog/shallow_start.h"

#include <algorithm>

namespace vorn {

void StrayDeps::note(ID d) {
  auto [it, fresh] = ids.try_emplace(d.peer, d.counter);
  if (!fresh) it->second = std::min(it->second, d.counter);
}

namespace {

// Op `x` depends on `deps`. A dep outside the start's history is an op
// after the start, checked in the same pass; otherwise, with every dep in
// the start's history, only deps naming each op of the start cover it.
bool follows_start(ID x, const Frontiers& deps, const Frontiers& start, const VersionVector& start_end,
                   StrayDeps& stray) {
  bool after = false;
  deps.for_each([&](ID d) { after = after || !start_end.includes_id(d); });
  if (after) return true;
  const ID prev{x.peer, x.counter - 1};
  bool covered = true;
  start.for_each([&](ID s) { covered = covered && (deps.contains(s) || (x.counter > 0 && s == prev)); });
  if (covered) return true;
  deps.for_each([&](ID d) { stray.note(d); });
  // Without deps an op follows its peer's previous op alone, or nothing.
  if (deps.empty()) {
    if (x.counter > 0) {
      stray.note(prev);
    } else {
      stray.rootless = true;
    }
  }
  return false;
}

}  // namespace

std::expected<bool, VornError> ops_follow_start(ChangeStore& store, const Frontiers& start,
                                                const VersionVector& start_vv, const VersionVector& end_vv,
                                                StrayDeps& stray) {
  VersionVector start_end = start_vv;
  start.for_each([&](ID id) { start_end.set(id.peer, id.counter + 1); });
  bool sound = true;
  for (const IdSpan& span : end_vv.sub_iter(start_vv)) {
    auto refs = store.iter_changes_in_span(span);
    if (!refs) return std::unexpected(refs.error());
    const PeerID peer = span.peer;
    const Counter end = end_vv.get(peer);
    for (const ChangeRef& r : *refs) {
      const Change& c = r.change();
      Counter x = std::max(c.id.counter, start_vv.get(peer));
      const Counter last = std::min(c.ctr_end(), end);
      if (x >= last) continue;
      Frontiers deps = x > c.id.counter ? Frontiers(ID{peer, x - 1}) : c.deps;
      // An op of the start is in the start's state; the op after it in
      // the same change is the one to check.
      if (start.contains(ID{peer, x})) {
        if (x + 1 >= last) continue;
        deps = Frontiers(ID{peer, x});
        ++x;
      }
      if (!follows_start(ID{peer, x}, deps, start, start_end, stray)) sound = false;
    }
  }
  return sound;
}

}  // namespace vorn
