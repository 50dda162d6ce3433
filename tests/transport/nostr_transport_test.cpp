/*
 * Checks the Nostr transport as a host uses it: send puts a message in the outbound queue,
 * get_next_signed_event seals and signs it, and a confirmation, a failure report or the pending
 * limit settles it. A frame is sealed to the peer's known key, or else on a bootstrap leg whose
 * key follows from the address, where only certain content may travel. On the way in,
 * unseal_event_payload must run before on_data_received. Further tests cover the bounded queues,
 * the peer key map with its eviction order, the receive watermark that sets how far back a
 * subscription asks, and the installed signing key.
 */
#include "transport/nostr_transport.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "transport/nostr_fixture.h"

namespace kestrane::transport {
namespace {

using protocol::TransportError;
using testing::id_text;
using testing::nostr_address;
using testing::nostr_message;
using testing::open_relayed_frame;
using testing::relay_event;

constexpr std::int64_t kNostrTestNow = 1'700'000'000;  // the fake clock's start, in seconds

class NostrTransportTest : public testing::NostrPairFixture {};

TEST_F(NostrTransportTest, ConstructionRefusesAnAddressThatIsNot) {
  auto t = NostrTransport::create(env, "bob");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TransportError::Kind::Configuration);
  // Only the fixed part of the text is compared; the reason that follows the colon comes from the
  // address check.
  EXPECT_TRUE(t.error().text().starts_with("Nostr transport requires this device's derived address: "));
  EXPECT_EQ(alice->public_key_hex().size(), 64u);
  EXPECT_NE(alice->public_key_hex(), bob->public_key_hex());
}

TEST_F(NostrTransportTest, SendRefusals) {
  // The first two cases use a good recipient so that the status alone is at fault; the last is
  // Available, so that the recipient is.
  struct Case {
    TransportStatus status;
    std::string recipient;
    TransportError::Kind kind;
    std::string text;
  } cases[] = {
      {TransportStatus::Connecting, bob_address, TransportError::Kind::NotAvailable, "Nostr transport is Connecting"},
      {TransportStatus::Unavailable, bob_address, TransportError::Kind::NotAvailable, "Nostr transport is Unavailable"},
      {TransportStatus::Available, "bob", TransportError::Kind::PeerNotReachable,
       "Nostr addresses peers by their derived address, and the recipient id is not one"},
  };
  for (const auto& c : cases) {
    alice->set_status(c.status);
    auto r = alice->send(nostr_message(c.recipient, 1, "__MLS_ENC__x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    // A refused message leaves nothing in the queue, so the caller still owns it and may send it
    // another way.
    EXPECT_EQ(alice->queued_messages(), 0u);
  }
}

TEST_F(NostrTransportTest, QueuePressureAndTheOutboundBound) {
  available(alice);
  int notified = 0;
  // The notifier is called once for each accepted message, which the count after the loop
  // confirms.
  alice->set_on_messages_available(std::make_shared<OutboundNotifier>([&] { ++notified; }));
  for (std::size_t i = 1; i <= kNostrOutboundQueueCap; ++i) {
    ASSERT_TRUE(alice->send(nostr_message(bob_address, static_cast<std::uint8_t>(i), "__MLS_ENC__x")));
    // Congestion is still under 1.0 with 49 queued, reaches it at 50 and stays there at 51: the
    // value is capped and does not grow with the queue.
    if (i == 49) { EXPECT_LT(alice->metrics().congestion, 1.0f); }
    if (i == 50 || i == 51) { EXPECT_EQ(alice->metrics().congestion, 1.0f); }
  }
  EXPECT_EQ(alice->metrics().queue_depth, kNostrOutboundQueueCap);
  EXPECT_EQ(notified, static_cast<int>(kNostrOutboundQueueCap));
  // The overflow is refused, so the caller can fail the message.
  auto over = alice->send(nostr_message(bob_address, 0, "__MLS_ENC__x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), TransportError::Kind::SendFailed);
  EXPECT_EQ(alice->queued_messages(), kNostrOutboundQueueCap);
}

TEST_F(NostrTransportTest, GenericDrainIsRefusedAndLoggedOnce) {
  base::log::CaptureSink logs;
  available(alice);
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 1, "__MLS_ENC__x")));
  // The generic drain would hand out a bare message, while this transport's relays need a signed
  // event. It is refused as a configuration error and the message stays queued.
  auto a = alice->get_next_message();
  auto b = alice->get_next_message();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(a.error().kind(), TransportError::Kind::Configuration);
  EXPECT_EQ(alice->queued_messages(), 1u);
  // The refusal is a fault of setup that a polling host would repeat, so the second call returns
  // an equal error but adds no log line.
  int refusals = 0;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Nostr get_next_message() refused")) ++refusals;
  EXPECT_EQ(refusals, 1);
}

TEST_F(NostrTransportTest, FrameToAKnownKeyIsSealedUnderAOneTimeAuthor) {
  base::log::CaptureSink logs;
  available(alice);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  // Both messages carry the same text to the same peer, so a difference in author comes from the
  // sealing and not from the input.
  const core::Message m1 = nostr_message(bob_address, 1, "a secret about the weather");
  const core::Message m2 = nostr_message(bob_address, 2, "a secret about the weather");
  ASSERT_TRUE(alice->send(m1));
  ASSERT_TRUE(alice->send(m2));
  const NostrOutbound o1 = drain(*alice);
  const NostrOutbound o2 = drain(*alice);
  EXPECT_EQ(o1.message_id, id_text(m1));
  for (const auto* o : {&o1, &o2}) {
    const auto e = relay_event(o->relay_frame);
    EXPECT_EQ(e["kind"], 1059);
    EXPECT_EQ(e["id"], o->event_id);
    // The one-time author keeps the sender's own key out of the event. What a relay can see is the
    // recipient's routing tag and a time within the last hour.
    EXPECT_NE(e["pubkey"], alice->public_key_hex());
    EXPECT_EQ(e["tags"], nlohmann::json::parse("[[\"p\",\"" + bob->routing_tag() + "\"]]"));
    EXPECT_GE(e["created_at"].get<std::int64_t>(), kNostrTestNow - 3'600);
    EXPECT_LE(e["created_at"].get<std::int64_t>(), kNostrTestNow);
    EXPECT_TRUE(testing::nostr_event_is_valid(e));
    EXPECT_EQ(o->relay_frame.find("weather"), std::string::npos);
  }
  EXPECT_NE(relay_event(o1.relay_frame)["pubkey"], relay_event(o2.relay_frame)["pubkey"]);
  auto opened = open_relayed_frame(*bob, o1.relay_frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->content, m1.content);
  // Bob's transport tries two keys and logs when the bootstrap one fits. Without this check, a
  // frame that took the bootstrap leg by mistake would open just as well and go unnoticed.
  EXPECT_TRUE(logs.with_message("Unsealed a bootstrap-leg Nostr frame").empty());
  EXPECT_EQ(alice->pending_confirmations(), 2u);
  // With the key at hand there is no need to look the peer up.
  EXPECT_EQ(alice->lookups().queued_address_lookups(), 0u);
}

// The bootstrap seal key follows from the address alone: only what is public
// or MLS-sealed may go under it. A group frame is sealed only in its sealed
// form: its plain record shows names, members, roles and forwarding records.
TEST_F(NostrTransportTest, BootstrapLegCarriesOnlySealedOrPublicFrames) {
  base::log::CaptureSink logs;
  available(alice);
  // A group frame passes by the members of its JSON, not by its marker alone. With group_id,
  // ciphertext and epoch a group message is allowed; adding reply_to without sealed makes it
  // refused. The value of sealed must be a string, so an object in its place is refused, and so is
  // a stray "x" after the closing brace.
  struct Case {
    std::string content;
    bool allowed;
  } cases[] = {
      {"__MLS_KEY_PKG__{}", true},
      {"__MLS_WELCOME__w", true},
      {"__MLS_ENC__c", true},
      {"", true},
      {"hello in the clear", false},
      {"__RICH_V1__{\"t\":1}", false},
      {"__PRESENCE__", false},
      {"__GRP_MLS_MSG__{\"group_id\":\"group:g\",\"ciphertext\":\"AAAA\",\"epoch\":1}", true},
      {"__GRP_MLS_MSG__{\"group_id\":\"group:g\",\"ciphertext\":\"AAAA\",\"epoch\":1,\"message_id\":\"m\","
       "\"sealed\":\"AAAA\"}",
       true},
      {"__GRP_MLS_MSG__{\"group_id\":\"group:g\",\"ciphertext\":\"AAAA\",\"epoch\":1,\"reply_to\":\"m\"}", false},
      {"__GRP_MLS_MSG__g", false},
      {"__GRP_MLS_COMMIT__{\"group_id\":\"group:g\",\"ciphertext\":\"AAAA\",\"epoch\":2,\"sealed\":\"AAAA\"}", true},
      {"__GRP_MLS_COMMIT__{\"group_id\":\"group:g\",\"ciphertext\":\"AAAA\",\"epoch\":2}", false},
      {"__GRP_MLS_COMMIT__{\"group_id\":\"group:g\",\"commit_type\":\"add\",\"ciphertext\":\"AAAA\",\"epoch\":2,"
       "\"affected_member\":\"carol\"}",
       false},
      {"__GRP_MLS_WELCOME__{\"group_id\":\"group:g\",\"welcome_data\":\"AAAA\",\"epoch\":2,\"sealed\":\"AAAA\"}",
       true},
      {"__GRP_MLS_WELCOME__{\"group_id\":\"group:g\",\"group_name\":\"friends\",\"welcome_data\":\"AAAA\","
       "\"member_list\":[]}",
       false},
      {"__GRP_RENAME__{\"group_id\":\"group:g\",\"epoch\":2,\"sealed\":\"AAAA\"}", true},
      {"__GRP_RENAME__{\"group_id\":\"group:g\",\"new_name\":\"friends\",\"renamed_by\":\"alice\"}", false},
      {"__GRP_ROLE_CHG__{\"group_id\":\"group:g\",\"epoch\":2,\"sealed\":{}}", false},
      {"__GRP_MLS_LEAVE__{\"group_id\":\"group:g\",\"epoch\":2,\"sealed\":\"AAAA\"}x", false},
  };
  std::uint8_t n = 1;
  std::uint32_t refused = 0;
  for (const auto& c : cases) {
    logs.clear();
    const core::Message m = nostr_message(bob_address, n++, c.content);
    ASSERT_TRUE(alice->send(m));
    // The rule is applied at the drain, not in send, which accepted the message just before. The
    // host therefore learns of a refusal as an error from this call.
    auto out = alice->get_next_signed_event();
    if (c.allowed) {
      ASSERT_TRUE(out && *out) << c.content;
      auto opened = open_relayed_frame(*bob, (*out)->relay_frame);
      ASSERT_TRUE(opened) << c.content;
      EXPECT_EQ(opened->content, c.content);
      // One log line shows that Bob opened the frame with the key that follows from his address;
      // Alice was given no key of his.
      EXPECT_EQ(logs.with_message("Unsealed a bootstrap-leg Nostr frame").size(), 1u);
    } else {
      ASSERT_FALSE(out) << c.content;
      EXPECT_EQ(out.error().kind(), TransportError::Kind::PeerNotReachable);
      // A refusal drops the message at once and without a retry, as its content will not change.
      // The count is compared with messages_failed after the loop.
      ++refused;
      auto dropped = logs.with_message("Nostr event dropped permanently; it will not be published");
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(*dropped[0].field("error_code"), "PEER_NOT_REACHABLE");
    }
  }
  EXPECT_EQ(alice->metrics().messages_failed, refused);
  EXPECT_EQ(alice->queued_messages(), 0u);
  // One key-package lookup for the recipient, whatever the number of frames.
  EXPECT_EQ(alice->lookups().queued_address_lookups(), 1u);
  // Media or binary content with no marker is user content too.
  core::Message binary = nostr_message(bob_address, 40, "");
  // Empty content passed in the table above, so it is the binary part alone that makes this
  // message refused.
  binary.binary_content = base::to_bytes("file bytes");
  EXPECT_FALSE(nostr_bootstrap_leg_allows(binary));
}

TEST_F(NostrTransportTest, TransportFlagOffKeepsEveryFrameOnTheBootstrapLeg) {
  base::log::CaptureSink logs;
  available(alice);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  // With the flag off the stored peer key is ignored, so the bootstrap rules apply to Bob as to a
  // stranger.
  alice->set_transport_flag(false);
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 1, "__MLS_ENC__c")));
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 2, "in the clear")));
  auto opened = open_relayed_frame(*bob, drain(*alice).relay_frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(logs.with_message("Unsealed a bootstrap-leg Nostr frame").size(), 1u);
  // Plain text may not go on the bootstrap leg. With the flag on, the same kind of message goes
  // out below.
  EXPECT_FALSE(alice->get_next_signed_event());
  // Sealing follows the flag at drain time, not at send time.
  alice->set_transport_flag(true);
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 3, "now to the known key")));
  EXPECT_TRUE(open_relayed_frame(*bob, drain(*alice).relay_frame));
}

