/*
 * Answers the relay road from a module context: sending, availability, the local user and events
 * go to the context's views, while rosters, registration facts, copies and incoming group messages
 * go to the group owner, which is handed the context as well. The owner may be null, so every call
 * meant for it tests the pointer first and has its own answer for that case.
 */
#include "group_delivery/context_relay_port.h"

#include "core/message_id.h"

namespace kestrane::group_delivery {

// Read from the configuration at each call. The third value is inverted: with encryption required
// it is false.
RelaySwitches ContextRelayPort::switches() {
  const auto& group = ctx_.config().group;
  return RelaySwitches{group.relay_registration_enabled, group.relay_broadcast_enabled,
                       !ctx_.config().encryption.require_encryption};
}

std::expected<std::string, protocol::ProtocolError> ContextRelayPort::send_to_relay(std::string content) {
  auto sent = ctx_.sending().send_to_relay(std::move(content));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The caller gets the message id in its display form, as text.
  return core::display_message_id(*sent);
}

bool ContextRelayPort::internet_relay_available() { return ctx_.links().internet_relay_available(); }

const std::string& ContextRelayPort::local_user_id() { return ctx_.peer_facts().local_user_id(); }

void ContextRelayPort::emit(protocol::ProtocolEvent event) { ctx_.events().emit(std::move(event)); }

std::optional<std::vector<std::string>> ContextRelayPort::group_roster(const std::string& group_id) {
  // Nothing, rather than an empty list, so that an unavailable roster is not taken for a group
  // without members.
  if (owner_ == nullptr) return std::nullopt;
  return owner_->group_roster(ctx_, group_id);
}

std::vector<std::string> ContextRelayPort::cached_groups() {
  return owner_ == nullptr ? std::vector<std::string>{} : owner_->cached_groups();
}

bool ContextRelayPort::roster_cached(const std::string& group_id) {
  return owner_ != nullptr && owner_->roster_cached(group_id);
}

groups::RelayRegistrationFacts ContextRelayPort::registration_facts(const std::string& group_id) {
  // Without an owner the facts are the type's defaults.
  return owner_ == nullptr ? groups::RelayRegistrationFacts{} : owner_->registration_facts(ctx_, group_id);
}

std::expected<groups::GroupFanOut, protocol::ProtocolError> ContextRelayPort::send_group_copies(
    const groups::GroupCopies& copies) {
  if (owner_ == nullptr) return std::unexpected(protocol::ProtocolError::invalid_state("Groups are not available"));
  return owner_->send_group_copies(ctx_, copies);
}

groups::RelayGroupMessageOutcome ContextRelayPort::receive_relay_group_message(
    const groups::RelayGroupMessage& message) {
  // `Refused` is an ordinary outcome here, as the return type has no room for an error.
  if (owner_ == nullptr) return groups::RelayGroupMessageOutcome::Refused;
  return owner_->receive_relay_group_message(ctx_, message);
}

}  // namespace kestrane::group_delivery
