/*
 * Finds the change of one peer that starts at the highest lamport not above a target. Blocks in
 * memory are walked down from the peer's newest, and a large distance switches the walk to halving
 * the counter range until it is near. If memory has a gap, lacks later blocks or gives no answer,
 * the best block in memory is weighed against the stored blocks, whose headers are read from the
 * high end. A stored block that wins is parsed and put into inner_kv, so the look-up can change
 * the shared state.
 */
#include "base/log.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store_shared.h"

// Finding a peer's change by lamport: a walk over the blocks in memory,
// halving the counter range when the target lies far below, and a reverse
// scan of the stored blocks' headers when memory does not answer.

namespace vorn {

namespace {

constexpr const char* kChangeStoreLamportTarget = "oplog::change_store::mut_inner_kv";
constexpr Counter kBlockWindow = 4096;
constexpr Lamport kFarGap = 8 * 4096;
constexpr int kStepLimit = 128;
constexpr Counter kFullRange = INT32_MAX;

// The sum is taken in 64 bits, since two counters near INT32_MAX would overflow a Counter.
Counter half(Counter a, Counter b) {
  return static_cast<Counter>((static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b)) / 2);
}

struct LebReader {
  kestrane::base::ByteView data;
  std::size_t pos = 0;
  // Decodes one unsigned LEB128 number, low seven bits first: the bytes AC 02 give 44 + (2 << 7) =
  // 300.
  std::expected<std::uint64_t, std::string> next() {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (pos >= data.size()) return std::unexpected("failed to fill whole buffer");
      std::uint8_t b = data[pos++];
      // The tenth byte is shifted by 63, so just its lowest bit fits. A larger value or a
      // continuation bit is refused once the rest of the number has been skipped, which also keeps
      // the shift below 64.
      if (i == 9 && b > 1) {
        while ((b & 0x80) && pos < data.size()) b = data[pos++];
        return std::unexpected("The number being read is larger than can be represented");
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
  }
};

}  // namespace

// Reads the four leading numbers of a stored block, so a scan can compare ranges without parsing
// the changes.
std::expected<BlockRangeHeader, VornError> read_block_range_header(kestrane::base::ByteView bytes) {
  LebReader r{bytes};
  std::uint64_t v[4];
  static constexpr const char* kWhat[4] = {"Failed to read counter start: ", "Failed to read counter length: ",
                                           "Failed to read lamport start: ", "Failed to read lamport length: "};
  for (int i = 0; i < 4; ++i) {
    auto x = r.next();
    if (!x) return std::unexpected(VornError(VornError::DecodeError{std::string(kWhat[i]) + x.error()}));
    v[i] = *x;
  }
  return BlockRangeHeader{static_cast<Counter>(v[0]), v[1], static_cast<Lamport>(v[2]), v[3]};
}

std::optional<ChangeRef> ChangeStore::get_change_by_lamport_lte(PeerID peer, Lamport target) {
  BlockMap& kv = shared_->inner_kv;
  // A walk over the keys (peer, a) .. (peer, b), taken from its high end.
  struct Walk {
    // cur stands one past the block to look at next; when it equals begin, the range is used up.
    BlockMap::iterator begin, cur;
  };
  auto open = [&](Counter a, Counter b) { return Walk{kv.lower_bound(ID{peer, a}), kv.lower_bound(ID{peer, b})}; };
  auto answer = [&](ChangeBlockPtr& block, ID key, const char* parse_fault) -> std::optional<ChangeRef> {
    // Blocks are parsed on demand, and the block is noted before the parse touches it.
    if (!block->parsed()) {
      note_before_change(key, block);
      if (auto r = ensure_changes(block, shared_->arena); !r) {
        KLOG_WARN(kChangeStoreLamportTarget, parse_fault, {"block_id", to_string(key)}, {"err", r.error().display()});
        return std::nullopt;
      }
    }
    auto i = block->change_index_by_lamport_lte(target);
    if (!i) return std::nullopt;
    return ChangeRef{block, *i};
  };

  auto stored_above = [&](Counter end) {
    // The bounds depend on encoded ids sorting by peer and then by counter. Keys that are not 12
    // bytes long are not block ids and are passed over.
    auto lo = ID{peer, end}.to_bytes();
    auto hi = ID{peer, kFullRange}.to_bytes();
    auto scan = shared_->external_kv->scan(KeyBound::included(lo), KeyBound::excluded(hi));
    while (auto entry = scan->next())
      if (entry->first.size() == 12) return true;
    return false;
  };

  Counter lower = 0, upper = kFullRange;
  bool bisecting = false;
  int steps = 0;
  Walk w = open(0, upper);
  for (;;) {
    if (bisecting && ++steps > kStepLimit) {
      KLOG_WARN(kChangeStoreLamportTarget, "get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      break;
    }
    if (w.cur == w.begin) {
      if (!bisecting) break;
      // No block in memory starts below the midpoint, so the search moves up. Once at most 4096
      // counters remain, it goes back to stepping block by block.
      lower = half(lower, upper);
      if (upper - lower > kBlockWindow) {
        w = open(0, half(lower, upper));
      } else {
        w = open(lower, upper);
        bisecting = false;
      }
      continue;
    }
    --w.cur;
    const ChangeBlock& b = *w.cur->second;
    const Counter k = w.cur->first.counter;
    if (b.lamport_start > target) {
      if (bisecting) {
        Counter mid = half(lower, upper);
        if (b.lamport_end <= target) {
          lower = mid;
        } else {
          upper = mid;
        }
        w = open(0, half(lower, upper));
      } else if (b.lamport_start - target > kFarGap) {
        // More than 32768 lamports above the target, stepping gives way to halving. A block at
        // counter 40000 and lamport 50000 is 40000 away from a target of 10000, so the next window
        // is [0, 20000).
        upper = k;
        bisecting = true;
        w = open(0, half(k, lower));
      } else {
        upper = k;
      }
      continue;
    }
    if (bisecting) {
      // While halving, higher blocks have not been ruled out, so a start at or below the target is
      // not enough: the block must cover it. Otherwise a closer one may start above the midpoint.
      if (target < b.lamport_end) return answer(w.cur->second, w.cur->first, "failed to parse change block");
      lower = half(lower, upper);
      w = open(0, half(lower, upper));
      continue;
    }
    // In a plain walk, upper is the start of the block just passed. If that is 100 and this block
    // ends at 80, counters 80 to 99 are not in memory, and the store may hold the answer.
    if (upper != kFullRange && upper != b.counter_end) {
      KLOG_WARN(kChangeStoreLamportTarget, "There is a hole between the last block and the current block");
      break;
    }
    // The highest block in memory need not be the peer's last: a lookup may
    // have loaded an older one alone. Later stored blocks go to the scan.
    if (upper == kFullRange && stored_above(b.counter_end)) break;
    return answer(w.cur->second, w.cur->first, "failed to parse change block");
  }

  // Memory did not settle it: the best block in memory against the stored
  // blocks, read only as far as their headers.
  std::optional<BlockMap::iterator> memory;
  // Lamports rise with counters within a peer, so the first block from the top that starts at or
  // below the target is the closest.
  for (Walk m = open(0, upper); m.cur != m.begin;) {
    --m.cur;
    if (m.cur->second->lamport_start <= target) {
      memory = m.cur;
      break;
    }
  }
  std::optional<std::pair<ID, SharedBytes>> stored;
  {
    auto lo = ID{peer, 0}.to_bytes();
    auto hi = ID{peer, upper}.to_bytes();
    auto scan = shared_->external_kv->scan(KeyBound::included(lo), KeyBound::excluded(hi));
    while (auto entry = scan->next_back()) {
      if (entry->first.size() != 12) continue;
      ID key = ID::from_bytes(entry->first);
      auto range = read_block_range_header(entry->second.view());
      if (!range) {
        KLOG_WARN(kChangeStoreLamportTarget, "failed to decode external change block range", {"block_id", to_string(key)},
                  {"err", range.error().display()});
        continue;
      }
      if (range->lamport_start <= target) {
        stored.emplace(key, std::move(entry->second));
        break;
      }
    }
  }
  if (!memory && !stored) return std::nullopt;
  // On a tie the block in memory wins, since it may hold ops not yet flushed to the stored copy.
  if (!stored || (memory && stored->first.counter <= (*memory)->first.counter))
    return answer((*memory)->second, (*memory)->first, "failed to parse change block");
  auto block = ChangeBlock::from_bytes(stored->second);
  if (!block) {
    KLOG_WARN(kChangeStoreLamportTarget, "failed to decode external change block", {"block_id", to_string(stored->first)},
              {"err", block.error().display()});
    return std::nullopt;
  }
  auto ptr = std::make_shared<ChangeBlock>(std::move(*block));
  // Parsing comes before the insertion, so a block that fails to parse leaves inner_kv unchanged.
  if (auto r = ensure_changes(ptr, shared_->arena); !r) {
    KLOG_WARN(kChangeStoreLamportTarget, "failed to parse external change block", {"block_id", to_string(stored->first)},
              {"err", r.error().display()});
    return std::nullopt;
  }
  auto found = kv.find(stored->first);
  note_before_change(stored->first, found == kv.end() ? nullptr : found->second);
  kv[stored->first] = ptr;
  auto i = ptr->change_index_by_lamport_lte(target);
  if (!i) return std::nullopt;
  return ChangeRef{ptr, *i};
}

}  // namespace vorn
