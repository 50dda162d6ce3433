// An acknowledgement settles a message only when it is its recipient's:
// signed by the key the recipient's address derives from, or, from a
// recipient whose key package never said it signs them, taken on its word
// as before. Only one whose signature verified hands its stamp, with the
// message, to the owner of group controls. Over the owners composed
// without a core, the signatures made here with keys of the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/address_text.h"
#include "base/base64.h"
#include "crypto/ed25519.h"
#include "delivery/ack_routing.h"
#include "delivery/send_road.h"
#include "mls/canonical_payload.h"
#include "protocol/control_signing.h"
#include "protocol/owner_kit.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/ports/group_control_owner.h"

namespace kestrane::delivery {
namespace {

using protocol::testing::make_id;
using protocol::testing::make_message;

// An identity: its key and the address it derives to.
struct Identity {
  explicit Identity(std::uint8_t seed_byte)
      : key(crypto::Ed25519PrivateKey::from_seed(base::Bytes(32, seed_byte)).value()),
        address(base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value())) {}
  // Signs `ack` as its sender would, in the control signature's two fields.
  void sign(core::Message& ack) const {
    const auto sig = key.sign(protocol::acknowledgement_signing_bytes(ack).value());
    ack.metadata[protocol::kCtrlSigKey] = base::base64_encode(sig);
    ack.metadata[protocol::kCtrlPkKey] = base::base64_encode(key.public_key().bytes());
  }
  crypto::Ed25519PrivateKey key;
  std::string address;
};

// The sessions' word on who announced signed acknowledgements.
class AnnouncingSessions final : public protocol::testing::SessionsStub {
 public:
  bool signs_acknowledgements(const std::string& peer) override { return signers.contains(peer); }
  std::set<std::string> signers;
};

// What the owner of group controls was handed: the message's id and the stamp.
class ControlWitness final : public protocol::Module, public protocol::GroupControlOwner {
 public:
  std::string_view name() const override { return "control witness"; }
  protocol::DispatchOutcome receive(const protocol::Inbound&) override { return protocol::DispatchOutcome::not_control(); }
  protocol::GroupControlOwner* group_control_owner() override { return this; }
  void signed_acknowledgement(const core::Message& sent, std::int64_t acknowledged_at) override {
    handed.emplace_back(sent.id, acknowledged_at);
  }
  std::vector<std::pair<core::MessageId, std::int64_t>> handed;
};

struct AckIntake {
  AckIntake() { kit.set_run_state(protocol::RunState::Running); }
  // A message to `recipient` awaiting its acknowledgement.
  core::Message sent(std::uint32_t n, const std::string& recipient) {
    core::Message m = make_message(n, recipient);
    m.content = "hello";
    road.outbox().admit(OutboxEntry{m, 1, 1, 1, std::nullopt, false});
    kit.factory.acks->track(m.id);
    return m;
  }
  // The acknowledgement `from` would send of `m`.
  static core::Message ack_of(const core::Message& m, const std::string& from) {
    core::Message ack = make_message(900, m.sender.as_str(), false);
    ack.sender = protocol::testing::user(from);
    ack.metadata[kAckFor] = core::display_message_id(m.id);
    ack.metadata[kAckHopCount] = "1";
    ack.metadata[kAckTransport] = "wifiDirect";
    return ack;
  }
  bool settled(const core::Message& m) const {
    std::size_t delivered = 0;
    for (const auto& e : kit.log.of<protocol::event::MessageDelivered>())
      delivered += e.message_id == core::display_message_id(m.id);
    return !road.outbox().contains(m.id) && delivered == 1;
  }

