#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/connection_handlers.h"
#include "protocol/connection_request_sends.h"
#include "protocol/control_dispatch.h"
#include "protocol/control_signing.h"
#include "protocol/peer_signal_sends.h"
#include "protocol/peer_signals.h"
#include "protocol/user_blocking.h"
#include "protocol_core_probe.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

struct Fixture : testing::CoreFixture {
  Fixture() : CoreFixture(plain()) {
    add_transport(TransportType::Internet);
    factory.transports->carrier = TransportType::Internet;
    start();
    log.clear();
  }
  static ProtocolConfig plain() {
    ProtocolConfig c = testing::valid_config();
    c.encryption.enabled = false;
    c.encryption.require_encryption = false;
    return c;
  }
  testing::FakeTransportSender& tm() { return *factory.transports; }
};

TEST(PeerSignals, BodiesAreReadStrictlyAndCheckedInOrder) {
  struct Case {
    const char* marker;
    std::string body;
    std::string log;  // the warning, or "" when an event is raised
  };
  const Case cases[] = {
      {"__TYPING__", "", "Failed to parse TypingIndicator payload"},
      {"__TYPING__", R"({"conversation_id":"c","is_typing":true,"timestamp_ms":0})", ""},
      {"__TYPING__", R"(["c",false,5] )", ""},
      {"__TYPING__", R"(["c",false])", "Failed to parse TypingIndicator payload"},
      {"__TYPING__", R"({"conversation_id":"","is_typing":true,"timestamp_ms":-1})",
       "Dropping typing indicator with negative timestamp"},
      {"__TYPING__", R"({"conversation_id":"","is_typing":true,"timestamp_ms":1})",
       "Dropping typing indicator with empty conversation_id"},
      {"__TYPING__", R"({"conversation_id":"c","is_typing":"yes","timestamp_ms":1})",
       "Failed to parse TypingIndicator payload"},
      {"__TYPING__", R"({"conversation_id":"c","is_typing":true,"timestamp_ms":1.0})",
       "Failed to parse TypingIndicator payload"},
      {"__TYPING__", R"({"conversation_id":"c","is_typing":true,"timestamp_ms":1,"x":[1]}x)",
       "Failed to parse TypingIndicator payload"},
      {"__READ_RECEIPT__", R"({"message_ids":["a","a"],"timestamp_ms":0})", ""},
      {"__READ_RECEIPT__", R"([["a"]])", "Failed to parse ReadReceipt payload"},
      {"__READ_RECEIPT__", R"({"message_ids":[],"timestamp_ms":-1})", "Dropping read receipt with negative timestamp"},
      {"__READ_RECEIPT__", R"({"message_ids":[],"timestamp_ms":1})", "Dropping read receipt with empty message_ids"},
      {"__READ_RECEIPT__", R"({"message_ids":[1],"timestamp_ms":1})", "Failed to parse ReadReceipt payload"},
      {"__PRESENCE__", R"({"status":"away","timestamp_ms":3})", ""},
      {"__PRESENCE__", R"({"status":"busy","timestamp_ms":3})", "Failed to parse Presence payload"},
      {"__PRESENCE__", R"({"status":"online","timestamp_ms":-3})", "Dropping presence update with negative timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + c.body);
    Fixture f;
    base::log::CaptureSink capture;
    const std::string_view marker = c.marker;
    if (marker == "__TYPING__") handle_typing_indicator(*f.core, "bob", c.body);
    if (marker == "__READ_RECEIPT__") handle_read_receipt(*f.core, "bob", c.body);
    if (marker == "__PRESENCE__") handle_presence(*f.core, "bob", c.body);
    if (c.log.empty()) {
      ASSERT_EQ(f.log.events->size(), 1u);
    } else {
      EXPECT_TRUE(f.log.events->empty());
      EXPECT_EQ(capture.with_message(c.log).size(), 1u);
    }
  }
}

TEST(PeerSignals, ReceiptIdsAreCappedAt256) {
  for (std::size_t n : {256u, 257u}) {
    Fixture f;
    std::string body = R"({"message_ids":[)";
    for (std::size_t i = 0; i < n; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    body += R"(],"timestamp_ms":9})";
    base::log::CaptureSink capture;
    handle_read_receipt(*f.core, "bob", body);
    const auto receipts = f.log.of<event::ReadReceiptReceived>();
    if (n == 256) {
      ASSERT_EQ(receipts.size(), 1u);
      EXPECT_EQ(receipts[0].message_ids.size(), 256u);
      EXPECT_EQ(receipts[0].timestamp, 9);
    } else {
      EXPECT_TRUE(receipts.empty());
      const auto lines = capture.with_message("Dropping read receipt exceeding max message_ids");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(*lines[0].field("count"), "257");
    }
  }
}

TEST(ConnectionHandlers, RequestsAndAnswersRaiseTheirEventsAndSettlePendingRequests) {
  Fixture f;
  ProtocolCoreProbe::connection_requests(*f.core).record(testing::make_id(1), "bob", f.env->monotonic_ns());
  ProtocolCoreProbe::connection_requests(*f.core).record(testing::make_id(2), "carol", f.env->monotonic_ns());
  handle_connection_request(*f.core, "dave", R"({"sender_name":"Dave","timestamp_ms":5,"key_package":[1,255]})");
  handle_connection_request(*f.core, "dave", R"({"sender_name":"Dave","timestamp_ms":5,"key_package":[256]})");
  handle_connection_accepted(*f.core, "bob", "not json");  // the pending request goes all the same
  handle_connection_accepted(*f.core, "carol", R"(["Carol",null,null])");
  handle_connection_rejected(*f.core, "erin");
  handle_connection_cancelled(*f.core, "frank");
  const auto requests = f.log.of<event::ConnectionRequestReceived>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sender_name, "Dave");
  EXPECT_EQ(requests[0].key_package, (base::Bytes{1, 255}));
  const auto accepted = f.log.of<event::ConnectionAccepted>();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].accepted_by, "carol");
  EXPECT_EQ(accepted[0].timestamp, 0);
  EXPECT_TRUE(ProtocolCoreProbe::connection_requests(*f.core).connection_requests().empty());
  EXPECT_EQ(f.log.of<event::ConnectionRejected>().size(), 1u);
  EXPECT_EQ(f.log.of<event::ConnectionRequestCancelled>().size(), 1u);
}

