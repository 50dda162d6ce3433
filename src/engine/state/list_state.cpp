/*
 * Keeps a list's elements in a small array or a B-tree and applies differences and local
 * operations to them. Differences pass through walk, which calls insert_batch and delete_range
 * while its callback decides what to record for events. insert moves a full array into the tree
 * and delete_range moves a shrunken tree back; each form has its own child index, and the unused
 * one stays empty. insert and delete_range fault on bad positions, so check_diff has to accept a
 * difference before walk runs it. Decoding a snapshot rebuilds the list through insert.
 */
#include "engine/state/list_state.h"

#include <fmt/format.h>

#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/columnar_error.h"
#include "engine/encoding/value_codec.h"
#include "engine/handler/handler.h"
#include "engine/state/state_decode.h"
#include "engine/state/child_values.h"

namespace vorn {

namespace {

// Inserts cut into items of at most 8 values.
void push_inserts(std::vector<ListDeltaItem>& items, const std::vector<VornValue>& values, EngineArena& arena) {
  std::size_t i = 0;
  // Both callbacks advance the same i, so each chunk starts where the previous one stopped. Twenty
  // values give chunks of 8, 8 and 4.
  auto item = chunk_from_iter([&]() -> std::optional<ValueOrHandler> {
    if (i >= values.size()) return std::nullopt;
    return event_value(values[i++], arena);
  });
  while (item) {
    items.push_back(std::move(*item));
    item = chunk_from_iter([&]() -> std::optional<ValueOrHandler> {
      if (i >= values.size()) return std::nullopt;
      return event_value(values[i++], arena);
    });
  }
}

}  // namespace

void debug_fmt(DebugFmt& f, const ListElem& e) { f.record("ListItem").field("value", e.value).field("id", e.id).finish(); }

// The tree sits in a unique_ptr and needs an explicit deep copy. child_to_leaf_ is copied
// unchanged, which relies on the copied tree keeping its leaf indices.
ListState::ListState(const ListState& o)
    : idx_(o.idx_),
      small_(o.small_),
      child_positions_(o.child_positions_),
      tree_(o.tree_ ? std::make_unique<BTree<ListStateSpec>>(*o.tree_) : nullptr),
      child_to_leaf_(o.child_to_leaf_) {}

ListState& ListState::operator=(const ListState& o) {
  // The copy is built in full before it is moved in, so an exception while copying leaves this
  // list as it was.
  if (this != &o) *this = ListState(o);
  return *this;
}

// Copies every element in list order from whichever form is active, so the cost grows with the
// length.
std::vector<ListElem> ListState::elems() const {
  if (!tree_) return small_;
  std::vector<ListElem> out;
  out.reserve(len());
  for (const ListElem& e : tree_->iter()) out.push_back(e);
  return out;
}

void ListState::rebuild_child_positions() {
  // An insert or delete shifts the positions behind it, so the map is rebuilt whole. That is
  // cheap, as the array holds at most kSmallMax elements.
  child_positions_.clear();
  for (std::size_t i = 0; i < small_.size(); ++i)
    if (const ContainerID* c = container_of(small_[i].value)) child_positions_[*c] = i;
}

void ListState::to_tree() {
  tree_ = std::make_unique<BTree<ListStateSpec>>();
  child_to_leaf_.clear();
  for (ListElem& e : small_) {
    const ContainerID* c = container_of(e.value);
    std::optional<ContainerID> id;
    // The id is copied out first because c points into the element that push moves away.
    if (c) id = *c;
    Cursor at = tree_->push(std::move(e));
    if (id) child_to_leaf_[*id] = at.leaf;
  }
  small_.clear();
  child_positions_.clear();
}

void ListState::to_small() {
  // elems() reads from the tree, so it has to run before the reset. The position map is then built
  // from the filled array.
  small_ = elems();
  tree_.reset();
  child_to_leaf_.clear();
  rebuild_child_positions();
}

void ListState::insert(std::size_t pos, VornValue value, IdFull id) {
  std::size_t n = len();
  if (pos > n) fault(fmt::format("Index {} out of range. The length is {}", pos, n));
  // The array is full at 4 elements, so the fifth insert converts to the tree first and then
  // continues in tree form.
  if (!tree_ && n == kSmallMax) to_tree();
  if (!tree_) {
    small_.insert(small_.begin() + static_cast<std::ptrdiff_t>(pos), ListElem{std::move(value), id});
    rebuild_child_positions();
    return;
  }
  std::optional<ContainerID> child;
  // Taken before value is moved into the tree; the leaf to register is known only after the
  // insertion.
  if (const ContainerID* c = container_of(value)) child = *c;
  Cursor at;
  // At the end there is no element to insert in front of, so the new one is pushed.
  if (pos == n) {
    at = tree_->push(ListElem{std::move(value), id});
  } else {
    auto q = tree_->query_by_len(pos).first;
    if (!q) fault(kUnwrapNone);
    // Offset 0 of the leaf now at pos puts the new element before it, so the new one takes
    // position pos and the old one moves to pos + 1.
    at = tree_->insert_at_cursor(Cursor{q->cursor.leaf, 0}, ListElem{std::move(value), id}).first;
  }
  if (child) child_to_leaf_[*child] = at.leaf;
}

void ListState::insert_batch(std::size_t pos, std::vector<VornValue> values, IdFull start) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Counter and lamport both rise by one per value. With a start of counter 10 and lamport 20,
    // the third value gets counter 12 and lamport 22 and lands at pos + 2.
    IdFull id{start.peer, start.lamport + static_cast<Lamport>(i), start.counter + static_cast<Counter>(i)};
    insert(pos + i, std::move(values[i]), id);
  }
}

