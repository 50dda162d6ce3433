#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/outbox_persistence.h"
#include "protocol/user_message_send.h"
#include "protocol_api/event/message_events.h"
#include "session/encrypted_payload.h"
#include "session/sealed_device.h"

namespace kestrane::session {
namespace {

using Device = testing::SealedDevice;

constexpr std::string_view kResealWelcome = "__MLS_WELCOME__";

std::string reseal_body(const core::Message& m, std::string_view marker) { return m.content.substr(marker.size()); }

// Two cores with a confirmed session; once linked, what one's transport
// accepts reaches the other's inbound queue.
struct ResealPair {
  Device a{0}, b{7};
  bool linked = false;

  ResealPair() {
    a.f.factory.transports->on_accepted = [this](const core::Message& m, protocol::TransportType k) {
      if (linked) feed(b, m, a.id(), k);
    };
    b.f.factory.transports->on_accepted = [this](const core::Message& m, protocol::TransportType k) {
      if (linked) feed(a, m, b.id(), k);
    };
    a.f.start();
    b.f.start();
    EXPECT_TRUE(a.layer->sessions().send_key_package(b.id(), false));
    join();
  }
  static void feed(Device& d, core::Message m, const std::string& from, protocol::TransportType k) {
    m.transport_peer_id = from;
    d.f.factory.transports->inbound.emplace_back(k, std::move(m));
  }
  static void drain(Device& d) {
    while (d.f.core->receive_message()) {
    }
  }
  // B answers A's latest key package with a Welcome, A joins, and A's
  // confirmation reaches B.
  void join() {
    auto packages = a.sent_with(kKeyPackageMarker);
    ASSERT_FALSE(packages.empty());
    testing::deliver_key_package(*b.layer, a.id(), reseal_body(*packages.back(), kKeyPackageMarker), true, std::nullopt);
    auto welcomes = b.sent_with(kResealWelcome);
    ASSERT_FALSE(welcomes.empty());
    testing::deliver_welcome(*a.layer, b.id(), reseal_body(*welcomes.back(), kResealWelcome));
    auto confirms = a.sent_with(kEncryptedMarker);
    ASSERT_FALSE(confirms.empty());
    testing::deliver_sealed(*b.layer, a.id(), reseal_body(*confirms.back(), kEncryptedMarker), *confirms.back(), 1);
    ASSERT_EQ(a.layer->sessions().establishment().session_status(b.id()).value(),
              protocol::EstablishmentState::SessionConfirmed);
    ASSERT_EQ(b.layer->sessions().establishment().session_status(a.id()).value(),
              protocol::EstablishmentState::SessionConfirmed);
  }
  // The sealed frames A sent under the id, in order.
  std::vector<core::Message> frames_of(const core::MessageId& id) const {
    std::vector<core::Message> out;
    for (const auto* m : a.sent_with(kEncryptedMarker))
      if (m->id == id) out.push_back(*m);
    return out;
  }
  // Ticks A until the message went out again.
  void tick_until_resent(const core::MessageId& id) {
    const std::size_t before = frames_of(id).size();
    for (int i = 0; i < 60 && frames_of(id).size() == before; ++i) {
      a.f.env->advance_ms(5'000);
      (void)a.f.core->process_tick();
    }
    ASSERT_GT(frames_of(id).size(), before) << "no retry went out";
  }
};

void resend_after_rekey(bool by_flush);

// A message whose first send was lost is retried after the session was
// re-keyed: the retry is sealed under the new session, B opens it, and A's
// host hears of its delivery once.
TEST(ResealOnResend, ARetryAfterARekeyIsSealedAfreshAndDelivered) {
  for (const bool by_flush : {false, true}) {
    SCOPED_TRACE(by_flush ? "outbox flush on discovery" : "retry pass");
    resend_after_rekey(by_flush);
  }
}

void resend_after_rekey(bool by_flush) {
  ResealPair p;
  auto id = protocol::send_user_message(p.a.f.core->owners().context, p.b.id(), "still there?", {});
  ASSERT_TRUE(id) << id.error().display();
  const auto first = p.frames_of(*id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].content.find("still there?"), std::string::npos);
  ASSERT_TRUE(p.a.f.core->owners().send_road.outbox().contains(*id));

  // The first frame was lost; then A re-keys and B answers with a new session.
  ASSERT_TRUE(p.a.layer->sessions().rekey_session(p.b.id()).value());
  p.join();

  p.linked = true;
  if (by_flush) {
    // B shows itself again: its outbox messages not awaiting an
    // acknowledgement go out at once.
    const std::size_t before = p.frames_of(*id).size();
    p.a.f.core->owners().send_road.acks().remove(*id);
    p.a.f.core->owners().send_road.flush_outbox_for_peer(p.b.id(), std::nullopt);
    ASSERT_EQ(p.frames_of(*id).size(), before + 1);
  } else {
    p.tick_until_resent(*id);
  }
  const auto frames = p.frames_of(*id);
  EXPECT_NE(frames.back().content, first[0].content) << "the retry carried the stale ciphertext";
  // Held at rest sealed, never in the clear.
  for (const auto& m : frames) EXPECT_EQ(m.content.find("still there?"), std::string::npos);

