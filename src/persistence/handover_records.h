#pragma once

// The stored form of the events the host must be handed even when the
// process ends before it is: a received message the library acknowledged
// (a one-to-one message, or a group message under its carrying frame's id),
// and the outcome of a message the host was given an id for. One record per
// message id, written before the event is raised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "core/message.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::persistence {

inline constexpr std::string_view kHandoverReceivedKeyType = "handover_received";
inline constexpr std::string_view kHandoverOutcomesKeyType = "handover_outcomes";
inline constexpr std::string_view kHandoverGroupReceivedKeyType = "handover_group_received";

struct ReceivedHandoverRecord {
  // Absent once the host has the message: the record then only says that
  // the id was seen, until the seen set is written.
  std::optional<core::Message> message;
  std::string transport;
  bool encrypted = false;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<ReceivedHandoverRecord> from_json(std::string_view text);
};

// Keyed by the id of the frame that carried the group message (the seen
// set must know it after a restart); the group's own message id, which a
// peer chose, is only in the event.
struct GroupHandoverRecord {
  // Absent once the host has the message, as for ReceivedHandoverRecord.
  std::optional<protocol::event::GroupMessageReceived> event;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<GroupHandoverRecord> from_json(std::string_view text);
};

struct OutcomeHandoverRecord {
  bool delivered = true;  // else failed
  std::uint64_t latency_ms = 0;
  std::uint8_t hop_count = 0;
  std::string transport;
  std::string reason;
  std::uint32_t retry_count = 0;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<OutcomeHandoverRecord> from_json(std::string_view text);
};

}  // namespace kestrane::persistence