TEST(ControlDispatch, MarkersReachTheirOwnersAndTheRestIsOrdinary) {
  Fixture f;
  core::Message m = testing::make_message(1, "alice");
  m.sender = testing::user("bob");
  m.transport_peer_id = "bob";
  const auto outcome = [&](std::string content, std::uint8_t code = 0) {
    m.content = std::move(content);
    return ProtocolCoreProbe::dispatch_control_message(*f.core, m, code).kind;
  };
  using K = DispatchOutcome::Kind;
  EXPECT_EQ(outcome("hello"), K::NotControl);
  EXPECT_EQ(outcome("__ab"), K::NotControl);
  EXPECT_EQ(outcome("__MLS_ENC__xyz"), K::Undecryptable);  // no session to open it
  EXPECT_EQ(outcome("__GROUP_MSG__{}", 1), K::Consumed);   // relay group traffic needs no admission
  EXPECT_EQ(outcome("__PRESENCE__{}"), K::Rejected);       // unsigned
  EXPECT_EQ(relay_group_error_code("Group not found"), "not_found");
  EXPECT_EQ(relay_group_error_code("Group not found "), "error");
  EXPECT_EQ(relay_group_error_code("Only admins can sync this group"), "sync_denied");
  EXPECT_EQ(truncate_for_log(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate_for_log(std::string(201, 'a')), std::string(200, 'a') + "\u2026 (truncated)");
  EXPECT_EQ(truncate_for_log(std::string(199, 'a') + "\u00e9" + "b"), std::string(199, 'a') + "\u2026 (truncated)");
}

// A signed read receipt from a peer whose address is its key's.
TEST(ControlDispatch, SignedReadReceiptIsSurfacedAsItsEventAndAcknowledged) {
  Fixture f;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(4);
  const auto key = crypto::Ed25519PrivateKey::from_seed(seed).value();
  const std::string address = base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value());
  core::Message m = testing::make_message(3, "alice");
  m.sender = testing::user(address);
  m.transport_peer_id = address;
  m.content = R"(__READ_RECEIPT__{"message_ids":["x"],"timestamp_ms":1})";
  m.metadata["__ctrl_sig"] = base::base64_encode(key.sign(control_signing_bytes_v2(m).value()));
  m.metadata["__ctrl_pk"] = base::base64_encode(key.public_key().bytes());
  f.tm().inbound.emplace_back(TransportType::Internet, m);
  EXPECT_FALSE(f.core->receive_message());
  const auto receipts = f.log.of<event::ReadReceiptReceived>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].sender, address);
  ASSERT_EQ(f.tm().sent.size(), 1u);
  EXPECT_EQ(f.tm().sent[0].metadata.at("ack_for"), core::display_message_id(m.id));
  EXPECT_TRUE(f.log.of<event::MessageReceived>().empty());
}

