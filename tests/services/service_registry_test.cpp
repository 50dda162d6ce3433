/*
 * Exercises the registry on its own, without a core: the local services, the memory of seen query
 * ids, and the messages built for discovery, requests and responses. The tests read the returned
 * messages directly, or compare the full text of the returned error. Time comes from a fake
 * environment moved forward by hand, which lets the 60 second age limit be hit exactly. The
 * fan-out choice is tested through the registry and also directly, as its result can be worked out
 * again from its arguments.
 */
#include "services/service_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/uuid.h"
#include "services/fanout_selection.h"
#include "service_fixture.h"

namespace kestrane::services {
namespace {

using testing::carried_query;
using testing::recipients;

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

std::vector<std::string> numbered_peers(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("peer-" + std::to_string(i));
  return out;
}

// The registry is built from the environment, so env_ has to be declared before registry_: members
// are initialised in the order of their declaration.
class ServiceRegistryTest : public ::testing::Test {
 protected:
  base::FakeEnv env_;
  ServiceRegistry registry_{env_};
};

TEST_F(ServiceRegistryTest, RegisterReplacesAndUnregisterReports) {
  registry_.register_service({"printer", "1", {{"color", "yes"}}});
  registry_.register_service({"printer", "2", {{"duplex", "no"}}});
  ASSERT_NE(registry_.find("printer"), nullptr);
  // The second registration replaces the whole entry: color is gone and not merged with duplex.
  EXPECT_EQ(*registry_.find("printer"), (LocalService{"printer", "2", {{"duplex", "no"}}}));
  EXPECT_EQ(registry_.matching_services(std::nullopt).size(), 1u);
  // Service ids match by exact case, so "Printer" does not find "printer".
  EXPECT_TRUE(registry_.matching_services(std::string("Printer")).empty());
  EXPECT_FALSE(registry_.unregister("scanner"));
  EXPECT_TRUE(registry_.unregister("printer"));
  EXPECT_FALSE(registry_.unregister("printer"));
}

TEST_F(ServiceRegistryTest, BroadcastFanOut) {
  // Having nobody to ask is not an error: the query still gets an id, and that id is remembered as
  // seen.
  auto none = registry_.broadcast_discovery_query("me", {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());
  EXPECT_TRUE(registry_.has_seen_query(none->query_id));

  // Twenty peers just fit the fan-out limit, so each gets the query and the list order is kept.
  // With twenty-one the limit cuts in and a selection is made.
  const auto twenty = numbered_peers(20);
  auto all = registry_.broadcast_discovery_query("me", twenty, std::string("printer"));
  ASSERT_TRUE(all);
  EXPECT_EQ(recipients(all->messages), twenty);
  EXPECT_NE(all->query_id, none->query_id);
  for (const auto& m : all->messages) {
    EXPECT_TRUE(m.content.starts_with("__SVC_DISC_Q__{"));
    EXPECT_EQ(m.priority, core::MessagePriority::Medium);
    EXPECT_EQ(carried_query(m), (ServiceDiscoveryQueryPayload{all->query_id, "me", "printer", 10}));
  }

  const auto twenty_one = numbered_peers(21);
  auto some = registry_.broadcast_discovery_query("me", twenty_one, std::nullopt);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->messages.size(), 20u);
  // The selection is seeded by the query id and the originator, so the test can compute the same
  // twenty peers, in the same order, from the returned id.
  EXPECT_EQ(recipients(some->messages), select_fanout_peers(twenty_one, 20, some->query_id, "me"));
}

TEST(FanoutSelectionTest, SeededShuffle) {
  // h = 97 * 31 + 98 = 3105; x = 3 ^ 3105 = 3106; c = 21742: l = 0 swaps 0 and 1, l = 1 keeps 1.
  EXPECT_EQ(select_fanout_peers({"p0", "p1", "p2"}, 2, "a", "b"), (std::vector<std::string>{"p1", "p0"}));
  const auto seven = numbered_peers(7);
  const auto five = select_fanout_peers(seven, 5, "query", "node");
  EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(select_fanout_peers(seven, 5, "query", "node"), five);
  std::set<std::string> distinct(five.begin(), five.end());
  EXPECT_EQ(distinct.size(), 5u);
  // A list that already fits the limit comes back whole and in its own order, without a shuffle.
  EXPECT_EQ(select_fanout_peers(numbered_peers(5), 5, "query", "node"), numbered_peers(5));
}

TEST_F(ServiceRegistryTest, SeenQueryCapacityDropsTheOldest) {
  // Fills the memory exactly to capacity, with q0 the oldest, so that one more id must push out q0
  // and nothing else.
  for (std::size_t i = 0; i < SEEN_QUERY_CAPACITY; ++i) registry_.remember_query("q" + std::to_string(i));
  EXPECT_EQ(registry_.seen_query_count(), SEEN_QUERY_CAPACITY);
  registry_.remember_query("newest");
  EXPECT_EQ(registry_.seen_query_count(), SEEN_QUERY_CAPACITY);
  EXPECT_FALSE(registry_.has_seen_query("q0"));
  EXPECT_TRUE(registry_.has_seen_query("q1"));
  EXPECT_TRUE(registry_.has_seen_query("newest"));
}

TEST_F(ServiceRegistryTest, PruneForgetsQueriesOfSixtySeconds) {
  registry_.remember_query("old");
  env_.advance_ns(kSecond);
  registry_.remember_query("young");
  // The clock now stands at 60 s: "old" is exactly 60 s of age and goes, while "young" is 59 s and
  // stays, so the limit itself counts as expired.
  env_.advance_ns(59 * kSecond);
  registry_.prune_seen_queries();
  EXPECT_FALSE(registry_.has_seen_query("old"));
  EXPECT_TRUE(registry_.has_seen_query("young"));
  // The order queue was cut down with the map: capacity still evicts a live id first.
  registry_.remember_query("young");
  env_.advance_ns(60 * kSecond);
  registry_.prune_seen_queries();
  EXPECT_EQ(registry_.seen_query_count(), 0u);
}

// Limits are inclusive and checked in the order body, method, whole payload. The payload is
// measured after escaping: 65,536 quotes become 131,072 bytes, and the member names, punctuation,
// 36-character request id and "printer" add 98, which gives 131,170.
TEST_F(ServiceRegistryTest, RequestLimits) {
  struct Case {
    const char* name;
    std::size_t body;
    std::size_t method;
    char fill;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"body and method at their limits", 65'536, 256, 'a', nullptr},
      {"body one over", 65'537, 0, 'a', "payload too large: request body size 65537 exceeds maximum 65536"},
      {"method one over", 0, 257, 'a', "payload too large: method length 257 exceeds maximum 256"},
      {"both over: the body is reported", 65'537, 257, 'a',
       "payload too large: request body size 65537 exceeds maximum 65536"},
      // Each quote is written as two bytes, past the receivers' cap.
      {"body escapes past the payload cap", 65'536, 0, '"',
       "payload too large: request payload size 131170 exceeds maximum 131072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The method is filled with a letter that needs no escape, so only the body's fill character
    // can make the payload grow.
    auto r = registry_.send_request("bob", "printer", std::string(c.method, 'm'), std::string(c.body, c.fill));
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->message.recipient, "bob");
      EXPECT_EQ(r->message.priority, core::MessagePriority::High);
      EXPECT_TRUE(r->message.content.starts_with("__SVC_REQ__{"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Just the first row was accepted; a refused request must leave no outstanding entry behind.
  EXPECT_EQ(registry_.outstanding_request_count(), 1u);
}

TEST_F(ServiceRegistryTest, RequestIdsAreFreshVersionFourUuids) {
  auto a = registry_.send_request("bob", "printer", "print", "x");
  auto b = registry_.send_request("bob", "printer", "print", "x");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  // Parsing and writing the id back gives the same text, so the id is already in the form that
  // Uuid writes.
  auto parsed = base::Uuid::parse(a->request_id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4u);
  EXPECT_EQ(parsed->to_string(), a->request_id);
}

// The status is checked before the body length, and the body length before the payload. In the
// last row 65,536 backslashes double to 131,072 bytes, and the other 67 bytes of the JSON text
// give 131,139.
TEST_F(ServiceRegistryTest, ResponseChecks) {
  struct Case {
    const char* name;
    const char* status;
    std::size_t body;
    char fill;
    const char* error;
  };
  const Case cases[] = {
      {"ok at the body limit", "ok", 65'536, 'a', nullptr},
      {"not_found", "not_found", 0, 'a', nullptr},
      {"error", "error", 0, 'a', nullptr},
      {"upper case", "OK", 0, 'a', "invalid status: OK (expected one of: ok, not_found, error)"},
      {"blank for the underscore", "not found", 0, 'a',
       "invalid status: not found (expected one of: ok, not_found, error)"},
      {"empty status", "", 0, 'a', "invalid status:  (expected one of: ok, not_found, error)"},
      {"body one over", "ok", 65'537, 'a', "payload too large: response body size 65537 exceeds maximum 65536"},
      {"bad status wins over a large body", "Error", 65'537, 'a',
       "invalid status: Error (expected one of: ok, not_found, error)"},
      {"body escapes past the payload cap", "ok", 65'536, '\\',
       "payload too large: response payload size 131139 exceeds maximum 131072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = registry_.send_response("req", "alice", "printer", c.status, std::string(c.body, c.fill));
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->recipient, "alice");
      EXPECT_EQ(r->priority, core::MessagePriority::High);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The registry itself accepts an empty request id and an empty service id; the service id rules
  // are applied by the services module in front of it.
  auto empty = registry_.send_response("", "alice", "", "ok", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, R"(__SVC_RESP__{"request_id":"","service_id":"","status":"ok","body":""})");
}

}  // namespace
}  // namespace kestrane::services
