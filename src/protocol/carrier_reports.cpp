/*
 * Keeps the last reported link state of each host-fed carrier and the gateway's capability names,
 * and turns changes of state into events. A rising edge flushes the send road before its event is
 * built, while a down report for Reticulum also empties the capabilities. A kind missing from the
 * text table is ignored and leaves no state behind.
 */
#include "protocol/carrier_reports.h"

#include <utility>

#include "base/log.h"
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

constexpr const char* kCarrierReportsTarget = "kestrane::protocol";
constexpr std::size_t kMaxCapabilityBytes = 128;
constexpr std::size_t kMaxCapabilities = 64;

const CarrierTexts* texts_of(TransportType kind) {
  for (const CarrierTexts& t : kCarrierTexts)
    if (t.kind == kind) return &t;
  return nullptr;
}

}  // namespace

std::vector<ProtocolEvent> CarrierReports::carrier_status_changed(TransportType kind, bool connected) {
  const CarrierTexts* texts = texts_of(kind);
  if (texts == nullptr) return {};
  // Indexing inserts false for a carrier not reported before, so a first up report is a rising
  // edge and a first down report gives no event.
  const bool was_connected = std::exchange(carrier_connected_[kind], connected);
  if (!connected && kind == TransportType::Reticulum) clear_gateway_capabilities();
  std::vector<ProtocolEvent> events;
  if (connected && !was_connected) {
    send_road_.flush_on_carrier_edge();
    events.emplace_back(event::TransportSwitched{std::nullopt, texts->name, texts->connected_reason});
  } else if (!connected && was_connected) {
    events.emplace_back(event::TransportSwitched{texts->name, "None", texts->disconnected_reason});
  }
  return events;
}

bool CarrierReports::carrier_connected(TransportType kind) const {
  auto it = carrier_connected_.find(kind);
  return it != carrier_connected_.end() && it->second;
}

void CarrierReports::set_gateway_capabilities(const std::vector<std::string>& names) {
  std::set<std::string> next;
  std::size_t taken = 0;
  for (const std::string& name : names) {
    // The cap counts accepted names, duplicates included: 64 copies of one name use it up and
    // leave a set of one. Empty or overlong names are skipped without counting.
    if (taken == kMaxCapabilities) break;
    if (name.empty() || name.size() > kMaxCapabilityBytes) continue;
    next.insert(name);
    ++taken;
  }
  KLOG_DEBUG(kCarrierReportsTarget, "Gateway capabilities updated", {"count", std::to_string(next.size())});
  gateway_capabilities_ = std::move(next);
}

void CarrierReports::clear_gateway_capabilities() {
  if (gateway_capabilities_.empty()) return;
  KLOG_DEBUG(kCarrierReportsTarget, "Gateway capabilities cleared on carrier drop");
  gateway_capabilities_.clear();
}

}  // namespace kestrane::protocol
