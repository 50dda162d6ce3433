#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "engine/btree/btree.h"
#include "engine/common/error.h"
#include "engine/common/fault.h"
#include "engine/container/richtext/tracker/fugue_span.h"

namespace vorn {

struct RopeCache {
  std::int32_t active_len = 0;  // elements of activated spans
  std::int32_t diff_spans = 0;  // spans carrying a diff status (only tested > 0)
  friend bool operator==(const RopeCache&, const RopeCache&) = default;
};
void debug_fmt(DebugFmt& f, const RopeCache& c);

struct CrdtRopeSpec {
  using Elem = FugueSpan;
  using Cache = RopeCache;
  using CacheDiff = RopeCache;
  static constexpr bool uses_diff = true;

  static std::uint64_t rle_len(const FugueSpan& s) { return s.len(); }
  static RopeCache elem_cache(const FugueSpan& s) {
    return {s.is_activated() ? static_cast<std::int32_t>(s.len()) : 0, s.diff_status ? 1 : 0};
  }
  static bool can_merge(const FugueSpan& a, const FugueSpan& b) { return FugueSpan::can_merge(a, b); }
  static void merge(FugueSpan& a, FugueSpan&& b) { a.merge_right(b); }
  static void merge_left(FugueSpan& a, FugueSpan&& b) { a.merge_left(b); }
  static FugueSpan split(FugueSpan& a, std::uint64_t k) { return a.split(static_cast<std::uint32_t>(k)); }
  static bool try_insert(FugueSpan&, std::uint64_t, FugueSpan&) { return false; }
  static bool is_removable(const FugueSpan& s) { return s.len() == 0; }
  static RopeCache children_cache(std::span<const Child<RopeCache>> children) {
    RopeCache c;
    for (const auto& ch : children) apply_diff(c, ch.cache);
    return c;
  }
  static RopeCache cache_diff(const RopeCache& now, const RopeCache& old) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(now.active_len) - static_cast<std::uint32_t>(old.active_len)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(now.diff_spans) - static_cast<std::uint32_t>(old.diff_spans))};
  }
  static void apply_diff(RopeCache& c, const RopeCache& d) {
    c.active_len = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.active_len) + static_cast<std::uint32_t>(d.active_len));
    c.diff_spans = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.diff_spans) + static_cast<std::uint32_t>(d.diff_spans));
  }
  static void merge_diff(RopeCache& a, const RopeCache& b) { apply_diff(a, b); }
};

using RopeTree = BTree<CrdtRopeSpec>;
// Leaves created by cutting spans during one rope change: an insert cuts
// one span at most, a delete the two at its ends.
using SplitLeaves = NewLeaves;

// Lands at the end of the active element just before `pos` (the first leaf
// for 0).
struct LeftActiveFinder {
  using Arg = std::uint32_t;
  std::int64_t remaining = 0;
  static LeftActiveFinder begin(Arg pos) { return {pos}; }
  std::pair<std::size_t, bool> choose_child(Arg, std::span<const Child<RopeCache>> children);
  std::pair<std::uint64_t, bool> confirm_offset(Arg, const FugueSpan& s) const;
};

// Lands on the active element holding position `pos`.
struct RightActiveFinder {
  using Arg = std::uint32_t;
  std::int64_t remaining = 0;
  static RightActiveFinder begin(Arg pos) { return {pos}; }
  std::pair<std::size_t, bool> choose_child(Arg, std::span<const Child<RopeCache>> children);
  std::pair<std::uint64_t, bool> confirm_offset(Arg, const FugueSpan& s) const;
};

struct RopeDiffItem {
  enum class Kind : std::uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  std::uint32_t len = 0;         // Retain and Delete
  RichtextChunk chunk;           // Insert
  ID id;                         // Insert: the first element's op id
  std::optional<Lamport> lamport;  // Insert: absent for content of the unknown peer

