// The services module over a real core's context: sends go down the core's
// internal send road to a fake transport sender, events to the core's listener.
#include "protocol_api/event/service_events.h"
#include "services/services_module.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "base/log.h"
#include "protocol/protocol_fakes.h"
#include "service_fixture.h"

namespace kestrane::services {
namespace {

using protocol::testing::CoreFixture;
using testing::query_content;
using testing::request_content;

// The constructor of fixture_ runs the lambda that fills module_, and the module uses module_env_.
// Both must therefore be declared before fixture_: if module_ came later, its own initialisation
// would follow the assignment and leave it empty.
class ServicesModuleTest : public ::testing::Test {
 protected:
  // The core's own id is "alice".
  ServicesModuleTest()
      : fixture_(protocol::testing::valid_config(),
                 [this](const std::shared_ptr<base::FakeEnv>&,
                        protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
                   // The environment offered by the fixture is left unused. The module gets
                   // module_env_ instead, so a test moves the module's time through that member
                   // and not through the core's environment.
                   module_ = std::make_shared<ServicesModule>(module_env_, ServicesViews::from(context));
                   return {module_};
                 }) {}

  // Returns a reference, so clear() on the result empties the transport's own list.
  std::vector<core::Message>& sent() { return fixture_.factory.transports->sent; }
  // Makes a peer known by reporting it to the core as a neighbour. Tests that count messages clear
  // sent() afterwards, so that only what follows is counted.
  void know(const std::string& peer) { fixture_.core->owners().edges.neighbor_discovered(peer, protocol::TransportType::Ble); }

  // Hands the message straight to the module, past the core's own dispatch, and expects it to be
  // consumed. The local message has to outlive the call because the prefix is a view into its
  // content. Eleven bytes cover the whole __SVC_REQ__ marker, but only the __SVC_DISC_ part of a
  // discovery marker.
  void receive(const std::string& content, const std::string& sender) {
    core::Message m = protocol::testing::make_message(1, "alice");
    m.sender = protocol::testing::user(sender);
    m.content = content;
    const protocol::Inbound in{m, m.content, std::string_view(m.content).substr(0, 11), {}, {}, 255, true, {}, false};
    EXPECT_EQ(module_->receive(in).kind, protocol::DispatchOutcome::Kind::Consumed);
  }

  base::FakeEnv module_env_;
  std::shared_ptr<ServicesModule> module_;
  CoreFixture fixture_;
  base::log::CaptureSink logs_;
};

// The service id rules hold on every call that names one, with the same
// texts: registration reports them as a configuration, the others as an
// argument (the host reads "Invalid argument: " before the text); nothing
// is built or sent.
TEST_F(ServicesModuleTest, ServiceIdRulesOnEveryCall) {
  fixture_.start();
  // Discovery needs a known peer here: without one it would send nothing even for a good id, and
  // the check for an empty sent list would say nothing about the refusal.
  know("bob");
  sent().clear();
  struct Case {
    const char* name;
    std::string id;
    const char* refusal;  // null: taken
  };
  // Lengths count bytes, so "__" and 255 letters make 257. That row breaks two rules and fixes
  // their order. The rows with 256 bytes and with a single underscore are the nearest ids that
  // still pass.
  const Case cases[] = {
      {"empty", "", "service ID cannot be empty"},
      {"three spaces", "   ", "service ID cannot be whitespace-only"},
      {"ideographic space and tab", "\u3000\t", "service ID cannot be whitespace-only"},
      {"257 bytes", std::string(257, 'a'), "service ID exceeds maximum length of 256"},
      {"reserved prefix", "__printer", "service ID cannot start with '__' (reserved for protocol internals)"},
      {"257 bytes with the reserved prefix: the length wins", "__" + std::string(255, 'a'),
       "service ID exceeds maximum length of 256"},
      {"one underscore", "_", nullptr},
      {"256 bytes", std::string(256, 'a'), nullptr},
  };
  using Call = std::function<std::expected<void, protocol::ProtocolError>(const std::string&)>;
  // The calls succeed with different value types. Dropping the value and keeping the error gives
  // them one signature, so that a single table can hold all four.
  auto drop_value = [](auto r) -> std::expected<void, protocol::ProtocolError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::pair<const char*, Call> calls[] = {
      {"register", [&](const std::string& id) { return module_->register_service({id, "1", {}}); }},
      {"discover", [&](const std::string& id) { return drop_value(module_->discover_services(id)); }},
      {"request", [&](const std::string& id) { return drop_value(module_->send_service_request("bob", id, "m", "")); }},
      {"respond",
       [&](const std::string& id) { return drop_value(module_->respond_to_service_request("r", "bob", id, "ok", "")); }},
  };
  for (const auto& [call_name, call] : calls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(call_name) + ": " + c.name);
      // Accepted ids do send messages, so the list is emptied before each call and not just once.
      sent().clear();
      auto r = call(c.id);
      if (c.refusal == nullptr) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      const bool registering = std::string(call_name) == "register";
      EXPECT_EQ(r.error().kind(), registering ? protocol::ProtocolError::Kind::InvalidConfig
                                              : protocol::ProtocolError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().display(),
                std::string(registering ? "Invalid configuration: " : "") + "Invalid service ID: " + c.refusal);
      EXPECT_TRUE(sent().empty());
      // A refused id must not reach the registry, not even when the refused call was the
      // registration itself.
      EXPECT_EQ(module_->registry().find(c.id), nullptr);
    }
  }
}

