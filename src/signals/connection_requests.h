#pragma once

// The connection requests this device sent, by hyphenated message id, so a
// failure to deliver one can name its recipient.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/message_id.h"

namespace kestrane::signals {

struct ConnectionRequestRecord {
  std::string recipient;
  std::uint64_t sent_at_ns = 0;  // monotonic
};

class ConnectionRequests {
 public:
  void record(const core::MessageId& id, std::string recipient, std::uint64_t sent_at_ns);
  // Drops requests older than 1,800 s, then the oldest while 64 remain, then records.
  void record_bounded(const core::MessageId& id, std::string recipient, std::uint64_t now_ns);
  bool contains(const core::MessageId& id) const;
  // Takes the request sent under the id; yields its recipient only while the
  // request is at most 1,800 s old.
  std::optional<std::string> take_connection_request(const core::MessageId& id, std::uint64_t now_ns);
  // Drops the request sent under the id when it is older than 1,800 s.
  void forget_if_stale(const core::MessageId& id, std::uint64_t now_ns);
  // Drops every request sent to the recipient; how many went.
  std::size_t forget_recipient(const std::string& recipient);
  const std::unordered_map<std::string, ConnectionRequestRecord>& connection_requests() const { return requests_; }

 private:
  std::unordered_map<std::string, ConnectionRequestRecord> requests_;
};

}  // namespace kestrane::signals
