#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vorn {

class Block;

// Decoded blocks of one table, by block index: a sharded LRU cache with a
// total weight budget of 4 MiB, an entry weighing its block's data length.
// A block heavier than one shard's share is handed back without being kept.
// Lookups may run on several threads; a miss decodes once, under the shard's
// lock, while other lookups of that shard wait.
class BlockCache {
 public:
  static constexpr std::size_t kBudget = 4u << 20;
  static constexpr std::size_t kShards = 8;
  static constexpr std::size_t kShardBudget = kBudget / kShards;

  // `make` builds the block on a miss.
  template <class F>
  std::shared_ptr<const Block> get_or_insert(std::size_t index, std::size_t (*weight_of)(const Block&), F&& make) {
    Shard& s = shards_[index % kShards];
    std::lock_guard lock(s.mutex);
    if (auto it = s.map.find(index); it != s.map.end()) {
      s.lru.splice(s.lru.begin(), s.lru, it->second.second);
      return it->second.first;
    }
    std::shared_ptr<const Block> block = make();
    std::size_t w = weight_of(*block);
    if (w == 0) w = 1;
    if (w > kShardBudget) return block;
    s.lru.push_front(index);
    s.map.emplace(index, std::pair{block, s.lru.begin()});
    s.weights.emplace(index, w);
    s.weight += w;
    while (s.weight > kShardBudget) {
      std::size_t victim = s.lru.back();
      s.lru.pop_back();
      s.map.erase(victim);
      s.weight -= s.weights[victim];
      s.weights.erase(victim);
    }
    return block;
  }

 private:
  struct Shard {
    std::mutex mutex;
    std::list<std::size_t> lru;  // most recent first
    std::unordered_map<std::size_t, std::pair<std::shared_ptr<const Block>, std::list<std::size_t>::iterator>> map;
    std::unordered_map<std::size_t, std::size_t> weights;
    std::size_t weight = 0;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace vorn