TEST_F(ServicesModuleTest, DiscoveryGoesToTheKnownPeers) {
  fixture_.start();
  // With no peer known, discovery still succeeds and returns a query id; there is just nothing to
  // send.
  auto none = module_->discover_services(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(sent().empty());

  // More peers than the fan-out, so the number sent is set by DISCOVERY_FANOUT and not by the
  // number of peers.
  for (int i = 0; i < 30; ++i) know("peer-" + std::to_string(i));
  sent().clear();
  auto q = module_->discover_services(std::string("printer"));
  ASSERT_TRUE(q);
  ASSERT_EQ(sent().size(), DISCOVERY_FANOUT);
  for (const core::Message& m : sent()) {
    EXPECT_TRUE(m.content.starts_with("__SVC_DISC_Q__{"));
    EXPECT_EQ(m.priority, core::MessagePriority::Medium);
  }
  EXPECT_TRUE(logs_.with_message("Some discovery broadcasts failed to send").empty());
}

TEST_F(ServicesModuleTest, FailedBroadcastsAreCountedNotReturned) {
  for (int i = 0; i < 3; ++i) know("peer-" + std::to_string(i));
  // Not started: every send is refused.
  auto q = module_->discover_services(std::nullopt);
  ASSERT_TRUE(q);
  // The three refused sends give one warning with totals, not one warning each, and the caller
  // still gets a query id.
  auto warned = logs_.with_message("Some discovery broadcasts failed to send");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("failures"), "3");
  EXPECT_EQ(*warned[0].field("total"), "3");
  // A request goes to a single peer, so here the refused send is returned to the caller, unlike in
  // a broadcast.
  auto r = module_->send_service_request("bob", "printer", "print", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::NotStarted);
}

TEST_F(ServicesModuleTest, PeerIdsAreCheckedFirst) {
  fixture_.start();
  // Two faults at once: a bad peer id and a body of 70,000 bytes, above the 65,536 limit. The peer
  // error must win, which shows that the id is checked before the registry sees the body.
  auto r = module_->send_service_request("a/b", "printer", "print", std::string(70'000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::InvalidArgument);
  EXPECT_TRUE(r.error().display().starts_with("Invalid recipient user ID: ")) << r.error().display();
  auto s = module_->respond_to_service_request("r", "a/b", "printer", "OK", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), protocol::ProtocolError::Kind::InvalidArgument);
  EXPECT_TRUE(sent().empty());

  // The same status with a valid peer now reaches the registry's check, whose text comes back
  // behind "Service error: ".
  auto bad_status = module_->respond_to_service_request("r", "carol", "printer", "OK", "");
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().display(), "Service error: invalid status: OK (expected one of: ok, not_found, error)");
  auto id = module_->respond_to_service_request("r", "carol", "printer", "ok", "");
  ASSERT_TRUE(id);
  ASSERT_EQ(sent().size(), 1u);
  // The caller gets the id of the message that was sent, in display form, and not the request id
  // "r" it passed in.
  EXPECT_EQ(*id, core::display_message_id(sent()[0].id));
  EXPECT_EQ(sent()[0].priority, core::MessagePriority::High);
}

TEST_F(ServicesModuleTest, ReceivedMessagesSendAndRaise) {
  fixture_.start();
  ASSERT_TRUE(module_->register_service({"printer", "1", {}}));
  know("carol");
  know("bob");
  sent().clear();
  // The query names no service, so the registered printer matches. The answer goes to carol, who
  // handed the query over, and not to "origin", who started it. With 3 hops left the query also
  // travels on to bob.
  receive(query_content({"q1", "origin", std::nullopt, 3}), "carol");
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].recipient.as_str(), "carol");  // the answer
  EXPECT_TRUE(sent()[0].content.starts_with("__SVC_DISC_R__"));
  EXPECT_EQ(sent()[1].recipient.as_str(), "bob");  // the forward, never back to alice

  sent().clear();
  // Clears the events raised so far, so that the count below covers just the two requests.
  fixture_.log.clear();
  // The registered service raises an event and sends nothing, leaving the answer to the host. The
  // unknown one raises no event and is answered at once with not_found.
  receive(request_content({"r1", "printer", "print", "x"}), "carol");
  receive(request_content({"r2", "scanner", "scan", "x"}), "carol");
  auto requests = fixture_.log.of<protocol::event::ServiceRequestReceived>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_id, "r1");
  EXPECT_EQ(requests[0].sender, "carol");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].recipient.as_str(), "carol");
  EXPECT_EQ(sent()[0].content,
            R"(__SVC_RESP__{"request_id":"r2","service_id":"scanner","status":"not_found","body":""})");
}

// The core need not be started: with no peers nothing is sent, but the query id is remembered.
// After exactly 60 s on the module's own environment, tick() must prune it.
TEST_F(ServicesModuleTest, TickForgetsOldQueries) {
  auto q = module_->discover_services(std::nullopt);
  ASSERT_TRUE(q);
  module_env_.advance_ns(60ULL * 1'000'000'000ULL);
  ASSERT_TRUE(module_->tick());
  EXPECT_FALSE(module_->registry().has_seen_query(*q));
}

}  // namespace
}  // namespace kestrane::services
