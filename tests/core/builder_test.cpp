#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/lamport_clock.h"
#include "core/message_builder.h"
#include "core/message_factory.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

using testing::user;

TEST(MessageBuilder, DefaultsIdentityAndTime) {
  base::FakeEnv env(1'700'000'000'123);
  Message m = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  EXPECT_EQ(m.priority, MessagePriority::Medium);
  EXPECT_EQ(m.content_type, ContentType::Text);
  EXPECT_EQ(m.ttl, 8);
  EXPECT_EQ(m.hop_count, 0);
  EXPECT_TRUE(m.requires_ack);
  EXPECT_EQ(m.lamport_clock, 0u);
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_TRUE(m.content.empty());
  EXPECT_FALSE(m.reply_to_msg || m.forwarded_from || m.media_metadata || m.binary_content || m.reply_context);
  EXPECT_FALSE(m.transport_peer_id);
  EXPECT_FALSE(m.use_wire_frame);
  EXPECT_EQ(m.timestamp, 1'700'000'000'123);
  EXPECT_EQ(m.id.version(), 4u);

  Message n = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  EXPECT_NE(m.id, n.id);
  std::string text = n.id.to_string();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

TEST(MessageBuilder, MetadataKeepsTheLastValueAndMediaIsReplaced) {
  base::FakeEnv env;
  MessageBuilder b(user("a"), user("b"), testing::app("c"));
  b.metadata("k", "1").metadata("k", "2").media_metadata(testing::media("x", "y", 1));
  b.media_metadata(testing::media("image/png", "p", 2));
  Message m = std::move(b).build(env);
  EXPECT_EQ(m.metadata.size(), 1u);
  EXPECT_EQ(m.metadata.at("k"), "2");
  EXPECT_EQ(m.media_metadata->mime_type, "image/png");
}

TEST(LamportClock, Arithmetic) {
  EXPECT_EQ(LamportClock::observe(10, 5), 11u);
  EXPECT_EQ(LamportClock::observe(10, 20), 21u);
  EXPECT_EQ(LamportClock::observe(10, UINT64_MAX), 1ull << 63);
  EXPECT_EQ(LamportClock::tick(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(LamportClock::observe(UINT64_MAX, 3), UINT64_MAX);
  EXPECT_EQ(LamportClock::restore(UINT64_MAX), (1ull << 63) - 1);
  EXPECT_EQ(LamportClock::restore(42), 42u);
}

struct FactoryFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::vector<std::uint64_t> persisted;
  bool fail_next = false;
  MessageFactory::Config config{"alice", "chat", 8};

  MessageFactory make() {
    return MessageFactory(config, env, [this](std::uint64_t v) -> std::expected<void, std::string> {
      if (fail_next) {
        fail_next = false;
        return std::unexpected(std::string("disk full"));
      }
      persisted.push_back(v);
      return {};
    });
  }
};

TEST_F(FactoryFixture, CheckpointsEvery64thAdvanceAndRetriesAfterAFailure) {
  MessageFactory f = make();
  f.restore_lamport(100);
  EXPECT_EQ(f.lamport_clock(), 100u);
  EXPECT_EQ(f.persisted_lamport_mark(), 100u);
  for (int i = 0; i < 63; ++i) f.tick_lamport();
  EXPECT_EQ(f.lamport_clock(), 163u);
  EXPECT_TRUE(persisted.empty());

  base::log::CaptureSink capture;
  fail_next = true;
  auto m = f.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);  // tick to 164
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lamport_clock, 164u);
  EXPECT_TRUE(persisted.empty());
  EXPECT_EQ(f.persisted_lamport_mark(), 100u);
  auto warnings = capture.with_message(kLamportPersistFailed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, kLamportPersistLogTarget);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(*warnings[0].field("error"), "disk full");

  f.tick_lamport();  // 165
  EXPECT_EQ(persisted, std::vector<std::uint64_t>{165});
  EXPECT_EQ(f.persisted_lamport_mark(), 165u);
  f.observe_lamport(1000);
  EXPECT_EQ(f.lamport_clock(), 1001u);
  EXPECT_EQ(persisted.back(), 1001u);
}

