/*
 * Resolves each call of the port to one of the views or to the group owner, and keeps no state
 * between calls beyond a reference to the views and the owner pointer. That makes it cheap to
 * build for a single call, but the views must outlive it. Calls meant for the owner test for null
 * and fall back to an empty answer or a refusal.
 */
#include "group_delivery/core_relay_port.h"

#include "core/message_id.h"
#include "protocol/events_view.h"
#include "protocol/links_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::group_delivery {

// The first two switches are copied as configured; the third is the opposite of
// `require_encryption`, so requiring encryption turns it off.
RelaySwitches CoreRelayPort::switches() {
  const auto& group = views_.config.group;
  return RelaySwitches{group.relay_registration_enabled, group.relay_broadcast_enabled,
                       !views_.config.encryption.require_encryption};
}

// The content is moved on to the sending view. On success its message id comes back as display
// text, and on failure the view's error is passed on unchanged.
std::expected<std::string, protocol::ProtocolError> CoreRelayPort::send_to_relay(std::string content) {
  auto sent = views_.sending.send_to_relay(std::move(content));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return core::display_message_id(*sent);
}

bool CoreRelayPort::internet_relay_available() { return views_.links.internet_relay_available(); }

const std::string& CoreRelayPort::local_user_id() { return views_.peer_facts.local_user_id(); }

void CoreRelayPort::emit(protocol::ProtocolEvent event) { views_.events.emit(std::move(event)); }

std::optional<std::vector<std::string>> CoreRelayPort::group_roster(const std::string& group_id) {
  // No owner means the roster is unknown, which differs from a roster that is known and empty.
  if (owner_ == nullptr) return std::nullopt;
  return owner_->group_roster(group_id);
}

std::vector<std::string> CoreRelayPort::cached_groups() {
  return owner_ == nullptr ? std::vector<std::string>{} : owner_->cached_groups();
}

bool CoreRelayPort::roster_cached(const std::string& group_id) {
  // The null test comes first, so without an owner every group counts as not cached.
  return owner_ != nullptr && owner_->roster_cached(group_id);
}

groups::RelayRegistrationFacts CoreRelayPort::registration_facts(const std::string& group_id) {
  return owner_ == nullptr ? groups::RelayRegistrationFacts{} : owner_->registration_facts(group_id);
}

std::expected<groups::GroupFanOut, protocol::ProtocolError> CoreRelayPort::send_group_copies(
    const groups::GroupCopies& copies) {
  // Sending copies can report an error, so a missing owner shows as an invalid state and not as a
  // fan-out that reached nobody.
  if (owner_ == nullptr) return std::unexpected(protocol::ProtocolError::invalid_state("Groups are not available"));
  return owner_->send_group_copies(copies);
}

groups::RelayGroupMessageOutcome CoreRelayPort::receive_relay_group_message(
    const groups::RelayGroupMessage& message) {
  if (owner_ == nullptr) return groups::RelayGroupMessageOutcome::Refused;
  return owner_->receive_relay_group_message(message);
}

}  // namespace kestrane::group_delivery
