// The relay frames' readers at their edges: both report forms, the list
// members' defaults, and the relay message record's optional members.

#include <gtest/gtest.h>

#include "group_delivery/relay_event_payloads.h"
#include "group_delivery/relay_frames.h"

namespace kestrane::group_delivery {
namespace {

TEST(RelayGroupDeliveryReportReader, ReadsObjectAndArrayFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The array form goes by position: group_id, message_id, delivered, pushed, missed. The ids are
  // required in both forms and the lists may be absent, but a list that is present may not be
  // null. Unknown keys and surrounding white space are accepted; a repeated key or anything after
  // the closing bracket is refused.
  const Case cases[] = {
      {R"({"group_id":"g","message_id":"m"})", true},
      {R"({"message_id":"m","group_id":"g","delivered":[],"pushed":["a"],"missed":[{"username":"b","reason":"r"}],"other":{}})", true},
      {R"(["g","m",["a"],[],[["b"]]])", true},
      {R"(["g","m"])", true},
      {" \n{\"group_id\":\"g\",\"message_id\":\"m\"}\t ", true},
      {R"(["g"])", false},
      {R"({"group_id":"g","message_id":"m","pushed":null})", false},
      {R"({"group_id":"g","message_id":"m","missed":[{"reason":"r"}]})", false},
      {R"({"group_id":"g","group_id":"g","message_id":"m"})", false},
      {R"({"group_id":1,"message_id":"m"})", false},
      {R"({"group_id":"g","message_id":"m"},)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RelayGroupDeliveryReport::from_json(c.text).has_value(), c.ok);
  }
  auto full = RelayGroupDeliveryReport::from_json(R"(["g","m",["a"],[],[["b"]]])").value();
  // The miss was written as ["b"], so its reason was absent and reads as an empty string.
  EXPECT_EQ(full, (RelayGroupDeliveryReport{"g", "m", {"a"}, {}, {{"b", ""}}}));
}

TEST(RelayGroupDeliveryReportReader, UnreachedKeepsRosterOrderAndSkipsTheLocalUser) {
  const RelayGroupDeliveryReport report{"g", "m", {"b"}, {"d"}, {{"c", "offline"}}};
  // Walking the roster, a is the local user, b was delivered and d pushed, which leaves c, e and
  // c. A name listed twice in the roster is kept twice.
  EXPECT_EQ(unreached_members({"a", "b", "c", "d", "e", "c"}, "a", report),
            (std::vector<std::string>{"c", "e", "c"}));
}

TEST(RelayMessagePayloadReader, OptionalMembersMayBeNullOrAbsentRequiredOnesMayNot) {
  const char* base = R"("group_id":"g","sender":"s","content":"c","timestamp":"t","message_id":"m")";
  // The braces are added here so that a row can append further members to the required five.
  auto text = [&](const char* extra) { return std::string("{") + base + extra + "}"; };
  EXPECT_TRUE(GroupMessageReceivedPayload::from_json(text("")));
  auto with_null = GroupMessageReceivedPayload::from_json(text(R"(,"reply_to_msg":null,"forward_info":null)"));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->reply_to_msg);
  // An optional member may be missing or null, but one that is present and malformed fails the
  // whole record.
  EXPECT_FALSE(GroupMessageReceivedPayload::from_json(text(R"(,"forward_info":{"x":1})")));
  EXPECT_FALSE(GroupMessageReceivedPayload::from_json(R"({"group_id":"g","sender":"s","content":"c","timestamp":"t"})"));
  EXPECT_FALSE(GroupMessageReceivedPayload::from_json(R"({"group_id":"g","sender":null,"content":"c","timestamp":"t","message_id":"m"})"));
  // The array form is not the relay's.
  EXPECT_FALSE(GroupMessageReceivedPayload::from_json(R"(["g","s","c","t","m"])"));
  auto added = GroupMemberAddedPayload::from_json(R"({"group_id":"g","group_name":null,"user_id":"u","added_by":"a"})");
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->group_name);
}

TEST(GroupRelayRegistrationWriter, LeavesOutWhatIsUnknown) {
  // The members key is written even when the list is empty; the unknown name and standing vanish.
  EXPECT_EQ((GroupRelayRegistration{"g", std::nullopt, {}, std::nullopt}).serialize(), R"({"group_id":"g","members":[]})");
  // A standing of false is known and therefore written, unlike an unset one. The quote in the name
  // is escaped.
  EXPECT_EQ((GroupRelayRegistration{"g", std::string("n\"x"), {"a"}, false}).serialize(),
            R"({"group_id":"g","group_name":"n\"x","members":["a"],"is_admin":false})");
}

}  // namespace
}  // namespace kestrane::group_delivery
