/*
 * Checks lookups that go from a peer and a Lamport time back to a change: the newest change
 * starting at or before the target, and the exact op at a given time. A two-peer history is built
 * in one log, then encoded and reopened in a second log, so that the same lookup runs on blocks in
 * memory and on blocks still in the store. Answers are compared with a plain scan over the
 * recorded changes. Captured log messages show which path a lookup took, so each sink is created
 * before the lookups it watches.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;

// Peer A writes big text changes (one block each), peer B small ones in
// between, so A's lamports run ahead of its counters.
struct LamportHistory {
  OpLog log{EngineArena{}};
  std::vector<Change> a_changes;

  explicit LamportHistory(int n, std::size_t text_len = 2500) {
    std::string text(text_len, 'x');
    // B's single op takes one lamport after each A change, so with the default length A's change i
    // starts at counter 2500 * i but lamport 2501 * i. Change 2, for example, is counter 5000 and
    // lamport 5002.
    for (int i = 0; i < n; ++i) {
      a_changes.push_back(testing::commit(log, A, {{testing::LocalEdit::Kind::TextInsert, text, 0, 0, 0}}, i));
      testing::commit(log, B, {{testing::LocalEdit::Kind::MapSet, "k", i, 0, 0}}, i);
    }
  }

  // The last change of A whose lamport is at or below the target.
  std::optional<ID> expected(Lamport target) const {
    std::optional<ID> out;
    // Relies on a_changes being in commit order, with lamports rising, so the last match is the
    // nearest one.
    for (const Change& c : a_changes)
      if (c.lamport <= target) out = c.id;
    return out;
  }

  std::unique_ptr<OpLog> reopened() {
    auto bytes = log.change_store().encode_all(log.vv(), log.frontiers());
    auto fresh = std::make_unique<OpLog>(EngineArena{});
    // Throws because gtest's ASSERT macros need a function that returns void.
    if (!fresh->init_from_change_store(SharedBytes::copy_of(bytes))) throw std::runtime_error("reopen");
    return fresh;
  }
};

std::optional<ID> found(ChangeStore& store, PeerID peer, Lamport target) {
  auto ref = store.get_change_by_lamport_lte(peer, target);
  if (!ref) return std::nullopt;
  return ref->change().id;
}

TEST(ChangeByLamport, InMemoryStoredAndFarBelow) {
  // Seventeen blocks of 2,500 ops: a target near the start lies more than
  // the far gap below the last block, which takes the halving path.
  LamportHistory h(17);
  auto stored = h.reopened();
  // A's last change covers lamports 40016 to 42515, B's last op is 42516, and 42517 is past all
  // history. 2500 and 5001 also belong to B and must fall back to the A change before them.
  std::vector<Lamport> targets{0, 1, 2499, 2500, 2501, 5001, 20000, 33000, 40000, 42516, 42517, 100000};
  for (const Change& c : h.a_changes) targets.push_back(c.lamport);
  kestrane::base::log::CaptureSink sink;
  for (Lamport t : targets) {
    EXPECT_EQ(found(h.log.change_store(), A, t), h.expected(t)) << "in memory, target " << t;
    EXPECT_EQ(found(stored->change_store(), A, t), h.expected(t)) << "stored, target " << t;
  }
  EXPECT_EQ(found(h.log.change_store(), 9, 10), std::nullopt);
  EXPECT_EQ(found(stored->change_store(), 9, 10), std::nullopt);
  EXPECT_TRUE(sink.with_message("failed to decode external change block range").empty());
  // What the stored scan found stays in memory.
  EXPECT_FALSE(stored->change_store().blocks().empty());
}

TEST(ChangeByLamport, HoleBetweenMemoryBlocksIsFilledFromTheStore) {
  LamportHistory h(3);
  auto stored = h.reopened();
  ChangeStore& store = stored->change_store();
  // Loads the outer two blocks only, leaving the middle one in the store.
  ASSERT_TRUE(store.get_parsed_block(ID{A, 0}));
  ASSERT_TRUE(store.get_parsed_block(ID{A, 5000}));
  ASSERT_FALSE(store.blocks().count(ID{A, 2500}));
  kestrane::base::log::CaptureSink sink;
  // 2501 + 10 = 2511, inside the middle change.
  Lamport inside = h.a_changes[1].lamport + 10;
  EXPECT_EQ(found(store, A, inside), (ID{A, 2500}));
  EXPECT_EQ(sink.with_message("There is a hole between the last block and the current block").size(), 1u);
  EXPECT_TRUE(store.blocks().count(ID{A, 2500}));
  sink.clear();
  // The block is now in memory, so the same lookup must not report a hole again.
  EXPECT_EQ(found(store, A, inside), (ID{A, 2500}));
  EXPECT_TRUE(sink.with_message("There is a hole between the last block and the current block").empty());
}

TEST(ChangeByLamport, UnreadableStoredHeaderIsSkipped) {
  LamportHistory h(3);
  auto stored = h.reopened();
  ChangeStore& store = stored->change_store();
  auto key = ID{A, 5000}.to_bytes();
  // A lone 0x80 promises another varint byte that never comes. The lookup must warn once and fall
  // back to the block before.
  store.external_kv().set(key, SharedBytes::copy_of(kestrane::base::Bytes{0x80}));
  kestrane::base::log::CaptureSink sink;
  EXPECT_EQ(found(store, A, UINT32_MAX - 1), (ID{A, 2500}));
  auto warned = sink.with_message("failed to decode external change block range");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("err")->find("Failed to read counter start: failed to fill whole buffer"), std::string::npos);
}

TEST(ChangeByLamport, RangeHeaderTexts) {
  struct Case {
    kestrane::base::Bytes bytes;
    const char* error;
  } cases[] = {
      {{}, "Failed to read counter start: failed to fill whole buffer"},
      {{0x05, 0x02}, "Failed to read lamport start: failed to fill whole buffer"},
      {{0x05, 0x02, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "Failed to read lamport length: The number being read is larger than can be represented"},
  };
  for (const Case& c : cases) {
    auto r = read_block_range_header(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
  }
  auto ok = read_block_range_header(kestrane::base::Bytes{0x05, 0x02, 0x07, 0x02, 0x01});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->counter_start, 5);
  EXPECT_EQ(ok->lamport_start, 7u);
}

TEST(OpLogQueries, IdOfLamportBetweenChangesIsNone) {
  LamportHistory h(2, 10);
  const Change& first = h.a_changes[0];
  EXPECT_EQ(h.log.id_of_lamport(A, first.lamport), first.id);
  EXPECT_EQ(h.log.id_of_lamport(A, first.lamport_end()), std::nullopt);  // B's change sits there
  // With ten-op texts A's second change starts at lamport 11 and counter 10, so lamport 14 is
  // counter 13.
  EXPECT_EQ(h.log.id_of_lamport(A, h.a_changes[1].lamport + 3), (ID{A, 13}));
}

}  // namespace
}  // namespace vorn
