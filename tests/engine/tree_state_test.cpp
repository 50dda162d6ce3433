/*
 * Exercises the movable-tree container state through its public calls: sibling ordering, checked
 * moves, local ops, diffs and snapshots. The tests first put nodes in place with checked moves or
 * a prepared diff, then read the outcome back as child order, indexes, events or error text.
 * Snapshot tests run in both directions: real states are encoded, decoded and encoded again, while
 * hand-built rows are packed into the same layout to see which shapes the decoder refuses. The
 * fixture gives each test a fresh state and the arena that its container index was registered in.
 */
#include "engine/state/tree_state.h"

#include <gtest/gtest.h>

#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/encoding/block_value.h"
#include "engine/state/state_decode.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// A position is a shared pointer, so a test can also pass nullptr for a move that carries no
// position bytes of its own.
FractionalIndex pos(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }
IdFull mv(PeerID p, Lamport l, Counter c = 0) { return IdFull{p, l, c}; }
TreeID node(Counter c, PeerID p = 7) { return TreeID{p, c}; }

// Keeps only the direct children of p, in the order the state yields them; the parent check drops
// rows that belong to other sibling groups.
std::vector<TreeID> order(const TreeState& t, TreeParent p) {
  std::vector<TreeID> out;
  for (const auto& r : t.nodes_by_sibling_groups(p))
    if (r.parent == p) out.push_back(r.id);
  return out;
}

struct TreeStateTest : ::testing::Test {
  EngineArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::tree()));
  TreeState t{idx};

  // Moves with the checking flag on, so a refused move fails the test here. ASSERT_TRUE returns
  // from this helper only; the calling test goes on.
  void place(TreeID id, TreeParent parent, FractionalIndex p, IdFull m) {
    ASSERT_TRUE(t.move_node(id, parent, m, std::move(p), true));
  }
  // The caller keeps the encoded bytes through the reference, so it can compare them with a second
  // encoding of the decoded state.
  std::expected<TreeState, VornError> round_trip(const TreeState& s, Bytes& bytes) {
    s.encode_snapshot(bytes);
    return TreeState::decode_snapshot(idx, VornValue::null(), bytes);
  }
};

TEST_F(TreeStateTest, SiblingOrder) {
  // Placed in the reverse of the expected order, so insertion order cannot pass for sorting.
  // Positions compare byte by byte and a prefix comes first: 0x80, then 0x80 0x01, then 0x81.
  place(node(0), TreeParent::root(), pos({0x81}), mv(1, 1));
  place(node(1), TreeParent::root(), pos({0x80, 0x01}), mv(1, 2));
  place(node(2), TreeParent::root(), pos({0x80}), mv(1, 3));
  EXPECT_EQ(order(t, TreeParent::root()), (std::vector<TreeID>{node(2), node(1), node(0)}));
  // Equal positions: lamport, then peer.
  TreeState s(idx);
  // A null position ranks level with 0x80, which leaves the move to decide: lamport 3 (node 1), 5
  // (node 0), then the two at 6, where peer 2 (node 3) precedes peer 9 (node 2).
  ASSERT_TRUE(s.move_node(node(0), TreeParent::root(), mv(1, 5), nullptr, true));
  ASSERT_TRUE(s.move_node(node(1), TreeParent::root(), mv(1, 3), pos({0x80}), true));
  ASSERT_TRUE(s.move_node(node(2), TreeParent::root(), mv(9, 6), nullptr, true));
  ASSERT_TRUE(s.move_node(node(3), TreeParent::root(), mv(2, 6), nullptr, true));
  EXPECT_EQ(order(s, TreeParent::root()), (std::vector<TreeID>{node(1), node(0), node(3), node(2)}));
  EXPECT_FALSE(s.nodes().at(node(0)).position);
  // Entry 1 is node 0. Its stored position stays null, yet the value shows hex "80", so the
  // default is filled in on reading rather than saved.
  EXPECT_EQ(s.get_value().as_list()[1].as_map().entries.at("fractional_index"), VornValue::from_str("80"));
}

