#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrane::services {

// The requests this node sent that still wait for their response: request
// id to the provider asked and the service named. A response is taken only
// from that provider for that service, once; anything else is no answer to
// us. Bounded: at most kCapacity entries (the oldest dropped first), each
// forgotten kTtlNs after it was sent. `order_` lists ids in the order they
// were recorded and may still hold ids already taken; only `entries_`
// decides whether an id waits.
class OutstandingRequests {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::uint64_t kTtlNs = 300ULL * 1'000'000'000ULL;

  void record(const std::string& request_id, std::string provider, std::string service_id, std::uint64_t now_ns);
  // True when the response matches a waiting request, which is then settled.
  bool take(std::string_view request_id, std::string_view sender, std::string_view service_id);
  void expire(std::uint64_t now_ns);
  std::size_t size() const { return entries_.size(); }

 private:
  struct OutstandingRequest {
    std::string provider;
    std::string service_id;
    std::uint64_t sent_at_ns = 0;
  };
  void compact_order();

  std::unordered_map<std::string, OutstandingRequest> entries_;
  std::deque<std::string> order_;
};

}  // namespace kestrane::services
