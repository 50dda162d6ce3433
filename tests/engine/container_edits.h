/*
 * Applies edits to a document by pairing each raw op with its op content inside one transaction.
 * The list edits first copy the slots out under the state lock and find their positions in that
 * copy, so positions and element ids hold only while nothing else edits the document in between. A
 * refused list edit fails the running test, while the tree's apply returns the refusal so that a
 * test can expect it.
 */
#pragma once

// Movable-list and tree edits made through a document's transaction as raw
// ops, for the tests of containers no handler edits.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn::test_support {

// S must match the kind of idx, or std::get throws. The reference leads into the store, so hold
// the state lock while using it.
template <class S>
S& state_of(DocumentState& st, ContainerIdx idx) {
  auto s = st.store().get_state_mut(idx);
  if (!s) ADD_FAILURE() << "state does not decode";
  return std::get<S>(**s);
}

inline ContainerIdx root(VornDoc& doc, std::string_view name, ContainerType type) {
  return doc.arena().register_container(ContainerID::root(name, type));
}

// Movable-list edits in user positions, turned into the slot positions the
// ops carry (dead slots count there).
struct MovableListEdits {
  VornDoc& doc;
  ContainerIdx idx;

  std::vector<MovableListItem> slots() {
    auto st = doc.state().lock();
    return state_of<MovableListState>(*st, idx).slots();
  }
  std::size_t len() {
    auto st = doc.state().lock();
    return state_of<MovableListState>(*st, idx).len();
  }
  // The slot index of the `pos`-th visible slot, or the slot count.
  static std::size_t slot_index(const std::vector<MovableListItem>& s, std::size_t pos, std::size_t skip = SIZE_MAX) {
    // `seen` counts visible slots and `at` counts every slot but the skipped one. In [x, dead, y],
    // pos 1 gives 2; with skip 0, pos 0 gives 1, the place y has once x is taken out.
    std::size_t seen = 0, at = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i == skip) continue;
      if (s[i].pointed_by && seen++ == pos) return at;
      ++at;
    }
    return at;
  }

  void insert(std::size_t pos, VornValue v) {
    std::size_t at = slot_index(slots(), pos);
    auto r = doc.run_in_txn([&](Transaction& txn) {
      SliceRange slice = doc.arena().alloc_values({v});
      RawOp raw{idx, {}, 0, ListInsertValues{static_cast<std::uint32_t>(at), {v}}};
      return txn.apply_local_op(idx, raw, OpContent(ListOp(ListInsert{slice, at})));
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  void erase(std::size_t pos) {
    auto s = slots();
    std::size_t at = slot_index(s, pos);
    auto r = doc.run_in_txn([&](Transaction& txn) {
      DeleteSpan span{static_cast<std::int64_t>(at), 1};
      // Unlike insert, pos must name a visible slot here, since the op also carries the id of the
      // slot it deletes.
      return txn.apply_local_op(idx, RawOp{idx, {}, 0, span}, OpContent(ListOp(DeleteSpanWithId{s[at].id.id(), span})));
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  void move(std::size_t from, std::size_t to) {
    auto s = slots();
    std::size_t lf = slot_index(s, from);
    // The target is counted as if the moved slot were already gone: with three visible slots,
    // moving 0 to 1 gives lf 0 and lt 1.
    std::size_t lt = slot_index(s, to, lf);
    ListMove mv{static_cast<std::uint32_t>(lf), *s[lf].pointed_by, static_cast<std::uint32_t>(lt)};
    auto r = doc.run_in_txn(
        [&](Transaction& txn) { return txn.apply_local_op(idx, RawOp{idx, {}, 0, mv}, OpContent(ListOp(mv))); });
    ASSERT_TRUE(r) << r.error().display();
  }
  void set(std::size_t pos, VornValue v) {
    auto s = slots();
    // A set names the element and not its position, so no slot index goes into the op.
    ListSet set{*s[slot_index(s, pos)].pointed_by, std::move(v)};
    auto r = doc.run_in_txn(
        [&](Transaction& txn) { return txn.apply_local_op(idx, RawOp{idx, {}, 0, set}, OpContent(ListOp(set))); });
    ASSERT_TRUE(r) << r.error().display();
  }
};

struct TreeEdits {
  VornDoc& doc;
  ContainerIdx idx;

  std::vector<TreeID> alive() {
    auto st = doc.state().lock();
    TreeState& t = state_of<TreeState>(*st, idx);
    std::vector<TreeID> out;
    for (const auto& [id, e] : t.nodes())
      if (t.is_alive(id)) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // False when the state refuses the edit (a cycle).
  bool apply(TreeOp::Kind kind, TreeID target, std::optional<TreeID> parent, std::uint8_t pos) {
    auto op = std::make_shared<const TreeOp>(
        TreeOp{kind, target, parent, kind == TreeOp::Kind::Delete ? nullptr : std::make_shared<const kestrane::base::Bytes>(kestrane::base::Bytes{pos})});
    auto r = doc.run_in_txn(
        [&](Transaction& txn) { return txn.apply_local_op(idx, RawOp{idx, {}, 0, *op}, OpContent(op)); });
    return r.has_value();
  }
  TreeID create(std::optional<TreeID> parent, std::uint8_t pos) {
    TreeID id{doc.peer_id(), 0};
    (void)doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
      // A tree node's id is the peer and counter of the op that creates it. This transaction adds
      // no op, so the counter is still free when apply runs next.
      id.counter = txn.next_counter();
      return {};
    });
    EXPECT_TRUE(apply(TreeOp::Kind::Create, id, parent, pos));
    return id;
  }
};

}  // namespace vorn::test_support