  static RopeDiffItem retain(std::uint32_t n) { return {Kind::Retain, n, {}, {}, std::nullopt}; }
  static RopeDiffItem del(std::uint32_t n) { return {Kind::Delete, n, {}, {}, std::nullopt}; }
  friend bool operator==(const RopeDiffItem&, const RopeDiffItem&) = default;
};
void debug_fmt(DebugFmt& f, const RopeDiffItem& i);

class CrdtRope;

// Visits only subtrees holding a diff status; the rope must not change while
// a walk lives.
class RopeDiffWalk {
 public:
  explicit RopeDiffWalk(const CrdtRope& rope);
  std::optional<RopeDiffItem> next();

 private:
  const RopeTree* tree_;
  std::vector<std::pair<ArenaIndex, std::int32_t>> stack_;
  std::int32_t cursor_ = 0;
  std::optional<RopeDiffItem> pending_;
};

struct RopeInsertResult {
  Cursor cursor;  // where the new span's first element lies
  SplitLeaves split;
};

// Every span a tracker has seen, in merged document order; nothing leaves it.
class CrdtRope {
 public:
  using LeafOf = kestrane::base::FunctionRef<std::optional<LeafIndex>(ID)>;
  using OnDeleted = kestrane::base::FunctionRef<void(const FugueSpan&)>;

  // Places the span (origins still absent) among concurrent inserts at `pos`.
  // Fails, changing nothing, when a right origin met on the way is unknown
  // to leaf_of: the ops that led here were inconsistent.
  std::expected<RopeInsertResult, VornError> insert(std::uint32_t pos, const FugueSpan& span, LeafOf leaf_of);
  // Marks `len` active elements from `pos` deleted. The caller checks the range.
  SplitLeaves delete_range(ID target_start, std::uint32_t pos, std::uint32_t len, bool reversed, OnDeleted on_deleted);
  std::optional<QueryResult> query_left(std::uint32_t pos) const;
  std::optional<QueryResult> query_right(std::uint32_t pos) const;
  RopeDiffWalk diff_walk() const { return RopeDiffWalk(*this); }
  void clear_diff_status();

  std::uint32_t active_len() const { return static_cast<std::uint32_t>(tree_.root_cache().active_len); }
  const RopeTree& tree() const { return tree_; }
  // Whoever takes the tree may change it: the last insert's end is dropped.
  RopeTree& tree_mut() {
    insert_end_.reset();
    return tree_;
  }
  const FugueSpan& span(LeafIndex l) const {
    const FugueSpan* s = tree_.get_elem(l);
    if (!s) fault(kUnwrapNone);
    return *s;
  }

 private:
  // Where the span the last insert placed (or the last delete cut short)
  // ends, when it ends its leaf and the rope has not changed since: an insert at that position (a peer
  // typing on) lands at the leaf's end, which is what the descent would find.
  // When nothing future lay between that span and its right origin, the
  // next leaf still begins with it (or nothing follows): an insert there
  // has the same right origin and no concurrent inserts to pass. A delete
  // ending at that position ends in that leaf.
  struct InsertEnd {
    // Built in its optional (clang 14 has no parenthesised aggregates).
    InsertEnd(LeafIndex l, std::uint64_t p, std::optional<OptCompactId> right)
        : leaf(l), pos(p), origin_right(right) {}
    LeafIndex leaf;
    std::uint64_t pos = 0;
    std::optional<OptCompactId> origin_right;
  };

  // An insert at the remembered end that joins the span there grows it in
  // place; none, changing nothing, when it does not join (the insert then
  // sets the span's origins from that end).
  std::optional<Cursor> grow_end(const FugueSpan& span);
  // Puts the span, its origins set, at the cursor; `next_origin_right` is
  // the right origin an insert at its end would find, when known.
  RopeInsertResult place(Cursor cursor, std::uint32_t pos, FugueSpan&& span,
                         std::optional<OptCompactId> next_origin_right);

  RopeTree tree_;
  std::optional<InsertEnd> insert_end_;
};

}  // namespace vorn
