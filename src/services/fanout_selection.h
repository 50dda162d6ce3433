#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::services {

// The neighbours a discovery message goes to: all of them, in order, when
// there are at most `max`; otherwise `max` of them picked by a shuffle seeded
// from the query id and this node's id, so the same query, node and
// neighbour list always pick the same peers while other queries spread over
// other subsets. Draws no randomness.
std::vector<std::string> select_fanout_peers(const std::vector<std::string>& neighbours, std::size_t max,
                                             std::string_view query_id, std::string_view local_id);

}  // namespace kestrane::services
