/*
 * Tells whether a message id was seen before, from an exact hash map or, when the settings allow
 * it, from rotating Bloom filters; whether bloom_ is set picks the branch. In exact mode an id
 * sits in map_ and in two ordered sets that point at the map's own key, so additions and removals
 * go through insert and erase to keep the three in step. In filter mode the map stays empty, and
 * bloom_recent_ holds the inbound ids that export can hand out. Reconfiguring builds a second
 * object and moves it over this one.
 */
#include "reliability/deduplicator.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

namespace kestrane::reliability {
namespace {

constexpr std::int64_t kDedupMinI64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kRecentWindowMs = 60'000;

// The bound on secs keeps the product by 1000 within 64 bits. With now_ms 100000 and secs 60 the
// result is 40000.
std::int64_t minus_secs(std::int64_t now_ms, std::uint64_t secs) {
  // A window that reaches past the clock's range keeps everything.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return kDedupMinI64;
  const auto ms = static_cast<std::int64_t>(secs) * 1000;
  // Compared by adding to the minimum, because now_ms - ms could itself overflow for a negative
  // clock value.
  return now_ms < kDedupMinI64 + ms ? kDedupMinI64 : now_ms - ms;
}

std::uint8_t percent(float value) {
  // Written as a negation so that NaN, which 0 / 0 gives, also ends as 0. The cap at 255 below
  // keeps the cast in range.
  if (!(value > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(value, 255.0f));
}

}  // namespace

std::string_view dedup_strategy_name(DedupStrategy s) {
  return s == DedupStrategy::BloomFilter ? "BloomFilter" : "HashMap";
}

// A zero in any of these numbers selects the exact map. The hash count and the rotation time are
// divisors further down, so bloom_ must not exist with either at zero.
bool Deduplicator::wants_bloom(const protocol::DedupConfig& c) {
  return c.use_bloom_filter && c.bloom_filter_bits != 0 && c.bloom_hash_count != 0 && c.bloom_filter_count != 0 &&
         c.bloom_rotation_secs != 0;
}

Deduplicator::Deduplicator(std::shared_ptr<base::Env> env, const protocol::DedupConfig& config)
    : env_(std::move(env)), config_(config) {
  if (wants_bloom(config_))
    bloom_.emplace(config_.bloom_filter_bits, config_.bloom_hash_count, config_.bloom_filter_count,
                   config_.bloom_rotation_secs, env_->wall_clock_ms());
}

std::int64_t Deduplicator::retention_cutoff(std::int64_t now_ms) const {
  return minus_secs(now_ms, config_.retention_time_secs);
}

// Callers check first that the id is absent. If it is present after all, the spare node goes back
// and neither index is touched.
void Deduplicator::insert(std::string_view key, const SeenEntry& e) {
  // The order number is unique per slot, so index tuples with equal times still differ before
  // their key pointers are compared.
  const SeenSlot slot{e, next_order_++};
  Map::iterator it;
  if (Map::node_type node = spare_.ids.take(); !node.empty()) {
    node.key().assign(key);
    node.mapped() = slot;
    auto placed = map_.insert(std::move(node));
    if (!placed.inserted) {
      spare_.ids.give(std::move(placed.node));
      return;
    }
    it = placed.position;
  } else {
    bool inserted = false;
    std::tie(it, inserted) = map_.emplace(std::string(key), slot);
    if (!inserted) return;
  }
  // Both indexes store the address of the key inside the map node. A rehash does not move the
  // elements of an unordered_map, so the address holds until the id is erased.
  const SeenSlot& s = it->second;
  // A new id is mostly the newest: placed from the end, it costs no search.
  spare_.first_seen.insert(by_first_seen_, by_first_seen_.end(), {e.first_seen_ms, s.order, &it->first});
  spare_.eviction.insert(by_eviction_, by_eviction_.end(),
                         {static_cast<std::uint8_t>(e.direction), e.last_seen_ms, s.order, &it->first});
}

// The index tuples are rebuilt from the slot and its key, so both indexes must be cleared before
// the map node is given up.
void Deduplicator::erase(Map::iterator it) {
  const SeenSlot& s = it->second;
  spare_.first_seen.erase(by_first_seen_, {s.entry.first_seen_ms, s.order, &it->first});
  spare_.eviction.erase(by_eviction_, {static_cast<std::uint8_t>(s.entry.direction), s.entry.last_seen_ms, s.order, &it->first});
  spare_.ids.retire(map_, it);
}

// Age is not looked at for a known id: in exact mode one past its retention still counts as a
// duplicate until an expiry drops it.
bool Deduplicator::check_and_record(std::string_view id, DedupDirection direction) {
  if (bloom_) {
    if (bloom_->rotate_and_contains(id, env_->wall_clock_ms())) return false;
    bloom_->rotate_if_due(env_->wall_clock_ms());
    bloom_->insert(id);
    // Outbound ids are not noted, as the exported list carries inbound ones only.
    if (direction == DedupDirection::Inbound) note_bloom_recent(id, env_->wall_clock_ms());
    return true;
  }
  if (map_.contains(id)) return false;
  // Expired ids go first; only if that frees no room is one live id evicted. With a limit of 2, an
  // inbound id last seen at 100 and an outbound one last seen at 900, the outbound one goes, since
  // direction sorts before time.
  if (map_.size() >= config_.max_tracked_messages) {
    expire();
    // With a limit of 0 even an empty map counts as full, so the index must be checked before its
    // first element is read.
    if (map_.size() >= config_.max_tracked_messages && !by_eviction_.empty())
      erase(map_.find(*std::get<3>(*by_eviction_.begin())));
  }
  const std::int64_t now = env_->wall_clock_ms();
  insert(id, SeenEntry{now, now, direction});
  return true;
}

bool Deduplicator::contains(std::string_view id) const {
  if (bloom_) return bloom_->contains(id);
  return map_.contains(id);
}

// Only the last sighting moves. The first one stays, so a refresh puts off eviction but not
// expiry.
bool Deduplicator::refresh_if_seen(std::string_view id) {
  if (bloom_) return bloom_->rotate_and_contains(id, env_->wall_clock_ms());
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  SeenSlot& s = it->second;
  const auto dir = static_cast<std::uint8_t>(s.entry.direction);
  const std::int64_t now = env_->wall_clock_ms();
  // The index node is moved to its new place, not freed and made again.
  auto node = by_eviction_.extract({dir, s.entry.last_seen_ms, s.order, &it->first});
  // Changed only after the extract above, which needs the old time to find the tuple.
  s.entry.last_seen_ms = now;
  if (node.empty()) {
    by_eviction_.emplace(dir, now, s.order, &it->first);
  } else {
    // A set's elements are constant while inside it; the detached node may be rewritten and
    // inserted again.
    node.value() = {dir, now, s.order, &it->first};
    by_eviction_.insert(by_eviction_.end(), std::move(node));
  }
  return true;
}

bool Deduplicator::forget(std::string_view id) {
  if (bloom_) return false;
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  erase(it);
  return true;
}

std::size_t Deduplicator::expire() {
  if (bloom_) return 0;
  return expire_at(env_->wall_clock_ms());
}

// Walks from the oldest first sighting and stops at the first id young enough to stay. With a
// retention of 60 s and now_ms 100000 the cutoff is 40000: an id first seen at 40000 goes, one at
// 40001 stays.
std::uint64_t Deduplicator::expire_at(std::int64_t now_ms) {
  const std::int64_t cutoff = retention_cutoff(now_ms);
  std::uint64_t removed = 0;
  while (!by_first_seen_.empty()) {
    // Copied rather than bound by reference, because erase takes this index element away.
    const auto [first_seen, order, key] = *by_first_seen_.begin();
    if (first_seen > cutoff) break;
    erase(map_.find(*key));
    ++removed;
  }
  return removed;
}

DedupStats Deduplicator::stats() const {
  DedupStats s;
  if (bloom_) {
    s.strategy = DedupStrategy::BloomFilter;
    std::uint64_t total = 0;
    double fp = 0;
    for (const BloomFilter& f : bloom_->filters()) {
      total += f.item_count();
      fp += f.estimated_false_positive_rate();
    }
    s.tracked_count = s.recent_count = total;
    // With 1000 bits and 4 hashes the capacity is 250, so 100 items over all the filters give 40
    // percent. More hashes than bits makes it 0, which is reported as 100 percent.
    const std::uint64_t capacity = config_.bloom_filter_bits / config_.bloom_hash_count;
    s.fill_percent =
        capacity == 0 ? 100
                      : percent(std::min(100.0f * static_cast<float>(total) / static_cast<float>(capacity), 100.0f));
    s.estimated_false_positive_rate = fp / static_cast<double>(bloom_->filters().size());
    return s;
  }
  s.strategy = DedupStrategy::HashMap;
  s.tracked_count = map_.size();
  const std::int64_t recent_after = env_->wall_clock_ms() - kRecentWindowMs;
  // The largest order number puts the bound behind every id first seen exactly at recent_after, so
  // only later ones count. The distance below is walked step by step and costs time in proportion
  // to the recent ids.
  auto first_recent = by_first_seen_.upper_bound({recent_after, std::numeric_limits<std::uint64_t>::max(), nullptr});
  s.recent_count = static_cast<std::uint64_t>(std::distance(first_recent, by_first_seen_.end()));
  s.fill_percent =
      percent(100.0f * static_cast<float>(map_.size()) / static_cast<float>(config_.max_tracked_messages));
  return s;
}

// Used only while bloom_ is set, so secs is not zero in the division. Three filters rotated every
// 3600 s give a window of 10800 s; a product too large for 64 bits becomes the maximum.
std::int64_t Deduplicator::bloom_window_cutoff(std::int64_t now_ms) const {
  const std::uint64_t count = config_.bloom_filter_count;
  const std::uint64_t secs = config_.bloom_rotation_secs;
  const std::uint64_t window = count > std::numeric_limits<std::uint64_t>::max() / secs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : count * secs;
  return minus_secs(now_ms, window);
}

void Deduplicator::note_bloom_recent(std::string_view id, std::int64_t at_ms) {
  bloom_recent_.push_back(SeenId{std::string(id), at_ms});
  if (bloom_recent_.size() > kBloomRecentCap) bloom_recent_.pop_front();
}

std::uint64_t Deduplicator::restore_into_bloom(std::vector<SeenId> entries, std::int64_t now_ms) {
  const std::int64_t cutoff = bloom_window_cutoff(now_ms);
  // Stored newest first; the list keeps the oldest first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SeenId& a, const SeenId& b) { return a.seen_at_ms < b.seen_at_ms; });
  std::uint64_t restored = 0;
  for (SeenId& e : entries) {
    // The filters are asked right before each insert, so an id listed twice is restored once. A
    // false positive is skipped too, and already counts as seen.
    if (e.seen_at_ms <= cutoff || bloom_->contains(e.id)) continue;
    bloom_->insert(e.id);
    // Keeps the stored sighting time, not the time of the restore, so a later export still judges
    // the id by its real age.
    note_bloom_recent(e.id, e.seen_at_ms);
    ++restored;
  }
  return restored;
}

std::vector<SeenId> Deduplicator::export_seen_ids(std::uint64_t limit) const {
  std::vector<SeenId> out;
  if (bloom_) {
    const std::int64_t cutoff = bloom_window_cutoff(env_->wall_clock_ms());
    for (auto it = bloom_recent_.rbegin(); it != bloom_recent_.rend() && out.size() < limit; ++it)
      if (it->seen_at_ms > cutoff) out.push_back(*it);
    return out;
  }
  for (const auto& [key, slot] : map_)
    if (slot.entry.direction == DedupDirection::Inbound) out.push_back(SeenId{key, slot.entry.first_seen_ms});
  // The tie on id matters because the map's iteration order is unspecified; without it, the ids
  // kept at the limit could vary.
  auto newer = [](const SeenId& a, const SeenId& b) {
    return a.seen_at_ms != b.seen_at_ms ? a.seen_at_ms > b.seen_at_ms : a.id < b.id;
  };
  if (limit < out.size()) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), newer);
    out.resize(static_cast<std::size_t>(limit));
  } else {
    std::sort(out.begin(), out.end(), newer);
  }
  return out;
}

