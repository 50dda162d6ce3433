/*
 * Builds host-facing events through the send event builders and reads them back by their typed
 * payloads. A fixed sample message feeds the message_sent tests, while the other tests pass plain
 * values to the builder. The checks cover the JSON type name, the copied values and the optional
 * members, which must stay absent when nothing was given. They also pin the text names for
 * priorities and transports, so renaming one breaks a test here.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "core/message.h"
#include "core/message_builder.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol {
namespace {

// Events carry ids as text, so this constant is both the parse input and the expected output; it
// has to be in the form that formatting an id gives back.
constexpr const char* kId = "0b6a4f1e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";

core::MessageId message_id() { return *core::parse_message_id(kId); }

// The id and timestamp are overwritten after the build, so the tests can compare exact values
// whatever the environment supplied.
core::Message sample_message(core::MessagePriority priority) {
  base::FakeEnv env;
  core::MessageBuilder b(*core::UserId::parse("alice"), *core::UserId::parse("bob"),
                         *core::AppId::parse("com.example.app"));
  core::Message m = std::move(b).build(env);
  m.id = message_id();
  m.content = "hello";
  m.priority = priority;
  m.requires_ack = false;
  m.timestamp = 1'700'000'000'123;
  m.lamport_clock = 42;
  return m;
}

TEST(SendEventBuilders, MessageSentCopiesTheMessageAndNamesItsPriority) {
  struct Row {
    core::MessagePriority priority;
    const char* name;
  };
  // A new priority needs its own row, because the loop covers just the values listed here.
  for (const Row& row : {Row{core::MessagePriority::Low, "low"}, Row{core::MessagePriority::Medium, "medium"},
                         Row{core::MessagePriority::High, "high"}, Row{core::MessagePriority::Critical, "critical"}}) {
    const ProtocolEvent e = event::message_sent_from(sample_message(row.priority), "hello");
    ASSERT_EQ(e.kind(), EventKind::MessageSent);
    EXPECT_EQ(e.json_type(), "message_sent");
    const auto* sent = e.get<event::MessageSent>();
    // Stops the test before the payload pointer is dereferenced, should the event hold another
    // type.
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->priority, row.name);
    EXPECT_EQ(sent->message_id, kId);
    EXPECT_EQ(sent->sender, "alice");
    EXPECT_EQ(sent->recipient, "bob");
    EXPECT_EQ(sent->content, "hello");
    EXPECT_FALSE(sent->requires_ack);
    EXPECT_EQ(sent->timestamp, 1'700'000'000'123);
    EXPECT_EQ(sent->lamport_clock, 42u);
    EXPECT_FALSE(sent->forward_info.has_value());
  }
}

TEST(SendEventBuilders, MessageSentCarriesTheForwardRecordWhenThereIsOne) {
  core::Message m = sample_message(core::MessagePriority::Medium);
  // The values 99 and 2 are distinct so that swapping the timestamp and the forward count would
  // show up below.
  m.forwarded_from = core::ForwardInfo{*core::UserId::parse("carol"), message_id(), 99, 2};
  const ProtocolEvent e = event::message_sent_from(m, "hello");
  const auto* sent = e.get<event::MessageSent>();
  ASSERT_NE(sent, nullptr);
  ASSERT_TRUE(sent->forward_info.has_value());
  EXPECT_EQ(sent->forward_info->original_sender.as_str(), "carol");
  EXPECT_EQ(sent->forward_info->original_timestamp, 99);
  EXPECT_EQ(sent->forward_info->forward_count, 2u);
}

// A sealed send carries the envelope on the wire; the host's own event carries the text it sent.
TEST(SendEventBuilders, MessageSentCarriesTheHostsTextNotTheSealedEnvelope) {
  core::Message m = sample_message(core::MessagePriority::Medium);
  // The message content and the text argument differ on purpose: the event must take its content
  // from the argument.
  m.content = "__MLS_ENC__{\"v\":1}";
  const ProtocolEvent e = event::message_sent_from(m, "hello");
  const auto* sent = e.get<event::MessageSent>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->content, "hello");
}

TEST(SendEventBuilders, MessageDeferredKeepsEveryValueAndANullRetryTime) {
  // Covers no retry time, a negative one and an ordinary one. The value -5 shows that the builder
  // passes the time through without clamping it or treating it as unset.
  for (const std::optional<std::int64_t> next : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-5},
                                                 std::optional<std::int64_t>{1'700'000'000'000}}) {
    const ProtocolEvent e = event::message_deferred(message_id(), "bob", "transport_unavailable", 3, next);
    EXPECT_EQ(e.json_type(), "message_deferred");
    const auto* d = e.get<event::MessageDeferred>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message_id, kId);
    EXPECT_EQ(d->recipient, "bob");
    EXPECT_EQ(d->reason, "transport_unavailable");
    EXPECT_EQ(d->retry_count, 3u);
    // Compares whole optionals, so a missing time turned into 0 would fail.
    EXPECT_EQ(d->next_retry_at, next);
  }
}

TEST(SendEventBuilders, TransportSwitchedNamesBothEndsByDisplayName) {
  using core::TransportType;
  struct Row {
    std::optional<TransportType> from;
    TransportType to;
    std::optional<std::string> from_name;
    const char* to_name;
  };
  // Each row starts from the transport the previous row ended on, so each listed transport is
  // tested once as a destination. The first row has no earlier transport, and its source name must
  // stay absent instead of becoming an empty string.
  const Row rows[] = {
      {std::nullopt, TransportType::Internet, std::nullopt, "internet"},
      {TransportType::Internet, TransportType::Ble, "internet", "ble"},
      {TransportType::Ble, TransportType::WifiDirect, "ble", "wifiDirect"},
      {TransportType::WifiDirect, TransportType::Reticulum, "wifiDirect", "reticulum"},
      {TransportType::Reticulum, TransportType::Nostr, "reticulum", "nostr"},
  };
  for (const Row& row : rows) {
    const ProtocolEvent e = event::transport_switched(row.from, row.to, "DORS selected better transport");
    EXPECT_EQ(e.json_type(), "transport_switched");
    const auto* s = e.get<event::TransportSwitched>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->from, row.from_name);
    EXPECT_EQ(s->to, row.to_name);
    EXPECT_EQ(s->reason, "DORS selected better transport");
  }
}

TEST(SendEventBuilders, UndeliverableRecordsKeepTheirMembers) {
  const ProtocolEvent plain = event::message_undeliverable(kId, "bob", "recipient_unreachable", std::nullopt);
  EXPECT_EQ(plain.json_type(), "message_undeliverable");
  const auto* u = plain.get<event::MessageUndeliverable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->message_id, kId);
  EXPECT_EQ(u->recipient, "bob");
  EXPECT_EQ(u->reason, "recipient_unreachable");
  EXPECT_FALSE(u->file_id.has_value());

  const ProtocolEvent file = event::message_undeliverable(kId, "bob", "recipient_unreachable", "f-1");
  // The file id is the one input that differs from the plain event above, where nullopt left the
  // member unset.
  EXPECT_EQ(file.get<event::MessageUndeliverable>()->file_id, std::optional<std::string>("f-1"));

  // The recipient comes before the message id here, the reverse of message_undeliverable. Both are
  // strings, so a swap would compile and be caught only by the checks below.
  const ProtocolEvent request = event::connection_request_undeliverable("bob", kId, "max_retries_exceeded");
  EXPECT_EQ(request.json_type(), "connection_request_undeliverable");
  const auto* c = request.get<event::ConnectionRequestUndeliverable>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->recipient, "bob");
  EXPECT_EQ(c->message_id, kId);
  EXPECT_EQ(c->reason, "max_retries_exceeded");
}

}  // namespace
}  // namespace kestrane::protocol
