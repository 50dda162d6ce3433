// The attachment tables' own rules: the fetch table's bound, repeat window
// and time-out in whole seconds, and the request ledger's window, budget
// and bound.
#include "data_sync/blob_fetches.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::data_sync {
namespace {

constexpr std::uint64_t kBlobSecond = 1'000'000'000ULL;

std::string blob_test_hash(int i) {
  std::string h = std::to_string(i);
  return std::string(64 - h.size(), '0') + h;
}

TEST(BlobFetchTable, BoundWindowAndTimeOut) {
  BlobFetchTable table;
  for (int i = 0; i < 64; ++i) {
    const std::string key = blob_fetch_key("bob", blob_test_hash(i));
    EXPECT_FALSE(table.make_room(key));
    table.insert(key, BlobFetch{std::nullopt, 0, std::nullopt});
  }
  // A key the full table holds evicts nothing; a new one evicts one entry.
  EXPECT_FALSE(table.make_room(blob_fetch_key("bob", blob_test_hash(3))));
  auto evicted = table.make_room(blob_fetch_key("bob", blob_test_hash(64)));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->reason, kUnavailableEvicted);
  EXPECT_EQ(table.size(), 63u);

  const std::string key = blob_fetch_key("bob", blob_test_hash(3));
  EXPECT_TRUE(table.asked_lately(key, 29 * kBlobSecond + kBlobSecond - 1));  // 29.9 s is inside
  EXPECT_FALSE(table.asked_lately(key, 30 * kBlobSecond));
  EXPECT_TRUE(table.expire(900 * kBlobSecond - 1).empty());
  table.insert(key, BlobFetch{std::string("carol"), 10 * kBlobSecond, std::nullopt});
  auto expired = table.expire(900 * kBlobSecond);
  EXPECT_EQ(expired.size(), 62u);
  EXPECT_EQ(table.size(), 1u);
  for (const auto& e : expired) EXPECT_EQ(e.reason, kUnavailableTimeout);

  // A peer going away takes its one-to-one fetches and those put to it.
  table.insert(blob_fetch_key("carol", blob_test_hash(1)), BlobFetch{std::nullopt, 0, std::nullopt});
  table.insert(blob_fetch_key("group", blob_test_hash(2)), BlobFetch{std::string("dave"), 0, std::nullopt});
  auto gone = table.take_peer("carol");
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(table.size(), 1u);
}

TEST(BlobRequestLedger, WindowBudgetAndBound) {
  using Admit = BlobRequestLedger::Admit;
  BlobRequestLedger ledger;
  EXPECT_EQ(ledger.admit("bob", blob_test_hash(0), 0), Admit::Accepted);
  EXPECT_EQ(ledger.admit("bob", blob_test_hash(0), 29 * kBlobSecond), Admit::Repeated);
  EXPECT_EQ(ledger.admit("bob", blob_test_hash(0), 30 * kBlobSecond), Admit::Accepted);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(ledger.admit("bob", blob_test_hash(i), 30 * kBlobSecond), Admit::Accepted);
  EXPECT_EQ(ledger.admit("bob", blob_test_hash(32), 30 * kBlobSecond), Admit::OverBudget);
  EXPECT_EQ(ledger.admit("carol", blob_test_hash(32), 30 * kBlobSecond), Admit::Accepted);
  ledger.forget("bob");
  EXPECT_EQ(ledger.size(), 1u);

  // 256 requesters fill the ledger; the next one lets the oldest go.
  BlobRequestLedger full;
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(full.admit("peer" + std::to_string(i), blob_test_hash(0), static_cast<std::uint64_t>(i)), Admit::Accepted);
  EXPECT_EQ(full.admit("late", blob_test_hash(0), 300), Admit::Accepted);
  EXPECT_EQ(full.size(), 256u);
  EXPECT_EQ(full.admit("peer0", blob_test_hash(0), 301), Admit::Accepted);  // the oldest had gone
}

}  // namespace
}  // namespace kestrane::data_sync
