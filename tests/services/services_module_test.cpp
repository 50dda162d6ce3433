#include "services/services_module.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "service_fixture.h"

namespace kestrane::services {
namespace {

using testing::request_content;

// Records what the module sends and raises, in one list, in call order.
class RecordingServiceContext final : public ServiceContext {
 public:
  struct Action {
    std::string recipient;  // empty for an event
    std::string content;
    core::MessagePriority priority{};
    std::optional<protocol::ProtocolEvent> event;
  };

  const std::string& local_user_id() const override { return local_; }
  std::vector<std::string> known_peers() const override { return peers; }
  std::expected<void, protocol::ProtocolError> check_recipient(std::string_view recipient) const override {
    if (recipient.find('/') != std::string_view::npos)
      return std::unexpected(protocol::ProtocolError::invalid_argument("Invalid recipient user ID: bad"));
    return {};
  }
  std::expected<core::MessageId, protocol::ProtocolError> send_internal(const std::string& recipient,
                                                                       std::string content,
                                                                       core::MessagePriority priority) override {
    actions.push_back({recipient, std::move(content), priority, std::nullopt});
    if (fail_sends) return std::unexpected(protocol::ProtocolError::not_started());
    return core::MessageId(base::Uuid::Bytes16{1});
  }
  void emit(protocol::ProtocolEvent event) override { actions.push_back({"", "", {}, std::move(event)}); }

  std::vector<std::string> peers;
  std::vector<Action> actions;
  bool fail_sends = false;

 private:
  std::string local_ = "me";
};

class ServicesModuleTest : public ::testing::Test {
 protected:
  base::FakeEnv env_;
  ServicesModule module_{env_};
  RecordingServiceContext ctx_;
  base::log::CaptureSink logs_;
};

TEST_F(ServicesModuleTest, ServiceIdRules) {
  struct Case {
    const char* name;
    std::string id;
    const char* refusal;  // null: registered
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = module_.register_service({c.id, "1", {}});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r);
      EXPECT_NE(module_.registry().find(c.id), nullptr);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().text(), std::string("Invalid service ID: ") + c.refusal);
      EXPECT_EQ(module_.registry().find(c.id), nullptr);
    }
  }
}

TEST_F(ServicesModuleTest, DiscoveryGoesToTheKnownPeers) {
  auto none = module_.discover_services(ctx_, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(ctx_.actions.empty());

  for (int i = 0; i < 30; ++i) ctx_.peers.push_back("peer-" + std::to_string(i));
  ctx_.fail_sends = true;
  auto q = module_.discover_services(ctx_, std::string("printer"));
  ASSERT_TRUE(q);
  EXPECT_EQ(ctx_.actions.size(), DISCOVERY_FANOUT);
  auto warned = logs_.with_message("Some discovery broadcasts failed to send");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("failures"), "20");
  EXPECT_EQ(*warned[0].field("total"), "20");
}

TEST_F(ServicesModuleTest, RecipientIsCheckedFirst) {
  auto r = module_.send_service_request(ctx_, "a/b", "printer", "print", std::string(70'000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::InvalidArgument);
  auto s = module_.respond_to_service_request(ctx_, "r", "a/b", "printer", "OK", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), protocol::ProtocolError::Kind::InvalidArgument);
  EXPECT_TRUE(ctx_.actions.empty());

  auto bad_status = module_.respond_to_service_request(ctx_, "r", "alice", "printer", "OK", "");
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().display(),
            "Service error: invalid status: OK (expected one of: ok, not_found, error)");
  auto sent = module_.respond_to_service_request(ctx_, "r", "alice", "printer", "ok", "");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, core::display_message_id(core::MessageId(base::Uuid::Bytes16{1})));
}

TEST_F(ServicesModuleTest, ReceiveSendsBeforeItRaisesAndLeavesTheSenderOut) {
  ASSERT_TRUE(module_.register_service({"printer", "1", {}}));
  ctx_.peers = {"alice", "bob"};
  auto q = ServiceDiscoveryQueryPayload{"q1", "origin", std::nullopt, 3};
  module_.receive(ctx_, testing::query_content(q), "alice", 0);
  ASSERT_EQ(ctx_.actions.size(), 2u);
  EXPECT_EQ(ctx_.actions[0].recipient, "alice");  // the answer
  EXPECT_EQ(ctx_.actions[1].recipient, "bob");    // the forward, never back to alice

  // A request for a local service and one for another: one event, one not_found answer.
  ctx_.actions.clear();
  module_.receive(ctx_, request_content({"r1", "printer", "print", "x"}), "alice", 0);
  module_.receive(ctx_, request_content({"r2", "scanner", "scan", "x"}), "alice", 0);
  ASSERT_EQ(ctx_.actions.size(), 2u);
  ASSERT_TRUE(ctx_.actions[0].event);
  EXPECT_EQ(ctx_.actions[0].event->kind(), protocol::EventKind::ServiceRequestReceived);
  EXPECT_EQ(ctx_.actions[1].recipient, "alice");
  EXPECT_EQ(ctx_.actions[1].priority, core::MessagePriority::High);

  ctx_.actions.clear();
  module_.receive(ctx_, "__SVC_PING__", "alice", 0);
  EXPECT_TRUE(ctx_.actions.empty());
  auto warned = logs_.with_message("Received unknown service message prefix, consuming");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("sender"), "alice");
}

TEST_F(ServicesModuleTest, TickForgetsOldQueries) {
  auto q = module_.discover_services(ctx_, std::nullopt);
  ASSERT_TRUE(q);
  env_.advance_ns(60ULL * 1'000'000'000ULL);
  module_.tick();
  EXPECT_FALSE(module_.registry().has_seen_query(*q));
}

}  // namespace
}  // namespace kestrane::services
