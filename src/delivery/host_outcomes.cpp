#include "delivery/host_outcomes.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::delivery {
namespace {

// Reserved traffic whose message ids the host is handed (the call that sent
// it returns them); the rest of the reserved traffic is the library's own.
constexpr std::array kHostHandedMarkers = {
    protocol::kRichPayloadMarker,     protocol::kReadReceiptMarker,  protocol::kConnRequestMarker,
    protocol::kConnAcceptedMarker,    protocol::kConnRejectedMarker, protocol::kConnCancelledMarker,
    protocol::kServiceResponseMarker, protocol::kGroupMlsMsgMarker,
};

}  // namespace

bool host_was_handed_id(const OutboxEntry* entry) {
  if (entry == nullptr) return true;
  return host_handed_content(entry->origin ? entry->origin->content : entry->message.content);
}

bool host_handed_content(std::string_view carried) {
  if (!protocol::has_reserved_prefix(carried)) return true;
  return std::any_of(kHostHandedMarkers.begin(), kHostHandedMarkers.end(),
                     [&](std::string_view marker) { return carried.starts_with(marker); });
}

}  // namespace kestrane::delivery
