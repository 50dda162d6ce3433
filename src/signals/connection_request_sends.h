#pragma once

// Connection requests to a peer and the answers to one: high priority
// control messages (SignalsModule's sends, defined in
// connection_request_sends.cpp), acknowledged and retried like any message.
// A request sent is remembered until it is answered or given up.

#include <cstddef>

namespace kestrane::signals {

inline constexpr std::size_t kMaxInitialMessageBytes = 4'096;

}  // namespace kestrane::signals