  ResealPair::drain(p.b);
  const auto received = p.b.f.log.of<protocol::event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message_id, core::display_message_id(*id));
  ResealPair::drain(p.a);
  const auto delivered = p.a.f.log.of<protocol::event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message_id, core::display_message_id(*id));
  EXPECT_FALSE(p.a.f.core->owners().send_road.outbox().contains(*id));
}

// While its session is gone a sealed message is not sent at all: nothing
// could open it. The next session's confirmation sends it, sealed anew.
TEST(ResealOnResend, AMessageWaitsWhileItsSessionIsGoneAndGoesWhenTheNextIsConfirmed) {
  ResealPair p;
  auto id = protocol::send_user_message(p.a.f.core->owners().context, p.b.id(), "across the re-key", {});
  ASSERT_TRUE(id) << id.error().display();
  const auto first = p.frames_of(*id);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(p.a.layer->sessions().rekey_session(p.b.id()).value());
  for (int i = 0; i < 60; ++i) {
    p.a.f.env->advance_ms(5'000);
    (void)p.a.f.core->process_tick();
  }
  EXPECT_EQ(p.frames_of(*id).size(), 1u) << "resent under no session";
  EXPECT_TRUE(p.a.f.log.of<protocol::event::MessageFailed>().empty());

  p.join();
  const auto frames = p.frames_of(*id);
  ASSERT_EQ(frames.size(), 2u) << "the confirmation did not send what waited";
  EXPECT_NE(frames.back().content, first[0].content);
  ResealPair::feed(p.b, frames.back(), p.a.id(), protocol::TransportType::Ble);
  ResealPair::drain(p.b);
  const auto received = p.b.f.log.of<protocol::event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message_id, core::display_message_id(*id));
}

// Under one session a copy no transport took goes again as it is, so a peer
// out of reach does not see the ratchet run ahead; once a copy has left (and
// may have been dropped out of order), the next resend is sealed anew.
TEST(ResealOnResend, ARetrySealsAgainOnlyOnceACopyLeft) {
  ResealPair p;
  auto& sender = *p.a.f.factory.transports;
  sender.fail_sends = true;
  auto id = protocol::send_user_message(p.a.f.core->owners().context, p.b.id(), "kept as it was", {});
  ASSERT_TRUE(id) << id.error().display();
  p.tick_until_resent(*id);
  p.tick_until_resent(*id);
  sender.fail_sends = false;
  p.tick_until_resent(*id);
  auto frames = p.frames_of(*id);
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& m : frames) EXPECT_EQ(m.content, frames[0].content) << "a copy that never left was sealed again";

  p.linked = true;
  p.tick_until_resent(*id);
  frames = p.frames_of(*id);
  EXPECT_NE(frames.back().content, frames[frames.size() - 2].content);
  ResealPair::drain(p.b);
  ASSERT_EQ(p.b.f.log.of<protocol::event::MessageReceived>().size(), 1u);
}

// An entry without its origin (a record stored before origins were kept)
// is resent as it was; a plain retry is left alone too.
TEST(ResealOnResend, AnEntryWithoutItsOriginIsResentAsItWas) {
  ResealPair p;
  auto id = protocol::send_user_message(p.a.f.core->owners().context, p.b.id(), "as before", {});
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(p.a.f.core->owners().send_road.outbox().update(*id, [](delivery::OutboxEntry& e) {
    ASSERT_TRUE(e.origin.has_value());
    e.origin.reset();
  }));
  const auto first = p.frames_of(*id);
  ASSERT_EQ(first.size(), 1u);
  p.tick_until_resent(*id);
  EXPECT_EQ(p.frames_of(*id).back().content, first[0].content);
}

// What storage keeps of a sealed entry is its origin and the marker, not
// the ciphertext: a copy restored from it is sealed again before it leaves
// and is delivered once.
TEST(ResealOnResend, ACopyRestoredFromStorageIsSealedAgainBeforeItLeaves) {
  ResealPair p;
  const std::string text(2'000, 'r');
  auto id = protocol::send_user_message(p.a.f.core->owners().context, p.b.id(), text, {});
  ASSERT_TRUE(id) << id.error().display();
  const auto first = p.frames_of(*id);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(p.a.f.core->owners().send_road.outbox().update(*id, [&](delivery::OutboxEntry& e) {
    const persistence::OutboxRecord stored = delivery::outbox_record_of(e);
    EXPECT_EQ(stored.message.content, kEncryptedMarker);
    EXPECT_LT(stored.to_json().size(), text.size() + 1'000) << "the ciphertext was stored beside its origin";
    auto read = persistence::OutboxRecord::from_json(stored.to_json());
    ASSERT_TRUE(read) << read.error().display();
    e = delivery::outbox_entry_of(*read, p.a.f.env->wall_clock_ms());
  }));
  p.linked = true;
  p.tick_until_resent(*id);
  const auto frames = p.frames_of(*id);
  EXPECT_NE(frames.back().content, kEncryptedMarker);
  EXPECT_NE(frames.back().content, first[0].content);
  ResealPair::drain(p.b);
  const auto received = p.b.f.log.of<protocol::event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].content, text);
  ResealPair::drain(p.a);
  EXPECT_EQ(p.a.f.log.of<protocol::event::MessageDelivered>().size(), 1u);
}

}  // namespace
}  // namespace kestrane::session
