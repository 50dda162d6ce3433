/*
 * Checks how a registry treats an incoming discovery query: size check, parsing, duplicate and id
 * checks, then answers and forwards. Each test sends text through handle(), which plays a node
 * called "me", and inspects the returned messages and the captured log. A result without a value
 * means the text was not a discovery query, while an empty one means it was recognised but led to
 * nothing. Handled query ids stay in the registry, so a test that sends several queries needs a
 * new id for each one it expects to be processed.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "services/fanout_selection.h"
#include "service_fixture.h"

namespace kestrane::services {
namespace {

using testing::answer_content;
using testing::carried_query;
using testing::query_content;
using testing::recipients;

class ServiceDiscoveryTest : public ::testing::Test {
 protected:
  std::optional<ServiceMessageOutcome> handle(const std::string& content, std::vector<std::string> neighbours = {},
                                              std::uint8_t hop_count = 0, const std::string& sender = "sender") {
    return registry_.handle_discovery(content, sender, hop_count, "me", neighbours);
  }
  // Builds a query from "origin"; without a hop count it carries the full initial budget, and
  // without a service it asks for all of them.
  std::string query(std::optional<std::uint8_t> hops = std::nullopt, std::optional<std::string> service = std::nullopt,
                    const std::string& id = "q1") {
    return query_content({id, "origin", std::move(service), hops.value_or(INITIAL_DISCOVERY_HOPS)});
  }

  base::FakeEnv env_;
  ServiceRegistry registry_{env_};
  base::log::CaptureSink logs_;
};

TEST_F(ServiceDiscoveryTest, OnlyTheQueryMarkerIsTaken) {
  // One underscore short of the marker, so the text isn't claimed at all. The bare marker further
  // down is claimed, fails to parse, and gives an empty outcome.
  EXPECT_FALSE(handle("__SVC_DISC_Q_"));
  EXPECT_FALSE(handle(answer_content({"q", "s", "v", "p", {}, 1, "o"})));
  auto bare = handle("__SVC_DISC_Q__");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_EQ(logs_.with_message("Failed to parse service discovery query payload").size(), 1u);
}

TEST_F(ServiceDiscoveryTest, PayloadCapIsTestedBeforeParsing) {
  registry_.register_service({"printer", "1", {}});
  const std::string json = ServiceDiscoveryQueryPayload{"q1", "origin", std::nullopt, 0}.to_json();
  // Trailing spaces are legal JSON whitespace, so the padding brings the payload exactly to the
  // cap without changing its meaning.
  const std::string at_cap = json + std::string(MAX_SERVICE_PAYLOAD_LEN - json.size(), ' ');
  auto read = handle(std::string(kDiscoveryQueryMarker) + at_cap);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outgoing.size(), 1u);

  // One more space exceeds the cap of 131072. The query id repeats the previous one, so an empty
  // outcome alone would prove little; the logged size of 131073 shows that the length check is
  // what dropped it.
  auto over = handle(std::string(kDiscoveryQueryMarker) + at_cap + " ");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->empty());
  auto logged = logs_.with_message("Discovery query payload too large, dropping");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("size"), "131073");
}

// A forwarded copy carries one hop less than the received query, after the received value is
// limited to 10. So 255 becomes 10 and leaves as 9, and 1 leaves as 0, which the next node may
// answer but not forward.
TEST_F(ServiceDiscoveryTest, HopBudget) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> hops;
    std::optional<std::uint8_t> forwarded;  // none: not forwarded
  };
  const Case cases[] = {
      {"absent reads as 10", std::nullopt, 9},
      {"one is forwarded with zero", 1, 0},
      {"zero is not forwarded", 0, std::nullopt},
      {"255 is clamped to the initial budget", 255, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    // A repeated id would be skipped as a duplicate and hide the hop behaviour.
    const std::string id = "q" + std::to_string(n++);
    if (c.hops)
      content = query(c.hops, std::nullopt, id);
    else
      content = std::string(kDiscoveryQueryMarker) + R"({"query_id":")" + id + R"(","originator":"origin"})";
    auto out = handle(content, {"next"});
    ASSERT_TRUE(out);
    if (!c.forwarded) {
      EXPECT_TRUE(out->outgoing.empty());
      continue;
    }
    // No service is registered here, so the single message is the forward and not an answer.
    ASSERT_EQ(out->outgoing.size(), 1u);
    EXPECT_EQ(carried_query(out->outgoing[0]).remaining_hops, *c.forwarded);
  }
  // Only the query that arrived with 0 hops logs this; the one forwarded with 0 does not.
  EXPECT_EQ(logs_.with_message("Discovery query reached max hops, not forwarding").size(), 1u);
}

TEST_F(ServiceDiscoveryTest, AnswersGoToTheSenderBeforeAnyForward) {
  registry_.register_service({"printer", "1", {{"color", "yes"}}});
  registry_.register_service({"scanner", "2", {}});
  // Neither the sender nor the originator gets a forward, although both are listed as neighbours,
  // because they already have the query.
  auto out = handle(query(), {"sender", "a", "origin", "b"}, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(recipients(out->outgoing), (std::vector<std::string>{"sender", "sender", "a", "b"}));
  EXPECT_TRUE(out->events.empty());
  // Collected in a set because the order of the two answers is not part of the contract.
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    const auto& m = out->outgoing[i];
    EXPECT_EQ(m.priority, core::MessagePriority::Medium);
    auto a = ServiceDiscoveryResponsePayload::from_json(std::string_view(m.content).substr(kDiscoveryResponseMarker.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->provider_peer_id, "me");
    EXPECT_EQ(a->originator, "origin");
    EXPECT_EQ(a->query_id, "q1");
    answered.insert(a->service_id);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"printer", "scanner"}));
  // Every forward of a query has the same text; only the recipient differs.
  EXPECT_EQ(out->outgoing[2].content, out->outgoing[3].content);
}

TEST_F(ServiceDiscoveryTest, ServiceFilterIsExact) {
  registry_.register_service({"printer", "1", {}});
  // "Printer" does not match "printer", so no answer is sent, yet the query still travels on
  // because another node may offer that id.
  auto other_case = handle(query(1, "Printer"), {"a"});
  ASSERT_TRUE(other_case);
  EXPECT_EQ(recipients(other_case->outgoing), (std::vector<std::string>{"a"}));
}

// A query for an id no service can be registered under is neither answered
// nor passed on.
TEST_F(ServiceDiscoveryTest, QueriesForInvalidServiceIdsAreDropped) {
  registry_.register_service({"_", "1", {}});
  // Empty, blank, starting with the reserved prefix, and one byte over the 256 limit. Each query
  // has hops left and a neighbour, so only the id can be the reason for the drop.
  const std::string refused[] = {"", "   ", "__SVC_", std::string(257, 'p')};
  int n = 0;
  for (const std::string& id : refused) {
    SCOPED_TRACE(id.substr(0, 8));
    auto out = handle(query(3, id, "bad" + std::to_string(n++)), {"a"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  EXPECT_EQ(logs_.with_message("Discovery query for an invalid service id, dropping").size(), 4u);
  auto one_underscore = handle(query(3, "_", "good"), {"a"});
  ASSERT_TRUE(one_underscore);
  EXPECT_EQ(recipients(one_underscore->outgoing), (std::vector<std::string>{"sender", "a"}));
}

TEST_F(ServiceDiscoveryTest, AnswerReportsTheDistanceFromTheOriginator) {
  registry_.register_service({"printer", "1", {}});
  struct Case {
    std::uint8_t remaining;
    std::uint8_t message_hops;
    std::uint8_t distance;
  };
  // The distance is hops used, plus the hops of the carrying message, plus one for this node:
  // remaining 9 with 2 message hops gives 1 + 2 + 1 = 4. The last row would be 10 + 250 + 1 = 261
  // and is held at 255 to fit the byte.
  const Case cases[] = {{10, 0, 1}, {9, 0, 2}, {0, 0, 11}, {9, 2, 4}, {0, 250, 255}};
  int n = 0;
  for (const Case& c : cases) {
    auto out = handle(query(c.remaining, std::nullopt, "d" + std::to_string(n++)), {}, c.message_hops);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->outgoing.size(), 1u);
    auto a = ServiceDiscoveryResponsePayload::from_json(
        std::string_view(out->outgoing[0].content).substr(kDiscoveryResponseMarker.size()));
    EXPECT_EQ(a->hop_count, c.distance) << int(c.remaining) << "/" << int(c.message_hops);
  }
}

TEST_F(ServiceDiscoveryTest, EachQueryIdIsHandledOnce) {
  registry_.register_service({"printer", "1", {}});
  ASSERT_FALSE(handle(query(), {"a"})->empty());
  const std::size_t seen = registry_.seen_query_count();
  // Hops, service filter, sender and neighbours all differ from the first query; the id alone
  // decides that it is a duplicate.
  auto again = handle(query(3, "printer"), {"a", "b"}, 0, "other");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(registry_.seen_query_count(), seen);

  // Broadcasting marks the new id as seen, so a node ignores its own query when a neighbour sends
  // it back.
  auto own = registry_.broadcast_discovery_query("me", {"a"}, std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_TRUE(handle(query_content({own->query_id, "me", std::nullopt, 9}), {"a", "b"}, 0, "a")->empty());
  EXPECT_EQ(logs_.with_message("Duplicate discovery query, skipping").size(), 2u);
}

TEST_F(ServiceDiscoveryTest, ForwardTargets) {
  const std::vector<std::string> seven = {"n1", "n2", "n3", "n4", "n5", "n6", "n7"};
  auto out = handle(query(), seven);
  ASSERT_TRUE(out);
  // The choice depends on the query id and the node's own id, so the same arguments must give the
  // same peers in the same order.
  EXPECT_EQ(recipients(out->outgoing), select_fanout_peers(seven, 5, "q1", "me"));
  EXPECT_EQ(out->outgoing.size(), 5u);

  // Hops remain here, so it is the missing neighbours that yield nothing; the query still counts
  // as processed, with 0 forwards.
  auto none = handle(query(5, std::nullopt, "q2"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto processed = logs_.with_message("Processed service discovery query");
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(*processed[1].field("forwarded_to"), "0");
}

}  // namespace
}  // namespace kestrane::services