ListElem ListState::delete_at(std::size_t pos) {
  if (pos >= len()) fault(fmt::format("Index {} out of range. The length is {}", pos, len()));
  // The element is copied out before delete_range, which destroys it and may also replace the tree
  // with the array.
  ListElem out;
  if (!tree_) {
    out = small_[pos];
  } else {
    auto q = tree_->query_by_len(pos).first;
    out = *tree_->get_elem(q->cursor.leaf);
  }
  delete_range(pos, pos + 1, nullptr);
  return out;
}

// Removes the half-open range from start to end; an empty range changes nothing. Ids of child
// containers in it are appended to removed in list order, unless removed is null.
void ListState::delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed) {
  if (start > end || end > len()) fault(fmt::format("Index {} out of range. The length is {}", end, len()));
  if (start == end) return;
  if (!tree_) {
    for (std::size_t i = start; i < end; ++i)
      if (const ContainerID* c = container_of(small_[i].value); c && removed) removed->push_back(*c);
    small_.erase(small_.begin() + static_cast<std::ptrdiff_t>(start), small_.begin() + static_cast<std::ptrdiff_t>(end));
    rebuild_child_positions();
    return;
  }
  {
    // The enclosing block ends the drain before len() reads the tree's root count below.
    auto drain = tree_->drain_by_len(start, end);
    while (auto e = drain.next()) {
      if (const ContainerID* c = container_of(e->value)) {
        if (removed) removed->push_back(*c);
        child_to_leaf_.erase(*c);
      }
    }
  }
  // Going from 5 elements to 4 already returns to the array, and the next insert builds a tree
  // again.
  if (len() <= kSmallMax) to_small();
}

// Replays only the position and length arithmetic, without touching the elements. For a length of
// 3, retain 2 and insert 2 give position 4 and length 5; a delete of 1 then fits, since 4 + 1 is
// not above 5, while a delete of 2 is refused.
std::expected<void, VornError> ListState::check_diff(const ListRawDiff& diff) const {
  std::uint64_t pos = 0, length = len();
  for (const ListRawItem& item : diff) {
    switch (item.kind) {
      case ListRawItem::Kind::Retain:
        pos += item.len;
        if (pos > length)
          return std::unexpected(VornError::Unknown{fmt::format("list diff retains {} items but state only has {}", pos, length)});
        break;
      case ListRawItem::Kind::Insert:
        if (pos > length)
          return std::unexpected(VornError::Unknown{fmt::format("list diff inserts at {} but state only has {}", pos, length)});
        pos += item.insert_count();
        length += item.insert_count();
        break;
      case ListRawItem::Kind::Delete:
        if (pos + item.len > length)
          return std::unexpected(
              VornError::Unknown{fmt::format("list diff deletes {} at {} but state only has {}", item.len, pos, length)});
        length -= item.len;
        break;
    }
  }
  return {};
}

