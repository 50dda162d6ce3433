/*
 * Checks Deduplicator, which tells whether a message id was seen before, in its two modes on a
 * fake clock. The exact mode keeps an entry per id, bounded by capacity and by a retention time
 * counted from the first sighting. The bloom mode records ids in a ring of filters that forget by
 * rotation, with a bounded list of recent inbound ids beside them. Export and restore carry
 * inbound ids over a restart, and reconfigure keeps entries only from exact mode to exact mode. A
 * long run of mixed steps compares the exact mode with a simple model of its rules.
 */
#include "reliability/deduplicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "base/fake_env.h"

namespace kestrane::reliability {
namespace {

// Leaves the filter switch at its default, which gives the exact map. Retention is in seconds,
// while the entries' times are in milliseconds.
protocol::DedupConfig exact(std::uint64_t capacity = 100, std::uint64_t retention_secs = 3'600) {
  protocol::DedupConfig c;
  c.max_tracked_messages = capacity;
  c.retention_time_secs = retention_secs;
  return c;
}

// Starts from an exact configuration and turns the filter on. An id lives for about count ×
// rotation seconds, here 2 × 60.
protocol::DedupConfig bloom(std::uint64_t bits = 4'096, std::uint64_t hashes = 3, std::uint64_t count = 2,
                            std::uint64_t rotation = 60) {
  protocol::DedupConfig c = exact();
  c.use_bloom_filter = true;
  c.bloom_filter_bits = bits;
  c.bloom_hash_count = hashes;
  c.bloom_filter_count = count;
  c.bloom_rotation_secs = rotation;
  return c;
}

// Pads n with zeros to twelve digits, so id(7) ends in 000000000007 and each id has 36 characters.
std::string id(int n) { return "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n); }

TEST(BloomFilter, WorkedExample) {
  BloomFilter f(1'000, 3);
  // Pins the exact positions: each lies 61 below the one before, the even step that double hashing
  // gives. A change to the hashing shows up here.
  EXPECT_EQ(f.bit_indices("abc"), (std::vector<std::uint64_t>{931, 870, 809}));
  EXPECT_FALSE(f.contains("abc"));
  f.insert("abc");
  EXPECT_TRUE(f.contains("abc"));
  EXPECT_EQ(f.item_count(), 1u);
}

struct DedupFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
};

TEST_F(DedupFixture, RecordingTwiceKeepsTheFirstSighting) {
  Deduplicator d(env, exact());
  EXPECT_EQ(d.strategy(), DedupStrategy::HashMap);
  EXPECT_TRUE(d.check_and_record_inbound(id(1)));
  const std::int64_t t0 = env->wall_clock_ms();
  env->advance_ms(10);
  // A repeated sighting is refused and changes nothing: the entry keeps its time and its Inbound
  // direction. Moving last_seen_ms takes refresh_if_seen, which in turn does not add an unknown
  // id.
  EXPECT_FALSE(d.check_and_record_outbound(id(1)));
  EXPECT_EQ(*d.entry(id(1)), (SeenEntry{t0, t0, DedupDirection::Inbound}));
  EXPECT_TRUE(d.refresh_if_seen(id(1)));
  EXPECT_EQ(d.entry(id(1))->last_seen_ms, t0 + 10);
  EXPECT_FALSE(d.refresh_if_seen(id(2)));
  EXPECT_FALSE(d.contains(id(2)));
}

TEST_F(DedupFixture, EvictionTakesOutboundThenLeastRecentlySeen) {
  // Id 3 is the most recently seen when id 4 arrives, yet it goes, because direction is compared
  // before time.
  Deduplicator d(env, exact(3));
  d.check_and_record_inbound(id(1));
  env->advance_ms(1);
  d.check_and_record_inbound(id(2));
  env->advance_ms(1);
  d.check_and_record_outbound(id(3));
  env->advance_ms(1);
  d.check_and_record_inbound(id(4));  // full: the outbound id goes
  EXPECT_FALSE(d.contains(id(3)));
  d.refresh_if_seen(id(1));  // now id 2 is the least recently seen
  env->advance_ms(1);
  d.check_and_record_inbound(id(5));
  EXPECT_FALSE(d.contains(id(2)));
  EXPECT_TRUE(d.contains(id(1)));
  EXPECT_EQ(d.size(), 3u);

  // With room for one id, the id being recorded must displace the held one and never itself, even
  // within the same millisecond.
  Deduplicator one(env, exact(1));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(one.check_and_record_inbound(id(i)));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains(id(i)));
  }
}

TEST_F(DedupFixture, ExpiryBoundaryAndRefreshDoesNotExtendIt) {
  Deduplicator d(env, exact(100, 10));
  d.check_and_record_inbound(id(1));
  env->advance_ms(1);
  d.check_and_record_inbound(id(2));
  env->advance_ms(9'000);
  d.refresh_if_seen(id(1));
  // Id 1 is now 10,000 ms old and expires, the boundary included, although it was refreshed 999 ms
  // ago. Id 2 is 9,999 ms old and stays.
  env->advance_ms(999);  // id 1 first seen exactly 10 s ago
  EXPECT_EQ(d.expire(), 1u);
  EXPECT_FALSE(d.contains(id(1)));
  EXPECT_TRUE(d.contains(id(2)));
}

TEST_F(DedupFixture, FullMapExpiresBeforeEvicting) {
  Deduplicator d(env, exact(2, 10));
  d.check_and_record_outbound(id(1));
  env->advance_ms(10'000);
  // Id 2 finds a free slot, so nothing has to be cleared yet. Id 3 finds the map full, and expiry
  // alone makes the room it needs.
  d.check_and_record_inbound(id(2));
  d.check_and_record_inbound(id(3));  // id 1 expires; nothing else is evicted
  EXPECT_TRUE(d.contains(id(2)));
  EXPECT_TRUE(d.contains(id(3)));
  EXPECT_FALSE(d.contains(id(1)));
}

// The exact map against a plain model of its rules (expiry before eviction;
// outbound ids, then the least recently seen, go first) over a long run of
// mixed steps on ids of several lengths, so that ids recorded into the nodes
// of erased ones are checked with every field they carry.
TEST_F(DedupFixture, ExactMapFollowsItsRulesWhileIdsComeAndGo) {
  // order numbers the insertions and settles which id goes first when direction and last sighting
  // are equal.
  struct ModelEntry {
    SeenEntry entry;
    std::uint64_t order;
  };
  // Six slots for 24 ids keep the map full much of the time. A step advances the clock by about
  // 1.5 s on average, so the 40 s retention spans some 27 steps and both expiry and eviction get
  // their turn.
  constexpr std::uint64_t kCap = 6;
  constexpr std::int64_t kRetentionMs = 40'000;
  Deduplicator d(env, exact(kCap, kRetentionMs / 1000));
  std::map<std::string, ModelEntry> model;
  std::uint64_t next_order = 0;
  std::vector<std::string> pool;
  // Gives three lengths of id: one or two characters, 36 and 72.
  for (int n = 0; n < 24; ++n) pool.push_back(n % 3 == 0 ? std::to_string(n) : n % 3 == 1 ? id(n) : id(n) + id(n));

  std::uint32_t state = 12345;
  // A linear congruential generator with a fixed seed, so that a failing step can be repeated. The
  // shift drops the low bits, which have short periods in such a generator. bound must not be 0.
  auto next = [&](std::uint32_t bound) {
    state = state * 1'103'515'245u + 12'345u;
    return (state >> 8) % bound;
  };
  auto model_record = [&](const std::string& key, DedupDirection dir) {
    if (model.contains(key)) return false;
    const std::int64_t now = env->wall_clock_ms();
    // Old ids are removed only when room is needed. Below capacity an id past its retention stays
    // and still counts as a duplicate.
    if (model.size() >= kCap) {
      std::erase_if(model, [&](const auto& kv) { return kv.second.entry.first_seen_ms <= now - kRetentionMs; });
      if (model.size() >= kCap) {
        // min_element takes the smallest tuple, so outbound ids go first only as long as Outbound
        // compares below Inbound in the enum.
        auto victim = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
          const auto& x = a.second;
          const auto& y = b.second;
          return std::tuple(x.entry.direction, x.entry.last_seen_ms, x.order) <
                 std::tuple(y.entry.direction, y.entry.last_seen_ms, y.order);
        });
        model.erase(victim);
      }
    }
    // The number is given on insertion alone; a refresh moves last_seen_ms and leaves order as it
    // was.
    model[key] = ModelEntry{SeenEntry{now, now, dir}, next_order++};
    return true;
  };

  for (int step = 0; step < 3'000; ++step) {
    const std::string& key = pool[next(static_cast<std::uint32_t>(pool.size()))];
    // Half the steps record an id, a quarter refresh one and a quarter forget one.
    switch (next(4)) {
      case 0:
      case 1: {
        const auto dir = next(2) ? DedupDirection::Outbound : DedupDirection::Inbound;
        ASSERT_EQ(d.check_and_record(key, dir), model_record(key, dir)) << step;
        break;
      }
      case 2: {
        auto it = model.find(key);
        if (it != model.end()) it->second.entry.last_seen_ms = env->wall_clock_ms();
        ASSERT_EQ(d.refresh_if_seen(key), it != model.end()) << step;
        break;
      }
      default:
        ASSERT_EQ(d.forget(key), model.erase(key) == 1) << step;
    }
    // The advance may be 0, which lets several ids share a millisecond and puts the tie rule to
    // work.
    env->advance_ms(next(3'000));
    ASSERT_EQ(d.size(), model.size()) << step;
    // Looks up the whole pool, absent ids too, so a wrong victim is caught at the step that chose
    // it and not when its id is next drawn.
    for (const std::string& k : pool) {
      auto it = model.find(k);
      ASSERT_EQ(d.entry(k), it == model.end() ? std::nullopt : std::optional(it->second.entry)) << step << " " << k;
    }
  }
}

TEST_F(DedupFixture, ForgetOnlyInExactMode) {
  Deduplicator d(env, exact());
  d.check_and_record_inbound(id(1));
  EXPECT_TRUE(d.forget(id(1)));
  EXPECT_FALSE(d.forget(id(1)));
  EXPECT_TRUE(d.check_and_record_inbound(id(1)));

  Deduplicator b(env, bloom());
  b.check_and_record_inbound(id(1));
  // Bits in a filter may be shared between ids, so one id cannot be taken out without harming
  // others. For the same reason expire has nothing to remove here; rotation does the forgetting.
  EXPECT_FALSE(b.forget(id(1)));
  EXPECT_TRUE(b.contains(id(1)));
  EXPECT_EQ(b.expire(), 0u);
}

TEST_F(DedupFixture, StatsOfEmptyAndFilledDeduplicators) {
  Deduplicator d(env, exact(4));
  EXPECT_EQ(d.stats(), (DedupStats{std::nullopt, 0, 0, DedupStrategy::HashMap, 0}));
  d.check_and_record_inbound(id(1));
  env->advance_ms(61'000);
  d.check_and_record_inbound(id(2));
  d.check_and_record_inbound(id(3));
  // Three ids are tracked, two of them recent since id 1 is 61 s old, and 3 of 4 slots make 75
  // percent. The exact mode has no false positive rate, while an empty filter reports 0.0.
  EXPECT_EQ(d.stats(), (DedupStats{std::nullopt, 3, 2, DedupStrategy::HashMap, 75}));

  Deduplicator b(env, bloom(4'096, 4, 2));
  EXPECT_EQ(b.stats(), (DedupStats{0.0, 0, 0, DedupStrategy::BloomFilter, 0}));
  std::uint64_t inserted = 0;
  // The bool adds 1 for each id accepted as new, so the loop runs until exactly 512 have been
  // recorded, however many ids that takes.
  for (int i = 0; inserted < 512; ++i) inserted += b.check_and_record_inbound(id(i));  // false positives are skipped
  DedupStats s = b.stats();
  EXPECT_EQ(s.tracked_count, 512u);
  EXPECT_EQ(s.recent_count, 512u);
  EXPECT_EQ(s.fill_percent, 50);  // 512 of 4096 / 4
  ASSERT_TRUE(s.estimated_false_positive_rate);
  EXPECT_GT(*s.estimated_false_positive_rate, 0.0);

  // 2 bits over 3 hashes is 0 in whole numbers. That leaves no capacity to divide by, so the fill
  // is given as 100 even with nothing recorded.
  Deduplicator tiny(env, bloom(2, 3, 1));
  EXPECT_EQ(tiny.stats().fill_percent, 100);  // fewer bits than hash positions
}

TEST_F(DedupFixture, BloomRingRotatesOneFilterPerCheck) {
  Deduplicator one(env, bloom(4'096, 3, 1, 60));
  one.check_and_record_inbound(id(1));
  env->advance_ms(59'999);
  EXPECT_TRUE(one.refresh_if_seen(id(1)));
  env->advance_ms(1);  // 60 whole seconds since construction: rotation clears the only filter
  EXPECT_FALSE(one.refresh_if_seen(id(1)));

  Deduplicator two(env, bloom(4'096, 3, 2, 60));
  two.check_and_record_inbound(id(1));
  // One check clears at most one filter, however many rotations are overdue, so the id survives in
  // the other. The next rotation clears that one. The refresh in between did not copy the id into
  // the newer filter, or it would still be found.
  env->advance_ms(3'600'000);  // a long silence still clears one filter only
  EXPECT_TRUE(two.refresh_if_seen(id(1)));
  env->advance_ms(60'000);
  EXPECT_FALSE(two.refresh_if_seen(id(1)));

  Deduplicator back(env, bloom(4'096, 3, 1, 60));
  back.check_and_record_inbound(id(1));
  // Taken as an unsigned number, the negative difference would look like a huge elapsed time and
  // clear the only filter.
  env->set_wall_clock_ms(env->wall_clock_ms() - 1'000'000);
  EXPECT_TRUE(back.refresh_if_seen(id(1)));  // negative elapsed never rotates
}

TEST_F(DedupFixture, BloomNeedsEveryValue) {
  protocol::DedupConfig c = bloom();
  // A rotation time of 0 makes the filter settings unusable, and the deduplicator falls back to
  // the exact map even though the filter is asked for.
  c.bloom_rotation_secs = 0;
  EXPECT_EQ(Deduplicator(env, c).strategy(), DedupStrategy::HashMap);
  EXPECT_EQ(Deduplicator(env, bloom()).strategy(), DedupStrategy::BloomFilter);
}

TEST_F(DedupFixture, ExportNewestInboundFirst) {
  Deduplicator d(env, exact());
  EXPECT_TRUE(d.export_seen_ids(10).empty());
  d.check_and_record_outbound(id(9));
  EXPECT_TRUE(d.export_seen_ids(10).empty());
  const std::int64_t t0 = env->wall_clock_ms();
  d.check_and_record_inbound(id(2));
  d.check_and_record_inbound(id(1));
  env->advance_ms(5);
  d.check_and_record_inbound(id(3));
  // The limit of 2 cuts off id 2, which shares its time with id 1 but was recorded before it. The
  // outbound id 9 does not appear at all.
  EXPECT_EQ(d.export_seen_ids(2), (std::vector<SeenId>{{id(3), t0 + 5}, {id(1), t0}}));
  EXPECT_EQ(d.export_seen_ids(10).size(), 3u);
}

TEST_F(DedupFixture, RestoreSkipsOldKnownAndStopsAtCapacity) {
  Deduplicator d(env, exact(3, 100));
  const std::int64_t now = env->wall_clock_ms();
  d.check_and_record_inbound(id(1));
  // Entries are taken in the order given. Id 1 holds one of three slots, so the id ending in A and
  // id 3 fill the map and make the count 2.
  const std::uint64_t n = d.restore({{id(1), now - 50},      // known: kept as it is
                                     {id(2), now - 100'000},  // exactly at the cutoff: too old
                                     {"00000000-0000-4000-8000-00000000000A", now - 10},
                                     {id(3), now - 20},
                                     {id(4), now - 30}},  // capacity reached before it
                                    now);
  EXPECT_EQ(n, 2u);
  // The time already held wins over the restored one, which was 50 ms earlier.
  EXPECT_EQ(d.entry(id(1))->first_seen_ms, now);
  EXPECT_FALSE(d.contains(id(2)));
  EXPECT_TRUE(d.contains(id(3)));
  EXPECT_FALSE(d.contains(id(4)));
  // Unlike recording, restoring never evicts: a full map takes nothing, not even an id seen just
  // now.
  EXPECT_EQ(d.restore({{id(5), now}}, now), 0u);
}

// The filters cannot list what they hold: the newest inbound ids are kept
// beside them, written as the seen set and put back after a restart, so an
// id seen before the restart is still a duplicate after it.
TEST_F(DedupFixture, BloomSeenIdsSurviveARestartWithinTheirWindow) {
  Deduplicator before(env, bloom(4'096, 3, 2, 60));  // ids live 2 × 60 s
  const std::int64_t t0 = env->wall_clock_ms();
  before.check_and_record_inbound(id(1));
  before.check_and_record_outbound(id(9));
  env->advance_ms(70'000);
  before.check_and_record_inbound(id(2));
  before.check_and_record_inbound(id(3));
  EXPECT_EQ(before.export_seen_ids(2), (std::vector<SeenId>{{id(3), t0 + 70'000}, {id(2), t0 + 70'000}}));
  std::vector<SeenId> stored = before.export_seen_ids(10);
  ASSERT_EQ(stored.size(), 3u) << "outbound ids are not written";

  // 125 s have passed since id 1 and 55 s since ids 2 and 3, against a window of 120 s, so two of
  // the three stored ids are put back.
  env->advance_ms(55'000);  // id 1 is now past the filters' window
  Deduplicator after(env, bloom(4'096, 3, 2, 60));
  EXPECT_EQ(after.restore(stored, env->wall_clock_ms()), 2u);
  EXPECT_FALSE(after.check_and_record_inbound(id(2)));
  EXPECT_FALSE(after.check_and_record_inbound(id(3)));
  EXPECT_TRUE(after.check_and_record_inbound(id(1)));
  EXPECT_EQ(after.restore(stored, env->wall_clock_ms()), 0u) << "known ids are not put back twice";

  // The kept list is bounded, the oldest going first.
  Deduplicator full(env, bloom(1 << 20, 3, 2, 60));
  for (int i = 0; i < static_cast<int>(Deduplicator::kBloomRecentCap) + 10; ++i) full.check_and_record_inbound(id(i));
  const std::vector<SeenId> kept = full.export_seen_ids(UINT64_MAX);
  ASSERT_EQ(kept.size(), Deduplicator::kBloomRecentCap);
  EXPECT_EQ(kept.front().id, id(static_cast<int>(Deduplicator::kBloomRecentCap) + 9));
  EXPECT_EQ(kept.back().id, id(10));
}

TEST_F(DedupFixture, ReconfigureKeepsNewestOnlyExactToExact) {
  Deduplicator d(env, exact(10, 1'000));
  for (int i = 0; i < 5; ++i) {
    d.check_and_record(id(i), i % 2 ? DedupDirection::Outbound : DedupDirection::Inbound);
    env->advance_ms(1'000);
  }
  // Shrinking keeps the newest ids whatever their direction. Eviction on a full map would have
  // dropped the outbound id 3 before the inbound id 2.
  d.reconfigure(exact(2, 1'000));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_TRUE(d.contains(id(4)));
  EXPECT_TRUE(d.contains(id(3)));
  EXPECT_EQ(d.entry(id(3))->direction, DedupDirection::Outbound);

  // Id 4, the newest, is exactly 1 s old, and the boundary counts as outside.
  d.reconfigure(exact(10, 1));  // ids first seen 1 s ago or more are outside the new window
  EXPECT_EQ(d.size(), 0u);

  Deduplicator b(env, bloom());
  b.check_and_record_inbound(id(1));
  // Filters are never carried over, not even to an equal configuration, nor do their ids pass into
  // an exact map. After such a change an earlier id counts as new.
  b.reconfigure(bloom());
  EXPECT_FALSE(b.contains(id(1)));
  b.check_and_record_inbound(id(1));
  b.reconfigure(exact());
  EXPECT_FALSE(b.contains(id(1)));
}

}  // namespace
}  // namespace kestrane::reliability
