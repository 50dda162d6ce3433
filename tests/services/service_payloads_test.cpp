/*
 * Checks the JSON text forms of the discovery query, discovery response, service request and
 * service response payloads, both writing and reading. Writing is pinned to exact strings, so
 * member order, escapes and left-out members all count. Reading takes an object or a positional
 * array, and the tables fix which members may be absent, which numbers are refused and which are
 * clamped. A refused text gives an empty result, so the table loops look for a value before they
 * read a field.
 */
#include "services/service_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::services {
namespace {

TEST(ServicePayloadsTest, QueryForEveryServiceLeavesTheMemberOut) {
  ServiceDiscoveryQueryPayload q{"q1", "alice", std::nullopt, 10};
  EXPECT_EQ(q.to_json(), R"({"query_id":"q1","originator":"alice","remaining_hops":10})");
  // Once set, the service id is written between the originator and the hop count, the same place
  // it has in the array form.
  q.service_id = "printer";
  EXPECT_EQ(q.to_json(), R"({"query_id":"q1","originator":"alice","service_id":"printer","remaining_hops":10})");
}

// Hops must be a plain integer that fits eight bits: 255 is taken and clamped to 10, while 256,
// -1, 1.5 and 1e1 refuse the whole text, although 1e1 equals 10. A count below the budget is kept,
// 0 included. In an array the service place must be filled, if only with null; just the hop count
// may be left off.
TEST(ServicePayloadsTest, QueryReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    // Refused rows carry fillers in these two fields, which the loop does not compare.
    std::optional<std::string> service_id;
    std::uint8_t hops;
  };
  const Case cases[] = {
      {"no hops reads as 10", R"({"query_id":"q","originator":"o"})", true, std::nullopt, 10},
      {"null service is every service", R"({"query_id":"q","originator":"o","service_id":null,"remaining_hops":3})",
       true, std::nullopt, 3},
      {"hops 0", R"({"query_id":"q","originator":"o","remaining_hops":0})", true, std::nullopt, 0},
      {"255 hops clamped to the initial budget", R"({"query_id":"q","originator":"o","remaining_hops":255})", true,
       std::nullopt, 10},
      {"11 hops clamped", R"({"query_id":"q","originator":"o","remaining_hops":11})", true, std::nullopt, 10},
      {"256 hops", R"({"query_id":"q","originator":"o","remaining_hops":256})", false, std::nullopt, 0},
      {"negative hops", R"({"query_id":"q","originator":"o","remaining_hops":-1})", false, std::nullopt, 0},
      {"fractional hops", R"({"query_id":"q","originator":"o","remaining_hops":1.5})", false, std::nullopt, 0},
      {"exponent hops", R"({"query_id":"q","originator":"o","remaining_hops":1e1})", false, std::nullopt, 0},
      {"unknown member skipped", R"({"x":[1,{"y":2}],"query_id":"q","originator":"o","service_id":"s"})", true, "s",
       10},
      {"repeated member", R"({"query_id":"q","query_id":"r","originator":"o"})", false, std::nullopt, 0},
      {"missing originator", R"({"query_id":"q"})", false, std::nullopt, 0},
      {"white space around", " \t\r\n{\"query_id\":\"q\",\"originator\":\"o\"} \n", true, std::nullopt, 10},
      {"trailing characters", R"({"query_id":"q","originator":"o"}x)", false, std::nullopt, 0},
      {"array of three", R"(["q","o",null])", true, std::nullopt, 10},
      {"array of four", R"(["q","o","s",2])", true, "s", 2},
      {"array of two", R"(["q","o"])", false, std::nullopt, 0},
      {"array of five", R"(["q","o","s",2,1])", false, std::nullopt, 0},
      {"empty payload", "", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = ServiceDiscoveryQueryPayload::from_json(c.text);
    // An assertion, because the lines below dereference the result; a mismatch ends the test and
    // the later rows do not run.
    ASSERT_EQ(q.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(q->query_id, "q");
    EXPECT_EQ(q->originator, "o");
    EXPECT_EQ(q->service_id, c.service_id);
    EXPECT_EQ(q->remaining_hops, c.hops);
  }
}

TEST(ServicePayloadsTest, DiscoveryResponseReadingRules) {
  // The capabilities are given with color first but written in key order, where a"b sorts before
  // it. The quote in the key and the line feed in the value both come out escaped.
  ServiceDiscoveryResponsePayload a{"q", "printer", "1.0", "bob", {{"color", "yes"}, {"a\"b", "\n"}}, 2, "alice"};
  EXPECT_EQ(a.to_json(),
            R"({"query_id":"q","service_id":"printer","version":"1.0","provider_peer_id":"bob",)"
            R"("capabilities":{"a\"b":"\n","color":"yes"},"hop_count":2,"originator":"alice"})");
  auto back = ServiceDiscoveryResponsePayload::from_json(a.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);

  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Unlike in a query, a missing hop count refuses the text instead of taking a default. The
  // originator may be absent, which is why both six and seven array places are accepted.
  const Case cases[] = {
      {"no originator", R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{},"hop_count":1})", true},
      {"no hop count", R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{}})", false},
      {"no capabilities", R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","hop_count":1})", false},
      {"capability not a string", R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{"a":1},"hop_count":1})", false},
      {"array of six", R"(["q","s","v","p",{},1])", true},
      {"array of seven", R"(["q","s","v","p",{},1,"o"])", true},
      {"array of five", R"(["q","s","v","p",{}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ServiceDiscoveryResponsePayload::from_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r && c.ok) {
      // One side is made a std::string so that the text is compared and not two pointers. The
      // other accepted rows name no originator, which reads as the empty string.
      EXPECT_EQ(r->originator, std::string(c.name) == "array of seven" ? "o" : "");
    }
  }
  auto dup = ServiceDiscoveryResponsePayload::from_json(
      R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{"a":"1","a":"2"},"hop_count":1})");
  ASSERT_TRUE(dup);
  // Keys inside capabilities may repeat and the last value wins, whereas a repeated member of a
  // query refuses the text.
  EXPECT_EQ(dup->capabilities.at("a"), "2");
}