// In exact mode the input order decides who gets in when room runs out, so a list with the newest
// first, as the export gives it, keeps the newest.
std::uint64_t Deduplicator::restore(std::vector<SeenId> entries, std::int64_t now_ms) {
  if (bloom_) return restore_into_bloom(std::move(entries), now_ms);
  const std::int64_t cutoff = retention_cutoff(now_ms);
  std::uint64_t restored = 0;
  for (SeenId& e : entries) {
    if (map_.size() >= config_.max_tracked_messages) break;
    if (e.seen_at_ms <= cutoff || map_.contains(e.id)) continue;
    insert(e.id, SeenEntry{e.seen_at_ms, e.seen_at_ms, DedupDirection::Inbound});
    ++restored;
  }
  return restored;
}

// The pointers in kept lead into map_, which must stay unchanged until the copies are made. Moving
// the map hands over its nodes, so the key addresses in the new indexes remain good.
void Deduplicator::reconfigure(const protocol::DedupConfig& config) {
  Deduplicator next(env_, config);
  if (!bloom_ && !next.bloom_) {
    const std::int64_t cutoff = next.retention_cutoff(env_->wall_clock_ms());
    std::vector<std::pair<const std::string*, const SeenEntry*>> kept;
    for (const auto& [key, slot] : map_)
      if (slot.entry.first_seen_ms > cutoff) kept.emplace_back(&key, &slot.entry);
    auto newer = [](const auto& a, const auto& b) {
      return a.second->first_seen_ms != b.second->first_seen_ms ? a.second->first_seen_ms > b.second->first_seen_ms
                                                                 : *a.first < *b.first;
    };
    // Caps the count at the new limit, so that when it shrinks the oldest ids are left behind.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), config.max_tracked_messages));
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(), newer);
    for (std::size_t i = 0; i < keep; ++i) next.insert(*kept[i].first, *kept[i].second);
  }
  *this = std::move(next);
}

// Finds nothing in filter mode, where the map is empty.
std::optional<SeenEntry> Deduplicator::entry(std::string_view id) const {
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second.entry;
}

}  // namespace kestrane::reliability
