// The snapshot form of a tree's state: a peer table and a record of the id
// table, the node table and the position arena.

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/columnar/columnar.h"
#include "engine/columnar/columnar_error.h"
#include "engine/encoding/block_value.h"
#include "engine/state/state_decode.h"
#include "engine/state/tree_state.h"

namespace vorn {

namespace {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

// Orders by the bytes behind the pointers, so equal positions held by different pointers become
// one map entry. Both pointers must be set.
struct BytesLess {
  bool operator()(const FractionalIndex& a, const FractionalIndex& b) const { return *a < *b; }
};

VornError tree_error(std::string_view suffix) { return state_decode_error(kDecodeTreeState, suffix); }

VornError metadata_error(const std::string& detail) {
  return VornError::DecodeError{fmt::format("{}: invalid metadata: {}", kDecodeTreeState, detail)};
}

// A run can claim far more values than its bytes: stop after `limit`, which
// the caller sets one past the most rows the snapshot can have.
template <class T>
std::expected<std::vector<T>, VornError> read_delta_column(ByteView col, std::size_t limit) {
  DeltaRleDecoder<T> dec(col);
  std::vector<T> out;
  while (out.size() < limit) {
    auto v = dec.next();
    // A failed read is an error, whereas a successful read holding no value marks the end of the
    // column.
    if (!v) return std::unexpected(metadata_error(to_string(v.error())));
    if (!*v) return out;
    out.push_back(**v);
  }
  return out;
}

}  // namespace

// Rows are laid out first and everything else refers to row numbers: nodes under the root come
// first, then those under the deleted root, group by group. The decoder needs siblings in
// ascending key order, so the order from nodes_by_sibling_groups must be kept.
void TreeState::encode_snapshot(Bytes& out) const {
  std::vector<TreeNodeRecord> records = nodes_by_sibling_groups(TreeParent::root());
  std::vector<TreeNodeRecord> deleted = nodes_by_sibling_groups(TreeParent::deleted());
  records.insert(records.end(), deleted.begin(), deleted.end());

  PeerTableWriter peers;
  std::vector<std::uint64_t> id_peer;
  std::vector<std::int32_t> id_counter;
  std::unordered_map<TreeID, std::uint64_t> row_of;
  for (std::size_t k = 0; k < records.size(); ++k) {
    id_peer.push_back(peers.index_of(records[k].id.peer));
    id_counter.push_back(records[k].id.counter);
    // Filled for every record before any parent is encoded, so the lookup in the second loop does
    // not depend on parents coming first.
    row_of[records[k].id] = k;
  }
  // Collects the distinct positions in byte order, then numbers them. Positions 80, 40, 80 become
  // 40 as 0 and 80 as 1, and the rows store 1, 0, 1.
  std::map<FractionalIndex, std::uint64_t, BytesLess> positions;
  for (const auto& r : records) positions.emplace(r.position, 0);
  std::vector<Bytes> ordered;
  for (auto& [p, n] : positions) {
    n = ordered.size();
    ordered.push_back(*p);
  }
  DeltaRleEncoder parent_col, move_peer_col, move_counter_col, lamport_col;
  std::vector<std::uint64_t> position_index;
  for (const auto& r : records) {
    auto n = nodes_.find(r.id);
    if (n == nodes_.end()) fault(kUnwrapNone);
    // Codes 0 and 1 stand for the root and the deleted root, so a real parent is its row plus 2: a
    // parent in row 3 is written as 5.
    std::uint64_t code = 0;
    if (r.parent.kind == TreeParent::Kind::Deleted) {
      code = 1;
    } else if (r.parent.kind == TreeParent::Kind::Node) {
      auto p = row_of.find(r.parent.node);
      if (p == row_of.end()) fault(kUnwrapNone);
      code = p->second + 2;
    }
    const IdFull& m = n->second.last_move;
    parent_col.push(code);
    move_peer_col.push(peers.index_of(m.peer));
    move_counter_col.push(m.counter);
    // Stores the distance from counter to lamport, which add_lamport_delta adds back: lamport 12
    // with counter 10 gives 2. Subtracting as unsigned avoids signed overflow.
    lamport_col.push(static_cast<std::int32_t>(static_cast<std::uint32_t>(m.lamport) - static_cast<std::uint32_t>(m.counter)));
    position_index.push_back(positions.at(r.position));
  }
  DeltaRleEncoder id_peer_col, id_counter_col;
  for (auto p : id_peer) id_peer_col.push(p);
  for (auto c : id_counter) id_counter_col.push(c);

  // Written only now because the second loop may still add peers that appear in moves but in no
  // node id.
  peers.write(out);
  SerialWriter w(out);
  // The number of fields that follow: the id table, the node table, the position arena and an
  // empty byte string.
  w.u64(4);
  Bytes id_cols[] = {id_peer_col.finish(), id_counter_col.finish()};
  write_columnar_table(w, id_cols);
  Bytes node_cols[] = {parent_col.finish(), move_peer_col.finish(), move_counter_col.finish(), lamport_col.finish(),
                       plain_column_u64(position_index)};
  write_columnar_table(w, node_cols);
  w.bytes(PositionArena::encode(PositionArena::from_positions(ordered)));
  w.bytes({});
}

// Builds the state from the bytes alone and ignores the value argument. Each index and order is
// checked before use, and a failure returns an error while the half-built state is dropped.
std::expected<TreeState, VornError> TreeState::decode_snapshot(ContainerIdx idx, const VornValue&, ByteView state) {
  StateDecodeCursor cur(state);
  auto peers = decode_peer_table(cur, kDecodeTreeState);
  if (!peers) return std::unexpected(peers.error());
  TreeState s(idx);

  auto fields = cur.u64();
  if (!fields) return std::unexpected(metadata_error(fields.error().display()));
  // A larger count is accepted, and whatever follows the fourth field is left unread.
  if (*fields < 4) return std::unexpected(metadata_error(SerialError::custom(kMissingField).display()));
  auto id_cols = read_columnar_table(cur, 2);
  if (!id_cols) return std::unexpected(metadata_error(id_cols.error().display()));
  auto node_cols = read_columnar_table(cur, 5);
  if (!node_cols) return std::unexpected(metadata_error(node_cols.error().display()));
  auto position_bytes = cur.bytes();
  if (!position_bytes) return std::unexpected(metadata_error(position_bytes.error().display()));
  auto reserved = cur.bytes();
  if (!reserved) return std::unexpected(metadata_error(reserved.error().display()));

  // The plain column holds one byte or more a row, so it bounds the rows.
  auto position_index = read_plain_column_u64((*node_cols)[4]);
  if (!position_index) return std::unexpected(metadata_error(position_index.error().display()));
  // One more than the possible rows, so a column that is too long still shows as too long. With 3
  // position rows, id columns claiming 1000 values stop at 4, and 4 against 3 fails the length
  // check below.
  const std::size_t limit = position_index->size() + 1;
  auto id_peer = read_delta_column<std::uint64_t>((*id_cols)[0], limit);
  if (!id_peer) return std::unexpected(id_peer.error());
  auto id_counter = read_delta_column<std::int32_t>((*id_cols)[1], limit);
  if (!id_counter) return std::unexpected(id_counter.error());
  auto parent_code = read_delta_column<std::uint64_t>((*node_cols)[0], limit);
  if (!parent_code) return std::unexpected(parent_code.error());
  auto move_peer = read_delta_column<std::uint64_t>((*node_cols)[1], limit);
  if (!move_peer) return std::unexpected(move_peer.error());
  auto move_counter = read_delta_column<std::int32_t>((*node_cols)[2], limit);
  if (!move_counter) return std::unexpected(move_counter.error());
  auto lamport_offset = read_delta_column<std::int32_t>((*node_cols)[3], limit);
  if (!lamport_offset) return std::unexpected(lamport_offset.error());

  auto rows = PositionArena::decode_rows(*position_bytes);
  if (!rows) return std::unexpected(VornError::from_columnar_error(rows.error()));
  auto positions = PositionArena::decode(*rows);
  if (!positions) return std::unexpected(positions.error());
  // Each distinct position gets one shared buffer, which all nodes at that position then refer to.
  std::vector<FractionalIndex> shared;
  shared.reserve(positions->size());
  for (auto& p : *positions) shared.push_back(std::make_shared<const Bytes>(std::move(p)));

  // Within each table the shortest column sets the row count and surplus values are ignored; only
  // the two tables are compared with each other.
  std::size_t id_rows = std::min(id_peer->size(), id_counter->size());
  std::size_t node_rows = std::min({parent_code->size(), move_peer->size(), move_counter->size(), lamport_offset->size(),
                                    position_index->size()});
  if (id_rows != node_rows) return std::unexpected(tree_error(": node id/node length mismatch"));

  std::vector<TreeID> ids;
  ids.reserve(id_rows);
  std::unordered_set<TreeID> seen;
  // All ids are resolved in a pass of their own because a parent code may name a later row.
  for (std::size_t k = 0; k < id_rows; ++k) {
    auto peer = peer_at(*peers, (*id_peer)[k], kDecodeTreeState);
    if (!peer) return std::unexpected(peer.error());
    if ((*id_counter)[k] < 0) return std::unexpected(tree_error(": negative counter"));
    TreeID id{*peer, (*id_counter)[k]};
    // A node listed twice would sit in two places at once.
    if (!seen.insert(id).second) return std::unexpected(tree_error(": node listed twice"));
    ids.push_back(id);
  }
  for (std::size_t k = 0; k < node_rows; ++k) {
    std::uint64_t code = (*parent_code)[k];
    TreeParent parent = code == 0 ? TreeParent::root() : code == 1 ? TreeParent::deleted() : TreeParent{};
    if (code >= 2) {
      // code is at least 2 here, so the subtraction cannot wrap. With 4 rows, code 5 names row 3
      // and code 6 is refused.
      if (code - 2 >= node_rows) return std::unexpected(tree_error(": parent index out of range"));
      parent = TreeParent::of(ids[code - 2]);
    }
    auto peer = peer_at(*peers, (*move_peer)[k], kDecodeTreeState);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = add_lamport_delta((*move_counter)[k], (*lamport_offset)[k], kDecodeTreeState);
    if (!lamport) return std::unexpected(lamport.error());
    if ((*position_index)[k] >= shared.size()) return std::unexpected(tree_error(": fractional index out of range"));
    const FractionalIndex& position = shared[(*position_index)[k]];
    IdFull last_move{*peer, *lamport, (*move_counter)[k]};
    // The tie-breaker is the id of the last move, not the node's own id.
    NodePosition key{position, last_move.idlp()};
    // Creates an empty set for the parent's first child, for which last_key returns null and the
    // order check passes.
    OrderedChildren& set = s.children_[parent];
    // Siblings come in strictly ascending order; anything else would build a
    // disordered set.
    if (const NodePosition* last = set.last_key(); last && !(*last < key))
      return std::unexpected(tree_error(": children out of order"));
    // The check above is what meets push_last's demand for a key greater than all present ones.
    set.push_last(std::move(key), ids[k]);
    s.nodes_.insert_or_assign(ids[k], NodeEntry{parent, position, last_move});
  }
  // Every parent chain must end at the root or the deleted root: a cycle
  // would make every later walk loop.
  std::unordered_map<TreeID, std::uint8_t> state_of;  // 1 on the current walk, 2 known to end
  // Climbs from each node until it reaches a root or a node already known to end. If A is under B
  // and B under A, the walk marks both with 1, meets A again and fails. Each node is marked and
  // climbed from only once, so the work grows linearly with the number of nodes.
  for (const TreeID& start : ids) {
    std::vector<TreeID> walk;
    TreeID at = start;
    for (;;) {
      auto known = state_of.find(at);
      if (known != state_of.end()) {
        if (known->second == 1) return std::unexpected(tree_error(": cyclic parents"));
        break;
      }
      state_of[at] = 1;
      walk.push_back(at);
      // The lookup cannot miss: a parent always comes from ids, and the loop above entered every
      // one of those into nodes_.
      const TreeParent& p = s.nodes_.at(at).parent;
      if (p.kind != TreeParent::Kind::Node) break;
      at = p.node;
    }
    // Reached only when the walk ended well, so later walks can stop as soon as they meet one of
    // these nodes.
    for (const TreeID& w : walk) state_of[w] = 2;
  }
  return s;
}

}  // namespace vorn
