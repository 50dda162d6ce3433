/*
 * Holds group messages that cannot be decrypted yet, with admission, eviction and expiry done by
 * PendingQueues under this buffer's own limits and log texts. It has no retry pass of its own.
 */
#include "groups/pending_group_messages.h"

namespace kestrane::groups {

namespace {
constexpr PendingQueueTexts kPendingGroupMessageTexts{
    "Pending group message exceeds the global byte budget, dropping", "Pending group message buffer full, dropping oldest",
    "Buffered out-of-order group message for deferred retry"};
}  // namespace

PendingGroupMessages::PendingGroupMessages() : queues_(kLimits, kPendingGroupMessageTexts) {}

std::optional<std::vector<std::string>> PendingGroupMessages::buffer(const std::string& group_id,
                                                                     PendingGroupMessage entry) {
  return queues_.admit(group_id, std::move(entry));
}

std::vector<std::string> PendingGroupMessages::expire(MonoNs now) {
  std::vector<std::string> ids;
  // Moving the id out is fine here, because the queue discards the entry once this callback
  // returns.
  queues_.expire(now, [&](const std::string&, PendingGroupMessage& e) { ids.push_back(std::move(e.message_id)); });
  return ids;
}

}  // namespace kestrane::groups