TEST_F(NostrTransportTest, SealRetriesRequeueAtTheFrontThenDrop) {
  base::log::CaptureSink logs;
  available(alice);
  // 64 hex digits, but x = 0 is no point on the curve.
  alice->set_peer_key(bob_address, std::string(64, '0'));
  const core::Message stuck = nostr_message(bob_address, 1, "__MLS_ENC__c");
  // This one goes to an address without a stored key, takes the bootstrap leg and can be sealed,
  // so it shows whether the stuck message holds up the queue for good.
  const core::Message later = nostr_message(nostr_address(9), 2, "__MLS_ENC__d");
  ASSERT_TRUE(alice->send(stuck));
  // Attempt 1 fails and leaves one message queued. Attempt 2 runs with both queued, and both stay.
  // Attempt 3 drops the stuck one and leaves the later one. If a failed message went to the back,
  // attempt 3 would pick the later one and succeed.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt == 2) { ASSERT_TRUE(alice->send(later)); }
    auto r = alice->get_next_signed_event();
    ASSERT_FALSE(r) << attempt;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Crypto);
    EXPECT_EQ(alice->queued_messages(), attempt < 3 ? (attempt == 1 ? 1u : 2u) : 1u);
  }
  auto dropped = logs.with_message("Nostr event dropped permanently; it will not be published");
  // The first two failures write no drop line and do not count as failed messages; only the third
  // does both.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].field("error_code"), "CRYPTO_ERROR");
  EXPECT_EQ(*dropped[0].field("message_id"), id_text(stuck));
  EXPECT_EQ(alice->metrics().messages_failed, 1u);
  EXPECT_EQ(drain(*alice).message_id, id_text(later));
}