// Applies the items in order at a moving position. Retain and insert advance it; delete leaves it,
// because the elements behind the gap slide into place. on_item receives the values of an insert
// and a null pointer for the other kinds.
template <class F>
void ListState::walk(const ListRawDiff& diff, EngineArena& arena, F&& on_item) {
  std::size_t pos = 0;
  for (const ListRawItem& item : diff) {
    switch (item.kind) {
      case ListRawItem::Kind::Retain:
        pos += item.len;
        on_item(item, nullptr);
        break;
      case ListRawItem::Kind::Insert: {
        std::vector<VornValue> values;
        // An insert carries either one value of its own or a range of values in the arena.
        if (item.value) {
          values.push_back(*item.value);
        } else if (item.insert_count() > 0) {
          // The range end is checked before the arena is read; a range past the stored values
          // faults.
          if (item.range.second > arena.value_count()) fault(kUnwrapNone);
          values = arena.get_values(item.range.first, item.range.second);
        }
        // The callback has to see the values before insert_batch takes them, and the count below
        // is read early for the same reason.
        on_item(item, &values);
        std::size_t n = values.size();
        insert_batch(pos, std::move(values), item.id);
        pos += n;
        break;
      }
      case ListRawItem::Kind::Delete:
        delete_range(pos, pos + item.len, nullptr);
        on_item(item, nullptr);
        break;
    }
  }
}

// Changes the state and returns the same change in event form. Retains and deletes carry over as
// lengths, while inserted values are converted and cut into chunks.
ListDelta ListState::apply_diff_and_convert(const ListRawDiff& diff, const DiffApplyContext& ctx) {
  EngineArena& arena = ctx.upgrade();
  std::vector<ListDeltaItem> items;
  walk(diff, arena, [&](const ListRawItem& item, const std::vector<VornValue>* values) {
    switch (item.kind) {
      case ListRawItem::Kind::Retain:
        items.push_back(ListDeltaItem::retain(item.len));
        break;
      case ListRawItem::Kind::Insert:
        push_inserts(items, *values, arena);
        break;
      case ListRawItem::Kind::Delete:
        items.push_back(ListDeltaItem::deletion(item.len));
        break;
    }
  });
  return ListDelta::from_items(std::move(items));
}

void ListState::apply_diff(const ListRawDiff& diff, const DiffApplyContext& ctx) {
  // The same walk with an empty callback, for callers that need no event.
  walk(diff, ctx.upgrade(), [](const ListRawItem&, const std::vector<VornValue>*) {});
}

ApplyLocalOpReturn ListState::apply_local_op(const RawOp& op) {
  ApplyLocalOpReturn out;
  if (const auto* ins = std::get_if<ListInsertValues>(&op.content)) {
    // The first value takes the operation's own id, and later ones count up from it.
    insert_batch(ins->pos, ins->values, IdFull{op.id.peer, op.lamport, op.id.counter});
  } else if (const auto* del = std::get_if<DeleteSpan>(&op.content)) {
    if (del->signed_len != 0) {
      // Only a deletion fills deleted_containers, which tells the caller which children left the
      // list.
      auto start = static_cast<std::size_t>(del->start());
      delete_range(start, start + static_cast<std::size_t>(del->len()), &out.deleted_containers);
    }
  } else {
    fault(kUnreachable);
  }
  return out;
}

// Describes the whole list as inserts, that is, the difference from an empty list to this one.
ListDelta ListState::to_diff(EngineArena& arena) const {
  std::vector<ListDeltaItem> items;
  std::vector<VornValue> values;
  for (const ListElem& e : elems()) values.push_back(e.value);
  push_inserts(items, values, arena);
  return ListDelta::from_items(std::move(items));
}

VornValue ListState::get_value() const {
  std::vector<VornValue> values;
  values.reserve(len());
  for (const ListElem& e : elems()) values.push_back(e.value);
  return VornValue::from_list(std::move(values));
}

std::optional<ChildIndex> ListState::get_child_index(const ContainerID& child) const {
  if (!tree_) {
    auto it = child_positions_.find(child);
    if (it == child_positions_.end() || it->second >= small_.size()) return std::nullopt;
    return ChildIndex{std::uint64_t{it->second}};
  }
  auto it = child_to_leaf_.find(child);
  // A child whose leaf the tree no longer holds has no index.
  if (it == child_to_leaf_.end() || !tree_->get_elem(it->second)) return std::nullopt;
  std::uint64_t before = 0;
  // Each leaf holds one element, so the sum of the counts before the child's leaf is its index.
  // Counts of 6 and 2 ahead of it give index 8.
  tree_->prefix_cache_before_leaf(
      Cursor{it->second, 0}, [&](const std::uint64_t& c) { before += c; }, [](const ListElem&, std::uint64_t) {});
  return ChildIndex{before};
}

