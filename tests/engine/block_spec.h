/*
 * Provides a small run-length element and the set of operations a B-tree needs to store it. Each
 * element is summed into a cache of length and weighted sum, parents add up their children's
 * caches, and changes travel as signed diffs that can be merged and applied. The two aliases at
 * the end differ only in the uses_diff flag.
 */
#pragma once

#include <cstdint>
#include <span>

#include "engine/btree/btree.h"
#include "engine/common/debug.h"

namespace vorn::test_support {

// A test element: `len` copies of `tag`. Equal tags merge; only even tags are
// taken inside an element, so odd ones exercise the front and end merges.
struct Block {
  std::uint32_t tag = 0;
  std::uint32_t len = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

inline void debug_fmt(DebugFmt& f, const Block& r) { f.record("Block").field("tag", r.tag).field("len", r.len).finish(); }

struct BlockCache {
  std::uint64_t len = 0;
  std::uint64_t sum = 0;  // tag * len, wrapping
  friend bool operator==(const BlockCache&, const BlockCache&) = default;
};
inline void debug_fmt(DebugFmt& f, const BlockCache& c) {
  f.record("BlockCache").field("len", c.len).field("sum", c.sum).finish();
}

// Signed, unlike the cache, because an edit may shrink a total.
struct BlockDiff {
  std::int64_t len = 0;
  std::int64_t sum = 0;
};

template <bool UsesDiff>
struct BlockSpecT {
  using Elem = Block;
  using Cache = BlockCache;
  using CacheDiff = BlockDiff;
  static constexpr bool uses_diff = UsesDiff;

  static std::uint64_t rle_len(const Block& r) { return r.len; }
  // The tag is widened before multiplying, so the product cannot overflow 32 bits: tag 70000 with
  // len 70000 gives 4900000000.
  static BlockCache elem_cache(const Block& r) { return {r.len, std::uint64_t{r.tag} * r.len}; }
  static bool can_merge(const Block& a, const Block& b) { return a.tag == b.tag; }
  static void merge(Block& a, Block&& b) { a.len += b.len; }
  static void merge_left(Block& a, Block&& b) { a.len += b.len; }
  // The left part stays in a and the rest is returned: tag 3, len 5 split at 2 leaves 2 and
  // returns 3. The offset must not exceed len, or the unsigned subtraction wraps.
  static Block split(Block& a, std::uint64_t offset) {
    Block right{a.tag, a.len - static_cast<std::uint32_t>(offset)};
    a.len = static_cast<std::uint32_t>(offset);
    return right;
  }
  // The offset is ignored because all copies in a block are alike. On refusal both blocks are
  // unchanged: tag 4 into tag 4 is taken, tag 3 into tag 3 is not.
  static bool try_insert(Block& a, std::uint64_t, Block& b) {
    if (a.tag != b.tag || a.tag % 2 != 0) return false;
    a.len += b.len;
    return true;
  }
  static bool is_removable(const Block& r) { return r.len == 0; }
  static BlockCache children_cache(std::span<const Child<BlockCache>> children) {
    BlockCache c;
    for (const auto& ch : children) {
      c.len += ch.cache.len;
      c.sum += ch.cache.sum;
    }
    return c;
  }
  static BlockDiff cache_diff(const BlockCache& now, const BlockCache& old) {
    // Unsigned subtraction wraps and the cast restores the sign: going from 5 to 3 gives -2.
    // Adding it back in apply_diff wraps again and lands on 3.
    return {static_cast<std::int64_t>(now.len - old.len), static_cast<std::int64_t>(now.sum - old.sum)};
  }
  static void apply_diff(BlockCache& c, const BlockDiff& d) {
    c.len += static_cast<std::uint64_t>(d.len);
    c.sum += static_cast<std::uint64_t>(d.sum);
  }
  static void merge_diff(BlockDiff& a, const BlockDiff& b) {
    a.len += b.len;
    a.sum += b.sum;
  }
  static std::uint64_t cache_len(const BlockCache& c) { return c.len; }
};

using BlockSpec = BlockSpecT<true>;
using BlockSpecNoDiff = BlockSpecT<false>;

}  // namespace vorn::test_support
