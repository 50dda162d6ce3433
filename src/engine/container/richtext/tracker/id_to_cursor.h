#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/id.h"

namespace vorn {

// A run of consecutive inserted ids living in one rope leaf.
struct InsertRun {
  LeafIndex leaf;
  std::uint32_t len = 0;
  friend bool operator==(const InsertRun&, const InsertRun&) = default;
};
void debug_fmt(DebugFmt& f, const InsertRun& r);

struct IdToCursorSpec {
  using Elem = InsertRun;
  using Cache = std::int32_t;
  using CacheDiff = std::int32_t;
  static constexpr bool uses_diff = true;

  static std::uint64_t rle_len(const InsertRun& r) { return r.len; }
  static std::int32_t elem_cache(const InsertRun& r) { return static_cast<std::int32_t>(r.len); }
  static bool can_merge(const InsertRun& a, const InsertRun& b) { return a.leaf == b.leaf; }
  static void merge(InsertRun& a, InsertRun&& b) { a.len += b.len; }
  static void merge_left(InsertRun& a, InsertRun&& b) { a.len += b.len; }
  static InsertRun split(InsertRun& a, std::uint64_t k) {
    InsertRun right{a.leaf, a.len - static_cast<std::uint32_t>(k)};
    a.len = static_cast<std::uint32_t>(k);
    return right;
  }
  static bool try_insert(InsertRun&, std::uint64_t, InsertRun&) { return false; }
  static bool is_removable(const InsertRun& r) { return r.len == 0; }
  static std::int32_t children_cache(std::span<const Child<std::int32_t>> children) {
    std::uint32_t sum = 0;
    for (const auto& c : children) sum += static_cast<std::uint32_t>(c.cache);
    return static_cast<std::int32_t>(sum);
  }
  static std::int32_t cache_diff(const std::int32_t& now, const std::int32_t& old) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(old));
  }
  static void apply_diff(std::int32_t& c, const std::int32_t& d) {
    c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + static_cast<std::uint32_t>(d));
  }
  static void merge_diff(std::int32_t& a, const std::int32_t& b) { apply_diff(a, b); }
  static std::uint64_t cache_len(const std::int32_t& c) { return static_cast<std::uint32_t>(c); }
};

// The rope leaves holding the elements one insert fragment names, in id
// order: a short list, or a tree once it fragments into many runs.
class InsertRuns {
 public:
  static constexpr std::size_t kSmallLimit = 32;

  InsertRuns() = default;
  explicit InsertRuns(InsertRun run) : inline_{run}, inline_len_(1), len_(run.len) {}
  static InsertRuns from_runs(std::vector<InsertRun> runs);

  std::uint32_t len() const { return len_; }
  bool is_large() const { return large_ != nullptr; }
  // The runs in order (a copy for the tree form).
  std::vector<InsertRun> runs() const;
  // The small form's runs in order, in place.
  std::span<const InsertRun> small_view() const {
    if (inline_len_ != 0) return {inline_.data(), inline_len_};
    return small_;
  }
  std::vector<InsertRun> small_runs() const { return {small_view().begin(), small_view().end()}; }
  std::optional<LeafIndex> leaf_at(std::uint32_t offset) const;
  // Local positions from..to now live in `leaf`.
  void update(std::uint32_t from, std::uint32_t to, LeafIndex leaf);
  // The last run grows by one (merging a typed element).
  void grow_last();

 private:
  // Up to three runs, what a fragment of one run (the most of them) holds
  // after a cut inside it, live here: pushing or cutting one allocates
  // nothing.
  static constexpr std::size_t kInline = 3;
  std::array<InsertRun, kInline> inline_{};
  std::uint8_t inline_len_ = 0;
  std::vector<InsertRun> small_;
  std::unique_ptr<BTree<IdToCursorSpec>> large_;
  std::uint32_t len_ = 0;
};

struct MoveTarget {
  ID from;       // the id that held the moved element's previous position
  LeafIndex to;  // the leaf of the move anchor
};

using IdTarget = std::variant<InsertRuns, IdSpan, MoveTarget>;

struct IdFragment {
  Counter counter = 0;
  IdTarget target;

  IdFragment(Counter c, IdTarget t) : counter(c), target(std::move(t)) {}
  // The ids of one insert in one leaf, made where the fragment lies: a
  // typed element's fragment is not built aside and moved into the list.
  IdFragment(Counter c, InsertRun run) : counter(c), target(std::in_place_type<InsertRuns>, run) {}
  std::uint32_t len() const;
};

struct IdCursorItem {
  enum class Kind : std::uint8_t { Insert, Delete, Move };
  Kind kind = Kind::Insert;
  LeafIndex leaf;  // Insert: the holding leaf; Move: the anchor's leaf
  IdSpan span;     // Insert: ascending ids in the leaf; Delete: the deleted ids
  ID from_id;      // Move
  ID op_id;        // Move
};

// For every op id a tracker applied, where its effect lives in the rope.
class IdToCursor {
 public:
  static constexpr std::uint32_t kMaxPushedInsert = 256;
  static constexpr std::uint32_t kMaxMerged = 255;
  static constexpr std::uint32_t kRewriteLimit = 256;

  // The ids must follow everything recorded for the peer.
  void push(ID id, IdTarget target);
  // The ids inserted into one leaf: push with InsertRuns, without building
  // the run list when a typed element only grows the last fragment.
  void push_insert(ID id, LeafIndex leaf, std::uint32_t len);
  // The ids of the ascending run deleted last first, one op counter each:
  // what pushing each single reversed id in turn would record.
  void push_reversed_run(ID id, const IdSpan& run);
  // One fragment of any length, uncut (the tracker's unknown span).
  void push_whole(ID id, IdTarget target);
  std::optional<LeafIndex> leaf_of(ID id) const;
  void update_insert(const IdSpan& span, LeafIndex leaf);
  void update_insert_many(const std::vector<std::pair<IdSpan, LeafIndex>>& updates);
  // The items covering the span's ids (either direction), ascending.
  std::vector<IdCursorItem> iter(const IdSpan& span) const;
  // The same items appended to `out`, which a caller reuses across calls.
  void append_items(const IdSpan& span, std::vector<IdCursorItem>& out) const;

  const std::vector<IdFragment>* fragments(PeerID peer) const;

  IdToCursor() = default;
  // The list remembered below lies in the map the index took over; the
  // emptied index forgets it.
  IdToCursor(IdToCursor&& o) noexcept
      : map_(std::move(o.map_)), last_peer_(o.last_peer_), last_list_(std::exchange(o.last_list_, nullptr)) {}
  IdToCursor& operator=(IdToCursor&& o) noexcept {
    map_ = std::move(o.map_);
    last_list_ = nullptr;
    o.last_list_ = nullptr;
    return *this;
  }

 private:
  // The peer's fragments, none when it has no ids; list_mut adds the peer.
  const std::vector<IdFragment>* list_of(PeerID peer) const;
  std::vector<IdFragment>& list_mut(PeerID peer);

  std::unordered_map<PeerID, std::vector<IdFragment>> map_;
  // The peer looked up last and its fragments: an import and the checkouts
  // around it name one or two peers over and over. The map's entries stay
  // where they are, so the pointer holds while the peer is in it.
  mutable PeerID last_peer_ = 0;
  mutable const std::vector<IdFragment>* last_list_ = nullptr;
};

}  // namespace vorn