TEST_F(NostrTransportTest, OversizedRelayFrameIsDroppedAtOnce) {
  base::log::CaptureSink logs;
  available(alice);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  // Base64 makes four characters out of three bytes, so 60'000 characters of content become at
  // least 80'000 in the event.
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 1, "__MLS_ENC__" + std::string(60'000, 'x'))));
  auto r = alice->get_next_signed_event();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::MessageTooLarge);
  // Unlike a sealing error this one is not retried: sealing again would not make the frame
  // smaller.
  EXPECT_EQ(alice->queued_messages(), 0u);
  EXPECT_EQ(alice->metrics().messages_failed, 1u);
  auto dropped = logs.with_message("Nostr event dropped permanently; it will not be published");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].field("error_code"), "MESSAGE_TOO_LARGE");
}

TEST_F(NostrTransportTest, SettlementAndPendingExpiry) {
  available(alice);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(alice->send(nostr_message(bob_address, i, "__MLS_ENC__c")));
  const std::string confirmed = drain(*alice).message_id;
  const std::string failed = drain(*alice).message_id;
  alice->confirm_sent(confirmed);
  alice->report_send_failure(failed);
  // The entry left the pending table with the first confirmation, so a second one, or one for an
  // unknown id, changes no counter.
  alice->confirm_sent(confirmed);       // settled already
  alice->confirm_sent("never-handed-out");
  EXPECT_EQ(alice->metrics().messages_sent, 1u);
  EXPECT_EQ(alice->metrics().messages_failed, 1u);
  // The ratio is taken over settled messages: one sent and one failed give 0.5, and the two still
  // queued do not count.
  EXPECT_EQ(alice->metrics().delivery_ratio, 0.5f);

  const std::string late = drain(*alice).message_id;
  env->advance_ms(30'000);  // exactly 30 s: not expired yet
  // This drains the fourth message, whose own 30 s start here. It is therefore still pending at
  // the end, when the third has expired.
  ASSERT_TRUE(alice->get_next_signed_event());
  EXPECT_EQ(alice->metrics().messages_failed, 1u);
  // The third message is now 30'001 ms old, one past the limit, and the next drain counts it as
  // failed although the queue has nothing to give.
  env->advance_ms(1);
  EXPECT_EQ(alice->get_next_signed_event().value(), std::nullopt);  // the sweep runs on every drain
  EXPECT_EQ(alice->metrics().messages_failed, 2u);
  // For a frame a confirmation after expiry comes too late: it stays counted as failed and is not
  // added to the sent ones.
  alice->confirm_sent(late);
  EXPECT_EQ(alice->metrics().messages_sent, 1u);
  EXPECT_EQ(alice->pending_confirmations(), 1u);
}

TEST_F(NostrTransportTest, StatusEdges) {
  base::log::CaptureSink logs;
  // A null text means that no line of that level may appear. Setting Available logs the queue even
  // if the status was Available before, leaving Available warns, and going from Connecting to
  // Disconnected is silent, because the link was already down.
  struct Step {
    TransportStatus to;
    const char* info;
    const char* warn;
  } steps[] = {
      {TransportStatus::Available, "Nostr transport available, 3 messages pending in queue", nullptr},
      {TransportStatus::Disconnected, nullptr, "Nostr transport disconnected with 3 messages in queue (will retry)"},
      {TransportStatus::Available, "Nostr transport available, 3 messages pending in queue", nullptr},
      {TransportStatus::Connecting, nullptr, "Nostr transport disconnected with 3 messages in queue (will retry)"},
      {TransportStatus::Disconnected, nullptr, nullptr},
  };
  alice->set_status(TransportStatus::Available);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(alice->send(nostr_message(bob_address, i, "__MLS_ENC__c")));
  drain(*alice);  // one handed out, three queued
  for (const auto& s : steps) {
    logs.clear();
    alice->set_status(s.to);
    std::size_t infos = 0, warns = 0;
    for (const auto& r : logs.records()) {
      if (r.level == base::log::Level::Info) {
        ++infos;
        if (s.info) { EXPECT_EQ(r.message, s.info); }
        // The count covers queued messages only; the one handed out is not part of the three.
        EXPECT_EQ(*r.field("pending_messages"), "3");
      }
      if (r.level == base::log::Level::Warn) {
        ++warns;
        if (s.warn) { EXPECT_EQ(r.message, s.warn); }
      }
    }
    EXPECT_EQ(infos, s.info ? 1u : 0u);
    EXPECT_EQ(warns, s.warn ? 1u : 0u);
  }
  EXPECT_EQ(alice->queued_messages(), 3u);
  // Leaving Available failed the message that was handed out, hence one failure, while the three
  // queued ones survived each change of status.
  EXPECT_EQ(alice->pending_confirmations(), 0u);
  EXPECT_EQ(alice->metrics().messages_failed, 1u);
  // Stop drops both queues.
  ASSERT_TRUE(alice->on_data_received(base::to_bytes(nostr_message(alice_address, 9, "x").to_json())));
  // Stop goes further than a lost link: it discards the queued messages too, and the inbound
  // message accepted just above can no longer be received.
  ASSERT_TRUE(alice->stop());
  EXPECT_EQ(alice->status(), TransportStatus::Disconnected);
  EXPECT_EQ(alice->queued_messages(), 0u);
  EXPECT_EQ(alice->receive().value(), std::nullopt);
}

TEST_F(NostrTransportTest, UnsealingBoundaries) {
  base::log::CaptureSink logs;
  // A payload looks sealed from 99 bytes up with first byte 2. That is the shortest NIP-44 version
  // 2 payload: 1 version byte, 32 nonce, 34 padded text with its length, and 32 MAC. So 98 bytes,
  // or first byte 1, is passed through without an attempt to open it.
  struct Case {
    std::size_t size;
    std::uint8_t first;
    bool looks_sealed;
    bool oversize;
  } cases[] = {
      {98, 2, false, false}, {99, 2, true, false}, {99, 1, false, false},
      {kNostrMaxSealedInbound, 2, true, false}, {kNostrMaxSealedInbound + 1, 2, true, true},
  };
  for (const auto& c : cases) {
    logs.clear();
    base::Bytes payload(c.size, 0x41);
    payload[0] = c.first;
    const base::Bytes out = bob->unseal_event_payload(alice->public_key_hex(), payload);
    // The filler does not authenticate under either key, so the bytes come back as they went in.
    // The caller can't tell from the return value alone whether anything was opened.
    EXPECT_EQ(out, payload) << c.size;  // opens with neither key
    auto warn = logs.with_message("Oversized sealed Nostr frame; not attempting to unseal");
    EXPECT_EQ(warn.size(), c.oversize ? 1u : 0u) << c.size;
    // One over the limit is 1'048'577, so the largest payload still tried is 1'048'576 bytes. A
    // larger one is turned away before either key is used.
    if (c.oversize) { EXPECT_EQ(*warn[0].field("len"), "1048577"); }
    EXPECT_EQ(logs.with_message("Sealed Nostr frame did not unseal with either key").size(),
              c.looks_sealed && !c.oversize ? 1u : 0u)
        << c.size;
    logs.clear();
    // The two payloads near the size limit are left out here; the short ones are enough to reach
    // both outcomes of the receive path.
    if (c.size < 100'000) {
      // The call succeeds even when it drops the bytes, so a host that forgets to unseal sees it
      // in the log and not in the result.
      ASSERT_TRUE(bob->on_data_received(payload));
      EXPECT_EQ(logs.with_message("Sealed Nostr frame reached the unsealed receive path; dropping. Callers must "
                                  "unseal via unseal_event_payload() first.")
                    .size(),
                c.looks_sealed ? 1u : 0u);
    }
  }
  EXPECT_EQ(bob->receive().value(), std::nullopt);
}

TEST_F(NostrTransportTest, InboundQueueIsBounded) {
  // The same frame is used throughout, so this also shows that the queue does not filter repeats
  // at this level.
  const std::string frame = nostr_message(bob_address, 1, "x").to_json();
  for (std::size_t i = 0; i < kNostrInboundQueueCap; ++i) ASSERT_TRUE(bob->on_data_received(base::to_bytes(frame)));
  auto over = bob->on_data_received(base::to_bytes(frame));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), TransportError::Kind::ReceiveFailed);
  // Taking one message out makes room for exactly the next one; a full queue refuses new frames
  // and does not push out old ones.
  ASSERT_TRUE(bob->receive().value());
  EXPECT_TRUE(bob->on_data_received(base::to_bytes(frame)));
}

