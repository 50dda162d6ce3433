// The seen set's durable record: a write costs about what changed since the
// last one, not the whole set, and a restore gives back what was written,
// the whole record and the changes after it, even where a power loss left
// changes of an older whole record behind.

#include "protocol/seen_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "reliability/deduplicator.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

// Counts the bytes of every value stored.
class CountingStore : public kestrane::testing::MemoryProtocolStateStore {
 public:
  StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    bytes += value.size();
    return MemoryProtocolStateStore::store(type, id, value);
  }
  std::size_t bytes = 0;
};

class SeenSetTest : public ::testing::Test {
 protected:
  SeenSetTest() {
    ctx_.state_store = &store_;
    ctx_.env = env_.get();
    ctx_.record_key.emplace();
    ctx_.record_key->fill(7);
  }

  std::unique_ptr<SeenSet> make() {
    DedupConfig config;
    config.max_tracked_messages = 10'000;
    config.retention_time_secs = 24 * 3600;
    return std::make_unique<SeenSet>(*env_, std::make_unique<reliability::Deduplicator>(env_, config));
  }
  std::unique_ptr<SeenSet> restored() {
    auto seen = make();
    std::uint64_t pool = 512;
    seen->restore(ctx_, pool);
    return seen;
  }
  static std::string id(int n) { return "message-" + std::to_string(100000 + n); }
  void record(SeenSet& seen, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      seen.record_inbound(id(i));
      env_->advance_ms(1);
    }
  }

  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  CountingStore store_;
  persistence::PersistContext ctx_;
};

TEST_F(SeenSetTest, AWriteCostsAboutWhatChanged) {
  auto seen = make();
  constexpr int kSet = 1000;
  record(*seen, 0, kSet);
  ASSERT_TRUE(seen->persist(ctx_));
  const std::size_t whole = store_.bytes;
  store_.bytes = 0;
  constexpr int kChanges = 32 * 24;
  for (int round = 0; round < kChanges / 32; ++round) {
    record(*seen, kSet + round * 32, 32);
    ASSERT_TRUE(seen->persist_if_due(ctx_));
  }
  // A whole record for every 32 changes would be some 30 times this.
  const double per_change = static_cast<double>(store_.bytes) / kChanges;
  EXPECT_LT(per_change, 4.0 * static_cast<double>(whole) / kSet) << "bytes per change, the whole record " << whole;
}

TEST_F(SeenSetTest, ARestoreGivesBackTheWholeRecordAndTheChangesAfterIt) {
  {
    auto seen = make();
    record(*seen, 0, 100);
    ASSERT_TRUE(seen->persist(ctx_));
    record(*seen, 100, 40);
    ASSERT_TRUE(seen->persist(ctx_));
    ASSERT_TRUE(seen->forget(id(5)));
    ASSERT_TRUE(seen->forget(id(120)));
    ASSERT_TRUE(seen->persist(ctx_));
    record(*seen, 140, 3);
    seen->record_inbound(id(5));  // seen again after it was forgotten
    ASSERT_TRUE(seen->persist(ctx_));
  }
  auto back = restored();
  for (int i = 0; i < 143; ++i) EXPECT_EQ(back->filter().contains(id(i)), i != 120) << id(i);

  // A later write after the restore is a change, not the whole set again.
  const std::size_t before = store_.bytes;
  record(*back, 143, 1);
  ASSERT_TRUE(back->persist(ctx_));
  EXPECT_LT(store_.bytes - before, 1000u);
}

// A power loss may keep a newer whole record and lose the removal of the
// changes it replaced: those must not be applied over it.
TEST_F(SeenSetTest, ChangesOfAnOlderWholeRecordAreLeftOut) {
  auto seen = make();
  record(*seen, 0, 10);
  ASSERT_TRUE(seen->persist(ctx_));
  ASSERT_TRUE(seen->forget(id(3)));
  ASSERT_TRUE(seen->persist(ctx_));
  const auto stale = store_.records;
  seen->record_inbound(id(3));
  seen->persist_if_changed(ctx_);  // the whole record again (a stop)
  for (const auto& [address, value] : stale)
    if (address.second != "current") store_.records.insert_or_assign(address, value);
  auto back = restored();
  EXPECT_TRUE(back->filter().contains(id(3))) << "an older change forgot it";
  for (const auto& [address, value] : store_.records)
    EXPECT_TRUE(address.second == "current" || !stale.contains(address)) << "left behind: " << address.second;
}

}  // namespace
}  // namespace kestrane::protocol
