/*
 * Decides whether a received message is protocol-internal and hands it to the module that claimed
 * its marker. Admission or the link check comes first, then the registry lookup, then the module's
 * receive; a Decrypted outcome sends the plaintext through the registry once more as sealed
 * content. Messages received by content type skip the markers and go straight to the owner of that
 * type. The core's own markers sit in one compile-time table that feeds both its claims and its
 * dispatch.
 */
#include "protocol/control_dispatch.h"

#include <array>

#include "base/log.h"
#include "protocol/control_admission.h"
#include "protocol/module_context.h"
#include "protocol/inbound_road.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

using RouteHandler = DispatchOutcome (*)(const Inbound&);

struct ControlRoute {
  std::string_view marker;
  RouteHandler handle;
};

DispatchOutcome route_unknown_service(const Inbound& in) {
  // A "__SVC_" content whose marker the services module does not claim.
  KLOG_WARN(kDispatchTarget, "Received unknown service message prefix, consuming", {"sender", in.message.sender.as_str()});
  return DispatchOutcome::consumed();
}

constexpr auto kControlRoutes = std::to_array<ControlRoute>({
    // Mesh-service frames no module claimed.
    {kServiceMarker, route_unknown_service},
});

// Derives the claims from the route table, so a marker added to kControlRoutes is claimed and
// handled with no second list to keep in step.
constexpr std::array<MarkerClaim, kControlRoutes.size()> control_claims_of(
    const std::array<ControlRoute, kControlRoutes.size()>& routes) {
  std::array<MarkerClaim, kControlRoutes.size()> out{};
  for (std::size_t i = 0; i < routes.size(); ++i) out[i] = MarkerClaim{routes[i].marker, Carriage::Plain};
  return out;
}

constexpr std::array<MarkerClaim, kControlRoutes.size()> kControlClaims = control_claims_of(kControlRoutes);

// A code above Nostr's value, such as kNoTransportCode (255), gives nullopt, so the message is
// handled with no known arrival transport.
std::optional<TransportType> dispatch_transport_of(std::uint8_t code) {
  if (code <= static_cast<std::uint8_t>(TransportType::Nostr)) return static_cast<TransportType>(code);
  return std::nullopt;
}

}  // namespace

std::span<const MarkerClaim> CoreControlRoutes::markers() const { return kControlClaims; }

DispatchOutcome CoreControlRoutes::receive(const Inbound& inbound) {
  for (const ControlRoute& r : kControlRoutes)
    if (r.marker == inbound.marker) return r.handle(inbound);
  return DispatchOutcome::not_control();
}

DispatchOutcome InboundRoad::dispatch_control_message(const core::Message& message, std::uint8_t transport_code) {
  const std::string_view content = message.content;
  const std::optional<TransportType> arrived_on = dispatch_transport_of(transport_code);
  // Stays at its defaults for exempt content, which therefore reaches its module as unsigned and
  // without a signed timestamp.
  AdmissionOutcome admitted;
  if (!exempt_from_admission(content)) {
    admitted = admit_control_message(message, arrived_on);
    if (!admitted.admitted) return DispatchOutcome::rejected();
  } else if (content.starts_with(kMlsEncMarker) && !sender_matches_link(message, false)) {
    // Sealed content proves its sender only once opened; a frame named for
    // someone else than the link it came on is not opened at all.
    return DispatchOutcome::rejected();
  }
  // Ordinary text, exempt from admission above, normally leaves here, before the registry is
  // searched.
  if (content.size() < 6 || !content.starts_with("__")) return DispatchOutcome::not_control();
  const std::optional<ModuleRegistry::Route> route = modules_.route(content, false);
  if (!route) return DispatchOutcome::not_control();
  // The body is what follows the marker: with marker "__SVC_" and content "__SVC_ab" it is "ab".
  // Both are views into the message, which must outlive the receive call.
  const Inbound inbound{message,           content,
                        route->marker,     content.substr(route->marker.size()),
                        arrived_on,        transport_code,
                        admitted.is_signed, admitted.signed_timestamp,
                        false,             admitted.timestamp_signed};
  DispatchOutcome outcome = route->module->receive(inbound);
  if (outcome.kind != DispatchOutcome::Kind::Decrypted) return outcome;

  // The opened plaintext goes through the same table, to the claims that
  // take sealed content; a sync frame no module takes is dropped.
  const std::string_view plain = outcome.plaintext;
  const std::optional<ModuleRegistry::Route> sealed_route = modules_.route(plain, true);
  if (!sealed_route) {
    if (plain.starts_with(kDataMarker)) return DispatchOutcome::consumed();
    return outcome;
  }
  // Signature facts of the outer frame are not carried over. The plaintext is a view into outcome,
  // so outcome must live until this second receive returns, and that result is final: nothing is
  // opened a third time.
  const Inbound opened{message, plain, sealed_route->marker, plain.substr(sealed_route->marker.size()), arrived_on,
                       transport_code, false, std::nullopt, true};
  return sealed_route->module->receive(opened);
}

DispatchOutcome InboundRoad::receive_by_content_type(const core::Message& message, TransportType arrived_on) {
  Module* owner = modules_.owner_of(message.content_type);
  if (!owner) return DispatchOutcome::rejected();
  const Inbound inbound{message, message.content, {}, {}, arrived_on, static_cast<std::uint8_t>(arrived_on),
                        false,   std::nullopt,    false};
  return owner->receive(inbound);
}

// Matches the whole text exactly, so a relay that words its error differently gets "error".
std::string_view relay_group_error_code(std::string_view error) {
  if (error == "Only admins can sync this group") return "sync_denied";
  if (error == "Group not found") return "not_found";
  return "error";
}

std::string truncate_for_log(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  // Steps back while the first dropped byte is a UTF-8 continuation byte. If a two-byte character
  // fills bytes 199 and 200, the cut moves from 200 to 199 and drops it whole.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026 (truncated)";
}

}  // namespace kestrane::protocol
