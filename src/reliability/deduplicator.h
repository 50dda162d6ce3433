#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/node_spares.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/reliability.h"
#include "reliability/bloom_filter.h"

namespace kestrane::reliability {

using protocol::DedupStats;
using protocol::DedupStrategy;
using protocol::SeenId;

// "HashMap" or "BloomFilter".
std::string_view dedup_strategy_name(DedupStrategy s);

// Outbound orders before Inbound: a full map gives up outbound ids first.
enum class DedupDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

struct SeenEntry {
  std::int64_t first_seen_ms = 0;  // wall clock
  std::int64_t last_seen_ms = 0;
  DedupDirection direction = DedupDirection::Inbound;

  bool operator==(const SeenEntry&) const = default;
};

// The ids of messages already handled, so that a message arriving twice is
// processed once and none is sent twice. Exact (a bounded map with a retention
// window) or probabilistic (a rotating ring of Bloom filters). Keys are the
// canonical message id texts.
//
// The exact map keeps two ordered indexes, by first sighting (expiry) and by
// (direction, last sighting) (eviction), so a full map costs a logarithmic
// number of steps per insert rather than a scan.
//
// The filters cannot list what they hold, so beside them the newest inbound
// ids (at most `kBloomRecentCap`) are kept in order of sighting: that list is
// what the seen set writes and a restart puts back into the filters, so a
// resent frame whose key was spent before the restart is still a duplicate.
class Deduplicator final : public protocol::DuplicateFilter {
 public:
  // As many ids as the stored seen set holds.
  static constexpr std::size_t kBloomRecentCap = 5'000;

  Deduplicator(std::shared_ptr<base::Env> env, const protocol::DedupConfig& config);

  DedupStrategy strategy() const { return bloom_ ? DedupStrategy::BloomFilter : DedupStrategy::HashMap; }
  const protocol::DedupConfig& config() const { return config_; }

  // True when the id was new and is now recorded; false for a duplicate.
  bool check_and_record(std::string_view id, DedupDirection direction);
  bool check_and_record_outbound(std::string_view id) override { return check_and_record(id, DedupDirection::Outbound); }
  bool check_and_record_inbound(std::string_view id) override { return check_and_record(id, DedupDirection::Inbound); }

  // Only looks; never rotates the filters.
  bool contains(std::string_view id) const override;
  // Exact: refreshes the last sighting. Probabilistic: may rotate.
  bool refresh_if_seen(std::string_view id) override;
  // Exact only; the filters cannot forget.
  bool forget(std::string_view id) override;
  // Exact only: drops ids first seen at least the retention time ago.
  std::size_t expire() override;

  DedupStats stats() const override;

  // The newest inbound ids, newest first (ties by id), at most `limit`;
  // with the filters, those they still hold, latest sighting first.
  std::vector<SeenId> export_seen_ids(std::uint64_t limit) const override;
  // Puts stored ids back, the too-old and known ones skipped, stopping at
  // capacity (exact) or within the filters' window. Returns how many were
  // restored.
  std::uint64_t restore(std::vector<SeenId> entries, std::int64_t now_ms) override;

  // Rebuilds under new settings; only exact-to-exact keeps entries (the
  // newest by first sighting that are still within the new retention).
  void reconfigure(const protocol::DedupConfig& config) override;

  std::size_t size() const { return map_.size(); }
  std::optional<SeenEntry> entry(std::string_view id) const;

 private:
  struct SeenSlot {
    SeenEntry entry;
    std::uint64_t order = 0;
  };
  // Looked up by any text without building a key. Not noexcept on purpose:
  // the map then keeps each node's hash code, so a rehash or a miss on a
  // full bucket does not hash the keys again.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using Map = std::unordered_map<std::string, SeenSlot, IdHash, std::equal_to<>>;
  using FirstSeenIndex = std::set<std::tuple<std::int64_t, std::uint64_t, const std::string*>>;
  using EvictionIndex = std::set<std::tuple<std::uint8_t, std::int64_t, std::uint64_t, const std::string*>>;
  // The nodes of the last ids erased (at most kSpareNodes of each), which
  // carry the next ids recorded: a full map replaces one id by another, and
  // a refused frame is recorded and forgotten, without allocating.
  static constexpr std::size_t kSpareNodes = 4;
  struct SpareNodes {
    base::NodeSpares<Map> ids{kSpareNodes};
    base::NodeSpares<FirstSeenIndex> first_seen{kSpareNodes};
    base::NodeSpares<EvictionIndex> eviction{kSpareNodes};
  };

  static bool wants_bloom(const protocol::DedupConfig& c);
  std::int64_t retention_cutoff(std::int64_t now_ms) const;
  void insert(std::string_view key, const SeenEntry& e);
  void erase(Map::iterator it);
  std::uint64_t expire_at(std::int64_t now_ms);
  // Sightings before this are gone from every filter.
  std::int64_t bloom_window_cutoff(std::int64_t now_ms) const;
  void note_bloom_recent(std::string_view id, std::int64_t at_ms);
  std::uint64_t restore_into_bloom(std::vector<SeenId> entries, std::int64_t now_ms);

  std::shared_ptr<base::Env> env_;
  protocol::DedupConfig config_;
  std::optional<BloomFilterSet> bloom_;
  std::deque<SeenId> bloom_recent_;  // oldest first
  Map map_;
  std::uint64_t next_order_ = 0;
  FirstSeenIndex by_first_seen_;
  EvictionIndex by_eviction_;
  SpareNodes spare_;
};

}  // namespace kestrane::reliability
