/*
 * Follows a user message from the send call to the transport and checks what each outcome leaves
 * behind. A refused message leaves no trace: no frame, event, clock step or outbox entry. An
 * accepted one enters the outbox and then either waits for its acknowledgement or, if the
 * transport turns it down, goes to the retry queue while the caller still gets its id. The handoff
 * tests cover which carrier is tried, when another one is tried after it, and when mesh neighbours
 * get a copy as well. Fakes record frames, retries and events for the checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/log.h"
#include "protocol/user_message_send.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_message;

// Starting the core may log events of its own, so the log is emptied afterwards and tests can
// compare the full list of events from their own sends.
struct SendFixture : testing::CoreFixture {
  explicit SendFixture(ProtocolConfig c = testing::valid_config()) : CoreFixture(std::move(c)) {
    start();
    log.clear();
  }
  testing::FakeTransportSender& tm() { return *factory.transports; }
  testing::FakeRetrySchedule& rq() { return *factory.retries; }
  std::expected<MessageId, ProtocolError> send(std::string content = "hello", SendOptions o = {},
                                               std::string to = "bob") {
    return send_user_message(core->owners().context, to, content, o);
  }
};

TEST(UserMessageSend, RefusalsCarryTheirExactTextsAndChangeNothing) {
  struct Case {
    const char* name;
    std::string recipient;
    std::string content;
    SendOptions options;
    bool block_bob;
    std::string display;
    std::string code;
  };
  SendOptions bad_app;
  bad_app.app_id = "";
  SendOptions chunk;
  chunk.content_type = core::ContentType::FileChunk;
  SendOptions bad_reply;
  bad_reply.reply_to_msg = "not-a-uuid";
  SendOptions big_extras;
  // The 40,000 characters of quoted text exceed the 32,768-byte limit on extras by themselves,
  // while the content stays short, so the content limit cannot be what refuses the message.
  big_extras.reply_context = core::ReplyContext{core::UserId::parse("carol").value(), std::string(40'000, 'q'),
                                                std::nullopt, std::nullopt, std::nullopt};
  // The expected text is taken from the parser itself, so this test fixes only the prefix that the
  // send path adds and not the parser's wording.
  const std::string reply_error = core::parse_message_id("not-a-uuid").error().display();
  const std::string oversized(262'145, 'x');

  // The order of the checks matters as well as their texts. The oversized content appears twice:
  // sent to a blocked peer it reports the block, and only without the block does it report its
  // size of 262145, one byte over the limit.
  const Case cases[] = {
      {"bad recipient", "", "hi", {}, false, "Invalid recipient user ID: " + core::UserId::parse("").error().display(),
       "invalid_request"},
      {"bad app id", "bob", "hi", bad_app, false, "Invalid app_id: " + core::AppId::parse("").error().display(),
       "invalid_request"},
      {"blocked before size", "bob", oversized, {}, true, "User is blocked: bob", "recipient_blocked"},
      {"too large", "bob", oversized, {}, false,
       "Message content too large: 262145 bytes (max 262144); use send_media for large payloads", "invalid_request"},
      {"reserved marker", "bob", "__CONN_REQ__hello", {}, false,
       "Message content must not start with a reserved internal prefix", "invalid_request"},
      {"service marker", "bob", "__SVC_anything", {}, false,
       "Message content must not start with a reserved internal prefix", "invalid_request"},
      {"file chunk", "bob", "plain text", chunk, false,
       "FileChunk is an internal content type and cannot be sent directly", "invalid_request"},
      {"bad reply id", "bob", "hi", bad_reply, false, "Invalid reply_to_msg: " + reply_error, "invalid_request"},
      {"rich extras too large", "bob", "hi", big_extras, false, "", "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new core, so a block or a logged event from one case cannot affect the
    // next.
    SendFixture f;
    if (c.block_bob) f.core->owners().peers.block("bob");
    const std::uint64_t lamport = f.core->owners().messages.lamport_clock();
    auto r = f.send(c.content, c.options, c.recipient);
    ASSERT_FALSE(r.has_value());
    // An empty display marks the case whose text holds a computed size. Only its prefix is checked
    // here, and the next test checks the full text.
    if (!c.display.empty())
      EXPECT_EQ(r.error().display(), c.display);
    else
      EXPECT_TRUE(r.error().display().starts_with("Rich extras too large: ")) << r.error().display();
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_TRUE(f.tm().sent.empty());
    EXPECT_TRUE(f.log.events->empty());
    EXPECT_EQ(f.core->owners().messages.lamport_clock(), lamport);
    EXPECT_TRUE(f.core->owners().send_road.outbox().outbox().empty());
  }
}

TEST(UserMessageSend, RichExtrasTextNamesTheSerializedSizeAndTheLimit) {
  SendFixture f;
  SendOptions o;
  o.reply_context = core::ReplyContext{core::UserId::parse("carol").value(), std::string(40'000, 'q'), std::nullopt,
                                       std::nullopt, std::nullopt};
  // The limit applies to the extras as serialized JSON, not to the quoted text alone, so the
  // expected size comes from the same to_json call and includes field names and quotes.
  const std::size_t size = core::RichSendExtras{o.reply_context, std::nullopt, std::nullopt}.to_json().size();
  auto r = f.send("hi", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Rich extras too large: " + std::to_string(size) + " bytes serialized (max 32768)");
}

TEST(UserMessageSend, OnlyARunningProtocolSends) {
  testing::CoreFixture stopped;
  auto r = send_user_message(stopped.core->owners().context, "bob", "hi", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Protocol not started");

  SendFixture paused;
  ASSERT_TRUE(paused.core->pause());
  // A paused core refuses with the same text as one that was never started, so a caller cannot
  // tell the two apart from the message.
  r = paused.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Protocol not started");
  EXPECT_TRUE(paused.tm().sent.empty());
}

// When encryption is required, a missing MLS setup must stop the send and not let it fall back to
// plaintext. The refusal comes before the clock moves, so the Lamport value is still 0 and no
// number is used up.
TEST(UserMessageSend, RequiredEncryptionWithoutMlsRefusesWithTheOptOutText) {
  ProtocolConfig c = testing::valid_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  SendFixture f(c);
  auto r = f.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::EncryptionFailed);
  EXPECT_EQ(r.error().display(),
            "Failed to encrypt message: MLS encryption is required (the default) but MLS is not initialized — call "
            "initialize_mls() with secure and protocol-state storage, or explicitly opt out with "
            "require_encryption=false to send plaintext");
  EXPECT_EQ(r.error().code(), "crypto_failed");
  EXPECT_TRUE(f.tm().sent.empty());
  EXPECT_EQ(f.core->owners().messages.lamport_clock(), 0u);
}

TEST(UserMessageSend, ContentOfExactlyTheLimitIsSent) {
  SendFixture f;
  ASSERT_TRUE(f.send(std::string(262'144, 'x')));
  ASSERT_EQ(f.tm().sent.size(), 1u);
  EXPECT_EQ(f.tm().sent[0].content.size(), 262'144u);
}

TEST(UserMessageSend, PlaintextSendBuildsTheMessageAndReportsIt) {
  SendFixture f;
  // The sink has to exist before the send, or the plaintext warning would be logged with nothing
  // there to catch it.
  base::log::CaptureSink capture;
  SendOptions o;
  o.priority = core::MessagePriority::High;
  o.reply_to_msg = "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}";  // braced form is accepted
  auto id = f.send("hello", o);
  ASSERT_TRUE(id) << id.error().display();

  ASSERT_EQ(f.tm().sent.size(), 1u);
  const core::Message& m = f.tm().sent[0];
  EXPECT_EQ(m.id, *id);
  EXPECT_EQ(m.sender.as_str(), "alice");
  EXPECT_EQ(m.recipient.as_str(), "bob");
  EXPECT_EQ(m.content, "hello");
  EXPECT_EQ(m.priority, core::MessagePriority::High);
  EXPECT_EQ(m.ttl, 8);
  EXPECT_EQ(m.lamport_clock, 1u);
  EXPECT_EQ(m.reply_to_msg, core::parse_message_id("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value());
  EXPECT_TRUE(m.requires_ack);

  // Accepted: one attempt in the outbox, its acknowledgement awaited.
  const delivery::OutboxEntry* e = f.core->owners().send_road.outbox().find(*id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempt_count, 1u);
  EXPECT_EQ(e->last_transport, TransportType::Ble);
  EXPECT_TRUE(f.core->owners().send_road.acks().is_pending(*id));
  EXPECT_TRUE(f.rq().entries.empty());

  // The order is part of the check: the plaintext warning comes first, then the change of carrier,
  // and the sent event last, once the transport has taken the frame.
  EXPECT_EQ(f.log.kinds(), (std::vector<EventKind>{EventKind::SecurityWarning, EventKind::TransportSwitched,
                                                   EventKind::MessageSent}));
  const auto warn = f.log.of<event::SecurityWarning>().at(0);
  EXPECT_EQ(warn.peer_id, "bob");
  EXPECT_EQ(warn.reason_code, SecurityWarningKind::PlaintextSend);
  EXPECT_EQ(capture.with_message("Outbound message sent as plaintext (encryption disabled or MLS uninitialized, "
                                 "require_encryption=false)")
                .size(),
            1u);
  const auto sw = f.log.of<event::TransportSwitched>().at(0);
  // Nothing has been sent before in this fixture, so there is no earlier carrier to name. Even so,
  // the first choice is reported as a switch.
  EXPECT_EQ(sw.from, std::nullopt);
  EXPECT_EQ(sw.to, "ble");
  EXPECT_EQ(sw.reason, "DORS selected better transport");
  const auto sent = f.log.of<event::MessageSent>().at(0);
  EXPECT_EQ(sent.message_id, core::display_message_id(*id));
  EXPECT_EQ(sent.priority, "high");
  EXPECT_EQ(sent.content, "hello");
  EXPECT_EQ(sent.lamport_clock, 1u);
}

TEST(UserMessageSend, ASecondSendWarnsAndSwitchesNoMore) {
  SendFixture f;
  auto a = f.send("one");
  f.log.clear();
  // The same text to the same peer is a new message with its own id and the next clock value, so
  // equal content does not count as a duplicate. The plaintext warning and the switch event are
  // not repeated, as the peer was already warned about and the carrier stays the same.
  auto b = f.send("one");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(f.tm().sent[1].lamport_clock, f.tm().sent[0].lamport_clock + 1);
  EXPECT_EQ(f.log.kinds(), std::vector<EventKind>{EventKind::MessageSent});
}

TEST(UserMessageSend, AFailedSendDefersAndStillReturnsTheId) {
  SendFixture f;
  // A transport failure is not an error for the caller: the id comes back and the message waits in
  // the retry queue. A returned id therefore means accepted, not sent. No acknowledgement is
  // awaited, because no frame went out that a peer could answer.
  f.tm().fail_sends = true;
  auto id = f.send();
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(f.rq().entries.size(), 1u);
  EXPECT_EQ(f.rq().entries[0].id, *id);
  EXPECT_EQ(f.rq().entries[0].retry_count, 0u);
  const delivery::OutboxEntry* e = f.core->owners().send_road.outbox().find(*id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempt_count, 0u);  // admitted, never sent
  EXPECT_FALSE(f.core->owners().send_road.acks().is_pending(*id));

  const auto deferred = f.log.of<event::MessageDeferred>();
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].message_id, core::display_message_id(*id));
  EXPECT_EQ(deferred[0].recipient, "bob");
  EXPECT_EQ(deferred[0].reason, "transport_send_failed");
  EXPECT_EQ(deferred[0].retry_count, 0u);
  // The event must give the same time as the queue entry, or listeners would expect the retry at
  // the wrong moment.
  EXPECT_EQ(deferred[0].next_retry_at, f.rq().entries[0].next_retry_at_ms);
  EXPECT_TRUE(f.log.of<event::MessageSent>().empty());
}

TEST(TransportHandoff, DirectMeshLinkIsTriedFirstAndARefusalFallsBack) {
  SendFixture f;
  f.tm().direct_links["bob"] = TransportType::WifiDirect;
  ASSERT_TRUE(f.send());
  EXPECT_EQ(f.tm().sent_via, (std::vector<std::optional<TransportType>>{TransportType::WifiDirect}));
  EXPECT_EQ(f.log.of<event::TransportSwitched>().at(0).to, "wifiDirect");

  f.tm().refused_kinds.insert(TransportType::WifiDirect);
  base::log::CaptureSink capture;
  auto id = f.send();
  ASSERT_TRUE(id);
  // The sender records attempts, including refused ones: one from the first send, then the refused
  // Wi-Fi Direct try and the BLE try that worked, which makes three. The refusal is counted
  // against Wi-Fi Direct, and the outbox names BLE, the carrier that took the frame.
  ASSERT_EQ(f.tm().sent_via.size(), 3u);
  EXPECT_EQ(f.tm().sent_via[1], TransportType::WifiDirect);
  EXPECT_EQ(f.tm().sent_via[2], TransportType::Ble);  // the scored choice
  EXPECT_EQ(f.tm().fake_router().failures, std::vector<TransportType>{TransportType::WifiDirect});
  EXPECT_EQ(capture.with_message("Direct mesh link refused the frame; falling back to transport selection").size(),
            1u);
  EXPECT_EQ(f.core->owners().send_road.outbox().find(*id)->last_transport, TransportType::Ble);
}

TEST(TransportHandoff, ForcedTransportIsUsedAndItsFailureCounted) {
  SendFixture f;
  SendOptions o;
  o.forced_transport = TransportType::Internet;
  ASSERT_TRUE(f.send("hi", o));
  EXPECT_EQ(f.tm().sent_via.back(), TransportType::Internet);

  // From here the forced carrier refuses. The attempt is recorded, so the count goes from one to
  // two; a third entry would mean that another carrier had been tried against the caller's choice.
  // The message is deferred like any other failed send.
  f.tm().refused_kinds.insert(TransportType::Internet);
  f.log.clear();
  auto id = f.send("hi", o);
  ASSERT_TRUE(id);
  EXPECT_EQ(f.tm().sent_via.size(), 2u);  // no fallback for a forced transport
  EXPECT_EQ(f.tm().fake_router().failures, std::vector<TransportType>{TransportType::Internet});
  EXPECT_EQ(f.log.kinds(), std::vector<EventKind>{EventKind::MessageDeferred});
  EXPECT_EQ(f.rq().entries.size(), 1u);
}

// A carrier that takes a frame for a peer every carrier lately reported out
// of reach: the frame goes to the mesh neighbours as well, and only then.
TEST(TransportHandoff, AnAcceptedFrameForAPeerOutOfReachAlsoGoesToTheNeighbours) {
  SendFixture f;
  f.add_transport(TransportType::Internet);
  f.tm().links = {LinkNeighbor{"dave", -60, TransportType::Ble}};
  // Counts neighbour copies by message id, so a copy of one message cannot be mistaken for a copy
  // of the other.
  auto handed = [&](const MessageId& id) {
    return std::count_if(f.tm().link_sends.begin(), f.tm().link_sends.end(),
                         [&](const auto& s) { return s.second.id == id; });
  };
  auto first = f.send();
  ASSERT_TRUE(first);
  EXPECT_EQ(handed(*first), 0) << "nothing says bob is out of reach yet";

  // This report is the only thing that changes between the two sends. The first send gave the
  // neighbours nothing; after bob is reported unreachable, the same call also hands them one copy,
  // even though the carrier accepts the frame again.
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(core::display_message_id(*first), "recipient_unreachable",
                                         TransportType::Internet));
  base::log::CaptureSink capture;
  auto second = f.send();
  ASSERT_TRUE(second);
  EXPECT_EQ(handed(*second), 1);
  EXPECT_EQ(capture.with_message("Transport accepted a recipient it cannot reach; also handed to neighbors").size(), 1u);
}

TEST(TransportHandoff, AnIdHandedOffTwiceIsRefusedAsDuplicate) {
  SendFixture f;
  const core::Message m = make_message(7);
  ASSERT_TRUE(f.core->owners().send_road.send_via_direct_link(m, m.content));
  // Both calls run before the loop body checks either result. They take different paths with the
  // same message, so the id is remembered across paths: once it has been handed off, neither path
  // sends it again and the count of sent frames stays at one. Code that hands a message off again
  // must expect this error, whose code is the general transport failure and whose text alone names
  // the duplicate.
  for (auto second : {f.core->owners().send_road.send_via_direct_link(m, m.content),
                      f.core->owners().send_road.send_via_forced_transport(m, m.content, TransportType::Ble)}) {
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Duplicate message");
    EXPECT_EQ(second.error().code(), "transport_send_failed");
  }
  EXPECT_EQ(f.tm().sent.size(), 1u);
}

}  // namespace
}  // namespace kestrane::protocol
