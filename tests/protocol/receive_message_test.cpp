/*
 * Drives a protocol core built on fakes through its receive path and checks what it surfaces,
 * acknowledges, records and reports. Frames are put into the fake sender's inbound queue and
 * pulled out through receive_message; the effects are then read from the sent frames, the
 * duplicate filter, the outbox and the event log. The acknowledgement tests skip the queue and
 * hand messages straight to the send road. Order matters: the core is started before frames are
 * fed, logs are cleared once set-up is done so that counts cover the step under test, and time is
 * moved by hand on the fake clock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/log.h"
#include "delivery/ack_intake.h"
#include "delivery/ack_routing.h"
#include "protocol/user_message_send.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

// Encryption is off so that plain messages pass the receive policy and tests can compare content
// as sent. The test of the encryption policy turns both switches back on.
ProtocolConfig config_for(std::string user) {
  ProtocolConfig c = testing::valid_config();
  c.user_id = std::move(user);
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  return c;
}

// One end of an in-memory link: a core whose accepted frames reach the peer's inbound queue.
struct End : testing::CoreFixture {
  // The base is initialised before name, so it must copy user; moving it there would leave name
  // with a moved-from string.
  explicit End(std::string user) : CoreFixture(config_for(user)), name(std::move(user)) {
    add_transport(TransportType::Internet);
    // The fake sender starts out on Ble. Without this line the sends would go over a transport
    // this end has not added, and the checks for "internet" would fail.
    tm().carrier = TransportType::Internet;
  }
  // A borrowed pointer: the factory keeps it for inspection while the sender itself was handed
  // over as a unique_ptr, so it must not be used once the core is gone.
  testing::FakeTransportSender& tm() { return *factory.transports; }
  // Feeds a frame as if it arrived from `from` over the Internet transport.
  void feed(core::Message m, std::string from, TransportType kind = TransportType::Internet) {
    // The link-level peer is set apart from the message's own sender, so a test can let one peer
    // deliver a frame that names another. The frame is taken by value, which leaves the caller's
    // copy fit to be fed again.
    m.transport_peer_id = std::move(from);
    tm().inbound.emplace_back(kind, std::move(m));
  }
  // Drains the inbound queue as a feed adapter does; the messages surfaced.
  std::vector<core::Message> drain() {
    // Dropped frames do not end the loop early: a single receive_message call passes over them and
    // returns empty when nothing is left to surface. An empty result therefore means that the
    // whole queue was read.
    std::vector<core::Message> out;
    while (auto m = core->receive_message()) out.push_back(std::move(*m));
    return out;
  }
  std::string name;
};

// Two cores joined back to back: what one end's transport accepts lands in the other's inbound
// queue and waits there until the test drains that end. The callbacks capture this, so a pair must
// stay where it was built and not be copied or moved.
struct LinkedPair {
  End a{"alice"}, b{"bob"};
  bool drop_to_b = false, drop_to_a = false;
  std::vector<core::Message> to_b;  // every frame alice's transports accepted

  LinkedPair() {
    // The frame is recorded before the drop check, so a test can replay it from to_b even if it
    // was lost on the way. A drop is invisible to the sender, whose transport has already accepted
    // the frame.
    a.tm().on_accepted = [this](const core::Message& m, TransportType k) {
      to_b.push_back(m);
      if (!drop_to_b) b.feed(m, "alice", k);
    };
    b.tm().on_accepted = [this](const core::Message& m, TransportType k) {
      if (!drop_to_a) a.feed(m, "bob", k);
    };
    // Both logs are cleared after both starts, so events raised by starting either core do not
    // enter the counts.
    a.start();
    b.start();
    a.log.clear();
    b.log.clear();
  }
  // A refused send makes value() throw, which fails the test here instead of at a later, less
  // clear check.
  MessageId send(std::string text) { return send_user_message(a.core->owners().context, "bob", text, {}).value(); }
};

// Follows one message through the whole loop: alice sends, bob's drain surfaces it and sends the
// acknowledgement, and alice's drain settles it. Each half runs only when that end is drained, so
// the state between the steps can be checked.
TEST(ReceiveMessage, RoundTripSurfacesOnceAndSettlesWithItsAck) {
  LinkedPair p;
  const MessageId id = p.send("hello bob");
  ASSERT_EQ(p.a.log.of<event::MessageSent>().size(), 1u);

  const auto got = p.b.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "hello bob");
  const auto received = p.b.log.of<event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message_id, core::display_message_id(id));
  EXPECT_EQ(received[0].sender, "alice");
  EXPECT_EQ(received[0].transport, "internet");
  EXPECT_EQ(received[0].content_type, "text");
  EXPECT_FALSE(received[0].encrypted);
  // The acknowledgement went back over the transport the message came in on.
  ASSERT_EQ(p.b.tm().sent.size(), 1u);
  const core::Message& ack = p.b.tm().sent[0];
  EXPECT_EQ(ack.metadata.at("ack_for"), core::display_message_id(id));
  EXPECT_EQ(ack.metadata.at("ack_transport"), "internet");
  EXPECT_EQ(ack.metadata.at("ack_hop_count"), "0");
  EXPECT_EQ(ack.priority, core::MessagePriority::Low);
  EXPECT_FALSE(ack.requires_ack);

  // Alice's clock moves between her send and the drain that reads the acknowledgement, so those 40
  // ms are exactly the latency the event must report.
  p.a.env->advance_ms(40);
  EXPECT_TRUE(p.a.drain().empty());  // an acknowledgement is never surfaced
  const auto delivered = p.a.log.of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message_id, core::display_message_id(id));
  EXPECT_EQ(delivered[0].transport, "internet");
  EXPECT_EQ(delivered[0].latency_ms, 40u);
  // Settling has to clear the outbox entry and the pending acknowledgement together; one left
  // behind could cause a resend or a timeout for a delivered message. The route is credited once
  // for the whole round trip.
  EXPECT_FALSE(p.a.core->owners().send_road.outbox().contains(id));
  EXPECT_FALSE(p.a.core->owners().send_road.acks().is_pending(id));
  EXPECT_EQ(p.a.tm().fake_router().successes, std::vector{TransportType::Internet});
  // The receiver's clock moved past the sender's stamp.
  EXPECT_GT(p.b.core->owners().messages.lamport_clock(), got[0].lamport_clock);
}

// The link has already queued the first copy, so bob's single drain meets the same id twice. The
// duplicate must still be acknowledged, because the receiver cannot tell whether its first
// acknowledgement arrived.
TEST(ReceiveMessage, RefedFrameIsAcknowledgedAgainButSurfacedOnce) {
  LinkedPair p;
  const MessageId id = p.send("once");
  p.b.feed(p.to_b.back(), "alice");  // the host feeds the same bytes again
  EXPECT_EQ(p.b.drain().size(), 1u);
  EXPECT_EQ(p.b.log.of<event::MessageReceived>().size(), 1u);
  EXPECT_EQ(p.b.tm().sent.size(), 2u);  // both copies acknowledged
  p.a.drain();
  EXPECT_EQ(p.a.log.of<event::MessageDelivered>().size(), 1u);  // the second ack settles nothing
  EXPECT_FALSE(p.a.core->owners().send_road.outbox().contains(id));
}

// Bob's transport accepts the first acknowledgement and the link then loses it, so bob has
// recorded the id while alice still holds the message. The resend must bring a new acknowledgement
// without a second event.
TEST(ReceiveMessage, DroppedAckGivesNoSecondDeliveryWhenTheMessageIsResent) {
  LinkedPair p;
  p.drop_to_a = true;
  const MessageId id = p.send("retry me");
  EXPECT_EQ(p.b.drain().size(), 1u);
  EXPECT_TRUE(p.a.core->owners().send_road.outbox().contains(id));  // its ack was lost
  // The link must be open again before bob's next drain, since that drain is what sends the second
  // acknowledgement.
  p.drop_to_a = false;
  p.b.feed(p.to_b.back(), "alice");  // the sender's retry
  EXPECT_TRUE(p.b.drain().empty());
  EXPECT_EQ(p.b.log.of<event::MessageReceived>().size(), 1u);
  p.a.drain();
  EXPECT_EQ(p.a.log.of<event::MessageDelivered>().size(), 1u);
  EXPECT_FALSE(p.a.core->owners().send_road.outbox().contains(id));
}

// The block check has to come before duplicate recording, acknowledging and clock merging. The
// same frame is fed twice: two log lines show that the second copy was dropped for its sender and
// not as a duplicate.
TEST(ReceiveMessage, BlockedSenderIsNeitherRecordedAcknowledgedNorClocked) {
  End b("bob");
  b.start();
  b.core->owners().peers.block("alice");
  core::Message m = make_message(1);
  // A stamp far above anything bob's own clock has reached. An accepted frame would push the clock
  // past it, so a value below 500 proves that the stamp was not merged.
  m.lamport_clock = 500;
  b.feed(m, "alice");
  b.feed(m, "alice");
  base::log::CaptureSink capture;
  EXPECT_TRUE(b.drain().empty());
  EXPECT_TRUE(b.tm().sent.empty());
  EXPECT_TRUE(b.factory.dedup->inbound.empty());
  EXPECT_LT(b.core->owners().messages.lamport_clock(), 500u);
  EXPECT_EQ(capture.with_message("Dropping message from blocked user").size(), 2u);
  EXPECT_TRUE(b.log.of<event::MessageReceived>().empty());
}

// Both frames are addressed to carol, so bob surfaces neither. The second names bob as its sender
// but arrives from mallory; it must be dropped before relay admission, leaving its id out of the
// relay's seen set.
TEST(ReceiveMessage, FramesForOthersGoToRelayAdmissionUnlessTheyForgeOurOrigin) {
  ProtocolConfig c = config_for("bob");
  c.relay.enabled = true;
  c.relay.priority = 1;
  testing::CoreFixture b(c);
  b.add_transport(TransportType::Internet);
  b.start();
  core::Message other = make_message(1, "carol");
  other.transport_peer_id = "alice";
  core::Message forged = make_message(2, "carol");
  forged.sender = testing::user("bob");
  forged.transport_peer_id = "mallory";
  b.factory.transports->inbound.emplace_back(TransportType::Internet, other);
  b.factory.transports->inbound.emplace_back(TransportType::Internet, forged);
  base::log::CaptureSink capture;
  EXPECT_FALSE(b.core->receive_message());
  EXPECT_EQ(capture.with_message("Dropping inbound frame forging our own origin").size(), 1u);
  EXPECT_FALSE(b.relay_module->relay_state().seen().contains(core::display_message_id(make_id(2))));
  EXPECT_TRUE(b.factory.transports->sent.empty());  // no acknowledgement for a frame carried for others
}

// The id is forgotten after the refusal because a remembered one would make a later, properly
// signed message with the same id look like a duplicate.
TEST(ReceiveMessage, UnsignedControlIsRefusedAndItsIdForgotten) {
  End b("bob");
  b.start();
  b.log.clear();
  core::Message receipt = make_message(7);
  receipt.content = "__READ_RECEIPT__{}";
  b.feed(receipt, "alice");
  EXPECT_TRUE(b.drain().empty());
  EXPECT_TRUE(b.tm().sent.empty());  // no acknowledgement for a refused message
  EXPECT_TRUE(b.factory.dedup->inbound.empty());
  const auto warnings = b.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason_code, SecurityWarningKind::UnsignedControlRejected);
  EXPECT_EQ(warnings[0].peer_id, "alice");
  EXPECT_EQ(warnings[0].reason,
            "Unsigned control message rejected: control traffic must carry a signature from the key its sender "
            "address derives from");
  EXPECT_TRUE(b.log.of<event::MessageReceived>().empty());
}

// Builds CoreFixture directly because End turns encryption off. The two messages have different
// ids and one sender, so a single warning shows that warnings are limited by sender and not by
// message.
TEST(ReceiveMessage, EncryptionPolicyRefusesPlaintextAndWarnsOncePerSender) {
  ProtocolConfig c = config_for("bob");
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  testing::CoreFixture b(c);
  b.add_transport(TransportType::Internet);
  b.start();
  b.log.clear();
  for (std::uint32_t n : {1u, 2u}) {
    core::Message m = make_message(n);
    m.transport_peer_id = "alice";
    b.factory.transports->inbound.emplace_back(TransportType::Internet, m);
  }
  // One call reads and refuses both frames before it comes back empty.
  EXPECT_FALSE(b.core->receive_message());
  EXPECT_TRUE(b.factory.dedup->inbound.empty());
  const auto warnings = b.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason_code, SecurityWarningKind::PlaintextReceiveRejected);
  EXPECT_EQ(warnings[0].reason, "Inbound plaintext message rejected by encryption policy");
}

TEST(ReceiveMessage, ReadyMessagesComeFirstAndChunksWithoutATransferAreNotAcknowledged) {
  End b("bob");
  b.start();
  core::Message chunk = make_message(3);
  chunk.content_type = core::ContentType::FileChunk;
  b.feed(chunk, "alice");
  {
    // The inner block releases the guard before receive_message runs, since that call takes ready
    // messages from the same locked state.
    auto g = b.core->owners().shared.lock();
    (*g)->ready_messages.push_back(make_message(9));
  }
  auto first = b.core->receive_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, make_id(9));
  EXPECT_EQ(b.tm().inbound.size(), 1u);  // no transport was read
  // No transfer is open for the chunk, so it must look undelivered to its sender: no
  // acknowledgement goes out, and its id is not kept, so a resend can be handled afresh.
  EXPECT_FALSE(b.core->receive_message());
  EXPECT_TRUE(b.tm().sent.empty());
  EXPECT_TRUE(b.factory.dedup->inbound.empty());
}

// The acknowledgement is out before the event is raised: a lock poisoned in
// between must not lose the message.
TEST(ReceiveMessage, AcknowledgedMessageSurvivesAPoisonedEventLock) {
  End b("bob");
  b.start();
  b.log.clear();
  // Runs when the transport accepts the acknowledgement. The exception leaves the scope while the
  // guard is held, which poisons the lock; catching it here keeps it out of the send, which still
  // succeeds.
  b.tm().on_accepted = [&](const core::Message&, TransportType) {
    try {
      auto g = b.core->owners().shared.lock();
      throw std::runtime_error("listener bug");
    } catch (const std::runtime_error&) {
    }
  };
  b.feed(make_message(4), "alice");
  auto got = b.core->receive_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, make_id(4));
  EXPECT_EQ(b.tm().sent.size(), 1u);
  EXPECT_EQ(b.log.of<event::MessageReceived>().size(), 1u);
}

// Both readers fall back instead of failing, since the fields come from the peer. A hop count
// outside 0 to 255 reads as 0, so "300" is neither capped to 255 nor wrapped to 44. Transport
// names ignore case and separators, and an unknown or absent one reads as Ble.
TEST(AckIntake, HopCountsAndTransportNamesReadLeniently) {
  const std::pair<std::optional<std::string_view>, std::uint8_t> hops[] = {
      {std::nullopt, 0}, {"", 0}, {"300", 0}, {"-1", 0}, {"a", 0}, {"+7", 7}, {"255", 255}, {"12", 12}, {"+", 0}};
  for (const auto& [text, want] : hops) EXPECT_EQ(delivery::read_ack_hop_count(text), want) << text.value_or("(none)");
  const std::pair<std::optional<std::string_view>, TransportType> kinds[] = {
      {std::nullopt, TransportType::Ble},         {"internet", TransportType::Internet},
      {"WIFI_DIRECT", TransportType::WifiDirect}, {"wifiDirect", TransportType::WifiDirect},
      {"wifi-direct", TransportType::WifiDirect}, {"Reticulum", TransportType::Reticulum},
      {"nostr", TransportType::Nostr},            {"carrier-pigeon", TransportType::Ble}};
  for (const auto& [text, want] : kinds) EXPECT_EQ(delivery::parse_transport_lenient(text), want) << text.value_or("(none)");
}

// Alice as the sender, with no peer attached: her frames go nowhere and each test makes the
// acknowledgement itself. It claims "ble" and 2 hops although she sends over Internet, so events
// showing those values must have taken them from the acknowledgement.
struct AckFixture : End {
  AckFixture() : End("alice") { start(); }
  core::Message ack_from(std::string sender, const MessageId& of) {
    core::Message m = make_message(900, "alice", false);
    m.sender = testing::user(sender);
    m.metadata["ack_for"] = core::display_message_id(of);
    m.metadata["ack_transport"] = "ble";
    m.metadata["ack_hop_count"] = "2";
    return m;
  }
};

// The two bad acknowledgements go first, while the message is still open, because the valid one
// settles it and would leave them nothing to act on.
TEST(AckIntake, OnlyTheRecipientSettlesAndABadIdIsDroppedSilently) {
  AckFixture f;
  const MessageId id = send_user_message(f.core->owners().context, "bob", "hi", {}).value();
  f.log.clear();
  base::log::CaptureSink capture;
  f.core->owners().send_road.receive_delivery_ack(f.ack_from("mallory", id));
  EXPECT_TRUE(f.core->owners().send_road.outbox().contains(id));
  EXPECT_EQ(capture.with_message("Ignoring an acknowledgement from someone this message was not sent to").size(), 1u);
  core::Message bad = f.ack_from("bob", id);
  bad.metadata["ack_for"] = "not-an-id";
  f.core->owners().send_road.receive_delivery_ack(bad);
  EXPECT_TRUE(f.core->owners().send_road.outbox().contains(id));
  EXPECT_TRUE(f.log.events->empty());

  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", id));
  const auto delivered = f.log.of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].hop_count, 2u);
  EXPECT_EQ(delivered[0].transport, "ble");
  EXPECT_FALSE(f.core->owners().send_road.outbox().contains(id));
}

// Measured on the wall clock, the elapsed time would be -5000 ms. The event must report 0, not a
// negative value turned into a huge unsigned one.
TEST(AckIntake, NegativeLatencyReadsAsZero) {
  AckFixture f;
  const MessageId id = send_user_message(f.core->owners().context, "bob", "hi", {}).value();
  f.log.clear();
  f.env->set_wall_clock_ms(f.env->wall_clock_ms() - 5'000);  // the wall clock was set back after the send
  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", id));
  const auto delivered = f.log.of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].latency_ms, 0u);
}

// An acknowledgement also proves that a parked recipient can be reached again. The acknowledged
// message must be settled before the flush, or it would be sent once more and two frames would be
// counted instead of one.
TEST(AckIntake, ParkedRecipientIsFlushedWithAnAvailableHint) {
  AckFixture f;
  f.tm().fail_sends = true;
  const MessageId first = send_user_message(f.core->owners().context, "bob", "one", {}).value();
  const MessageId second = send_user_message(f.core->owners().context, "bob", "two", {}).value();
  f.core->owners().send_road.outbox().park("bob", 1);
  f.tm().fail_sends = false;
  // Emptied so that what is counted below comes from the flush alone.
  f.tm().sent.clear();
  f.log.clear();
  // The first was deferred, so no pending ack: the parked branch settles it.
  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", first));
  ASSERT_EQ(f.log.of<event::MessageDelivered>().size(), 1u);
  EXPECT_FALSE(f.core->owners().send_road.outbox().contains(first));
  ASSERT_EQ(f.tm().sent.size(), 1u);  // the flush toward bob resent the other one
  EXPECT_EQ(f.tm().sent[0].id, second);
  EXPECT_FALSE(f.core->owners().send_road.outbox().parked_count("bob"));
}

// The recipient's acknowledgement settles every message; only one whose id
// the host was handed is news to the host. The library's own control
// traffic (probes, group control, discovery, sealed sync frames) settles
// without a message_delivered, whether it awaited its acknowledgement or
// was deferred and carried by neighbours.
TEST(AckIntake, OnlyMessagesTheHostWasHandedAnIdForRaiseDelivered) {
  // One message and the outcome expected for it. deferred makes the first send fail, so no
  // acknowledgement is pending; announced says whether the host should see a delivered event.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sealed_from;  // the plaintext an outbox entry keeps for a sealed message
    bool deferred;
    bool announced;
  };
  // For a sealed message the marker alone does not decide, but the plaintext kept with it does:
  // "hi bob" is announced, a "__DATA_V1__" frame is not, and neither is a frame whose plaintext
  // was not kept.
  const Case cases[] = {
      {"a read receipt", "__READ_RECEIPT__{}", std::nullopt, false, true},
      {"a connection request", "__CONN_REQ__{}", std::nullopt, false, true},
      {"a group message copy", "__GRP_MLS_MSG__{}", std::nullopt, true, true},
      {"a service response", "__SVC_RESP__{}", std::nullopt, false, true},
      {"a sealed message of the host", "__MLS_ENC__{}", "hi bob", false, true},
      {"a confirmation probe", "__MLS_CONFIRM_PROBE__", std::nullopt, false, false},
      {"a deferred confirmation probe", "__MLS_CONFIRM_PROBE__", std::nullopt, true, false},
      {"a group commit", "__GRP_MLS_COMMIT__{}", std::nullopt, false, false},
      {"a discovery query", "__SVC_DISC_Q__{}", std::nullopt, false, false},
      {"a service request, whose request id the host holds instead", "__SVC_REQ__{}", std::nullopt, false, false},
      {"a sealed sync frame", "__MLS_ENC__{}", "__DATA_V1__frame", true, false},
      {"a sealed frame with no plaintext kept", "__MLS_ENC__{}", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckFixture f;
    f.tm().fail_sends = c.deferred;
    auto& road = f.core->owners().send_road;
    // Sends the content as given, so each case controls the marker that the delivery decision
    // looks at.
    const MessageId id = road.send_internal("bob", c.content, core::MessagePriority::High).value();
    // Encryption is off and nothing is really sealed here, so the plaintext is written into the
    // outbox entry by hand.
    if (c.sealed_from) {
      ASSERT_TRUE(road.outbox().update(id, [&](delivery::OutboxEntry& e) {
        e.origin = core::PendingMessage{};
        e.origin->content = *c.sealed_from;
      }));
    }
    f.tm().fail_sends = false;
    f.log.clear();
    road.receive_delivery_ack(f.ack_from("bob", id));
    // Checked for every case: a message that raises no event must still leave the outbox.
    EXPECT_FALSE(road.has_outbox_entry(id));
    EXPECT_EQ(f.log.of<event::MessageDelivered>().size(), c.announced ? 1u : 0u);
  }
  AckFixture f;
  const MessageId id = send_user_message(f.core->owners().context, "bob", "hi", {}).value();
  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", id));
  EXPECT_EQ(f.log.of<event::MessageDelivered>().size(), 1u) << "the host's own message";
}

// Bob as the receiver of alice's messages. The hop count can be set because the acknowledgement
// reports it back to her.
struct RouteFixture : End {
  RouteFixture() : End("bob") { start(); }
  core::Message received(std::uint32_t n, std::uint8_t hops = 0) {
    core::Message m = make_message(n);
    m.hop_count = hops;
    return m;
  }
};

// Sender and recipient are swapped in the acknowledgement. This end sends over Internet, so
// "wifiDirect" must come from the arrival transport passed in and not from the carrier in use.
TEST(AckRouting, AcknowledgementFieldsNameTheArrival) {
  RouteFixture f;
  auto ack = f.core->owners().send_road.build_delivery_ack(f.received(1, 12), TransportType::WifiDirect).value();
  EXPECT_EQ(ack.recipient.as_str(), "alice");
  EXPECT_EQ(ack.sender.as_str(), "bob");
  EXPECT_EQ(ack.metadata.at("ack_hop_count"), "12");
  EXPECT_EQ(ack.metadata.at("ack_transport"), "wifiDirect");
  EXPECT_EQ(ack.ttl, 8);
  EXPECT_EQ(ack.content, "");
}

// Without a route the call still succeeds, because the acknowledgement is held for later. The two
// for message 1 share one place, so adding message 2 gives two held entries, not three.
TEST(AckRouting, NoRouteHoldsAndANewerAckReplacesTheHeldOne) {
  RouteFixture f;
  f.tm().fail_sends = true;
  ASSERT_TRUE(f.core->owners().send_road.send_delivery_ack(f.received(1), TransportType::Ble));
  ASSERT_TRUE(f.core->owners().send_road.send_delivery_ack(f.received(1), TransportType::Ble));
  ASSERT_TRUE(f.core->owners().send_road.send_delivery_ack(f.received(2), TransportType::Ble));
  const auto& held = f.core->owners().send_road.held_acks().held_acks();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.back().ack.metadata.at("ack_for"), core::display_message_id(make_id(2)));

  base::log::CaptureSink capture;
  // Ids 3 to 501 add 499 entries to the two already held, 501 in all against a limit of 500. Only
  // the last one overflows, which drops id 1 and leaves id 2 in front. held refers to the live
  // queue, so it shows these changes.
  for (std::uint32_t n = 3; n <= 501; ++n) f.core->owners().send_road.send_delivery_ack(f.received(n), TransportType::Ble).value();
  EXPECT_EQ(held.size(), 500u);
  EXPECT_EQ(capture.with_message("Unrouted acknowledgement queue full; dropped the oldest").size(), 1u);
  EXPECT_EQ(held.front().ack.metadata.at("ack_for"), core::display_message_id(make_id(2)));

  f.tm().fail_sends = false;
  f.core->owners().send_road.flush_on_carrier_edge();
  EXPECT_TRUE(held.empty());
}

// A record counts against a peer only while it is fresh; an expired one is treated like no record,
// which reads as reachable. The steps share one clock, so each check depends on the time moved
// before it.
TEST(AckRouting, ReachabilityRecordsSpeakOnlyWhileFresh) {
  RouteFixture f;
  peers::PeerReachability& r = f.core->owners().peers.reachability();
  EXPECT_TRUE(f.core->owners().send_road.peer_directly_reachable("alice"));  // no record: nothing says it is gone
  const std::uint64_t t0 = f.env->monotonic_ns();
  r.insert_bounded("alice", TransportType::Internet, false, false, t0);
  EXPECT_FALSE(f.core->owners().send_road.peer_directly_reachable("alice"));
  f.env->advance_ms(599'000);
  EXPECT_FALSE(f.core->owners().send_road.peer_directly_reachable("alice"));  // a verdict is fresh for 600 s
  // 599 s plus this one second is exactly 600 s, so the limit itself already counts as expired.
  f.env->advance_ms(1'000);
  EXPECT_TRUE(f.core->owners().send_road.peer_directly_reachable("alice"));
  r.insert_bounded("alice", TransportType::Internet, false, true, f.env->monotonic_ns());
  f.env->advance_ms(300'000);
  EXPECT_TRUE(f.core->owners().send_road.peer_directly_reachable("alice"));  // a presence report only for 300 s
  // This new record alone would read as unreachable, as the first one did. The direct link added
  // next has to outweigh it.
  r.insert_bounded("alice", TransportType::Internet, false, false, f.env->monotonic_ns());
  f.tm().direct_links["alice"] = TransportType::WifiDirect;
  EXPECT_TRUE(f.core->owners().send_road.peer_directly_reachable("alice"));  // absent on every carrier, yet linked
}


// With no pending acknowledgement to match, the message has to be settled from its outbox entry.
// The queued retry must go as well, or bob would be sent a message he already has.
TEST(AckIntake, DeferredMessageCarriedByNeighboursSettlesFromItsAck) {
  AckFixture f;
  f.tm().fail_sends = true;
  const MessageId id = send_user_message(f.core->owners().context, "bob", "hi", {}).value();
  ASSERT_TRUE(f.core->owners().send_road.outbox().contains(id));
  ASSERT_FALSE(f.factory.acks->is_pending(id)) << "a deferred send tracks no acknowledgement";
  ASSERT_EQ(f.factory.retries->entries.size(), 1u);
  f.log.clear();

  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", id));
  const auto delivered = f.log.of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].hop_count, 2u);
  EXPECT_FALSE(f.core->owners().send_road.outbox().contains(id));
  EXPECT_TRUE(f.factory.retries->entries.empty()) << "no retry of a delivered message";

  // Settled once: a second acknowledgement finds nothing.
  f.core->owners().send_road.receive_delivery_ack(f.ack_from("bob", id));
  EXPECT_EQ(f.log.of<event::MessageDelivered>().size(), 1u);
}

}  // namespace
}  // namespace kestrane::protocol
