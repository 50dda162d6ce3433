/*
 * Runs the Internet and Reticulum transports through the host's cycle: a sent message is queued,
 * pulling it starts a wait for a verdict, and confirm_sent or report_send_failure turns that wait
 * into the sent or failed count. A wait with no verdict ends as a failure, through age, a
 * disconnect or a stop. Time comes from a FakeEnv, so the age limits are tested exactly at their
 * edge. Logs are captured because the two differ there: the Internet transport logs expiries and
 * unknown ids, while Reticulum handles both in silence.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "transport/internet_transport.h"
#include "transport/reticulum_transport.h"
#include "transport/transport_defaults.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport {
namespace {

using testing::id_text;
using testing::message_to;

// The two rates must be unset, not zero, so that "no verdict yet" cannot pass for a measured rate.
bool untouched(const TransportMetrics& m) {
  return m.messages_sent == 0 && m.messages_failed == 0 && m.queue_depth == 0 && m.congestion == 0 &&
         !m.delivery_ratio && !m.loss_rate;
}

// The transport is built from env, so env has to stay declared before it. The capture sink lives
// as long as the test and also sees what SetUp causes.
struct InternetFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  InternetTransport net{env, "me", default_internet_relay_url()};
  base::log::CaptureSink logs;

  void SetUp() override { net.set_status(TransportStatus::Available); }
  // Leaves one id waiting for its verdict. The pull takes whatever is next in the queue, so the
  // returned id is that of message n only if nothing was queued before.
  std::string hand_out(std::uint8_t n) {
    EXPECT_TRUE(net.send(message_to("bob", n)));
    return net.get_next_message().value().value().target;
  }
};

TEST_F(InternetFixture, RefusedWhileNotAvailable) {
  InternetTransport idle(env, "me", default_internet_relay_url());
  auto r = idle.send(message_to("bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport not available: Internet transport is not available");
  EXPECT_EQ(idle.queued_messages(), 0u);
}

TEST_F(InternetFixture, QueueFigures) {
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(net.send(message_to("bob", i)));
  EXPECT_EQ(net.metrics().queue_depth, 3u);
  // A queued message adds 0.04: three give 0.12, and 25 fill the scale.
  EXPECT_FLOAT_EQ(net.metrics().congestion, 0.12f);
  for (std::uint8_t i = 3; i < 25; ++i) ASSERT_TRUE(net.send(message_to("bob", i)));
  EXPECT_FLOAT_EQ(net.metrics().congestion, 1.0f);
  ASSERT_TRUE(net.get_next_message().value());
  EXPECT_EQ(net.metrics().queue_depth, 24u);
  // With 24 queued the share would be 0.96. The pull renews the depth, while congestion keeps what
  // the last send set.
  EXPECT_FLOAT_EQ(net.metrics().congestion, 1.0f);

  InternetTransport empty(env, "me", default_internet_relay_url());
  // Pulling from an empty queue succeeds with no unit and must leave the figures alone.
  EXPECT_FALSE(empty.get_next_message().value());
  EXPECT_TRUE(untouched(empty.metrics()));
}

TEST_F(InternetFixture, ConfirmationsAndLateVerdicts) {
  const std::string id = hand_out(1);
  EXPECT_EQ(id, id_text(message_to("bob", 1)));
  net.confirm_sent(id);
  TransportMetrics m = net.metrics();
  EXPECT_EQ(m.messages_sent, 1u);
  EXPECT_EQ(m.delivery_ratio, 1.0f);
  EXPECT_EQ(m.loss_rate, 0.0f);
  // The first confirmation removed the wait, so a repeat finds nothing: it is logged and not
  // counted twice.
  net.confirm_sent(id);
  EXPECT_EQ(logs.with_message("confirm_sent: unknown or already-resolved message").size(), 1u);
  EXPECT_EQ(net.metrics().messages_sent, 1u);

  net.report_send_failure(hand_out(2));
  EXPECT_EQ(net.metrics().messages_failed, 1u);
  // One sent and one failed: 1 / (1 + 1).
  EXPECT_FLOAT_EQ(*net.metrics().delivery_ratio, 0.5f);
  net.report_send_failure("never-handed-out");
  EXPECT_EQ(logs.with_message("report_send_failure: unknown or already-resolved message").size(), 1u);
}

TEST_F(InternetFixture, ExpiryAtFifteenSeconds) {
  hand_out(1);
  env->advance_ms(14'900);
  // The queue is empty, but the pull still looks for waits that are too old, so a host that keeps
  // pulling also gets its expiries.
  EXPECT_FALSE(net.get_next_message().value());
  EXPECT_EQ(net.pending_confirmations(), 1u);
  EXPECT_TRUE(logs.with_message("Pending confirmations expired, recorded as failures").empty());
  // The limit is inclusive: a wait aged 15,000 ms has expired, whereas Reticulum's must go past
  // its limit.
  env->advance_ms(100);  // exactly 15 s
  EXPECT_FALSE(net.get_next_message().value());
  auto expired = logs.with_message("Pending confirmations expired, recorded as failures");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(*expired[0].field("expired_count"), "1");
  EXPECT_EQ(net.metrics().messages_failed, 1u);
  EXPECT_EQ(net.pending_confirmations(), 0u);
}

TEST_F(InternetFixture, RenewedHandOutRestartsTheWait) {
  const core::Message m = message_to("bob", 1);
  ASSERT_TRUE(net.send(m));
  ASSERT_TRUE(net.get_next_message().value());
  env->advance_ms(10'000);
  // Handing out the same id again renews its wait instead of adding a second. At 20 s the wait is
  // 10 s old and stands; counted from the first hand-out it would be past 15 s and recorded as a
  // failure.
  ASSERT_TRUE(net.send(m));
  ASSERT_TRUE(net.get_next_message().value());
  env->advance_ms(10'000);
  EXPECT_FALSE(net.get_next_message().value());
  EXPECT_EQ(net.pending_confirmations(), 1u);
  EXPECT_EQ(net.metrics().messages_failed, 0u);
}

TEST_F(InternetFixture, DisconnectFailsPendingAndKeepsTheQueue) {
  // Three messages are handed out and two stay queued. A disconnect fails the three, whose verdict
  // can no longer be expected, and keeps the two, which have not left yet.
  for (std::uint8_t i = 0; i < 3; ++i) hand_out(i);
  ASSERT_TRUE(net.send(message_to("bob", 7)));
  ASSERT_TRUE(net.send(message_to("bob", 8)));
  net.set_status(TransportStatus::Disconnected);
  auto failing = logs.with_message("Failing all pending confirmations due to transport disconnect");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(*failing[0].field("count"), "3");
  EXPECT_EQ(net.metrics().messages_failed, 3u);
  EXPECT_EQ(logs.with_message("Internet transport disconnected with 2 messages in queue (will retry)").size(), 1u);
  EXPECT_EQ(net.queued_messages(), 2u);

  net.set_status(TransportStatus::Available);
  EXPECT_EQ(logs.with_message("Internet transport available, 2 messages pending in queue").size(), 1u);
  // The queue already holds two, so this adds a third and pulls one. One wait is then pending and
  // two messages remain; stop() fails that wait, 3 + 1 = 4, and keeps both messages.
  hand_out(9);
  ASSERT_TRUE(net.stop());
  EXPECT_EQ(net.status(), TransportStatus::Disconnected);
  EXPECT_EQ(net.metrics().messages_failed, 4u);
  EXPECT_EQ(net.queued_messages(), 2u);
  // The host may drain whatever the status says.
  EXPECT_TRUE(net.get_next_message().value());

  InternetTransport quiet(env, "me", default_internet_relay_url());
  logs.clear();
  // With nothing queued, becoming available is not worth a log line.
  quiet.set_status(TransportStatus::Available);
  EXPECT_TRUE(logs.records().empty());
}

// A frame is encoded when queued and handed out with what the host's pull
// reads beside it; only group relay content keeps the fields that classify it.
TEST_F(InternetFixture, APulledFrameCarriesItsRecipientReplyAndRelayFields) {
  struct Case {
    const char* content;
    std::uint8_t hops;
    bool relay_fields;
  };
  const Case cases[] = {
      {"hello", 0, false},
      {"__GRP_RELAY_REG__{}", 0, true},
      {"__GRP_RELAY_BCAST__x", 2, true},
      {"__GRP_MLS_LEAVE__p", 0, true},
      {"__ACK__", 0, false},
  };
  // Gives each message its own id and, when even, a reply id, so frames with and without a reply
  // are both pulled.
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    core::Message m = message_to("bob", ++n);
    m.content = c.content;
    m.hop_count = c.hops;
    if (n % 2 == 0) m.reply_to_msg = message_to("carol", 99).id;
    // Taken before the content is changed below. Equal bytes after the pull prove that the frame
    // was encoded by send() and does not follow later changes to the message.
    const base::Bytes expected = encode_message_json(m).value();
    ASSERT_TRUE(net.send(m));
    m.content = "changed after the send";
    auto pulled = net.pull_frame().value();
    ASSERT_TRUE(pulled) << c.content;
    EXPECT_EQ(pulled->unit.target, id_text(m)) << c.content;
    EXPECT_EQ(pulled->unit.data, expected) << c.content;
    EXPECT_EQ(pulled->recipient, "bob") << c.content;
    EXPECT_EQ(pulled->reply_to_msg, m.reply_to_msg) << c.content;
    ASSERT_EQ(pulled->group_relay.has_value(), c.relay_fields) << c.content;
    if (c.relay_fields) {
      EXPECT_EQ(pulled->group_relay->sender, "alice");
      EXPECT_EQ(pulled->group_relay->hop_count, c.hops);
      EXPECT_EQ(pulled->group_relay->content, c.content);
    }
  }
  EXPECT_FALSE(net.pull_frame().value());
}

TEST_F(InternetFixture, FramesAreAlwaysJson) {
  core::Message m = message_to("bob");
  // The Internet transport ignores this flag; Reticulum obeys it.
  m.use_wire_frame = true;
  ASSERT_TRUE(net.send(m));
  EXPECT_EQ(net.get_next_message().value()->data.front(), '{');
}

struct ReticulumFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  ReticulumTransport ret{env, "me"};
  base::log::CaptureSink logs;
  int notified = 0;

  void SetUp() override {
    ret.set_on_messages_available(std::make_shared<OutboundNotifier>([this] {
      ++notified;
      // A host may pull as soon as it is notified, so the message must be in the queue by then or
      // that pull would find nothing.
      EXPECT_GE(ret.queued_messages(), 1u);  // called after the append
    }));
    ret.set_status(TransportStatus::Available);
  }
};

TEST_F(ReticulumFixture, RefusedWithTheStatusAndNoNotification) {
  ret.set_status(TransportStatus::Connecting);
  auto r = ret.send(message_to("bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport not available: Reticulum transport is Connecting");
  // A refused message is not queued, so a notification would send the host to an empty queue.
  EXPECT_EQ(notified, 0);
}

TEST_F(ReticulumFixture, NotifiesPerMessageAndKeepsFigures) {
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(ret.send(message_to("bob", i)));
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(ret.metrics().queue_depth, 3u);
  // The scale is half as steep as the Internet transport's: 0.02 a message, so three give 0.06.
  EXPECT_FLOAT_EQ(ret.metrics().congestion, 0.06f);
  ASSERT_TRUE(ret.get_next_message().value());
  // The depth stays at 3 although two are left: a pull does not renew this figure here, as it does
  // on the Internet transport. Use queued_messages() for the present length.
  EXPECT_EQ(ret.metrics().queue_depth, 3u);
}

TEST_F(ReticulumFixture, ExpiryOnlyAfterMoreThan120Seconds) {
  ASSERT_TRUE(ret.send(message_to("bob", 1)));
  ASSERT_TRUE(ret.get_next_message().value());
  env->advance_ms(120'000);
  EXPECT_FALSE(ret.get_next_message().value());
  EXPECT_EQ(ret.pending_confirmations(), 1u);
  // The age is compared in units finer than a millisecond: at exactly 120,000 ms the wait stands,
  // and one nanosecond more ends it.
  env->advance_ns(1);
  EXPECT_FALSE(ret.get_next_message().value());
  EXPECT_EQ(ret.pending_confirmations(), 0u);
  EXPECT_EQ(ret.metrics().messages_failed, 1u);
  EXPECT_TRUE(logs.records().empty());  // silently
}

TEST_F(ReticulumFixture, SilentVerdictsWireFramesAndStop) {
  // An unknown id is neither counted nor logged.
  ret.confirm_sent("never");
  EXPECT_TRUE(untouched(ret.metrics()));
  core::Message m = message_to("bob", 1);
  m.use_wire_frame = true;
  ASSERT_TRUE(ret.send(m));
  auto unit = ret.get_next_message().value();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data.front(), 0xF5);
  ret.confirm_sent(unit->target);
  EXPECT_EQ(ret.metrics().messages_sent, 1u);
  EXPECT_TRUE(logs.records().empty());

  for (std::uint8_t i = 2; i < 4; ++i) {
    ASSERT_TRUE(ret.send(message_to("bob", i)));
    ASSERT_TRUE(ret.get_next_message().value());
  }
  // Messages 2 and 3 are waiting and 9 is still queued, so the disconnect records two failures and
  // keeps one message.
  ASSERT_TRUE(ret.send(message_to("bob", 9)));
  ret.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(ret.metrics().messages_failed, 2u);
  EXPECT_EQ(logs.with_message("Reticulum transport disconnected with 1 messages in queue (will retry)").size(), 1u);
  EXPECT_EQ(ret.queued_messages(), 1u);

  ret.set_status(TransportStatus::Available);
  // Pulls message 9, which leaves it waiting. With 10 queued and one message received, stop() has
  // something to clear in all three places.
  ASSERT_TRUE(ret.get_next_message().value());
  ASSERT_TRUE(ret.send(message_to("bob", 10)));
  ASSERT_TRUE(ret.on_data_received(base::to_bytes(message_to("me").to_json())));
  ASSERT_TRUE(ret.stop());
  EXPECT_EQ(ret.metrics().messages_failed, 3u);
  // Unlike the Internet transport, Reticulum drops its queue on stop(), and received messages that
  // nobody has read go with it. A disconnect by set_status() keeps the queue.
  EXPECT_EQ(ret.queued_messages(), 0u);
  EXPECT_FALSE(ret.receive().value());
  EXPECT_EQ(ret.status(), TransportStatus::Disconnected);
}

}  // namespace
}  // namespace kestrane::transport
