/*
 * Queues sealed messages on the inbound road until their sender has a session, then drains, purges
 * or expires them and checks what is left behind. A drain hands each message to the session stub,
 * which opens it or puts it back through the same inbound view. Results show in three places: the
 * records in the memory store, the drops handed to the stub, and the core's events and sent
 * messages. The fixture binds the store before the core starts, and the tests then drive the
 * core's own owners, so queue, store and sessions are those of one core.
 */
#include "protocol/pending_decrypt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "delivery/ack_routing.h"
#include "protocol/module_context.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "persistence/pending_decrypt_records.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

// Half of the key that stored() looks up. If it stopped matching the type the queue writes under,
// the checks that a record is gone would pass for the wrong reason.
constexpr const char* kRecordType = "pending_decrypt_entries";

// Opens "__MLS_ENC__ok:<text>" once the peer has a session; anything else
// stays sealed and is queued again, as the session layer does. The queue's
// drops are handed to it, for the host to hear of them bounded.
class OpeningSessions final : public testing::SessionsStub {
 public:
  // Only a reference is kept, so the inbound view has to outlive this module.
  explicit OpeningSessions(InboundView& inbound) : inbound_(inbound) {}
  DispatchOutcome handle_encrypted_message(const Inbound& in) override {
    ++calls;
    // The body is what follows the "__MLS_ENC__" marker, so content "__MLS_ENC__ok:first" arrives
    // as "ok:first" and opens as "first".
    if (in.body.starts_with("ok:")) return DispatchOutcome::decrypted(std::string(in.body.substr(3)));
    // This runs while a drain is handling the message, so a message that stays sealed enters the
    // queue again before the drain returns.
    inbound_.hold_until_session(in.sender(), in.message, std::nullopt);
    return DispatchOutcome::undecryptable();
  }
  void tell_unopened_frame(event::MessageDecryptionFailed failure, event::UnopenedRoad road) override {
    // Checked on every drop, so each test that overflows or expires an entry also proves which
    // road reported it.
    EXPECT_EQ(road, event::UnopenedRoad::SessionQueue);
    dropped.push_back(std::move(failure));
  }
  int calls = 0;
  std::vector<event::MessageDecryptionFailed> dropped;

 private:
  InboundView& inbound_;
};

// The global limit of 100 stays far above what the tests queue, so the per-peer limit is the one
// that overflows. The user is "bob" because sealed() addresses its messages to him.
ProtocolConfig pending_core_config(std::uint64_t per_peer, OverflowPolicy policy) {
  ProtocolConfig c = testing::valid_config();
  c.user_id = "bob";
  c.encryption.pending_queue.max_pending_per_peer = per_peer;
  c.encryption.pending_queue.max_pending_global = 100;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  c.encryption.pending_queue.overflow_policy = policy;
  return c;
}

struct PendingFixture {
  // The module maker runs while `f` is being built and fills `sessions` from inside that
  // construction. With `with_store` false the store still exists but is never bound, so a test can
  // check that nothing reached it.
  explicit PendingFixture(ProtocolConfig c = pending_core_config(5, OverflowPolicy::DropOldest), bool with_store = true)
      : f(std::move(c), testing::CoreFixture::ViewModuleMaker(
                            [this](const std::shared_ptr<base::FakeEnv>&, ModuleContext& context) {
                              sessions = std::make_shared<OpeningSessions>(context.inbound());
                              return std::vector<std::shared_ptr<Module>>{sessions};
                            })) {
    if (with_store) f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
    f.add_transport(TransportType::Internet);
    f.start();
    // Start-up events are dropped here, so a test can assert an empty log and count only what it
    // caused.
    f.log.clear();
  }
  // The default body opens in the stub; a body without the "ok:" prefix stays sealed. The number
  // fixes the message id, so the same number twice makes a duplicate.
  core::Message sealed(std::uint32_t n, std::string body = "ok:hello", std::string sender = "carol") {
    core::Message m = testing::make_message(n, "bob");
    m.sender = testing::user(sender);
    m.content = "__MLS_ENC__" + body;
    return m;
  }
  bool stored(std::uint32_t n) const {
    return store->records.contains({kRecordType, core::display_message_id(testing::make_id(n))});
  }
  // An acknowledgement is recognised by its metadata key, so other traffic on the transport does
  // not disturb the count.
  std::size_t acks_sent() const {
    std::size_t n = 0;
    for (const auto& m : f.factory.transports->sent) n += m.metadata.contains(delivery::kAckFor);
    return n;
  }

