/*
 * Plain records, each tied by kKind to the tag that ProtocolEvent stores, whose fields function
 * passes names and values to a visitor in a fixed order; a member left out of fields is missing
 * from the diagnostic text.
 */
#pragma once

// Protocol events: the relay role and frames carried for others.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

struct RelayPromoted {
  static constexpr EventKind kKind = EventKind::RelayPromoted;
  std::uint64_t connection_count = 0;
  // Prints as Some(80) for 80 and as None when null.
  std::optional<std::uint8_t> battery_level;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("connection_count", s.connection_count);
    v("battery_level", s.battery_level);
  }
};

struct RelayDemoted {
  static constexpr EventKind kKind = EventKind::RelayDemoted;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
  }
};

struct RelayDemotedBattery {
  static constexpr EventKind kKind = EventKind::RelayDemotedBattery;
  std::uint8_t battery_level = 0;
  std::uint8_t min_required = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("battery_level", s.battery_level);
    v("min_required", s.min_required);
  }
};

// The diagnostic text masks sender and recipient by the names given in fields, while message_id
// prints in full; renaming one of those strings changes what is masked.
struct MessageRelayed {
  static constexpr EventKind kKind = EventKind::MessageRelayed;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::uint8_t hop_count = 0;
  std::uint8_t remaining_ttl = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("recipient", s.recipient);
    v("hop_count", s.hop_count);
    v("remaining_ttl", s.remaining_ttl);
  }
};

}  // namespace kestrane::protocol::event
