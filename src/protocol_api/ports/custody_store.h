#pragma once

#include <cstdint>
#include <functional>

#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

// What the process tick asks of the store of frames held for absent recipients.
class CustodyStore {
 public:
  virtual ~CustodyStore() = default;
  virtual std::uint64_t hold_ms() const = 0;
  // Visits every held frame with the wall-clock time it was accepted.
  virtual void for_each_held(const std::function<void(const MessageId&, std::int64_t accepted_at_ms)>& visit) const = 0;
  // Removes the held frame; true when one was held.
  virtual bool remove(const MessageId& id) = 0;
  // Counts one frame expired at the end of its hold (saturating).
  virtual void count_expired() = 0;
};

}  // namespace kestrane::protocol
