#pragma once

// Read receipts, presence updates and typing indicators to a peer: low
// priority control messages (SignalsModule's sends, defined in
// peer_signal_sends.cpp). Receipts are acknowledged and retried like any
// message; presence and typing go once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "protocol/peer_facts_view.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::signals {

inline constexpr std::size_t kMaxReadReceiptIds = 256;

// Every signal goes to a valid user id the host has not blocked.
std::expected<void, protocol::ProtocolError> check_signal_recipient(protocol::PeerFactsView& peer_facts,
                                                                    const std::string& recipient);

struct NoSignalMembers {
  void operator()(base::json::Writer&) const {}
};

// A signal's content: `marker`, then a JSON object of the members `head`
// writes, the send time and the members `tail` writes.
template <class Head, class Tail = NoSignalMembers>
std::string signal_content(std::string_view marker, std::int64_t sent_at_ms, Head head, Tail tail = {}) {
  std::string content(marker);
  {
    base::json::Writer w(content);
    w.begin_object();
    head(w);
    w.key("timestamp_ms");
    w.signed_int(sent_at_ms);
    tail(w);
    w.end_object();
  }
  return content;
}

}  // namespace kestrane::signals
