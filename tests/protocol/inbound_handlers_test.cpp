/*
 * Feeds hand-built messages and user ids to a started core built on fakes, then checks how control
 * content is classified and how blocking a user behaves. Each test owns a fresh core with
 * encryption off and one fake Internet transport, and reaches the inbound dispatcher or the peer
 * edges through the core's owners. What comes back is judged by the returned outcome or error, by
 * the events the fixture logs and by captured log lines.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/control_dispatch.h"
#include "protocol/control_signing.h"
#include "protocol/peer_edges.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

struct Fixture : testing::CoreFixture {
  // The session markers go to a sessions module that cannot open anything.
  Fixture() : CoreFixture(plain(), {std::make_shared<testing::SessionsStub>()}) {
    add_transport(TransportType::Internet);
    factory.transports->carrier = TransportType::Internet;
    start();
    // Drops whatever events the start raised, so a test that counts events counts just those it
    // caused itself.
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

TEST(ControlDispatch, MarkersReachTheirOwnersAndTheRestIsOrdinary) {
  Fixture f;
  core::Message m = testing::make_message(1, "alice");
  m.sender = testing::user("bob");
  m.transport_peer_id = "bob";
  // One message serves all the calls. Sender and transport peer both stay bob, so a different
  // outcome comes from the content or the code alone.
  const auto outcome = [&](std::string content, std::uint8_t code = 0) {
    m.content = std::move(content);
    return f.core->owners().inbound.dispatch_control_message(m, code).kind;
  };
  using K = DispatchOutcome::Kind;
  EXPECT_EQ(outcome("hello"), K::NotControl);
  // Two leading underscores do not make a marker: content that matches none is treated as ordinary
  // text.
  EXPECT_EQ(outcome("__ab"), K::NotControl);
  EXPECT_EQ(outcome("__MLS_ENC__xyz"), K::Undecryptable);  // no session to open it
  // The relay's group traffic needs no admission, and its owner is the group
  // delivery module, which this core does not hold.
  EXPECT_EQ(outcome("__GROUP_MSG__{}", 1), K::NotControl);
  EXPECT_EQ(outcome("__PRESENCE__{}"), K::Rejected);       // unsigned
  EXPECT_EQ(relay_group_error_code("Group not found"), "not_found");
  // The text must match exactly; one trailing space is enough to fall back to the general code.
  EXPECT_EQ(relay_group_error_code("Group not found "), "error");
  EXPECT_EQ(relay_group_error_code("Only admins can sync this group"), "sync_denied");
  EXPECT_EQ(truncate_for_log(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate_for_log(std::string(201, 'a')), std::string(200, 'a') + "\u2026 (truncated)");
  // The limit is 200 bytes, but a character is not split. The two-byte é would fill bytes 200 and
  // 201, so the cut moves back and 199 bytes remain.
  EXPECT_EQ(truncate_for_log(std::string(199, 'a') + "\u00e9" + "b"), std::string(199, 'a') + "\u2026 (truncated)");
}

TEST(ControlDispatch, UnknownServiceIsConsumedWithOneWarning) {
  Fixture f;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(6);
  const auto key = crypto::Ed25519PrivateKey::from_seed(seed).value();
  // The sender's address is derived from the signing key, so the signature, the key and the
  // claimed sender agree and the message gets past the admission that rejects unsigned markers.
  const std::string address = base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value());
  core::Message m = testing::make_message(5, "alice");
  m.sender = testing::user(address);
  m.transport_peer_id = address;
  m.content = "__SVC_weather__{}";
  // The signing bytes are computed from the message, so sender and content have to be set before
  // this point.
  m.metadata["__ctrl_sig"] = base::base64_encode(key.sign(control_signing_bytes_v1(m).value()));
  m.metadata["__ctrl_pk"] = base::base64_encode(key.public_key().bytes());
  base::log::CaptureSink capture;
  EXPECT_EQ(f.core->owners().inbound.dispatch_control_message(m, 0).kind, DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(capture.with_message("Received unknown service message prefix, consuming").size(), 1u);
  EXPECT_TRUE(f.tm().sent.empty());
}

TEST(UserBlocking, RefusalsEventsAndOrder) {
  Fixture f;
  EXPECT_EQ(f.core->owners().edges.block_user("alice").error().display(), "Invalid configuration: Cannot block own user ID");
  // A malformed id is a configuration refusal (code invalid_request), for block and unblock alike.
  for (auto op : {&PeerEdges::block_user, &PeerEdges::unblock_user}) {
    const auto refused = (f.core->owners().edges.*op)("a/b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Invalid configuration: Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')");
    EXPECT_EQ(refused.error().code(), "invalid_request");
  }
  ASSERT_TRUE(f.core->owners().edges.block_user("zed"));
  ASSERT_TRUE(f.core->owners().edges.block_user("bob"));
  ASSERT_TRUE(f.core->owners().edges.block_user("bob"));  // already blocked: no second event
  // The list comes back sorted: zed was blocked first, yet bob leads.
  EXPECT_EQ(f.core->owners().edges.blocked_users(), (std::vector<std::string>{"bob", "zed"}));
  EXPECT_EQ(f.log.of<event::UserBlocked>().size(), 2u);
  ASSERT_TRUE(f.core->owners().edges.unblock_user("bob"));
  // Unblocking someone who is not blocked succeeds too, but raises no second event.
  ASSERT_TRUE(f.core->owners().edges.unblock_user("bob"));
  EXPECT_EQ(f.log.of<event::UserUnblocked>().size(), 1u);
  EXPECT_FALSE(f.core->owners().peers.is_blocked("bob"));
}

}  // namespace
}  // namespace kestrane::protocol
