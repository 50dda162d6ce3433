#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/node_spares.h"
#include "base/sync.h"
#include "transport/transport.h"

namespace kestrane::transport {

// Adds to the success or failure count (held at the u32 maximum) and
// recomputes the delivery and loss rates from the two counts.
void add_link_outcomes(TransportMetrics& m, std::uint32_t successes, std::uint32_t failures);

// The frames handed to the host that await its verdict, by message id, with
// the monotonic time they were handed out. A verdict and an expiry for the
// same id never both count: whichever removes the entry counts it.
class ConfirmationTracker {
 public:
  explicit ConfirmationTracker(base::Mutex<TransportMetrics>& metrics) : metrics_(metrics) {}

  // Starts (or renews) the wait for a frame.
  void await(const std::string& message_id, std::uint64_t now_ns);
  // One success, or one failure, when the id was pending.
  bool confirm(const std::string& message_id);
  bool fail(const std::string& message_id);
  // Fails every frame that waited at least (or, with `strictly`, more than)
  // `timeout_ns`; returns how many.
  std::uint32_t expire(std::uint64_t now_ns, std::uint64_t timeout_ns, bool strictly);
  // Fails every pending frame; returns how many.
  std::uint32_t fail_all();
  std::size_t pending() const;

 private:
  // The waits by id, and ordered by their start so expiry stops at the first
  // young one. A wait's two nodes outlive it in the spares (at most
  // kSpareNodes of each) and carry the next one, its id written into the
  // room the last left: a frame in flight costs no allocation.
  struct WaitTable {
    struct Wait {
      std::uint64_t since_ns = 0;
      std::uint64_t order = 0;
    };
    using ById = std::unordered_map<std::string, Wait>;
    using ByAge = std::set<std::tuple<std::uint64_t, std::uint64_t, const std::string*>>;
    static constexpr std::size_t kSpareNodes = 16;

    ById by_id;
    ByAge by_age;
    std::uint64_t next_order = 0;
    base::NodeSpares<ById> spare_ids{kSpareNodes};
    base::NodeSpares<ByAge> spare_ages{kSpareNodes};

    void insert(const std::string& id, std::uint64_t now_ns);
    bool erase(const std::string& id);
    void clear();
  };

  std::uint32_t count_failures(std::uint64_t n);

  mutable base::Mutex<WaitTable> pending_;
  base::Mutex<TransportMetrics>& metrics_;
};

}  // namespace kestrane::transport
