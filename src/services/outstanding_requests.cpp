/*
 * Pairs responses with the requests that asked for them, using a table for lookup and a queue for
 * age. take() touches only the table, so the queue is tidied later by record() or expire().
 */
#include "services/outstanding_requests.h"

namespace kestrane::services {

void OutstandingRequests::record(const std::string& request_id, std::string provider, std::string service_id,
                                 std::uint64_t now_ns) {
  // An id already taken erases nothing, so the loop goes on until a waiting entry makes room.
  while (entries_.size() >= kCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.insert_or_assign(request_id, OutstandingRequest{std::move(provider), std::move(service_id), now_ns});
  order_.push_back(request_id);
  // Taken ids linger in the order list; keep it from outgrowing the table.
  if (order_.size() > 2 * kCapacity) compact_order();
}

bool OutstandingRequests::take(std::string_view request_id, std::string_view sender, std::string_view service_id) {
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end() || it->second.provider != sender || it->second.service_id != service_id) return false;
  entries_.erase(it);
  return true;
}

void OutstandingRequests::expire(std::uint64_t now_ns) {
  std::erase_if(entries_, [&](const auto& kv) {
    const std::uint64_t at = kv.second.sent_at_ns;
    // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
    // than the send.
    return now_ns > at && now_ns - at >= kTtlNs;
  });
  compact_order();
}

void OutstandingRequests::compact_order() {
  std::deque<std::string> kept;
  for (std::string& id : order_)
    if (entries_.contains(id)) kept.push_back(std::move(id));
  order_ = std::move(kept);
}

}  // namespace kestrane::services