// An empty method or body is a legal value, but it has to be present: both the array of three and
// the object without a body are refused.
TEST(ServicePayloadsTest, RequestAndResponseForms) {
  const ServiceRequestPayload req{"r1", "printer", "", ""};
  EXPECT_EQ(req.to_json(), R"({"request_id":"r1","service_id":"printer","method":"","body":""})");
  EXPECT_EQ(*ServiceRequestPayload::from_json(R"(["r1","printer","",""])"), req);
  EXPECT_FALSE(ServiceRequestPayload::from_json(R"(["r1","printer",""])"));
  EXPECT_FALSE(ServiceRequestPayload::from_json(R"({"request_id":"r1","service_id":"printer","method":""})"));
  EXPECT_FALSE(ServiceRequestPayload::from_json(R"({"request_id":"r1","service_id":"printer","method":"","body":1})"));

  const ServiceResponsePayload resp{"r1", "printer", "ok", "\xc3\xa9"};
  EXPECT_EQ(resp.to_json(), "{\"request_id\":\"r1\",\"service_id\":\"printer\",\"status\":\"ok\",\"body\":\"\xc3\xa9\"}");
  EXPECT_EQ(*ServiceResponsePayload::from_json(resp.to_json()), resp);
  EXPECT_EQ(ServiceResponsePayload::from_json(R"(["r","s","x","\u00e9"])")->body, "\xc3\xa9");
}

TEST(ServicePayloadsTest, StatusesAreExact) {
  for (const char* s : {"ok", "not_found", "error"}) EXPECT_TRUE(is_service_status(s)) << s;
  for (const char* s : {"OK", "Ok", "not found", "", "ok "}) EXPECT_FALSE(is_service_status(s)) << s;
}

}  // namespace
}  // namespace kestrane::services