  // Must stay declared before `f`: members are initialised in order, and a later declaration would
  // reset the pointer that building `f` had just set.
  std::shared_ptr<OpeningSessions> sessions;  // made with the core, over its inbound view
  testing::CoreFixture f;
  std::shared_ptr<::kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<::kestrane::testing::MemoryProtocolStateStore>();
};

TEST(PendingDecrypt, OverflowUnderEachPolicyStoresDeletesAndAnnounces) {
  struct Case {
    OverflowPolicy policy;
    bool first_kept, second_stored;
    std::string reason;
  };
  const Case cases[] = {
      {OverflowPolicy::DropOldest, false, true,
       "encrypted message evicted from pending queue (overflow_drop_oldest); recoverable only if the sender resends"},
      {OverflowPolicy::DropNewest, true, false,
       "encrypted message evicted from pending queue (overflow_drop_newest); recoverable only if the sender resends"},
  };
  for (const Case& c : cases) {
    // With room for one message per peer, the second always overflows. DropOldest evicts message 1
    // and stores 2; DropNewest keeps 1 and never stores 2. Either way exactly one drop is
    // announced.
    PendingFixture p(pending_core_config(1, c.policy));
    p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1), TransportType::Internet);
    ASSERT_TRUE(p.stored(1));
    p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(2), TransportType::Internet);
    EXPECT_EQ(p.stored(1), c.first_kept);
    EXPECT_EQ(p.stored(2), c.second_stored);
    const auto& failed = p.sessions->dropped;
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, DecryptionErrorCode::PendingQueueDropped);
    EXPECT_EQ(failed[0].sender, "carol");
    EXPECT_EQ(failed[0].reason, c.reason);
  }
}

TEST(PendingDecrypt, MediaChunkDetailAndDuplicateKeepsRecord) {
  // The queue is already full when the duplicate arrives, so it must be recognised by its id
  // before the overflow policy is applied; otherwise it would be announced as a drop.
  PendingFixture p(pending_core_config(1, OverflowPolicy::DropNewest));
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1), std::nullopt);
  const auto before = p.store->records;
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1), std::nullopt);
  EXPECT_EQ(p.store->records, before);
  EXPECT_TRUE(p.f.log.events->empty() && p.sessions->dropped.empty()) << "a duplicate is silent";

  core::Message chunk = p.sealed(2);
  // The overflow is the same as for text, but the content type selects the wording about a stalled
  // file transfer.
  chunk.content_type = core::ContentType::FileChunk;
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", chunk, std::nullopt);
  const auto& failed = p.sessions->dropped;
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason,
            "encrypted media chunk evicted from pending queue (overflow_drop_newest); its file transfer is stalled "
            "until the sender resends");
}

TEST(PendingDecrypt, WorksInMemoryWithoutAStore) {
  PendingFixture p(pending_core_config(5, OverflowPolicy::DropOldest), false);
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1), std::nullopt);
  EXPECT_EQ(p.f.core->owners().inbound.pending_decrypt_queue().total_count(), 1u);
  EXPECT_TRUE(p.store->records.empty());
}

