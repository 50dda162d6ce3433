#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "engine/columnar/rle.h"
#include "engine/encoding/value_codec.h"
#include "engine/oplog/fast_import_plan.h"
#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using testing::commit;
using testing::LocalEdit;
using Bytes = kestrane::base::Bytes;

using test_support::A;
using test_support::B;

using testing::set;

// 300 changes of 20 letters each by `peer`, unmerged: more than one block.
void commit_blocks_of_inserts(OpLog& log, PeerID peer) {
  log.set_merge_interval(0);
  for (int i = 0; i < 300; ++i)
    testing::commit(log, peer, {{testing::LocalEdit::Kind::TextInsert, std::string(20, 'a'), 0, 0, 0}}, i + 1);
}

std::vector<std::size_t> change_lens(ChangeStore& store) {
  std::vector<std::size_t> out;
  store.visit_all_changes([&](const Change& c) { out.push_back(c.atom_len()); });
  return out;
}

TEST(ChangeStore, SplitsOversizedChanges) {
  // Each piece continues the last op of the piece before, so the pieces
  // join that change again as they are inserted; what matters is that every
  // atom arrives once and the history reads back whole.
  OpLog log(EngineArena{});
  commit(log, A, {{LocalEdit::Kind::TextInsert, std::string(10'000, 'x'), 0, 0, 0}}, 1);
  std::size_t total = 0;
  for (std::size_t n : change_lens(log.change_store())) total += n;
  EXPECT_EQ(total, 10'000u);
  OpLog copy(EngineArena{});
  ASSERT_TRUE(copy.import_updates(testing::updates_from(log, {})).has_value());
  copy.discard_import_rollback();
  EXPECT_EQ(testing::dump_history(copy), testing::dump_history(log));

  OpLog list(EngineArena{});
  commit(list, A, {{LocalEdit::Kind::ListInsert, "", 0, 0, 2000}}, 1);
  total = 0;
  for (std::size_t n : change_lens(list.change_store())) total += n;
  EXPECT_EQ(total, 2000u);
}

TEST(ChangeStore, LocalChangesMergeWithinTheInterval) {
  OpLog log(EngineArena{});
  log.set_merge_interval(1000);
  commit(log, A, {set(1)}, 10);
  commit(log, A, {set(2)}, 20);
  EXPECT_EQ(change_lens(log.change_store()), (std::vector<std::size_t>{2}));
  commit(log, A, {set(3)}, 5000);
  EXPECT_EQ(change_lens(log.change_store()), (std::vector<std::size_t>{2, 1}));
}

TEST(ChangeStore, TimestampsABlockCannotHoldStartANewBlock) {
  OpLog src(EngineArena{});
  commit(src, A, {set(1)}, INT64_MIN);
  commit(src, A, {set(2)}, INT64_MAX);
  commit(src, A, {set(3)}, 0);
  EXPECT_EQ(src.change_store().blocks().size(), 2u);
  // The flush encodes every block without stopping.
  auto bytes = src.change_store().encode_all(src.vv(), src.frontiers());
  OpLog back(EngineArena{});
  ASSERT_TRUE(back.init_from_change_store(SharedBytes::copy_of(bytes)).has_value());
  std::vector<std::int64_t> ts;
  back.change_store().visit_all_changes([&](const Change& c) { ts.push_back(c.timestamp); });
  // The third change went back in time and merged into the second.
  EXPECT_EQ(ts, (std::vector<std::int64_t>{INT64_MIN, INT64_MAX}));
  EXPECT_EQ(back.op_count(), 3);
}

TEST(ChangeStore, FlushAndImportAll) {
  OpLog log(EngineArena{});
  commit(log, A, {set(1), set(2)}, 1);
  commit(log, B, {set(3)}, 2);
  auto& store = log.change_store();
  store.flush_to_kv(log.vv(), log.frontiers());
  std::size_t entries = store.external_kv().len();
  EXPECT_EQ(entries, 4u);  // two blocks, vv, fr
  for (const auto& [id, block] : store.blocks()) EXPECT_TRUE(block->flushed && !block->parsed());
  store.flush_to_kv(log.vv(), log.frontiers());
  EXPECT_EQ(store.external_kv().len(), entries);

  auto bytes = store.encode_all(log.vv(), log.frontiers());
  OpLog back(EngineArena{});
  ASSERT_TRUE(back.init_from_change_store(SharedBytes::copy_of(bytes)).has_value());
  EXPECT_EQ(back.vv(), log.vv());
  EXPECT_EQ(back.frontiers(), log.frontiers());
  EXPECT_EQ(testing::dump_history(back), testing::dump_history(log));

  // A store without "vv" is refused.
  OpLog src(EngineArena{});
  commit(src, A, {set(1)}, 1);
  src.change_store().flush_to_kv(src.vv(), src.frontiers());
  src.change_store().external_kv().remove(kestrane::base::as_bytes(kVvKey));
  OpLog bad(EngineArena{});
  auto r = bad.init_from_change_store(SharedBytes::copy_of(src.change_store().external_kv().export_all()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>());
}

// An empty history that was exported once holds a table of its version and
// frontiers; a whole history imported after it takes the store's place, so
// the store holds one table, exports it as it came and reads the imported
// version.
TEST(ChangeStore, ImportAllAfterAnEmptyExportHoldsOneTable) {
  OpLog src(EngineArena{});
  commit_blocks_of_inserts(src, A);
  const Bytes bytes = src.change_store().encode_all(src.vv(), src.frontiers());

  OpLog log(EngineArena{});
  (void)log.change_store().encode_all(log.vv(), log.frontiers());
  ASSERT_TRUE(log.init_from_change_store(SharedBytes::copy_of(bytes)).has_value());
  auto* kv = dynamic_cast<MemKvStore*>(&log.change_store().external_kv());
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->table_count(), 1u);
  EXPECT_EQ(log.vv(), src.vv());
  EXPECT_EQ(kv->export_all(), bytes);
  EXPECT_EQ(testing::dump_history(log), testing::dump_history(src));
}

TEST(ChangeStore, ExportOfADamagedBlockFails) {
  OpLog log(EngineArena{});
  commit(log, A, {set(1)}, 1);
  commit(log, B, {set(2)}, 2);
  auto& store = log.change_store();
  store.flush_to_kv(log.vv(), log.frontiers());
  // Damage A's stored block after its header, where only a full decode looks.
  auto raw_key = ID{A, 0}.to_bytes();
  Bytes key(raw_key.begin(), raw_key.end());
  Bytes value = store.external_kv().get(key)->to_vec();
  auto block = EncodedBlock::deserialize(value);
  ASSERT_TRUE(block.has_value());
  EncodedBlock e = *block;
  Bytes junk{0xFF};
  e.values = junk;
  Bytes damaged;
  e.serialize(damaged);
  store.external_kv().set(key, SharedBytes::copy_of(damaged));
  // Keep the frontiers on B, whose block is sound, so the store opens.
  store.external_kv().set(kestrane::base::as_bytes(kFrKey), SharedBytes::copy_of(Frontiers(ID{B, 0}).encode()));
  auto bytes = store.external_kv().export_all();
  OpLog reopened(EngineArena{});
  auto init = reopened.init_from_change_store(SharedBytes::copy_of(bytes));
  ASSERT_TRUE(init.has_value()) << init.error().display();
  Bytes out;
  auto r = export_updates_from(reopened, {}, out);
  EXPECT_FALSE(r.has_value());
  auto s = reopened.change_store().export_from({}, {}, reopened.vv(), reopened.frontiers());
  EXPECT_FALSE(s.has_value());
}

TEST(Columns, DeltaRleStaysEndedAfterABadRunHeader) {
  // A run header cut short, then bytes that would read as values again.
  Bytes column{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x02};
  DeltaRleDecoder<std::uint64_t> d(column);
  for (int i = 0; i < 3; ++i) {
    auto v = d.next();
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->has_value());
  }
}

TEST(ValueSerialForm, RefusesToWriteWhatItCannotRead) {
  VornValue v = VornValue::from_i64(1);
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) v = VornValue::from_list({v});
  Bytes out;
  EXPECT_TRUE(serialize_value(v, out));
  SerialReader r(out);
  EXPECT_TRUE(deserialize_value(r).has_value());
  VornValue deeper = VornValue::from_list({v});
  Bytes none;
  EXPECT_FALSE(value_within_depth(deeper));
  EXPECT_FALSE(serialize_value(deeper, none));
  EXPECT_TRUE(none.empty());
}

TEST(AppendOnlyBytes, MovesInsteadOfSharing) {
  static_assert(!std::is_copy_constructible_v<AppendOnlyBytes>);
  AppendOnlyBytes a;
  a.push_str("abc");
  BytesSlice s = a.slice(0, 3);
  AppendOnlyBytes b = std::move(a);
  b.push_str("def");
  a.push_str("xyz");  // a moved-from buffer starts over on its own storage
  EXPECT_EQ(s.as_chars(), "abc");
  EXPECT_EQ(b.slice(0, 6).as_chars(), "abcdef");
  EXPECT_EQ(a.slice(0, 3).as_chars(), "xyz");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

Change map_change(OpLog& log, PeerID peer, Counter counter, const char* root_name, Frontiers deps) {
  Change c;
  c.id = {peer, counter};
  c.deps = std::move(deps);
  ContainerIdx m = log.arena().register_container(ContainerID::root(root_name, ContainerType::map()));
  for (Counter i = 0; i < 5; ++i)
    c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(i)}, counter + i, m});
  return c;
}

TEST(FastImportPlan, QualifiesOnlyWholeNewHistoriesOfPlainRootMaps) {
  OpLog log(EngineArena{});
  Change first = map_change(log, 7, 0, "settings", {});
  Change second = map_change(log, 7, 5, "settings", Frontiers(ID{7, 4}));
  auto plan = fast_import_plan(log, {first, second});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->end_counters.at(7), 10);
  EXPECT_EQ(plan->root_names.size(), 1u);
  EXPECT_FALSE(fast_import_plan(log, {second, first}).has_value());
  EXPECT_FALSE(fast_import_plan(log, {second}).has_value());
  EXPECT_FALSE(fast_import_plan(log, {map_change(log, 7, 0, "settings", Frontiers(ID{3, 0}))}).has_value());

  // A root map the stored history already uses conflicts.
  log.import_changes({first});
  EXPECT_FALSE(fast_import_plan(log, {map_change(log, 8, 0, "settings", {})}).has_value());
  EXPECT_TRUE(fast_import_plan(log, {map_change(log, 8, 0, "other", {})}).has_value());
  // A peer the document knows never qualifies.
  EXPECT_FALSE(fast_import_plan(log, {map_change(log, 7, 0, "other", {})}).has_value());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(ChangeStore, InsertAfterAnOlderBlockWasLoaded) {
  // A store opened from bytes holds two blocks of A; a lookup loads only
  // the older one, and a new change must still join the newer one.
  OpLog src(EngineArena{});
  commit_blocks_of_inserts(src, 1);
  ASSERT_GE(src.change_store().blocks().size(), 2u);
  auto bytes = src.change_store().encode_all(src.vv(), src.frontiers());
  OpLog log(EngineArena{});
  ASSERT_TRUE(log.init_from_change_store(SharedBytes::copy_of(bytes)).has_value());
  ASSERT_TRUE(log.change_store().get_parsed_block(ID{1, 0}).has_value());
  VersionVector before = src.vv();
  testing::commit(src, 1, {{testing::LocalEdit::Kind::TextInsert, "z", 0, 0, 0}}, 1000);
  auto r = log.import_updates(testing::updates_from(src, before));
  ASSERT_TRUE(r.has_value());
  log.discard_import_rollback();
  EXPECT_EQ(testing::dump_history(log), testing::dump_history(src));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Asked in turn, as a walk asks, each id finds the change a scan of the
// id's span finds, whichever block was found before it: the next change of
// the same block, the block's first and last counters, the next block,
// another peer's, and ids no block holds.
TEST(ChangeStore, ParsedChangeLookUpsAgreeWithTheSpanScan) {
  OpLog log(EngineArena{});
  commit_blocks_of_inserts(log, A);
  testing::commit(log, B, {set(1)}, 1000);
  ChangeStore& store = log.change_store();
  ASSERT_GE(store.blocks().size(), 3u);
  std::vector<ID> asked;
  for (const auto& [key, block] : store.blocks()) {
    asked.push_back(key);
    asked.push_back(ID{key.peer, key.counter + 20});
    asked.push_back(ID{key.peer, block->counter_end - 1});
    asked.push_back(ID{key.peer, block->counter_end});
  }
  const Counter a_end = log.vv().get(A);
  for (ID id : {ID{A, a_end - 1}, ID{B, 0}, ID{A, a_end - 1}, ID{A, a_end}, ID{A, 0}, ID{B, 1},
                ID{test_support::C, 0}, ID{A, 0}, ID{A, -1}})
    asked.push_back(id);
  for (ID id : asked) {
    const Change* found = store.get_parsed_change(id);
    const Counter start = std::max<Counter>(id.counter, 0);
    auto scanned = store.iter_changes_in_span(IdSpan{id.peer, {start, start + 1}});
    ASSERT_TRUE(scanned.has_value());
    const Change* expected = id.counter >= 0 && !scanned->empty() ? &scanned->front().change() : nullptr;
    EXPECT_EQ(found, expected) << to_string(id);
    std::optional<ChangeRef> ref = store.get_parsed_block(id);
    EXPECT_EQ(ref ? &ref->change() : nullptr, expected) << to_string(id);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A remote change joins its peer's last block whichever block a look-up
// found before it: an older block of the peer, the last one, another
// peer's, or none.
TEST(ChangeStore, RemoteChangeJoinsThePeersLastBlockAfterAnyLookUp) {
  OpLog src(EngineArena{});
  commit_blocks_of_inserts(src, A);
  testing::commit(src, B, {set(1)}, 1000);
  ASSERT_GE(src.change_store().blocks().size(), 3u);
  OpLog log(EngineArena{});
  ASSERT_TRUE(log.import_updates(testing::updates_from(src, {})).has_value());
  log.discard_import_rollback();
  const Counter a_end = src.vv().get(A);
  const std::optional<ID> found_before[] = {ID{A, 0}, ID{A, a_end - 1}, ID{B, 0}, ID{A, a_end + 100}, std::nullopt};
  std::int64_t ts = 2000;
  for (const std::optional<ID>& id : found_before) {
    VersionVector before = src.vv();
    testing::commit(src, A, {{testing::LocalEdit::Kind::TextInsert, "z", 0, 0, 0}}, ts += 1000);
    if (id) log.change_store().get_parsed_change(*id);
    ASSERT_TRUE(log.import_updates(testing::updates_from(src, before)).has_value());
    log.discard_import_rollback();
    EXPECT_EQ(testing::dump_history(log), testing::dump_history(src)) << (id ? to_string(*id) : "none");
  }
}

}  // namespace
}  // namespace vorn
