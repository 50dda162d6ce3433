/*
 * Pins the JSON form of GroupMlsMessagePayload: the exact text serialize writes, which texts
 * from_json accepts, and a round trip through both. Output is compared as raw strings, so
 * reordering members or adding spaces fails the test even if the JSON stays equivalent.
 */
#include "groups/group_message_payload.h"

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace kestrane::groups {
namespace {

TEST(GroupMessagePayload, WritesOnlyTheMembersItHas) {
  GroupMlsMessagePayload plain{"group:a", "AAAA", 0, {}, {}, {}, {}};
  EXPECT_EQ(plain.serialize(), R"({"group_id":"group:a","ciphertext":"AAAA","epoch":0})");
  GroupMlsMessagePayload broadcast = plain;
  broadcast.message_id = "6f1c1f4e-8a4a-4c39-9a2d-9f3f0b8f1a11";
  EXPECT_EQ(broadcast.serialize(),
            R"({"group_id":"group:a","ciphertext":"AAAA","epoch":0,"message_id":"6f1c1f4e-8a4a-4c39-9a2d-9f3f0b8f1a11"})");
}

TEST(GroupMessagePayload, ReaderRules) {
  // An empty ciphertext counts as present and a null optional as absent, but an incomplete
  // forward_info rejects the whole payload instead of being skipped.
  const struct {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"three required", R"({"group_id":"g","ciphertext":"","epoch":1})", true},
      {"missing epoch", R"({"group_id":"g","ciphertext":""})", false},
      {"missing ciphertext", R"({"group_id":"g","epoch":1})", false},
      {"null optionals", R"({"group_id":"g","ciphertext":"","epoch":1,"reply_to":null,"message_id":null})", true},
      {"bad forward info", R"({"group_id":"g","ciphertext":"","epoch":1,"forward_info":{}})", false},
      {"array form", R"(["g","",1])", false},
      {"trailing", R"({"group_id":"g","ciphertext":"","epoch":1}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupMlsMessagePayload::from_json(c.text).has_value(), c.readable) << c.name;
}

TEST(GroupMessagePayload, ForwardedMessageReadsBack) {
  auto id = base::Uuid::parse("6f1c1f4e-8a4a-4c39-9a2d-9f3f0b8f1a11");
  ASSERT_TRUE(id);
  auto sender = core::UserId::create("alice");
  ASSERT_TRUE(sender);
  GroupMlsMessagePayload p{"group:a", "AQI=", 9, "r1", core::ForwardInfo{*sender, *id, 5, 2}, {}, {}};
  // from_json gives an optional, and an empty one never equals p, so this also fails when the text
  // cannot be read.
  EXPECT_EQ(GroupMlsMessagePayload::from_json(p.serialize()), p);
}

}  // namespace
}  // namespace kestrane::groups
