#pragma once

// The host's reports of the host-fed carriers' links (the Internet relay
// and the Reticulum daemon): the last connected value of each, a flush of
// the outbox on a rising edge, and the capabilities the Reticulum gateway
// reported, emptied when its carrier drops.
//
// One per core; used under the handle's inner lock.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "delivery/send_road.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class CarrierReports {
 public:
  explicit CarrierReports(delivery::SendRoad& send_road) : send_road_(send_road) {}
  CarrierReports(const CarrierReports&) = delete;
  CarrierReports& operator=(const CarrierReports&) = delete;

  // Keeps the carrier's last connected value, flushes on a rising edge and
  // returns the transport_switched event of an edge (none without one).
  std::vector<ProtocolEvent> carrier_status_changed(TransportType kind, bool connected);
  // The last link report of a host-fed carrier (false before any).
  bool carrier_connected(TransportType kind) const;
  // The gateway's report replaces the set: at most 64 names of 1 to 128 bytes.
  void set_gateway_capabilities(const std::vector<std::string>& names);
  const std::set<std::string>& gateway_capabilities() const { return gateway_capabilities_; }

 private:
  void clear_gateway_capabilities();

  delivery::SendRoad& send_road_;
  std::map<TransportType, bool> carrier_connected_;
  std::set<std::string> gateway_capabilities_;
};

}  // namespace kestrane::protocol
