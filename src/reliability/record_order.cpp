/*
 * Ranks fan-out candidates by score and breaks ties by a hash, then writes the result back into
 * the caller's list.
 */
#include "reliability/record_order.h"

#include "base/siphash.h"

namespace kestrane::reliability {

void order_fanout_neighbors(std::vector<FanoutCandidate>& list, std::string_view message_id_text,
                            std::string_view local_user_id) {
  std::vector<std::pair<std::uint64_t, FanoutCandidate>> keyed;
  keyed.reserve(list.size());
  // Each hash is worked out once here, not again in every comparison of the sort.
  for (const FanoutCandidate& c : list)
    keyed.emplace_back(base::hash_strings({message_id_text, c.peer_id, local_user_id}), c);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
}

}  // namespace kestrane::reliability
