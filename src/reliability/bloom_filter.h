#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrane::reliability {

// A Bloom filter of m bits probed at k positions per key (double hashing over
// two FNV-1a variants).
class BloomFilter {
 public:
  BloomFilter(std::uint64_t num_bits, std::uint64_t num_hashes);

  // The k positions of a key, in probe order; positions may repeat.
  std::vector<std::uint64_t> bit_indices(std::string_view key) const;
  bool contains(std::string_view key) const;
  void insert(std::string_view key);
  void clear();

  std::uint64_t num_bits() const { return num_bits_; }
  std::uint64_t num_hashes() const { return num_hashes_; }
  std::uint64_t item_count() const { return item_count_; }
  // (1 − e^(−k·n/m))^k, 0 for an empty filter.
  double estimated_false_positive_rate() const;

 private:
  struct Probe {
    std::uint64_t h1;
    std::uint64_t h2;
  };
  static Probe probe(std::string_view key);
  bool test(std::uint64_t bit) const { return (bits_[bit / 64] >> (bit % 64)) & 1u; }

  std::vector<std::uint64_t> bits_;
  std::uint64_t num_bits_;
  std::uint64_t num_hashes_;
  std::uint64_t item_count_ = 0;
};

// A ring of filters that rotates on a timer: insertions go to the current
// filter, and each rotation clears the next one and makes it current, so an id
// is forgotten after `count` rotations.
class BloomFilterSet {
 public:
  BloomFilterSet(std::uint64_t bits, std::uint64_t hashes, std::uint64_t count, std::uint64_t rotation_secs,
                 std::int64_t now_ms);

  // Rotates once when at least rotation_secs whole seconds have passed since
  // the last rotation; a clock that went back never rotates.
  void rotate_if_due(std::int64_t now_ms);
  bool rotate_and_contains(std::string_view key, std::int64_t now_ms);
  bool contains(std::string_view key) const;
  void insert(std::string_view key) { filters_[current_].insert(key); }

  const std::vector<BloomFilter>& filters() const { return filters_; }
  std::size_t current() const { return current_; }

 private:
  std::vector<BloomFilter> filters_;
  std::size_t current_ = 0;
  std::uint64_t rotation_secs_;
  std::int64_t last_rotation_ms_;
};

}  // namespace kestrane::reliability