  std::shared_ptr<AnnouncingSessions> sessions = std::make_shared<AnnouncingSessions>();
  std::shared_ptr<ControlWitness> controls = std::make_shared<ControlWitness>();
  protocol::testing::OwnerKit kit{protocol::testing::valid_config(), {sessions, controls}};
  SendRoad& road = kit.parts.send_road;
};

TEST(AckIntake, AnAcknowledgementSettlesOnlyWhenItIsTheRecipients) {
  const Identity bob(0x42), relay(0x52);
  struct Case {
    const char* name;
    bool announced;  // bob's key package said he signs his acknowledgements
    void (*forge)(core::Message& ack, const Identity& bob, const Identity& relay);
    bool settles;
    bool handed = false;  // its stamp went to the owner of group controls
  };
  const Case cases[] = {
      {"unsigned, from a recipient that never said it signs", false, [](core::Message&, const Identity&, const Identity&) {},
       true},
      {"unsigned, in the name of one that signs", true, [](core::Message&, const Identity&, const Identity&) {}, false},
      {"signed by the recipient", true, [](core::Message& a, const Identity& b, const Identity&) { b.sign(a); }, true,
       true},
      {"signed by the recipient, who never said so", false,
       [](core::Message& a, const Identity& b, const Identity&) { b.sign(a); }, true, true},
      {"signed by the relay in the recipient's name", true,
       [](core::Message& a, const Identity&, const Identity& r) { r.sign(a); }, false},
      {"signed by the relay, where unsigned ones are taken", false,
       [](core::Message& a, const Identity&, const Identity& r) { r.sign(a); }, false},
      {"the recipient's, naming another message", true,
       [](core::Message& a, const Identity& b, const Identity&) {
         core::Message other = a;
         other.metadata[kAckFor] = core::display_message_id(make_id(77));
         b.sign(other);
         a.metadata[protocol::kCtrlSigKey] = other.metadata[protocol::kCtrlSigKey];
         a.metadata[protocol::kCtrlPkKey] = other.metadata[protocol::kCtrlPkKey];
       },
       false},
      {"the recipient's, its hop count changed", true,
       [](core::Message& a, const Identity& b, const Identity&) {
         b.sign(a);
         a.metadata[kAckHopCount] = "7";
       },
       false},
      {"a signature without its key", true,
       [](core::Message& a, const Identity& b, const Identity&) {
         b.sign(a);
         a.metadata.erase(protocol::kCtrlPkKey);
       },
       false},
      {"a signature that is no base64", false,
       [](core::Message& a, const Identity& b, const Identity&) {
         b.sign(a);
         a.metadata[protocol::kCtrlSigKey] = "not base64!";
       },
       false},
      // No session here to check a tag under: it is no recipient's.
      {"a session's tag in the name of one that signs", true,
       [](core::Message& a, const Identity&, const Identity&) {
         a.metadata[protocol::kAckTagKey] = base::base64_encode(base::Bytes(32, 7));
       },
       false},
      {"a session's tag, where unsigned ones are taken", false,
       [](core::Message& a, const Identity&, const Identity&) {
         a.metadata[protocol::kAckTagKey] = base::base64_encode(base::Bytes(32, 7));
       },
       false},
      {"signed by the recipient, a tag beside it", true,
       [](core::Message& a, const Identity& b, const Identity&) {
         b.sign(a);
         a.metadata[protocol::kAckTagKey] = base::base64_encode(base::Bytes(32, 7));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckIntake f;
    if (c.announced) f.sessions->signers.insert(bob.address);
    const core::Message m = f.sent(1, bob.address);
    core::Message ack = AckIntake::ack_of(m, bob.address);
    ack.timestamp = 1'700'000'000'123;
    c.forge(ack, bob, relay);
    f.road.receive_delivery_ack(ack);
    EXPECT_EQ(f.settled(m), c.settles);
    const std::vector<std::pair<core::MessageId, std::int64_t>> once = {{m.id, ack.timestamp}};
    EXPECT_EQ(f.controls->handed, c.handed ? once : decltype(once){});
    if (c.settles) {
      // A copy of it, once settled, is nothing more to tell.
      f.road.receive_delivery_ack(ack);
      EXPECT_EQ(f.controls->handed.size(), c.handed ? 1u : 0u);
      continue;
    }
    // Refused, the message still waits; its recipient's own settles it.
    EXPECT_TRUE(f.kit.factory.acks->is_pending(m.id));
    core::Message own = AckIntake::ack_of(m, bob.address);
    bob.sign(own);
    f.road.receive_delivery_ack(own);
    EXPECT_TRUE(f.settled(m));
    EXPECT_EQ(f.controls->handed.size(), 1u);
  }
}

}  // namespace
}  // namespace kestrane::delivery