TEST(PendingDecrypt, DrainDeliversDelayedAndAcksOnlyWithKnownTransport) {
  PendingFixture p;
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1, "ok:first"), TransportType::Internet);
  // No transport is known for this one, so there is no road to send an acknowledgement back on,
  // although the message asks for one.
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(2, "ok:second"), std::nullopt);
  core::Message quiet = p.sealed(3, "ok:third");
  quiet.requires_ack = false;
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", quiet, TransportType::Internet);

  p.f.core->owners().inbound.drain_pending_decrypt("carol");
  auto received = p.f.log.of<event::MessageReceived>();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].content, "first");
  EXPECT_EQ(received[0].transport, "delayed");
  EXPECT_TRUE(received[0].encrypted);
  EXPECT_EQ(received[0].timestamp, p.f.env->wall_clock_ms());
  EXPECT_EQ(p.acks_sent(), 1u) << "only the first asked for one over a known transport";
  EXPECT_FALSE(p.stored(1));
  EXPECT_FALSE(p.stored(2));
  // A drained message is also entered in the duplicate filter under its display id.
  EXPECT_TRUE(p.f.factory.dedup->inbound.contains(core::display_message_id(testing::make_id(1))));

  // The drain delivers twice over: as events and as ready messages in the shared state, which is
  // read under its lock.
  auto g = p.f.core->owners().shared.lock();
  ASSERT_TRUE(g);
  ASSERT_EQ((*g)->ready_messages.size(), 3u);
  EXPECT_EQ((*g)->ready_messages[0].content, "first");
  EXPECT_EQ((*g)->ready_messages[0].metadata.at(kDelayedDecryptKey), "true");
  EXPECT_EQ((*g)->ready_messages[0].metadata.at("encrypted"), "true");
}

// The queue record goes before the drain: the ledger keeps what asked for
// an acknowledgement before that acknowledgement leaves, or withholds it.
TEST(PendingDecrypt, ADrainedMessageIsKeptForItsHostBeforeItsAcknowledgementLeaves) {
  PendingFixture p;
  auto& ledger = *p.f.core->owners().handover;
  ledger.attach(p.store, RecordKey{}, p.f.env.get());
  auto& inbound = p.f.core->owners().inbound;
  inbound.persist_pending_decrypt_entry("carol", p.sealed(1, "ok:first"), TransportType::Internet);
  inbound.persist_pending_decrypt_entry("carol", p.sealed(2, "ok:second"), std::nullopt);
  core::Message quiet = p.sealed(3, "ok:third");
  quiet.requires_ack = false;
  inbound.persist_pending_decrypt_entry("carol", quiet, TransportType::Internet);
  inbound.drain_pending_decrypt("carol");
  EXPECT_EQ(p.acks_sent(), 1u);
  EXPECT_EQ(ledger.held_count(), 2u) << "the two that ask for an acknowledgement, sent now or to a resend";

  // A second ledger over the same store stands for the next launch: it can know only what the
  // first one wrote.
  HandoverLedger restarted;
  restarted.attach(p.store, RecordKey{}, p.f.env.get());
  auto restored = restarted.restore(nullptr);
  ASSERT_EQ(restored.events.size(), 2u);
  for (const ProtocolEvent& e : restored.events) {
    const auto* again = e.get<event::MessageReceived>();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->transport, "delayed");
    EXPECT_TRUE(again->encrypted);
  }

  // A record that cannot be written keeps the acknowledgement back.
  inbound.persist_pending_decrypt_entry("carol", p.sealed(4, "ok:fourth"), TransportType::Internet);
  // Set after message 4 was queued, so the failure does not hit the queue's own record but the
  // write the drain makes for the ledger.
  p.store->fail(::kestrane::testing::StoreOp::Store,
                ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "disk full"));
  inbound.drain_pending_decrypt("carol");
  EXPECT_EQ(p.acks_sent(), 1u);
  EXPECT_EQ(p.f.log.of<event::MessageReceived>().size(), 4u) << "the host still hears of it";
}

// A sealed content a frame decoder kept as its bytes reaches its claim
// through the receive loop, and is held for its session as the text it
// arrived as: what the queue keeps owns its text.
TEST(PendingDecrypt, ContentKeptAsItsBytesIsHeldAsItsText) {
  PendingFixture p;
  // The text is only the marker; the sealed content itself travels in `sealed_bytes`.
  core::Message m = p.sealed(1, "");
  m.sealed_bytes = base::Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  p.f.factory.transports->inbound.emplace_back(TransportType::Internet, m);
  EXPECT_FALSE(p.f.core->receive_message());
  EXPECT_EQ(p.sessions->calls, 1);
  EXPECT_TRUE(p.stored(1));
  // Takes the entries straight from the queue, past the inbound drain, so the stub is not called
  // again and the held message can be inspected as it was kept.
  auto held = p.f.core->owners().inbound.pending_decrypt_queue().drain_for_peer("carol", p.f.env->monotonic_ns());
  ASSERT_EQ(held.size(), 1u);
  // The six bytes become base64 behind the marker: de ad be gives "3q2+" and ef 00 01 gives
  // "7wAB", with no padding since six divides by three.
  EXPECT_EQ(held[0].message.content, "__MLS_ENC__3q2+7wAB");
  EXPECT_FALSE(held[0].message.sealed_bytes);
}

