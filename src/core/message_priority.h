#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

enum class MessagePriority : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "low", "medium", "high", "critical".
std::string_view message_priority_name(MessagePriority p);
// The capitalised name events and received-message records carry: "Low",
// "Medium", "High", "Critical".
std::string_view message_priority_display_name(MessagePriority p);

// One of "Low", "low", "Medium", "medium", "High", "high", "Critical",
// "critical"; anything else is the unknown-variant error listing those eight.
base::json::Result<MessagePriority> parse_message_priority(std::string_view name);

// Wire values 0 to 3; any other gives Medium.
MessagePriority message_priority_from_value(std::uint8_t v);

}  // namespace kestrane::core

namespace kestrane::base::json {
// Read from one of the eight spellings, as a string or as {"High": null};
// written as the lower-case name.
template <>
struct Codec<core::MessagePriority> {
  static Result<core::MessagePriority> read(Reader& r);
  static void write(Writer& w, core::MessagePriority p) { w.string(core::message_priority_name(p)); }
};
}  // namespace kestrane::base::json
