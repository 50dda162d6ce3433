/*
 * Answers whether a key was probably inserted before, using bit arrays that can give false
 * positives. insert, contains and bit_indices derive positions from the same two hashes by the
 * same formula and must stay in step, or inserted keys would be missed. BloomFilterSet looks in
 * all its filters but inserts into the current one, and forgets old keys by clearing a filter as
 * it becomes current.
 */
#include "reliability/bloom_filter.h"

#include <algorithm>
#include <cmath>

namespace kestrane::reliability {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kSecondSeed = 0x5f356495ull;

std::uint64_t fnv1a(std::uint64_t h, std::string_view key) {
  for (unsigned char c : key) h = (h ^ c) * kFnvPrime;
  return h;
}

}  // namespace

// Rounds up to whole words: 100 bits take two, and the spare 28 bits are never probed. num_bits
// must not be 0, since positions are taken modulo it.
BloomFilter::BloomFilter(std::uint64_t num_bits, std::uint64_t num_hashes)
    : bits_(static_cast<std::size_t>((num_bits + 63) / 64), 0), num_bits_(num_bits), num_hashes_(num_hashes) {}

BloomFilter::Probe BloomFilter::probe(std::string_view key) {
  // Forcing the step odd keeps it from being 0, which would put all probes on one bit.
  return {fnv1a(kFnvOffsetBasis, key), fnv1a(kSecondSeed, key) | 1u};
}

std::vector<std::uint64_t> BloomFilter::bit_indices(std::string_view key) const {
  const Probe p = probe(key);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_hashes_, 64)));
  // With h1 250, h2 7 and 100 bits, the first three positions are 50, 57 and 64.
  for (std::uint64_t i = 0; i < num_hashes_; ++i) out.push_back((p.h1 + i * p.h2) % num_bits_);
  return out;
}

bool BloomFilter::contains(std::string_view key) const {
  const Probe p = probe(key);
  for (std::uint64_t i = 0; i < num_hashes_; ++i)
    if (!test((p.h1 + i * p.h2) % num_bits_)) return false;
  return true;
}

void BloomFilter::insert(std::string_view key) {
  const Probe p = probe(key);
  for (std::uint64_t i = 0; i < num_hashes_; ++i) {
    const std::uint64_t bit = (p.h1 + i * p.h2) % num_bits_;
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  // Counts insertions, not distinct keys, so repeats raise the estimated rate too.
  ++item_count_;
}

void BloomFilter::clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
  item_count_ = 0;
}

double BloomFilter::estimated_false_positive_rate() const {
  if (item_count_ == 0) return 0.0;
  const double k = static_cast<double>(num_hashes_);
  // With 1,000 bits, 3 hashes and 100 insertions this gives about 0.017.
  return std::pow(1.0 - std::exp(-k * static_cast<double>(item_count_) / static_cast<double>(num_bits_)), k);
}

BloomFilterSet::BloomFilterSet(std::uint64_t bits, std::uint64_t hashes, std::uint64_t count,
                               std::uint64_t rotation_secs, std::int64_t now_ms)
    : filters_(static_cast<std::size_t>(count), BloomFilter(bits, hashes)),
      rotation_secs_(rotation_secs),
      last_rotation_ms_(now_ms) {}

void BloomFilterSet::rotate_if_due(std::int64_t now_ms) {
  const std::int64_t elapsed_secs = (now_ms - last_rotation_ms_) / 1000;  // truncates toward zero
  // The sign is tested first because a negative value would turn into a huge unsigned one and
  // rotate.
  if (elapsed_secs < 0 || static_cast<std::uint64_t>(elapsed_secs) < rotation_secs_) return;
  // The next filter in the ring is the one filled longest ago. However long the gap, one call
  // clears one filter.
  current_ = (current_ + 1) % filters_.size();
  filters_[current_].clear();
  last_rotation_ms_ = now_ms;
}

bool BloomFilterSet::rotate_and_contains(std::string_view key, std::int64_t now_ms) {
  // Rotating first keeps a key held only by the filter now due for clearing from being reported.
  rotate_if_due(now_ms);
  return contains(key);
}

bool BloomFilterSet::contains(std::string_view key) const {
  return std::any_of(filters_.begin(), filters_.end(), [&](const BloomFilter& f) { return f.contains(key); });
}

}  // namespace kestrane::reliability
