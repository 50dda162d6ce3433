/*
 * Picks a repeatable subset of neighbours by hashing both ids into a seed and shuffling indices,
 * so the input list stays untouched.
 */
#include "services/fanout_selection.h"

#include <cstdint>
#include <numeric>
#include <utility>

namespace kestrane::services {

std::vector<std::string> select_fanout_peers(const std::vector<std::string>& neighbours, std::size_t max,
                                             std::string_view query_id, std::string_view local_id) {
  const std::size_t n = neighbours.size();
  if (n <= max) return neighbours;
  std::uint64_t h = 0;
  for (unsigned char b : query_id) h = h * 31 + b;
  for (unsigned char b : local_id) h = h * 31 + b;
  const std::uint64_t x = static_cast<std::uint64_t>(n) ^ h;
  std::uint64_t c = x * 7;
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  for (std::size_t l = 0; l < max; ++l) {
    const std::uint64_t r = n - l;
    // Only the first max slots are shuffled. With n = 5 and l = 1, r is 4, so slot 1 swaps with
    // one of slots 1 to 4.
    std::swap(idx[l], idx[l + static_cast<std::size_t>(c % r)]);
    c += x;
  }
  std::vector<std::string> out;
  out.reserve(max);
  for (std::size_t l = 0; l < max; ++l) out.push_back(neighbours[idx[l]]);
  return out;
}

}  // namespace kestrane::services