TEST(ControlDispatch, UnknownServiceIsConsumedWithOneWarning) {
  Fixture f;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(6);
  const auto key = crypto::Ed25519PrivateKey::from_seed(seed).value();
  const std::string address = base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value());
  core::Message m = testing::make_message(5, "alice");
  m.sender = testing::user(address);
  m.transport_peer_id = address;
  m.content = "__SVC_weather__{}";
  m.metadata["__ctrl_sig"] = base::base64_encode(key.sign(control_signing_bytes_v1(m).value()));
  m.metadata["__ctrl_pk"] = base::base64_encode(key.public_key().bytes());
  base::log::CaptureSink capture;
  EXPECT_EQ(ProtocolCoreProbe::dispatch_control_message(*f.core, m, 0).kind, DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(capture.with_message("Received unknown service message prefix, consuming").size(), 1u);
  EXPECT_TRUE(f.tm().sent.empty());
}

TEST(UserBlocking, RefusalsEventsAndOrder) {
  Fixture f;
  EXPECT_EQ(f.core->block_user("alice").error().display(), "Invalid configuration: Cannot block own user ID");
  // A malformed id is a configuration refusal (code invalid_request), for block and unblock alike.
  for (auto op : {&ProtocolCore::block_user, &ProtocolCore::unblock_user}) {
    const auto refused = ((*f.core).*op)("a/b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Invalid configuration: Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')");
    EXPECT_EQ(refused.error().code(), "invalid_request");
  }
  ASSERT_TRUE(f.core->block_user("zed"));
  ASSERT_TRUE(f.core->block_user("bob"));
  ASSERT_TRUE(f.core->block_user("bob"));  // already blocked: no second event
  EXPECT_EQ(f.core->get_blocked_users(), (std::vector<std::string>{"bob", "zed"}));
  EXPECT_EQ(f.log.of<event::UserBlocked>().size(), 2u);
  ASSERT_TRUE(f.core->unblock_user("bob"));
  ASSERT_TRUE(f.core->unblock_user("bob"));
  EXPECT_EQ(f.log.of<event::UserUnblocked>().size(), 1u);
  EXPECT_FALSE(f.core->is_blocked("bob"));
}

TEST(SignalSends, RefusalTextsAndTransientSignalsAreNotRetried) {
  Fixture f;
  ProtocolCoreProbe::peers(*f.core).block("eve");
  EXPECT_EQ(send_read_receipt(*f.core, "bob", {}).error().display(),
            ProtocolError::invalid_argument("message_ids must not be empty").display());
  EXPECT_EQ(send_read_receipt(*f.core, "bob", std::vector<std::string>(257, "x")).error().display(),
            ProtocolError::invalid_argument("message_ids exceeds maximum of 256").display());
  EXPECT_EQ(send_read_receipt(*f.core, "eve", {"x"}).error().code(), "recipient_blocked");
  EXPECT_EQ(send_typing_indicator(*f.core, "bob", "", true).error().display(),
            ProtocolError::invalid_argument("conversation_id must not be empty").display());
  EXPECT_EQ(send_connection_request(*f.core, "bob", "Al", std::nullopt, std::string(4'097, 'x')).error().display(),
            ProtocolError::invalid_argument("initial_message exceeds 4096 bytes (got 4097)").display());
  EXPECT_TRUE(f.tm().sent.empty());

  f.tm().fail_sends = true;
  ASSERT_TRUE(send_typing_indicator(*f.core, "bob", "c", true));
  ASSERT_TRUE(send_presence_update(*f.core, "bob", core::PresenceStatus::Away));
  EXPECT_EQ(f.factory.retries->size(), 0u);  // not retried
  EXPECT_TRUE(ProtocolCoreProbe::outbox(*f.core).outbox().empty());
  ASSERT_TRUE(send_read_receipt(*f.core, "bob", {"x", "x"}));
  EXPECT_EQ(f.factory.retries->size(), 1u);  // a receipt follows the outbox rules
  EXPECT_EQ(f.tm().sent.back().content.rfind("__READ_RECEIPT__{\"message_ids\":[\"x\",\"x\"],\"timestamp_ms\":", 0), 0u);

  f.tm().fail_sends = false;
  const MessageId req = send_connection_request(*f.core, "bob", "Al", base::Bytes{7}, std::nullopt).value();
  EXPECT_TRUE(ProtocolCoreProbe::connection_requests(*f.core).contains(req));
  EXPECT_EQ(f.tm().sent.back().priority, core::MessagePriority::High);
  EXPECT_EQ(f.tm().sent.back().content.rfind("__CONN_REQ__{\"sender_name\":\"Al\",\"timestamp_ms\":", 0), 0u);
}

}  // namespace
}  // namespace kestrane::protocol