// Throwaway signed key packages must not push real contacts out of the map:
// a flood larger than the map leaves the peer holding a session in place.
TEST_F(NostrTransportTest, PeerKeyFloodKeepsTheSessionPeer) {
  base::log::CaptureSink logs;
  const std::string key = bob->public_key_hex();
  alice->set_peer_key(bob_address, key);
  alice->set_peer_holds_session(bob_address, true);
  // Bob and twice the capacity in strangers make 2N + 1 keys for N places, so N + 1 evictions are
  // due, the number of log lines expected below. Bob is the oldest entry, and without the session
  // mark he would be the first to go.
  for (std::size_t i = 0; i < 2 * kNostrPeerKeyCapacity; ++i) alice->set_peer_key("attacker" + std::to_string(i), key);
  EXPECT_EQ(alice->peer_key_count(), kNostrPeerKeyCapacity);
  EXPECT_EQ(logs.with_message("Nostr peer key map at capacity; evicting the least recently used").size(),
            kNostrPeerKeyCapacity + 1);
  available(alice);
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 1, "__MLS_ENC__c")));
  logs.clear();
  ASSERT_TRUE(open_relayed_frame(*bob, drain(*alice).relay_frame));
  // The bootstrap leg would also deliver the frame, so delivery alone does not prove that Bob's
  // key survived; the missing log line does.
  EXPECT_TRUE(logs.with_message("Unsealed a bootstrap-leg Nostr frame").empty()) << "went on the bootstrap leg";
  // A new key for a stored peer replaces it without evicting.
  logs.clear();
  // The map checks the form of a key, 64 hex digits, and not whether it is a point on the curve,
  // which shows up when sealing. Replacing needs no free place, so nothing is evicted.
  alice->set_peer_key(bob_address, std::string(64, 'A'));
  EXPECT_TRUE(logs.with_message("Nostr peer key map at capacity; evicting the least recently used").empty());
}

