#include "engine/version/frontiers.h"

#include <algorithm>

namespace vorn {

Frontiers Frontiers::from_ids(const std::vector<ID>& ids) {
  Frontiers f;
  if (ids.size() == 1) {
    f.v_ = ids.front();
  } else if (ids.size() > 1) {
    std::unordered_map<PeerID, Counter> many;
    for (const ID& id : ids) {
      auto [it, inserted] = many.emplace(id.peer, id.counter);
      if (!inserted) it->second = std::max(it->second, id.counter);
    }
    f.v_ = std::move(many);
  }
  return f;
}

std::size_t Frontiers::size() const {
  if (empty()) return 0;
  if (std::holds_alternative<ID>(v_)) return 1;
  return std::get<2>(v_).size();
}

std::vector<ID> Frontiers::sorted_ids() const {
  std::vector<ID> out;
  if (const auto* one = std::get_if<ID>(&v_)) out.push_back(*one);
  if (const auto* many = std::get_if<2>(&v_))
    for (const auto& [p, c] : *many) out.push_back(ID{p, c});
  std::sort(out.begin(), out.end());
  return out;
}

void debug_fmt(DebugFmt& f, const Frontiers& fr) { f.tuple("Frontiers").field(fr.sorted_ids()).finish(); }

void debug_fmt(DebugFmt& f, const VersionVector& vv) { f.tuple("VersionVector").field(vv.ends).finish(); }

}  // namespace vorn