void ListState::encode_snapshot(kestrane::base::Bytes& out) const {
  std::vector<ListElem> all = elems();
  kestrane::base::write_uvarint(out, all.size());
  for (const ListElem& e : all) serialize_value(e.value, out);
  PeerTableWriter peers;
  DeltaRleEncoder peer_col, counter_col, lamport_col;
  for (const ListElem& e : all) {
    peer_col.push(peers.index_of(e.id.peer));
    counter_col.push(e.id.counter);
    // Lamport minus counter stays constant along a batch, which suits run-length coding: counters
    // 10 and 11 with lamports 25 and 26 both store 15.
    lamport_col.push(static_cast<std::int32_t>(static_cast<std::int64_t>(e.id.lamport) - e.id.counter));
  }
  // The peer table follows the loop that collects its peers and precedes the columns, the order in
  // which decode_snapshot reads them.
  peers.write(out);
  SerialWriter w(out);
  // decode_snapshot reads this number first and refuses zero.
  w.u64(1);
  kestrane::base::Bytes cols[] = {peer_col.finish(), counter_col.finish(), lamport_col.finish()};
  write_columnar_table(w, cols);
}

// Expects the values already decoded in value, with state starting at the peer table that follows
// them in the snapshot.
std::expected<ListState, VornError> ListState::decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                               kestrane::base::ByteView state) {
  StateDecodeCursor cur(state);
  auto peers = decode_peer_table(cur, kDecodeListState);
  if (!peers) return std::unexpected(peers.error());
  auto id_error = [](std::string detail) {
    return VornError::DecodeError{fmt::format("{}: invalid id table: {}", kDecodeListState, detail)};
  };
  auto fields = cur.u64();
  if (!fields) return std::unexpected(id_error(fields.error().display()));
  if (*fields == 0) return std::unexpected(id_error(SerialError::custom(kMissingField).display()));
  auto cols = read_columnar_table(cur, 3);
  if (!cols) return std::unexpected(id_error(cols.error().display()));
  DeltaRleDecoder<std::uint64_t> peer_col((*cols)[0]);
  DeltaRleDecoder<std::int32_t> counter_col((*cols)[1]);
  DeltaRleDecoder<std::int32_t> lamport_col((*cols)[2]);
  struct Row {
    std::uint64_t peer;
    std::int32_t counter, lamport_delta;
  };
  if (value.kind() != VornValue::Kind::List) fault("internal error: a list value should be a list");
  // A run can claim far more rows than its bytes; one row past the values
  // already fails the length check.
  const std::size_t row_limit = value.as_list().size() + 1;
  std::vector<Row> rows;
  while (rows.size() < row_limit) {
    auto p = peer_col.next();
    if (!p) return std::unexpected(id_error(to_string(p.error())));
    auto c = counter_col.next();
    if (!c) return std::unexpected(id_error(to_string(c.error())));
    auto l = lamport_col.next();
    if (!l) return std::unexpected(id_error(to_string(l.error())));
    // A row needs all three columns, so reading stops at the shortest one. The length check below
    // then refuses too few rows.
    if (!*p || !*c || !*l) break;
    rows.push_back(Row{**p, **c, **l});
  }
  const auto& values = value.as_list();
  if (rows.size() != values.size())
    return std::unexpected(VornError::DecodeError{fmt::format("{}: id/value length mismatch", kDecodeListState)});
  ListState s(idx);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto peer = peer_at(*peers, rows[i].peer, kDecodeListState);
    if (!peer) return std::unexpected(peer.error());
    // Reverses the subtraction made on encoding: counter 11 with a stored 15 gives lamport 26.
    auto lamport = add_lamport_delta(rows[i].counter, rows[i].lamport_delta, kDecodeListState);
    if (!lamport) return std::unexpected(lamport.error());
    // Going through insert fills the child index and switches to the tree at the fifth element.
    s.insert(i, values[i], IdFull{*peer, *lamport, rows[i].counter});
  }
  return s;
}

}  // namespace vorn