TEST(PendingDecrypt, DrainDropsBlockedAndRequeuesStillSealed) {
  base::log::CaptureSink logs;
  PendingFixture p;
  p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(1), TransportType::Internet);
  p.f.core->owners().peers.block("carol");
  p.f.core->owners().inbound.drain_pending_decrypt("carol");
  EXPECT_EQ(logs.with_message("Processing pending encrypted messages").size(), 1u);
  EXPECT_TRUE(p.f.log.events->empty());
  EXPECT_EQ(p.acks_sent(), 0u);
  EXPECT_FALSE(p.stored(1));
  // The block is checked before the session layer is asked, so a blocked sender's message is
  // removed without any attempt to open it.
  EXPECT_EQ(p.sessions->calls, 0);

  p.f.core->owners().inbound.persist_pending_decrypt_entry("dave", p.sealed(2, "sealed", "dave"), TransportType::Internet);
  p.f.core->owners().inbound.drain_pending_decrypt("dave");
  EXPECT_EQ(p.f.core->owners().inbound.pending_decrypt_queue().peer_count("dave"), 1u)
      << "queued again as a new admission";
  // The drain removes records as it goes, so this one must be present again after the new
  // admission, or a restart would lose the message.
  EXPECT_TRUE(p.stored(2));
  EXPECT_EQ(p.acks_sent(), 0u);

  logs.clear();
  p.f.core->owners().inbound.drain_pending_decrypt("nobody");
  EXPECT_TRUE(logs.with_message("Processing pending encrypted messages").empty());
}

TEST(PendingDecrypt, PurgeCountsAndTickExpiresWithEvents) {
  PendingFixture p;
  for (std::uint32_t n = 1; n <= 3; ++n) p.f.core->owners().inbound.persist_pending_decrypt_entry("carol", p.sealed(n), std::nullopt);
  // A purge returns how many entries it removed and deletes their records, but unlike an overflow
  // or an expiry it announces nothing.
  EXPECT_EQ(p.f.core->owners().inbound.purge_pending_decrypt_for_peer("carol"), 3u);
  EXPECT_TRUE(p.f.log.events->empty() && p.sessions->dropped.empty());
  EXPECT_FALSE(p.stored(1));

  p.f.core->owners().inbound.persist_pending_decrypt_entry("dave", p.sealed(4, "x", "dave"), std::nullopt);
  // Exactly the configured lifetime of 60,000 ms: an entry expires on reaching it, not only after
  // passing it. The tick that follows does the sweep.
  p.f.env->advance_ms(60'000);
  ASSERT_TRUE(p.f.core->process_tick());
  const auto& failed = p.sessions->dropped;
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].reason.find("ttl_expired"), std::string::npos);
  EXPECT_FALSE(p.stored(4));
}

TEST(PendingDecrypt, RecordJsonRoundTrips) {
  persistence::PendingDecryptRecord r{"carol", testing::make_message(7, "bob"), 1'700'000'000'000, TransportType::Ble};
  const std::string text = r.to_json();
  // Matching the literal text pins the version, field names and field order of the stored form,
  // which a round trip alone would not notice changing.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"peer_id\":\"carol\",\"message\":{"));
  EXPECT_NE(text.find("\"first_received_at_ms\":1700000000000,\"received_via\":\"ble\"}"), std::string::npos);
  auto back = persistence::PendingDecryptRecord::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, r.message);
  EXPECT_EQ(back->received_via, TransportType::Ble);
  // An unknown transport is written as an explicit null; the key is not left out.
  r.received_via.reset();
  EXPECT_NE(r.to_json().find("\"received_via\":null"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::protocol
