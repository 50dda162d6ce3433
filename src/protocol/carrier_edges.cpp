/*
 * Turns reports of a carrier's link going up or down into at most one event per report. The core
 * keeps the last value for each carrier, and comparing with it keeps repeated reports silent. On a
 * rising edge the overload without arguments runs first, so held acknowledgements and queued
 * messages are flushed before the event is built.
 */
#include <utility>

#include "protocol/protocol_core.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol {
namespace {

// The texts of one carrier's status edges.
struct CarrierTexts {
  TransportType kind;
  const char* name;
  const char* connected_reason;
  const char* disconnected_reason;
};

constexpr CarrierTexts kCarrierTexts[] = {
    {TransportType::Internet, "Internet", "Connected to relay server", "Disconnected from relay server"},
    {TransportType::Reticulum, "Reticulum", "Connected to Reticulum daemon", "Disconnected from Reticulum daemon"},
};

const CarrierTexts* texts_of(TransportType kind) {
  for (const CarrierTexts& t : kCarrierTexts)
    if (t.kind == kind) return &t;
  return nullptr;
}

}  // namespace

std::vector<ProtocolEvent> ProtocolCore::carrier_status_changed(TransportType kind, bool connected) {
  const CarrierTexts* texts = texts_of(kind);
  if (texts == nullptr) return {};
  const bool was_connected = std::exchange(carrier_connected_[kind], connected);
  // Runs on each down report, edge or not, so the gateway's capabilities do not outlast its link.
  if (!connected && kind == TransportType::Reticulum) clear_gateway_capabilities();
  std::vector<ProtocolEvent> events;
  if (connected && !was_connected) {
    carrier_status_changed();
    events.emplace_back(event::TransportSwitched{std::nullopt, texts->name, texts->connected_reason});
  } else if (!connected && was_connected) {
    events.emplace_back(event::TransportSwitched{texts->name, "None", texts->disconnected_reason});
  }
  return events;
}

}  // namespace kestrane::protocol
