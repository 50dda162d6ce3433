#pragma once

// Store-carry-forward on the sending side: a message whose recipient no
// carrier reaches is given to a few mesh link neighbours to carry, within the
// relay budget it shares with queued forwarding; data-sync frames are marked
// for custody. The ranking and the custody class are shared with forwarding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/outbox_view.h"
#include "protocol_api/ports/transport_sender.h"
#include "reliability/record_order.h"
#include "transport/link_metrics.h"

namespace kestrane::relay {

inline constexpr const char* kRelayTarget = "kestrane::protocol::relay";
inline constexpr std::uint8_t kUnknownSignalScore = 50;

// 100 at -50 dBm or above, falling in three straight pieces to 0 at -100.
using transport::signal_score_from_rssi;

// One candidate per link peer, in link-peer order, scored by its signal.
std::vector<reliability::FanoutCandidate> score_neighbors(const std::vector<protocol::LinkNeighbor>& peers);
// Higher score first; ties by the ordering hash of (message id, neighbour,
// local user), then link-peer order.
void rank_neighbors(std::vector<reliability::FanoutCandidate>& candidates, std::string_view message_id_text,
                    std::string_view order_text);

// "data" for a sealed frame whose plaintext is a data-sync body that asks
// to be held (versions, deltas, snapshots, blob-gone notices). The
// plaintext is known while the send road holds it (OutboxView::queued_plaintext).
std::optional<std::string> custody_class_of(const protocol::OutboxView& outbox, const core::Message& message);
std::optional<std::string> custody_class_of_plaintext(std::string_view plaintext);

// The hand-off itself is the relay module's: RelayModule::hand_to_neighbors.

}  // namespace kestrane::relay
