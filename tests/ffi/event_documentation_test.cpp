// Every event the library can raise, and every member it writes, is
// documented in the public header's events section.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::ffi {
namespace {

using Documented = std::map<std::string, std::set<std::string>>;

// The events section of the header: "Events." to the end of its comment.
// An event is a line indented two spaces past the comment's " * " and
// ending its name with a colon; its members are indented four spaces and
// give their type in brackets.
Documented documented_events() {
  std::ifstream in(KESTRANE_PUBLIC_HEADER);
  Documented out;
  bool inside = false;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == "/* Events.";
      continue;
    }
    if (line.starts_with(" * Nested records:")) current.clear();
    const bool last = line.find("*/") != std::string::npos;
    if (line.starts_with(" *   ") && !line.starts_with(" *     ")) {
      const std::string_view rest = std::string_view(line).substr(5);
      const auto colon = rest.find(':');
      const auto space = rest.find(' ');
      if (colon != std::string_view::npos && colon < space) {
        current = std::string(rest.substr(0, colon));
        out[current];
      }
    } else if (line.starts_with(" *     ") && !line.starts_with(" *      ") && !current.empty()) {
      const std::string_view rest = std::string_view(line).substr(7);
      const auto bracket = rest.find(" (");
      if (bracket != std::string_view::npos) out[current].insert(std::string(rest.substr(0, bracket)));
    }
    if (last) break;
  }
  return out;
}

// The members the code writes for one kind, whether or not they have a value.
template <class E>
std::set<std::string> members_of() {
  std::set<std::string> names;
  E sample{};
  E::fields(sample, [&](std::string_view name, const auto&) { names.insert(std::string(name)); });
  return names;
}

template <class... Kinds>
std::map<std::string, std::set<std::string>> raised_events(protocol::EventKindList<Kinds...>) {
  std::map<std::string, std::set<std::string>> out;
  ((out[std::string(protocol::event_json_type(Kinds::kKind))] = members_of<Kinds>()), ...);
  return out;
}

TEST(EventDocumentation, EveryKindAndMemberTheCodeWritesIsInTheHeader) {
  const Documented documented = documented_events();
  const auto raised = raised_events(protocol::EventKinds{});
  ASSERT_EQ(raised.size(), protocol::kEventKindCount);
  for (const auto& [type, members] : raised) {
    const auto doc = documented.find(type);
    ASSERT_NE(doc, documented.end()) << "the header does not document the event " << type;
    for (const std::string& m : members)
      EXPECT_TRUE(doc->second.contains(m)) << "the header does not document " << type << "." << m;
    for (const std::string& m : doc->second)
      EXPECT_TRUE(members.contains(m)) << "the header documents " << type << "." << m << ", which is not written";
  }
  for (const auto& [type, members] : documented)
    EXPECT_TRUE(raised.contains(type)) << "the header documents an event the code never raises: " << type;
}

}  // namespace
}  // namespace kestrane::ffi
