#include <gtest/gtest.h>

#include <string>

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

TEST(ReservedMarkers, PrefixTest) {
  struct Case {
    std::string content;
    bool reserved;
  };
  const Case cases[] = {
      {"__TYPING__", true},            // the marker alone
      {"__SVC_", true},                // the service prefix alone
      {"__SVC_NOT_A_SERVICE__x", true},
      {"__MLS_ENC_", false},           // first ten bytes of "__MLS_ENC__"
      {"__MLS_ENC__x", true},
      {"__GROUP_MSG__{}", true},       // exempt from admission, still reserved
      {"__typing__", false},           // case-sensitive
      {"", false},
      {"__SV", false},
      {" __TYPING__", false},          // only at the very start
      {"__hello__ world", false},      // two underscores alone are not a marker
      {"hello __CONN_REQ__", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_reserved_prefix(c.content), c.reserved) << c.content;
  for (std::string_view m : RESERVED_CONTENT_MARKERS) EXPECT_TRUE(has_reserved_prefix(m)) << m;
}

TEST(ReservedMarkers, OnlyTheServicePrefixPrefixesAnotherMarker) {
  for (std::string_view a : RESERVED_CONTENT_MARKERS)
    for (std::string_view b : RESERVED_CONTENT_MARKERS)
      if (a != b && b.starts_with(a)) {
        EXPECT_EQ(a, "__SVC_") << b;
      }
}

}  // namespace
}  // namespace kestrane::protocol
