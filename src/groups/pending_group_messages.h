#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/forward_info.h"
#include "core/transport_type.h"
#include "groups/group_time.h"
#include "groups/pending_queues.h"

namespace kestrane::groups {

// One group message that the local group state could not decrypt yet.
struct PendingGroupMessage {
  std::string sender;
  std::string message_id;  // the carrying message's id
  std::string ciphertext;  // still base64; only this counts as bytes
  std::optional<std::string> group_message_id;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  MonoNs buffered_at = 0;
  std::optional<core::TransportType> received_via;
  std::optional<std::string> sealed;  // the frame's sealed reply and forwarding record
  std::uint64_t epoch = 0;            // the frame's epoch, that `sealed` opens at
  // Handed over by the Internet relay, which waits for no acknowledgement:
  // once opened it is kept for the host all the same, as a copy opened at once is.
  bool relay_copy = false;

  std::size_t counted_bytes() const { return ciphertext.size(); }
};

// The group message buffer: 256 entries and 8 MiB of ciphertext text in
// all, 32 groups, 16 per group (see PendingQueues for the eviction rule).
class PendingGroupMessages {
 public:
  static constexpr PendingQueueLimits kLimits{8'388'608, 256, 32, 16};

  PendingGroupMessages();

  // See PendingQueues::admit.
  std::optional<std::vector<std::string>> buffer(const std::string& group_id, PendingGroupMessage entry);
  // The sweep's rule: entries 300 whole seconds old or older go; their ids, in order.
  std::vector<std::string> expire(MonoNs now);

  PendingQueues<PendingGroupMessage>& queues() { return queues_; }
  const PendingQueues<PendingGroupMessage>& queues() const { return queues_; }
  void remove_group(const std::string& group_id) { queues_.remove_group(group_id); }

 private:
  PendingQueues<PendingGroupMessage> queues_;
};

}  // namespace kestrane::groups
