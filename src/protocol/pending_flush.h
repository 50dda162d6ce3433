#pragma once

// Sending the messages queued for a peer whose session was not confirmed
// when they were sent, once it is.

#include <string>

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kRecipientBlockedReason = "Recipient blocked";
inline constexpr const char* kProbabilisticDedupReason =
    "Duplicate suppressed at flush (probabilistic dedup; possible false positive)";
inline constexpr const char* kAbortedSessionReason = "Pending session aborted: welcome expired";

// Never fails: each message is sent, dropped with its stored copy, or left
// queued in its order for the next flush and the maintenance pass.
void flush_pending_messages(ProtocolCore& core, const std::string& peer);

}  // namespace kestrane::protocol
