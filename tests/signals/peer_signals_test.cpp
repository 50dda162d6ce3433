/*
 * Drives the signals module with incoming typing, receipt, presence and connection payloads and
 * checks the events, warnings and transport traffic that come out. Most incoming cases go through
 * receive(), which hands the module a message directly, past the core's admission; the signed
 * receipt instead enters at the transport and travels the core's receive loop. The last test goes
 * the other way, calling the module's send methods and looking at the fake transport, the retry
 * queue and the outbox. Each test builds its own core, because the event log, pending requests and
 * sent messages live there and accumulate.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/control_signing.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/session_events.h"
#include "signals_fixture.h"

namespace kestrane::signals {
namespace {

using protocol::DispatchOutcome;
using protocol::ProtocolError;
using testing::SignalsCore;
namespace event = protocol::event;

// A started core with one Internet transport. The event log is cleared after start() so that the
// exact event counts in the tests cover only what a test itself causes.
struct PeerSignalsCore : SignalsCore {
  PeerSignalsCore() {
    f.add_transport(protocol::TransportType::Internet);
    f.factory.transports->carrier = protocol::TransportType::Internet;
    f.start();
    f.log.clear();
  }
};

// The rows fix the order of checks: parsing first, then the timestamp's sign, then emptiness. A
// typing body with an empty conversation_id and timestamp -1 therefore reports the timestamp, and
// the same body with 1 reports the conversation. Fields may also come as a positional array, but
// with none missing. Zero is a valid timestamp, 1.0 is not an integer, and trailing text fails
// while trailing blanks pass.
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
    // A new core for each row keeps the event count at exactly one or zero, whatever earlier rows
    // raised.
    PeerSignalsCore s;
    base::log::CaptureSink capture;
    // Consumed either way: a refused body is dropped, not shown as a message.
    EXPECT_EQ(s.receive(c.marker, c.body, "bob").kind, DispatchOutcome::Kind::Consumed);
    if (c.log.empty()) {
      ASSERT_EQ(s.f.log.events->size(), 1u);
    } else {
      EXPECT_TRUE(s.f.log.events->empty());
      EXPECT_EQ(capture.with_message(c.log).size(), 1u);
    }
  }
}

TEST(PeerSignals, ReceiptIdsAreCappedAt256) {
  // Tries the last accepted size and the first refused one.
  for (std::size_t n : {256u, 257u}) {
    PeerSignalsCore s;
    std::string body = R"({"message_ids":[)";
    // Writes the ids as "0","1","2" and so on; only the first goes without a leading comma, so the
    // list stays valid JSON.
    for (std::size_t i = 0; i < n; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    body += R"(],"timestamp_ms":9})";
    base::log::CaptureSink capture;
    s.receive("__READ_RECEIPT__", body, "bob");
    const auto receipts = s.f.log.of<event::ReadReceiptReceived>();
    if (n == 256) {
      ASSERT_EQ(receipts.size(), 1u);
      EXPECT_EQ(receipts[0].message_ids.size(), 256u);
      EXPECT_EQ(receipts[0].timestamp, 9);
    } else {
      // An oversized receipt is dropped whole, not cut down to its first 256 ids.
      EXPECT_TRUE(receipts.empty());
      const auto lines = capture.with_message("Dropping read receipt exceeding max message_ids");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(*lines[0].field("count"), "257");
    }
  }
}

TEST(ConnectionHandlers, RequestsAndAnswersRaiseTheirEventsAndSettlePendingRequests) {
  PeerSignalsCore s;
  // Two requests are left pending, one to bob and one to carol, so that the two acceptances below
  // each have one to settle.
  s.module->connection_requests().record(protocol::testing::make_id(1), "bob", s.f.env->monotonic_ns());
  s.module->connection_requests().record(protocol::testing::make_id(2), "carol", s.f.env->monotonic_ns());
  s.receive("__CONN_REQ__", R"({"sender_name":"Dave","timestamp_ms":5,"key_package":[1,255]})", "dave");
  // 256 does not fit in a byte, so this body is refused and only the request before it raises an
  // event.
  s.receive("__CONN_REQ__", R"({"sender_name":"Dave","timestamp_ms":5,"key_package":[256]})", "dave");
  s.receive("__CONN_ACC__", "not json", "bob");  // the pending request goes all the same
  // The positional form with nulls still parses: the missing timestamp becomes 0, and the event
  // names the message's sender "carol", not the "Carol" in the body.
  s.receive("__CONN_ACC__", R"(["Carol",null,null])", "carol");
  // Rejections and cancellations raise their events with an empty body, and without a pending
  // request recorded for that peer.
  s.receive("__CONN_REJ__", "", "erin");
  s.receive("__CONN_CAN__", "", "frank");
  const auto requests = s.f.log.of<event::ConnectionRequestReceived>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sender_name, "Dave");
  EXPECT_EQ(requests[0].key_package, (base::Bytes{1, 255}));
  const auto accepted = s.f.log.of<event::ConnectionAccepted>();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].accepted_by, "carol");
  EXPECT_EQ(accepted[0].timestamp, 0);
  // Both are gone: bob's through the unreadable acceptance, which raised no event, and carol's
  // through the readable one.
  EXPECT_TRUE(s.module->connection_requests().connection_requests().empty());
  EXPECT_EQ(s.f.log.of<event::ConnectionRejected>().size(), 1u);
  EXPECT_EQ(s.f.log.of<event::ConnectionRequestCancelled>().size(), 1u);
}

// A signed read receipt from a peer whose address is its key's, through the
// core's receive loop: the module registered with the core takes it.
TEST(PeerSignals, SignedReadReceiptIsSurfacedAsItsEventAndAcknowledged) {
  PeerSignalsCore s;
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key, and so the same address, on every run.
  seed.fill(4);
  const auto key = crypto::Ed25519PrivateKey::from_seed(seed).value();
  const std::string address = base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value());
  core::Message m = protocol::testing::make_message(3, "alice");
  m.sender = protocol::testing::user(address);
  m.transport_peer_id = address;
  m.content = R"(__READ_RECEIPT__{"message_ids":["x"],"timestamp_ms":1})";
  // Sign after the sender, peer id and content are set, since the signed bytes are computed from
  // the message as it stands here. The signature and public key join the metadata afterwards.
  m.metadata["__ctrl_sig"] = base::base64_encode(key.sign(protocol::control_signing_bytes_v2(m).value()));
  m.metadata["__ctrl_pk"] = base::base64_encode(key.public_key().bytes());
  s.tm().inbound.emplace_back(protocol::TransportType::Internet, m);
  // Empty because the receipt is consumed as a signal and leaves no message to hand to the caller.
  EXPECT_FALSE(s.f.core->receive_message());
  const auto receipts = s.f.log.of<event::ReadReceiptReceived>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].sender, address);
  ASSERT_EQ(s.tm().sent.size(), 1u);
  EXPECT_EQ(s.tm().sent[0].metadata.at("ack_for"), core::display_message_id(m.id));
  EXPECT_TRUE(s.f.log.of<event::MessageReceived>().empty());
}

// Covers refusals first, then sends over a failing transport, then a connection request over a
// working one. The order matters because the check that nothing was sent must come before the
// first real send.
TEST(SignalSends, RefusalTextsAndTransientSignalsAreNotRetried) {
  PeerSignalsCore s;
  ASSERT_TRUE(s.f.core->owners().edges.block_user("eve"));
  SignalsModule& m = *s.module;
  EXPECT_EQ(m.send_read_receipt("bob", {}).error().display(),
            ProtocolError::invalid_argument("message_ids must not be empty").display());
  EXPECT_EQ(m.send_read_receipt("bob", std::vector<std::string>(257, "x")).error().display(),
            ProtocolError::invalid_argument("message_ids exceeds maximum of 256").display());
  // The ids are valid here, so the block on eve is the only ground for refusal.
  EXPECT_EQ(m.send_read_receipt("eve", {"x"}).error().code(), "recipient_blocked");
  EXPECT_EQ(m.send_typing_indicator("bob", "", true).error().display(),
            ProtocolError::invalid_argument("conversation_id must not be empty").display());
  EXPECT_EQ(m.send_connection_request("bob", "Al", std::nullopt, std::string(4'097, 'x')).error().display(),
            ProtocolError::invalid_argument("initial_message exceeds 4096 bytes (got 4097)").display());
  EXPECT_TRUE(s.tm().sent.empty());

  // Typing and presence still report success when the transport fails, and leave nothing behind to
  // resend. The read receipt sent the same way lands in the retry queue.
  s.tm().fail_sends = true;
  ASSERT_TRUE(m.send_typing_indicator("bob", "c", true));
  ASSERT_TRUE(m.send_presence_update("bob", core::PresenceStatus::Away));
  EXPECT_EQ(s.f.factory.retries->size(), 0u);  // not retried
  EXPECT_TRUE(s.f.core->owners().send_road.outbox().outbox().empty());
  ASSERT_TRUE(m.send_read_receipt("bob", {"x", "x"}));
  EXPECT_EQ(s.f.factory.retries->size(), 1u);  // a receipt follows the outbox rules
  // rfind with position 0 is a prefix test, which leaves the varying timestamp value out of the
  // comparison. It also shows that repeated ids go out as given and that the fake records failed
  // sends too.
  EXPECT_EQ(s.tm().sent.back().content.rfind("__READ_RECEIPT__{\"message_ids\":[\"x\",\"x\"],\"timestamp_ms\":", 0),
            0u);

  s.tm().fail_sends = false;
  // The returned message id is the key under which the request stays pending.
  const core::MessageId req = m.send_connection_request("bob", "Al", base::Bytes{7}, std::nullopt).value();
  EXPECT_TRUE(m.connection_requests().contains(req));
  EXPECT_EQ(s.tm().sent.back().priority, core::MessagePriority::High);
  EXPECT_EQ(s.tm().sent.back().content.rfind("__CONN_REQ__{\"sender_name\":\"Al\",\"timestamp_ms\":", 0), 0u);
}

}  // namespace
}  // namespace kestrane::signals