TEST_F(TreeStateTest, SeventeenthChildTurnsTheSetIntoATree) {
  std::vector<std::size_t> before;
  // Positions run 0x10, 0x14, up to 0x4C, leaving gaps. All moves share one lamport and peer, so
  // position alone decides the order.
  for (Counter i = 0; i < 16; ++i) place(node(i), TreeParent::root(), pos({static_cast<std::uint8_t>(0x10 + i * 4)}), mv(1, 1));
  // Indexes are recorded while there are 16 children, to be compared after the next insert.
  for (Counter i = 0; i < 16; ++i) before.push_back(*t.index_of(node(i)));
  // 0x11 falls between 0x10 and 0x14, so the new node takes index 1 and each child except the
  // first shifts up by one.
  place(node(99), TreeParent::root(), pos({0x11}), mv(1, 1));
  EXPECT_EQ(*t.index_of(node(99)), 1u);
  for (Counter i = 0; i < 16; ++i) EXPECT_EQ(*t.index_of(node(i)), before[i] + (i >= 1 ? 1 : 0));
  // 0x90 sorts after 0x4C, so these 40 go to the end in counter order: 17 + 40 = 57 children.
  for (Counter i = 0; i < 40; ++i) place(node(100 + i), TreeParent::root(), pos({0x90, static_cast<std::uint8_t>(i)}), mv(1, 1));
  auto ids = order(t, TreeParent::root());
  ASSERT_EQ(ids.size(), 57u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(*t.index_of(ids[i]), i);
  // ids is a copy taken earlier, so emptying the sibling set does not disturb the loop. Removing
  // the first 50 of 57 leaves 7.
  for (Counter i = 0; i < 50; ++i) (void)t.move_node(ids[i], TreeParent::deleted(), mv(1, 9 + static_cast<Lamport>(i)), nullptr, false);
  EXPECT_EQ(order(t, TreeParent::root()).size(), 7u);
}

TEST_F(TreeStateTest, CheckedMovesAndLocalOps) {
  place(node(0), TreeParent::root(), nullptr, mv(1, 1));
  place(node(1), TreeParent::of(node(0)), nullptr, mv(1, 2));
  // Node 1 is already a child of node 0, so this move would close a loop. The refusal must also
  // leave node 0 under the root, which is checked below.
  auto cyc = t.move_node(node(0), TreeParent::of(node(1)), mv(1, 3), nullptr, true);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().display(), "`Cycle move` occurs when moving tree nodes.");
  EXPECT_EQ(t.nodes().at(node(0)).parent, TreeParent::root());
  EXPECT_TRUE(std::get_if<VornTreeError::TreeNodeParentNotFound>(&t.move_node(node(0), TreeParent::of(node(55)), mv(1, 3), nullptr, true).error().variant()));
  auto del = t.apply_local_op(RawOp{idx, ID{1, 4}, 4, TreeOp{TreeOp::Kind::Delete, node(0), std::nullopt, nullptr}});
  ASSERT_TRUE(del);
  // Only the container of the deleted node itself is reported. Node 1 gets no entry of its own,
  // although it stops being alive because its parent is deleted.
  EXPECT_EQ(del->deleted_containers, (std::vector<ContainerID>{ContainerID::normal(7, 0, ContainerType::map())}));
  EXPECT_FALSE(t.is_alive(node(1)));
  EXPECT_FALSE(t.get_child_index(ContainerID::normal(7, 1, ContainerType::map())));
  EXPECT_TRUE(t.get_value().as_list().empty());
  // Deleted nodes are still held in the state, so an empty value does not mean an empty state.
  EXPECT_FALSE(t.is_state_empty());
  // A Create without a parent id yields a live node, one that get_child_index can find.
  auto create = t.apply_local_op(RawOp{idx, ID{1, 5}, 5, TreeOp{TreeOp::Kind::Create, node(2), std::nullopt, pos({0x80})}});
  ASSERT_TRUE(create);
  EXPECT_TRUE(create->deleted_containers.empty());
  EXPECT_EQ(t.get_child_index(ContainerID::normal(7, 2, ContainerType::map())), (ChildIndex{node(2)}));
  auto bad = t.apply_local_op(RawOp{idx, ID{1, 6}, 6, TreeOp{TreeOp::Kind::Move, node(2), node(77), nullptr}});
  EXPECT_FALSE(bad);
}

