/*
 * Checks that each priority level has a lower-case name and a capitalised display name, and that
 * the parser reads both back to the same level.
 */
#include "core/message_priority.h"

#include <gtest/gtest.h>

#include <array>

namespace kestrane::core {
namespace {

TEST(MessagePriorityNames, EachLevelSpelledBothWays) {
  struct Case {
    MessagePriority priority;
    std::string_view name;
    std::string_view display;
  };
  constexpr std::array<Case, 4> cases = {{{MessagePriority::Low, "low", "Low"},
                                          {MessagePriority::Medium, "medium", "Medium"},
                                          {MessagePriority::High, "high", "High"},
                                          {MessagePriority::Critical, "critical", "Critical"}}};
  for (const Case& c : cases) {
    EXPECT_EQ(message_priority_name(c.priority), c.name);
    EXPECT_EQ(message_priority_display_name(c.priority), c.display);
    EXPECT_EQ(parse_message_priority(c.display).value(), c.priority);
    EXPECT_EQ(parse_message_priority(c.name).value(), c.priority);
  }
  // Out-of-range values read from the wire fall back to Medium.
  EXPECT_EQ(message_priority_display_name(static_cast<MessagePriority>(9)), "Medium");
  // Matching goes by exact spelling rather than ignoring case: "High" and "high" parse, "HIGH"
  // does not.
  EXPECT_FALSE(parse_message_priority("HIGH"));
}

}  // namespace
}  // namespace kestrane::core
