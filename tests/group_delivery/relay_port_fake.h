/*
 * Stands in for the relay delivery port in tests: sends are appended to public vectors, and
 * answers come from public fields that the test sets. Those fields are read at call time, so a
 * test can change a roster or a failure switch between two calls. The helpers at the end filter
 * the recorded frames and events for assertions.
 */
#pragma once

// A relay delivery port that records what the road hands to the relay, to
// the group owner and to the host, with rosters and failures set by the test.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "group_delivery/relay_delivery_port.h"

namespace kestrane::group_delivery::testing {

class FakeRelayPort final : public RelayDeliveryPort {
 public:
  RelaySwitches switches() override { return switch_state; }
  // A refused frame is not recorded, since the refusal returns before the push. The id uses the
  // size after the push, so the first accepted frame gets carrier-1.
  std::expected<std::string, protocol::ProtocolError> send_to_relay(std::string content) override {
    if (relay_refuses)
      return std::unexpected(protocol::ProtocolError(
          protocol::TransportError(protocol::TransportError::Kind::SendFailed, "relay link refused")));
    relay_sent.push_back(std::move(content));
    return "carrier-" + std::to_string(relay_sent.size());
  }
  bool internet_relay_available() override { return relay_up; }
  const std::string& local_user_id() override { return local; }
  void emit(protocol::ProtocolEvent event) override { events.push_back(std::move(event)); }

  // An unknown group gives nullopt, while a roster stored empty gives an empty list; the two stay
  // distinct.
  std::optional<std::vector<std::string>> group_roster(const std::string& group_id) override {
    auto it = rosters.find(group_id);
    if (it == rosters.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> cached_groups() override {
    std::vector<std::string> out;
    // The map iterates by key, so ids come out sorted whatever order the test added them in.
    for (const auto& [id, r] : rosters) out.push_back(id);
    return out;
  }
  bool roster_cached(const std::string& group_id) override { return rosters.contains(group_id); }
  groups::RelayRegistrationFacts registration_facts(const std::string& group_id) override {
    auto it = facts.find(group_id);
    return it == facts.end() ? groups::RelayRegistrationFacts{} : it->second;
  }
  std::expected<groups::GroupFanOut, protocol::ProtocolError> send_group_copies(
      const groups::GroupCopies& copies) override {
    // Recorded before the failure check, so refused attempts count here, unlike in relay_sent.
    copies_sent.push_back(copies);
    if (copies_fail) return std::unexpected(protocol::ProtocolError::invalid_state("copies refused"));
    groups::GroupFanOut out;
    for (const auto& m : copies.members) {
      // The local user lands in neither list. With members alice, bob and carol, and carol
      // unreachable, succeeded is bob, failed is carol and message_ids is copy-bob.
      if (m == local) continue;
      if (unreachable.contains(m)) {
        out.failed.push_back(m);
        continue;
      }
      out.succeeded.push_back(m);
      out.message_ids.push_back("copy-" + m);
    }
    return out;
  }
  groups::RelayGroupMessageOutcome receive_relay_group_message(const groups::RelayGroupMessage& message) override {
    relay_messages.push_back(message);
    return groups::RelayGroupMessageOutcome::Refused;
  }

  // The frames handed to the relay behind `marker`, marker stripped.
  std::vector<std::string> relay_frames(std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& s : relay_sent)
      if (s.starts_with(marker)) out.push_back(s.substr(marker.size()));
    return out;
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    // get gives null for an event of another type, so the copies keep emission order.
    for (const auto& e : events)
      if (const E* p = e.get<E>()) out.push_back(*p);
    return out;
  }

  RelaySwitches switch_state{true, true};
  bool relay_up = true;
  bool relay_refuses = false;
  bool copies_fail = false;
  std::string local = "alice";
  std::map<std::string, std::vector<std::string>> rosters;
  std::map<std::string, groups::RelayRegistrationFacts> facts;
  std::set<std::string> unreachable;

  std::vector<std::string> relay_sent;
  std::vector<groups::GroupCopies> copies_sent;
  std::vector<groups::RelayGroupMessage> relay_messages;
  std::vector<protocol::ProtocolEvent> events;
};

}  // namespace kestrane::group_delivery::testing