TEST_F(TreeStateTest, DiffsByMode) {
  using A = TreeDeltaItem::Action;
  using E = TreeDiffItem::Action;
  // The parent comes before its child, so node 0 exists by the time node 1 is placed under it.
  TreeInternalDiff setup = {{node(0), A::Create, TreeParent::root(), pos({0x80}), mv(1, 1)},
                            {node(1), A::Create, TreeParent::of(node(0)), pos({0x80}), mv(1, 2)},
                            {node(2), A::Create, TreeParent::root(), pos({0x81}), mv(1, 3)}};
  for (DiffMode mode : {DiffMode::Checkout, DiffMode::Import, DiffMode::ImportGreaterUpdates, DiffMode::Linear}) {
    TreeState s(idx);
    TreeDiff ev = s.apply_diff_and_convert(setup, DiffApplyContext{&arena, mode});
    ASSERT_EQ(ev.diff.size(), 3u);
    // The index counts siblings, not events: node 2 is third in the diff but second under the
    // root, after node 0.
    EXPECT_EQ(ev.diff[2].index, 1u);
    TreeState quiet(idx);
    // Applying without building events must reach the same value as applying with them.
    quiet.apply_diff(setup, DiffApplyContext{&arena, mode});
    EXPECT_EQ(quiet.get_value(), s.get_value());
  }
  t.apply_diff(setup, DiffApplyContext{&arena, DiffMode::Import});
  // A cycle is skipped in import mode, and the next item still applies.
  TreeDiff ev = t.apply_diff_and_convert({{node(0), A::Move, TreeParent::of(node(1)), nullptr, mv(2, 9)},
                                          {node(2), A::Move, TreeParent::deleted(), nullptr, mv(2, 10)}},
                                         DiffApplyContext{&arena, DiffMode::Import});
  ASSERT_EQ(ev.diff.size(), 1u);
  EXPECT_EQ(ev.diff[0].action, E::Delete);
  // Node 2 stood after node 0 under the root, so it left index 1.
  EXPECT_EQ(ev.diff[0].old_index, 1u);
  ev = t.apply_diff_and_convert({{node(2), A::Move, TreeParent::root(), pos({0x70}), mv(2, 11)}},
                                DiffApplyContext{&arena, DiffMode::Import});
  ASSERT_EQ(ev.diff.size(), 1u);
  // A Move that brings a node back from the deleted parent is reported as a Create, since the node
  // was not visible before. 0x70 sorts before node 0's 0x80, hence index 0.
  EXPECT_EQ(ev.diff[0].action, E::Create);
  EXPECT_EQ(ev.diff[0].index, 0u);
  // Deleting a node already deleted: no event.
  (void)t.move_node(node(2), TreeParent::deleted(), mv(2, 12), nullptr, false);
  EXPECT_TRUE(t.apply_diff_and_convert({{node(2), A::Delete, TreeParent::deleted(), nullptr, mv(2, 13)}},
                                       DiffApplyContext{&arena, DiffMode::Import})
                  .diff.empty());
  // UnCreate of a live child of Root: Delete, and its children keep their entries.
  ev = t.apply_diff_and_convert({{node(0), A::UnCreate, {}, nullptr, {}}}, DiffApplyContext{&arena, DiffMode::Checkout});
  ASSERT_EQ(ev.diff.size(), 1u);
  EXPECT_EQ(ev.diff[0].action, E::Delete);
  EXPECT_FALSE(t.nodes().contains(node(0)));
  EXPECT_TRUE(t.nodes().contains(node(1)));

  TreeState w(idx);
  w.apply_diff(setup, DiffApplyContext{&arena, DiffMode::Linear});
  std::vector<std::pair<TreeID, std::size_t>> all;
  for (const auto& item : w.to_diff().diff) all.emplace_back(item.target, item.index);
  // The full diff goes level by level: both root children come before node 1, whose index restarts
  // at 0 under its own parent.
  EXPECT_EQ(all, (std::vector<std::pair<TreeID, std::size_t>>{{node(0), 0}, {node(2), 1}, {node(1), 0}}));
}

TEST_F(TreeStateTest, SnapshotBytesAndRoundTrips) {
  Bytes empty;
  t.encode_snapshot(empty);
  // The position arena's part is taken from its own encoder, so this test pins only the bytes
  // around it.
  Bytes arena_bytes = PositionArena::encode(PositionArena::from_positions({}));
  Bytes expected = {0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  SerialWriter(expected).bytes(arena_bytes);
  expected.push_back(0x00);
  EXPECT_EQ(empty, expected);
  auto back_empty = TreeState::decode_snapshot(idx, VornValue::null(), empty);
  ASSERT_TRUE(back_empty);
  EXPECT_TRUE(back_empty->is_state_empty());

  place(node(0), TreeParent::root(), pos({0x80}), mv(7, 0, 0));
  place(node(1), TreeParent::root(), pos({0x81}), mv(7, 1, 1));
  Bytes two;
  t.encode_snapshot(two);
  // Peer 7 made both nodes and both moves, and it fills the eight bytes after the leading 0x01,
  // low byte first.
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 9), (Bytes{0x01, 7, 0, 0, 0, 0, 0, 0, 0}));

  place(node(2), TreeParent::of(node(0)), nullptr, mv(3, 4, 10));  // lamport offset -6
  // Node 3 is deleted below while node 4 stays its child, so the snapshot has to carry a deleted
  // subtree as well.
  place(node(3), TreeParent::root(), pos({0x90}), mv(3, 20, 11));
  place(node(4), TreeParent::of(node(3)), pos({0x80}), mv(3, 21, 12));
  (void)t.move_node(node(3), TreeParent::deleted(), mv(3, 22, 13), nullptr, false);
  Bytes bytes;
  auto back = round_trip(t, bytes);
  ASSERT_TRUE(back) << back.error().display();
  Bytes again;
  back->encode_snapshot(again);
  // Byte equality covers what get_value cannot show, such as nodes under the deleted parent.
  EXPECT_EQ(again, bytes);
  EXPECT_EQ(back->get_value(), t.get_value());
  // The lamport is restored from the counter and the negative offset: 10 - 6 = 4.
  EXPECT_EQ(back->nodes().at(node(2)).last_move, mv(3, 4, 10));
  EXPECT_FALSE(back->is_alive(node(4)));
}