TEST(NostrPeerKeys, LeastRecentlyUsedOrderAndMalformedKeys) {
  base::log::CaptureSink logs;
  NostrPeerKeys keys;
  const std::string k(64, 'a');
  for (std::size_t i = 0; i < kNostrPeerKeyCapacity; ++i) keys.set("p" + std::to_string(i), k);
  ASSERT_TRUE(keys.lookup("p0"));  // p0 was oldest; now p1 is
  // The map is full, so this key needs a place. The lookup just before counted as use and moved
  // "p0" to the recent end.
  keys.set("new", k);
  EXPECT_TRUE(keys.lookup("p0"));
  EXPECT_FALSE(keys.lookup("p1"));
  // Every entry holding a session: the oldest of them goes.
  NostrPeerKeys all_sessions;
  // The session mark is set before the key is known, so the map has to remember it for a peer it
  // does not hold yet.
  for (std::size_t i = 0; i < kNostrPeerKeyCapacity; ++i) {
    all_sessions.set_holds_session("s" + std::to_string(i), true);
    all_sessions.set("s" + std::to_string(i), k);
  }
  all_sessions.set("one more", k);
  EXPECT_EQ(all_sessions.size(), kNostrPeerKeyCapacity);
  // With no unmarked entry to give up, the oldest marked one goes; the map keeps to its capacity
  // rather than growing or refusing the newcomer.
  EXPECT_FALSE(all_sessions.lookup("s0"));

  NostrPeerKeys small;
  small.set("upper", "ABCDEF" + std::string(58, '0'));
  // Keys are stored in lower case, so one peer key given in two spellings ends up as one value.
  EXPECT_EQ(small.lookup("upper"), "abcdef" + std::string(58, '0'));
  logs.clear();
  // One digit short, a character that is no hex digit, and one digit too many. With the empty peer
  // id that follows, this makes the four warnings counted below, and none of them adds an entry.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')})
    small.set("bad", bad);
  small.set("", k);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(logs.with_message("Ignoring malformed peer Nostr pubkey").size(), 4u);
  small.remove("upper");
  EXPECT_EQ(small.size(), 0u);
}

