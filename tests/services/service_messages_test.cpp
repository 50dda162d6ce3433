/*
 * Covers what a registry accepts from peers: discovery answers, service requests and service
 * responses. Tests pass marked text to receive(), which goes through handle_message as node "me",
 * and look at the events for the host, the messages to send and the log. Answers and responses
 * count only against state left by an earlier call, so a test first broadcasts or hands on a
 * query, or sends a request, and then replies under the same id. Queries remember the peers they
 * went to, and requests remember their provider and service until answered, expired or displaced.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "protocol_api/event/service_events.h"
#include "service_fixture.h"

namespace kestrane::services {
namespace {

using protocol::event::ServiceDiscovered;
using protocol::event::ServiceRequestReceived;
using protocol::event::ServiceResponseReceived;
using testing::answer_content;
using testing::query_content;
using testing::request_content;
using testing::response_content;

// Nanoseconds per second, the unit advance_ns takes.
constexpr std::uint64_t kMessagesSecond = 1'000'000'000ULL;

class ServiceMessagesTest : public ::testing::Test {
 protected:
  std::optional<ServiceMessageOutcome> receive(const std::string& content, const std::string& sender,
                                               std::vector<std::string> neighbours = {}) {
    return registry_.handle_message(content, sender, 0, "me", neighbours);
  }
  // A well-formed answer from "provider" at distance 2; tests vary only the query id and the
  // originator, or overwrite single fields.
  static ServiceDiscoveryResponsePayload answer(const std::string& query_id, const std::string& originator) {
    return {query_id, "printer", "1", "provider", {{"color", "yes"}}, 2, originator};
  }

  base::FakeEnv env_;
  ServiceRegistry registry_{env_};
  base::log::CaptureSink logs_;
};

// A truncated or unknown marker gives no value, leaving the text to other handling. A complete
// marker with no payload is claimed, logged as a parse failure and dropped.
TEST_F(ServiceMessagesTest, UnknownMarkersAreNotServiceMessages) {
  EXPECT_FALSE(receive("__SVC_REQ_", "x"));
  EXPECT_FALSE(receive("__SVC_PING__{}", "x"));
  auto bare = receive("__SVC_REQ__", "x");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_EQ(logs_.with_message("Failed to parse service request payload").size(), 1u);
}

TEST_F(ServiceMessagesTest, OwnQueryAnswersRaiseDiscovered) {
  // The query goes to "relay", so answers to it are taken from that peer, even though the provider
  // named inside is someone else.
  auto q = registry_.broadcast_discovery_query("me", {"relay"}, std::nullopt);
  ASSERT_TRUE(q);
  auto out = receive(answer_content(answer(q->query_id, "me")), "relay");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->outgoing.empty());
  ASSERT_EQ(out->events.size(), 1u);
  const auto& d = std::get<ServiceDiscovered>(out->events[0]);
  EXPECT_EQ(d.query_id, q->query_id);
  EXPECT_EQ(d.provider_peer_id, "provider");
  EXPECT_EQ(d.capabilities, (Capabilities{{"color", "yes"}}));
  EXPECT_EQ(d.hop_count, 2);
  // Each answer is its own event.
  EXPECT_EQ(receive(answer_content(answer(q->query_id, "")), "relay")->events.size(), 1u);
}

// An answer is matched by its query id and by the peer that delivers it, which must be one the
// query was sent to. The originator written in the answer is not used for routing; otherwise a
// peer could make this node send messages to whomever it names.
TEST_F(ServiceMessagesTest, ForgedAnswersAreNeitherRaisedNorReflected) {
  auto own = registry_.broadcast_discovery_query("me", {"relay"}, std::nullopt);
  ASSERT_TRUE(own);
  // A query this node handed on: it came from alice and went to provider.
  ASSERT_TRUE(registry_.handle_discovery(query_content({"handed", "alice", std::nullopt, 10}), "alice", 0, "me",
                                         {"provider"}));
  struct Case {
    const char* name;
    std::string query_id;
    std::string originator;
    std::string sender;
  };
  const Case cases[] = {
      {"a query never seen, naming a victim", "unknown", "victim", "mallory"},
      {"a query never seen, naming nobody", "unknown", "", "mallory"},
      {"our query, from a peer it never went to", own->query_id, "me", "mallory"},
      {"a handed-on query, from a peer it never went to", "handed", "victim", "mallory"},
      {"a handed-on query, back from the peer it came from", "handed", "alice", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty outcome proves both halves: no event reaches the host and no message goes out to
    // the named originator.
    auto out = receive(answer_content(answer(c.query_id, c.originator)), c.sender);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  // From the peer it went to, it goes back to where the query came from,
  // whatever originator the answer names, byte for byte.
  const std::string forwarded = answer_content(answer("handed", "victim"));
  auto out = receive(forwarded, "provider");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());
  ASSERT_EQ(out->outgoing.size(), 1u);
  // The answer names "victim", but the message goes to "alice", from whom the query came.
  EXPECT_EQ(out->outgoing[0], (OutgoingServiceMessage{"alice", forwarded, core::MessagePriority::Medium}));
}

// An answer to our own query still names a service no peer could register,
// or a provider no request can be addressed to: dropped, not raised.
TEST_F(ServiceMessagesTest, AnswersNamingInvalidIdsAreDropped) {
  auto q = registry_.broadcast_discovery_query("me", {"relay"}, std::nullopt);
  ASSERT_TRUE(q);
  struct Case {
    const char* name;
    std::string service_id;
    std::string provider;
  };
  const Case cases[] = {
      {"an empty service id", "", "provider"},
      {"a blank service id", " \t", "provider"},
      {"a reserved service id", "__SVC_REQ__", "provider"},
      {"a service id over 256 bytes", std::string(257, 's'), "provider"},
      {"an empty provider", "printer", ""},
      {"a provider with a slash", "printer", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the single warning expected below belongs to this answer.
    logs_.clear();
    // Starts from an answer that would be accepted, so the replaced ids are the only reason for
    // the drop.
    ServiceDiscoveryResponsePayload a = answer(q->query_id, "me");
    a.service_id = c.service_id;
    a.provider_peer_id = c.provider;
    auto out = receive(answer_content(a), "relay");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(logs_.with_message("Discovery response with an invalid service or provider id, dropping").size(), 1u);
  }
  // The dropped answers did not use up the query; a valid one from the same peer still raises its
  // event.
  EXPECT_EQ(receive(answer_content(answer(q->query_id, "me")), "relay")->events.size(), 1u);
}

TEST_F(ServiceMessagesTest, RequestsForLocalServicesReachTheHost) {
  registry_.register_service({"printer", "1", {}});
  auto out = receive(request_content({"r1", "printer", "print", "page"}), "alice");
  ASSERT_TRUE(out);
  // The registry sends no reply of its own for a registered service; the request is handed over as
  // an event, with the sending peer as the one to answer.
  EXPECT_TRUE(out->outgoing.empty());
  ASSERT_EQ(out->events.size(), 1u);
  const auto& r = std::get<ServiceRequestReceived>(out->events[0]);
  EXPECT_EQ(r.request_id, "r1");
  EXPECT_EQ(r.method, "print");
  EXPECT_EQ(r.body, "page");
  EXPECT_EQ(r.sender, "alice");
}

// Without a matching service the host hears nothing, and the registry replies by itself so that
// the caller isn't left waiting. The reply repeats the request id and service id, which the caller
// needs to match it. The literal also fixes the order of the JSON keys.
TEST_F(ServiceMessagesTest, RequestsForOtherServicesAreAnsweredNotFound) {
  auto out = receive(request_content({"r1", "scanner", "scan", "x"}), "alice");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());
  ASSERT_EQ(out->outgoing.size(), 1u);
  EXPECT_EQ(out->outgoing[0],
            (OutgoingServiceMessage{"alice",
                                    R"(__SVC_RESP__{"request_id":"r1","service_id":"scanner","status":"not_found","body":""})",
                                    core::MessagePriority::High}));
}

// Limits are 65536 bytes for the body and 256 for the method, both inclusive. The body is checked
// first, so a request breaking both limits yields only the body warning.
TEST_F(ServiceMessagesTest, RequestLimitsOnReceive) {
  registry_.register_service({"printer", "1", {}});
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    const char* warning;  // null: accepted
  };
  std::string two_byte_over;
  // Each repeat is one character of two UTF-8 bytes: 32769 characters make 65538 bytes. A count of
  // characters would let this body through.
  for (int i = 0; i < 32'769; ++i) two_byte_over += "\xc3\xa9";
  const Case cases[] = {
      {"both at their limits", std::string(256, 'm'), std::string(65'536, 'b'), nullptr},
      {"body over", "", std::string(65'537, 'b'), "Service request body too large, dropping"},
      {"decoded bytes are counted", "", two_byte_over, "Service request body too large, dropping"},
      {"method over", std::string(257, 'm'), "", "Service request method too long, dropping"},
      {"both over: the body is reported", std::string(257, 'm'), std::string(65'537, 'b'),
       "Service request body too large, dropping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    auto out = receive(request_content({"r", "printer", c.method, c.body}), "alice");
    ASSERT_TRUE(out);
    if (c.warning == nullptr) {
      EXPECT_EQ(out->events.size(), 1u);
    } else {
      EXPECT_TRUE(out->empty());
      EXPECT_EQ(logs_.with_message(c.warning).size(), 1u);
      // Beyond the expected warning, this makes sure the method warning is absent when the body
      // was the reason.
      EXPECT_EQ(logs_.with_message("Service request method too long, dropping").size(),
                std::string(c.warning) == "Service request method too long, dropping" ? 1u : 0u);
    }
  }
  // The body alone is as long as the whole payload may be, so the JSON around it pushes the total
  // over the cap and the payload warning is the one logged.
  const std::string escaped = std::string(kRequestMarker) + R"({"request_id":"r","service_id":"printer","method":"","body":")" +
                              std::string(MAX_SERVICE_PAYLOAD_LEN, 'b') + "\"}";
  EXPECT_TRUE(receive(escaped, "alice")->empty());
  EXPECT_EQ(logs_.with_message("Service request payload too large, dropping").size(), 1u);
}

// A response must match a sent request by id, provider and service, and must have a valid status
// and a body within the limit. The first that passes consumes the request.
TEST_F(ServiceMessagesTest, ResponsesAreTakenOnlyFromTheProviderAskedOnce) {
  auto sent = registry_.send_request("provider", "printer", "print", "x");
  ASSERT_TRUE(sent);
  const std::string& id = sent->request_id;
  struct Case {
    const char* name;
    ServiceResponsePayload response;
    std::string sender;
  };
  // All five are sent while the request is outstanding. The accepted response afterwards shows
  // that a refused one does not use the request up; otherwise any peer could cancel a pending
  // request with a bad reply.
  const Case refused[] = {
      {"a request id never sent", {"other", "printer", "ok", ""}, "provider"},
      {"another provider", {id, "printer", "ok", ""}, "mallory"},
      {"another service", {id, "scanner", "ok", ""}, "provider"},
      {"upper-case status", {id, "printer", "OK", ""}, "provider"},
      {"body over", {id, "printer", "ok", std::string(65'537, 'b')}, "provider"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto out = receive(response_content(c.response), c.sender);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  // Status values are case-sensitive: "OK" is the one case here that logs this warning.
  EXPECT_EQ(logs_.with_message("Service response with invalid status, dropping").size(), 1u);

  auto taken = receive(response_content({id, "printer", "ok", "done"}), "provider");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->events.size(), 1u);
  const auto& r = std::get<ServiceResponseReceived>(taken->events[0]);
  EXPECT_EQ(r.request_id, id);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.provider_peer_id, "provider");
  // The request was consumed by the first response, so a second one for the same id is dropped
  // although every field is valid.
  EXPECT_TRUE(receive(response_content({id, "printer", "ok", "again"}), "provider")->empty());
}

TEST_F(ServiceMessagesTest, OutstandingRequestsExpire) {
  auto sent = registry_.send_request("provider", "printer", "print", "x");
  ASSERT_TRUE(sent);
  // At 299 seconds the request must survive a sweep; one second more brings it to 300, where the
  // sweep removes it and a late response finds nothing to match.
  env_.advance_ns(299 * kMessagesSecond);
  registry_.expire_outstanding_requests();
  EXPECT_EQ(registry_.outstanding_request_count(), 1u);
  env_.advance_ns(kMessagesSecond);
  registry_.expire_outstanding_requests();
  EXPECT_EQ(registry_.outstanding_request_count(), 0u);
  EXPECT_TRUE(receive(response_content({sent->request_id, "printer", "ok", ""}), "provider")->empty());
}

TEST_F(ServiceMessagesTest, OutstandingRequestsAreBounded) {
  auto first = registry_.send_request("provider", "printer", "print", "x");
  ASSERT_TRUE(first);
  // With the first request this makes kCapacity + 1 sends. Sending at the bound still succeeds:
  // the oldest entry gives way, so the response to the first request is no longer accepted.
  for (std::size_t i = 0; i < OutstandingRequests::kCapacity; ++i)
    ASSERT_TRUE(registry_.send_request("provider", "printer", "print", "x"));
  EXPECT_EQ(registry_.outstanding_request_count(), OutstandingRequests::kCapacity);
  EXPECT_TRUE(receive(response_content({first->request_id, "printer", "ok", ""}), "provider")->empty());
}

}  // namespace
}  // namespace kestrane::services