TEST_F(FactoryFixture, SuccessfulPersistAt164) {
  MessageFactory f = make();
  f.restore_lamport(100);
  for (int i = 0; i < 64; ++i) f.tick_lamport();
  EXPECT_EQ(persisted, std::vector<std::uint64_t>{164});
}

TEST_F(FactoryFixture, NewMessageFields) {
  config.initial_ttl = 5;
  MessageFactory f = make();
  auto reply = testing::uuid("00112233-4455-6677-8899-aabbccddeeff");
  auto m = f.new_message_to("bob", "hello", MessagePriority::High, reply, testing::app("other"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->sender.as_str(), "alice");
  EXPECT_EQ(m->recipient.as_str(), "bob");
  EXPECT_EQ(m->app_id.as_str(), "other");
  EXPECT_EQ(m->priority, MessagePriority::High);
  EXPECT_EQ(m->ttl, 5);
  EXPECT_EQ(m->lamport_clock, 1u);
  EXPECT_EQ(m->reply_to_msg, reply);
  EXPECT_EQ(m->timestamp, env->wall_clock_ms());
  auto d = f.new_message("bob", "x", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(d->priority, MessagePriority::Medium);
  EXPECT_EQ(d->app_id.as_str(), "chat");
}

TEST_F(FactoryFixture, Refusals) {
  struct Case {
    const char* local;
    const char* app;
    std::uint8_t ttl;
    const char* recipient;
    const char* error;
    std::uint64_t clock_after;
  };
  const Case cases[] = {
      {"", "chat", 8, "bob", "Invalid user ID: User ID cannot be empty", 0},
      {"alice", "chat", 8, "b/ob", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')", 0},
      {"alice", "", 8, "bob", "Invalid app ID: App ID cannot be empty", 0},
      {"alice", "chat", 0, "bob", "Invalid TTL: 0", 1},  // the tick stands
  };
  for (const auto& c : cases) {
    config = {c.local, c.app, c.ttl};
    MessageFactory f = make();
    auto m = f.new_message(c.recipient, "x", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().display(), c.error);
    EXPECT_EQ(f.lamport_clock(), c.clock_after) << c.error;
  }
}

TEST_F(FactoryFixture, NoStoreMeansNoPersistAndNoWarning) {
  MessageFactory f(config, env);
  base::log::CaptureSink capture;
  for (int i = 0; i < 200; ++i) f.tick_lamport();
  EXPECT_EQ(f.persisted_lamport_mark(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ForwardInfo, ForForwardKeepsTheFirstAuthor) {
  base::FakeEnv env;
  Message original = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  ForwardInfo first = ForwardInfo::for_forward(original);
  EXPECT_EQ(first.original_sender, original.sender);
  EXPECT_EQ(first.original_message_id, original.id);
  EXPECT_EQ(first.original_timestamp, original.timestamp);
  EXPECT_EQ(first.forward_count, 1u);

  Message copy = MessageBuilder(user("bob"), user("carol"), testing::app("chat")).build(env);
  copy.forwarded_from = ForwardInfo{original.sender, original.id, original.timestamp, 3};
  ForwardInfo fourth = ForwardInfo::for_forward(copy);
  EXPECT_EQ(fourth.forward_count, 4u);
  EXPECT_EQ(fourth.original_sender, original.sender);
  copy.forwarded_from->forward_count = 4294967295u;
  EXPECT_EQ(ForwardInfo::for_forward(copy).forward_count, 4294967295u);
}

TEST(Message, TransportPeerIdAndHopCount) {
  Message m = testing::example_message();
  ASSERT_TRUE(m.with_transport_peer_id("peer-1"));
  auto refused = m.with_transport_peer_id("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid message: transport_peer_id must not be empty");
  EXPECT_EQ(m.transport_peer_id, "peer-1");

  m.hop_count = 254;
  ASSERT_TRUE(m.increment_hop_count());
  EXPECT_EQ(m.hop_count, 255);
  auto full = m.increment_hop_count();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CoreError::invalid_hop_count(255));
  EXPECT_EQ(m.hop_count, 255);
}

}  // namespace
}  // namespace kestrane::core
