#pragma once

// The events by which the host learns of queued work a restore had to drop.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/message_id.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::persistence {

inline constexpr std::string_view kPendingStateLostStage = "pending_state_lost";

// message_failed when the key id is a message id, else convergence_diag.
protocol::ProtocolEvent pending_entry_loss_event(std::string_view key_id, std::string_view reason);
// For a legacy record too large to adopt; nothing for other key types.
std::optional<protocol::ProtocolEvent> legacy_oversize_loss_event(std::string_view key_type, std::string_view key_id);

// Walks a live outbox and yields, one call at a time, copies of the entries
// whose message id text is not among the restored ones.
template <class Entry>
class OutboxEntriesNotRestored {
 public:
  OutboxEntriesNotRestored(const std::map<core::MessageId, Entry>& live, const std::set<std::string>& restored)
      : it_(live.begin()), end_(live.end()), restored_(restored) {}

  std::optional<Entry> next() {
    for (; it_ != end_; ++it_) {
      if (restored_.count(core::display_message_id(it_->first))) continue;
      return (it_++)->second;
    }
    return std::nullopt;
  }

 private:
  typename std::map<core::MessageId, Entry>::const_iterator it_, end_;
  const std::set<std::string>& restored_;
};

}  // namespace kestrane::persistence
