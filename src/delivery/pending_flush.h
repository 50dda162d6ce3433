#pragma once

// What becomes of the messages queued for a peer whose session was not
// confirmed when they were sent, once it is.

namespace kestrane::delivery {

inline constexpr const char* kRecipientBlockedReason = "Recipient blocked";
inline constexpr const char* kProbabilisticDedupReason =
    "Duplicate suppressed at flush (probabilistic dedup; possible false positive)";

// The flush is the send road's (SendRoad::flush_pending_messages).

}  // namespace kestrane::delivery
