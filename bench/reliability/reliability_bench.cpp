// Operations per second of the deduplicator and the retry queue on full
// tables of 10,000 and 100,000 entries: inserting into a full table must not
// cost a pass over it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "core/message.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace kestrane::reliability {
namespace {

// Times single operations on a deduplicator and a retry queue that are mostly filled to the
// benchmark's argument before the loop starts. Ids and messages are derived from a counter and
// built ahead of time, so the loops pay for table work rather than formatting. Each loop walks its
// prepared list and wraps to the start, so it can run for any number of iterations. Time is a fake
// clock that stands still unless a benchmark advances it.
std::string id_of(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

core::Message message(std::uint64_t n) {
  base::Uuid::Bytes16 b{};
  // Writes n big-endian into the last eight bytes, so different counters give different ids. For n
  // = 258, b[15] is 2 and b[14] is 1.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return core::Message{core::MessageId(b), core::UserId::create("alice").value(),
                       core::UserId::create("bob").value(), core::AppId::create("chat").value(),
                       core::MessagePriority::Medium, 8, 0, 0, 0, core::ContentType::Text, "retry me", std::nullopt,
                       std::nullopt, {}, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                       std::nullopt};
}

// Retention is one day, and the deduplicator benchmarks never advance the clock, so entries do not
// age out and capacity is the limit that matters.
protocol::DedupConfig exact(std::uint64_t capacity) {
  protocol::DedupConfig c;
  c.max_tracked_messages = capacity;
  c.retention_time_secs = 86'400;
  return c;
}

void BM_DedupInsertIntoFullMap(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto env = std::make_shared<base::FakeEnv>();
  Deduplicator d(env, exact(n));
  std::uint64_t next = 0;
  // Fills the table to its capacity, so the first timed insert already meets a full one.
  for (; next < n; ++next) d.check_and_record_inbound(id_of(next));
  std::vector<std::string> fresh;
  // These ids start at n, past the ones used for filling, so none is in the table at first. On
  // wrapping, an id is a million inserts old, ten times the largest capacity used here.
  for (std::uint64_t i = 0; i < 1'000'000; ++i) fresh.push_back(id_of(n + i));
  std::size_t k = 0;
  for (auto _ : state) {
    // Even positions go in as inbound and odd ones as outbound, so both directions are exercised
    // equally.
    benchmark::DoNotOptimize(d.check_and_record(fresh[k], k % 2 ? DedupDirection::Outbound : DedupDirection::Inbound));
    if (++k == fresh.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupInsertIntoFullMap)->Arg(10'000)->Arg(100'000);

// Looks up only ids that were inserted beforehand, so this measures hits, without inserting
// anything new in the loop.
void BM_DedupLookupFullMap(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto env = std::make_shared<base::FakeEnv>();
  Deduplicator d(env, exact(n));
  std::vector<std::string> ids;
  for (std::uint64_t i = 0; i < n; ++i) ids.push_back(id_of(i));
  for (const auto& id : ids) d.check_and_record_inbound(id);
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.refresh_if_seen(ids[k]));
    if (++k == ids.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupLookupFullMap)->Arg(10'000)->Arg(100'000);

void BM_DedupBloom(benchmark::State& state) {
  auto env = std::make_shared<base::FakeEnv>();
  protocol::DedupConfig c = exact(1);
  c.use_bloom_filter = true;
  c.bloom_filter_bits = 1'048'576;
  c.bloom_hash_count = 7;
  c.bloom_filter_count = 4;
  c.bloom_rotation_secs = 900;
  Deduplicator d(env, c);
  std::vector<std::string> ids;
  // Nothing is inserted before timing. The first pass over the list records new ids and later
  // passes present the same ones again, so the result mixes both cases.
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(state.range(0)); ++i) ids.push_back(id_of(i));
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.check_and_record_inbound(ids[k]));
    if (++k == ids.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupBloom)->Arg(10'000)->Arg(100'000);

// Doubling from 1,000 ms gives 256,000 after eight steps; a ninth would give 512,000, above the
// 300,000 cap. The lifetime is seven days.
protocol::RetryConfig retry_config() {
  protocol::RetryConfig c;
  c.initial_delay_ms = 1'000;
  c.max_delay_ms = 300'000;
  c.backoff_multiplier = 2.0f;
  c.outbox_max_lifetime_ms = 604'800'000;
  return c;
}

// One schedule and one due entry taken per iteration, the queue holding n.
void BM_RetryScheduleAndTake(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto env = std::make_shared<base::FakeEnv>();
  RetryQueue q(env, retry_config());
  std::vector<core::Message> messages;
  // Twice as many messages as the queue holds: the first n fill it, and the loop starts at index
  // n, so its first inserts are messages not yet queued.
  for (std::uint64_t i = 0; i < 2 * n; ++i) messages.push_back(message(i));
  // The delays run from 0 to 996 ms, so advancing the clock by 1,000 ms makes every entry due
  // before timing starts.
  for (std::uint64_t i = 0; i < n; ++i) q.schedule(messages[i], 0, i % 997);
  env->advance_ms(1'000);
  std::size_t k = n;
  for (auto _ : state) {
    auto due = q.take_due();
    benchmark::DoNotOptimize(due);
    q.schedule(messages[k], 0, 0);
    if (++k == messages.size()) k = 0;
  }
  // Counts the take and the schedule as separate operations, hence two per iteration.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RetryScheduleAndTake)->Arg(10'000)->Arg(100'000);

// Settling a message takes it out of the queue by id.
void BM_RetryRemoveById(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto env = std::make_shared<base::FakeEnv>();
  RetryQueue q(env, retry_config());
  std::vector<core::Message> messages;
  std::vector<std::string> ids;
  for (std::uint64_t i = 0; i < n; ++i) {
    messages.push_back(message(i));
    ids.push_back(core::display_message_id(messages.back().id));
    // 7919 shares no factor with 100,000, so the delays are all different for up to 100,000
    // entries and arrive out of order: i = 1 gives 7,919 and i = 13 gives 2,947.
    q.schedule(messages.back(), 0, (i * 7919) % 100'000);
  }
  std::size_t k = 0;
  for (auto _ : state) {
    q.remove(ids[k]);
    // Puts the same message back with its original delay, so the queue holds n entries again and
    // the next pass finds every id present.
    q.schedule(messages[k], 0, (k * 7919) % 100'000);
    if (++k == ids.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RetryRemoveById)->Arg(10'000)->Arg(100'000);

}  // namespace
}  // namespace kestrane::reliability