TEST_F(NostrTransportTest, ReceiveWatermark) {
  base::log::CaptureSink logs;
  // The order of the steps matters, since the watermark only moves forward. Up to 900 s ahead of
  // the clock is accepted and 901 s is not, so one wrongly dated event can't push the mark far
  // into the future. After the move to +900, an earlier time and the same time both leave it where
  // it is.
  struct Step {
    std::int64_t created_at;
    bool moves;
    bool future_log;
  } steps[] = {
      {0, false, false},
      {-5, false, false},
      {kNostrTestNow + 901, false, true},
      {kNostrTestNow + 900, true, false},
      {kNostrTestNow, false, false},
      {kNostrTestNow + 900, false, false},
  };
  for (const auto& s : steps) {
    logs.clear();
    // The return value says whether the mark moved, so zero, negative, older and equal times all
    // give false, and of the refused ones just the future one is logged.
    EXPECT_EQ(alice->advance_receive_watermark(s.created_at), s.moves) << s.created_at;
    EXPECT_EQ(logs.with_message("Ignoring future-dated Nostr event for the receive watermark").size(),
              s.future_log ? 1u : 0u);
  }
  EXPECT_EQ(alice->receive_watermark(), static_cast<std::uint64_t>(kNostrTestNow + 900));
}

TEST_F(NostrTransportTest, SubscriptionFilterSince) {
  // Parses the REQ and returns its since value, checking on the way that the subscription asks for
  // kinds 4 and 1059 under the transport's own routing tag.
  auto since_of = [](NostrTransport& t) {
    auto filter = nlohmann::json::parse(t.subscription_filter("sub").value());
    EXPECT_EQ(filter[0], "REQ");
    EXPECT_EQ(filter[1], "sub");
    EXPECT_EQ(filter[2]["kinds"], nlohmann::json::parse("[4,1059]"));
    EXPECT_EQ(filter[2]["#p"][0], t.routing_tag());
    return filter[2]["since"].get<std::int64_t>();
  };
  // Without a watermark the subscription goes back 86'400 s, one day.
  EXPECT_EQ(since_of(*alice), kNostrTestNow - 86'400);
  ASSERT_TRUE(alice->advance_receive_watermark(kNostrTestNow + 10));
  // The mark lies 10 s ahead of the clock, but since is counted from the clock: now - 3'900 and
  // not now - 3'890. The 3'900 s exceed the hour by which a sealed frame may be dated back, so
  // such a frame is not missed.
  EXPECT_EQ(since_of(*alice), kNostrTestNow - 3'900);
  ASSERT_TRUE(bob->advance_receive_watermark(1'000));
  // 1'000 - 3'900 would be negative, so the value stops at 0.
  EXPECT_EQ(since_of(*bob), 0);
}

TEST_F(NostrTransportTest, InstalledSigningKeyIsStableAndOpensFrames) {
  const base::Bytes secret(32, 0x42);
  ASSERT_TRUE(bob->install_signing_key(secret));
  const std::string installed = bob->public_key_hex();
  // The second transport starts with a random key of its own, so equal public keys afterwards come
  // from the installed secret.
  auto again = NostrTransport::create(env, bob_address).value();
  ASSERT_TRUE(again->install_signing_key(secret));
  EXPECT_EQ(again->public_key_hex(), installed);
  // A secret of the wrong length is refused before anything changes, and the key installed earlier
  // stays in use.
  EXPECT_FALSE(bob->install_signing_key(base::Bytes(3, 1)));
  EXPECT_EQ(bob->public_key_hex(), installed);
  available(alice);
  alice->set_peer_key(bob_address, installed);
  ASSERT_TRUE(alice->send(nostr_message(bob_address, 1, "__MLS_ENC__c")));
  // The frame was sealed to the installed key, and the second transport can open it because it
  // holds the same secret, as a device would after a restart.
  EXPECT_TRUE(open_relayed_frame(*again, drain(*alice).relay_frame));
}

}  // namespace
}  // namespace kestrane::transport
