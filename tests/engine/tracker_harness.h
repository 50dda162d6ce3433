#pragma once

// A text replica over a Tracker for tests: inserted text lives in one arena
// of code points that the tracker's chunks index.

#include <string>
#include <vector>

#include "engine/container/richtext/tracker/tracker.h"

namespace vorn::test_support {

struct TextArena {
  std::u32string chars;
  RichtextChunk add(const std::u32string& s) {
    auto start = static_cast<std::uint32_t>(chars.size());
    chars += s;
    return RichtextChunk::text(start, static_cast<std::uint32_t>(chars.size()));
  }
  std::u32string of(const RichtextChunk& c) const { return chars.substr(c.start, c.end - c.start); }
};

// The known text present in the tracker's current version.
inline std::u32string tracker_text(const Tracker& t, const TextArena& arena) {
  std::u32string out;
  for (const FugueSpan& s : t.active_spans())
    if (s.content.is_text()) out += arena.of(s.content);
  return out;
}

// Applies diff items to a sequence of elements (unknown content as '?').
inline void apply_items(std::u32string& doc, RopeDiffWalk walk, const TextArena& arena) {
  std::size_t at = 0;
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain:
        at += item->len;
        break;
      case RopeDiffItem::Kind::Delete:
        doc.erase(at, item->len);
        break;
      case RopeDiffItem::Kind::Insert: {
        std::u32string s = item->chunk.is_text() ? arena.of(item->chunk) : std::u32string(item->chunk.len(), U'?');
        doc.insert(at, s);
        at += s.size();
        break;
      }
    }
  }
}

// Per element: id and status, in rope order.
inline std::vector<std::tuple<PeerID, Counter, bool, int>> element_statuses(const Tracker& t) {
  std::vector<std::tuple<PeerID, Counter, bool, int>> out;
  for (const FugueSpan& s : t.rope().tree().iter()) {
    if (s.id.peer == FugueSpan::kUnknownPeer) continue;
    for (std::uint32_t k = 0; k < s.len(); ++k)
      out.emplace_back(s.id.peer, s.id.counter + static_cast<Counter>(k), s.status.future, s.status.delete_times);
  }
  return out;
}

}  // namespace vorn::test_support