// Snapshots written by hand: the reader's checks and the malformed shapes
// it must refuse instead of building a cyclic or disordered state.
struct Row {
  Counter counter;
  // 0 is the root, and 2 + i names row i as the parent: 2 is the first row, 3 the second.
  std::uint64_t parent_code;
  // Index into the positions list given to snapshot().
  std::uint64_t position_index;
  // Added to the counter to give the move's lamport.
  std::int32_t lamport_offset = 0;
};
// Packs rows into snapshot bytes without checking them, so that invalid states can be written. The
// fields argument is the count written in the header: 3 understates what follows, while 5 adds a
// trailing field the decoder has to tolerate.
Bytes snapshot(const std::vector<Row>& rows, std::vector<Bytes> positions, std::uint64_t fields = 4,
               std::size_t extra_id_rows = 0) {
  Bytes out = {0x01, 7, 0, 0, 0, 0, 0, 0, 0};
  DeltaRleEncoder idp, idc, par, mp, mc, ml;
  std::vector<std::uint64_t> pi;
  for (const Row& r : rows) {
    // The peer columns hold 0 in each row, meaning the header's single peer, 7. Node id and move
    // id share the row's counter, so a repeated counter is a repeated node.
    idp.push(std::uint64_t{0});
    idc.push(r.counter);
    par.push(r.parent_code);
    mp.push(std::uint64_t{0});
    mc.push(r.counter);
    ml.push(r.lamport_offset);
    pi.push_back(r.position_index);
  }
  // Extra ids go into the id table alone, making it longer than the node table.
  for (std::size_t i = 0; i < extra_id_rows; ++i) {
    idp.push(std::uint64_t{0});
    idc.push(Counter{90});
  }
  SerialWriter w(out);
  w.u64(fields);
  Bytes ids[] = {idp.finish(), idc.finish()};
  write_columnar_table(w, ids);
  if (fields < 2) return out;
  Bytes cols[] = {par.finish(), mp.finish(), mc.finish(), ml.finish(), plain_column_u64(pi)};
  write_columnar_table(w, cols);
  w.bytes(PositionArena::encode(PositionArena::from_positions(positions)));
  w.bytes({});
  if (fields > 4) w.bytes(Bytes{1, 2, 3});
  return out;
}

TEST_F(TreeStateTest, DecodeRefusesMalformedSnapshots) {
  // Two positions and at most two rows in the range cases, so position index 2 and parent code 4
  // (a third row) are the first values out of range.
  std::vector<Bytes> ps = {{0x80}, {0x81}};
  struct Case {
    Bytes bytes;
    const char* text;  // empty: decodes
  } cases[] = {
      {snapshot({{0, 0, 0}, {1, 0, 1}}, ps), ""},
      {snapshot({{0, 0, 0}, {1, 0, 1}}, ps, 5), ""},
      {snapshot({{0, 0, 0}, {1, 4, 1}}, ps), "Decode tree state failed: parent index out of range"},
      {snapshot({{0, 0, 0}, {1, 0, 2}}, ps), "Decode tree state failed: fractional index out of range"},
      {snapshot({{0, 0, 0}, {1, 0, 1}}, ps, 4, 1), "Decode tree state failed: node id/node length mismatch"},
      {snapshot({{0, 0, 0}}, ps, 3), "Decode tree state failed: invalid metadata: missing field"},
      {snapshot({{2147483647, 0, 0, 1}}, ps), "Decode tree state failed: lamport overflow"},
      // A node its own ancestor, two nodes each other's parent, one node
      // listed twice, siblings out of order.
      {snapshot({{0, 2, 0}}, ps), "Decode tree state failed: cyclic parents"},
      {snapshot({{0, 3, 0}, {1, 2, 0}}, ps), "Decode tree state failed: cyclic parents"},
      {snapshot({{0, 0, 0}, {0, 0, 1}}, ps), "Decode tree state failed: node listed twice"},
      {snapshot({{0, 0, 1}, {1, 0, 0}}, ps), "Decode tree state failed: children out of order"},
      {snapshot({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, ps), ""},  // equal positions, rising lamports
  };
  for (const auto& c : cases) {
    auto r = TreeState::decode_snapshot(idx, VornValue::null(), c.bytes);
    if (std::string(c.text).empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), std::string("Decode error: (") + c.text + ")");
    }
  }
}

}  // namespace
}  // namespace vorn
