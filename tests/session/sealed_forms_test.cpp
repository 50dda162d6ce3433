/*
 * Checks which form a sealed message takes between two cores and what plaintext comes out at the
 * far end, with rich payloads and the binary envelope switched on or off. Each test confirms a
 * session first, then prepares a request on A's send road, cuts the marker off the sealed text and
 * has B's session layer open the rest. No transport links the two devices: the handshake is
 * carried by hand, each frame being read from one side's sent list and delivered to the other.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "delivery/prepared_content.h"
#include "delivery/rich_payload.h"
#include "protocol/protocol_fakes.h"
#include "session/sessions_core.h"
#include "session/encrypted_payload.h"
#include "session_fixture.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {


// A core with MLS and the session layer, speaking rich payloads and the
// binary envelope or neither.
struct SealingDevice {
  // Declared before the fixture, whose initialiser passes it to with_sessions_module to be filled;
  // members are initialised in declaration order.
  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f;
  SealingDevice(std::size_t skew, bool rich, bool envelope)
      : f(config(rich, envelope), testing::with_sessions_module(layer)) {
    // Draws and drops `skew` bytes before MLS starts, so that devices with different skews don't
    // go on from the same fake randomness: 0 drops none, 7 drops seven.
    std::vector<std::uint8_t> skip(skew);
    f.env->random_bytes(skip);
    f.add_transport(protocol::TransportType::Ble);
    // Throws because a gtest ASSERT returns from its function and so can't be used in a
    // constructor.
    if (!f.core->initialize_mls(std::make_shared<kestrane::testing::MemoryMlsStorage>(),
                                std::make_shared<kestrane::testing::MemoryProtocolStateStore>()))
      throw std::runtime_error("initialize_mls");
    SessionSettings settings = SessionSettings::from_config(f.core->owners().config);
    // With automatic key exchange on, a device answers a key package by itself, which
    // confirm_from_a relies on for B's Welcome.
    settings.auto_key_exchange = settings.encryption_enabled = true;
    layer->sessions().set_settings(settings);
  }
  static protocol::ProtocolConfig config(bool rich, bool envelope) {
    protocol::ProtocolConfig c = protocol::testing::valid_config();
    c.encryption.enabled = c.encryption.require_encryption = c.encryption.queue_when_session_not_ready = true;
    c.encryption.rich_messages_enabled = rich;
    c.encryption.envelope_enabled = envelope;
    return c;
  }
  const std::string& id() const { return f.core->owners().installation.local_user_id(); }
  // The newest match wins, as the loop runs on to the end. The reference points into the
  // transport's own list, so copy the message if it must outlast later sends.
  const core::Message& last_sent(std::string_view marker) const {
    const core::Message* found = nullptr;
    for (const auto& m : f.factory.transports->sent)
      if (m.content.starts_with(marker)) found = &m;
    if (!found) throw std::runtime_error("nothing sent with the marker");
    return *found;
  }
};

// A's key package reaches B, B's Welcome reaches A: A's side is confirmed.
void confirm_from_a(SealingDevice& a, SealingDevice& b) {
  ASSERT_TRUE(a.layer->sessions().send_key_package(b.id(), false));
  const core::Message& kp = a.last_sent(kKeyPackageMarker);
  testing::deliver_key_package(*b.layer, a.id(), kp.content.substr(kKeyPackageMarker.size()), true, std::nullopt);
  const core::Message& welcome = b.last_sent("__MLS_WELCOME__");
  testing::deliver_welcome(*a.layer, b.id(), welcome.content.substr(std::string_view("__MLS_WELCOME__").size()));
  // B learned A's capabilities from A's key package; A learns B's from B's reply.
  const core::Message& reply = b.last_sent(kKeyPackageMarker);
  // Must come before anything is sealed for B: the form A picks depends on what B's key package
  // says it can read.
  testing::deliver_key_package(*a.layer, b.id(), reply.content.substr(kKeyPackageMarker.size()), true, std::nullopt);
  ASSERT_EQ(a.layer->sessions().establishment().session_status(b.id()).value(),
            protocol::EstablishmentState::SessionConfirmed);
}

TEST(SealedForms, RichPayloadAndEnvelopeFollowBothSidesCapabilities) {
  struct Case {
    const char* name;
    bool on;
    bool envelope_text;  // base64 of the binary envelope rather than JSON
    bool rich;
  };
  const Case cases[] = {
      {"both speak rich payloads and the envelope", true, true, true},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealingDevice a(0, c.on, c.on), b(7, c.on, c.on);
    confirm_from_a(a, b);
    delivery::PreparedRequest request;
    request.recipient = b.id();
    request.plaintext = "hi";
    request.reason = "send_message_session_pending";
    const core::ReplyContext reply{core::UserId::create(b.id()).value(), "earlier", std::nullopt, std::nullopt,
                                   std::nullopt};
    request.rich_extras = core::RichSendExtras{reply, std::nullopt, std::nullopt};
    auto prepared = a.f.core->owners().send_road.prepare(request);
    ASSERT_TRUE(prepared) << prepared.error().display();
    // The prepared value is a variant; null here means the send road chose some outcome other than
    // content ready to go.
    const auto* content = std::get_if<delivery::PreparedContent::Content>(&prepared->value);
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(content->text.starts_with(kEncryptedMarker));
    const std::string body = content->text.substr(kEncryptedMarker.size());
    // A JSON envelope opens with a brace, a character outside the base64 alphabet, so the first
    // character tells the two forms apart.
    EXPECT_EQ(body.starts_with("{"), !c.envelope_text);
    if (c.envelope_text) {
      EXPECT_TRUE(base::base64_decode(body).has_value());
    }
    // The sealed body is passed separately, so a key package frame A has already sent serves as
    // the message around it.
    core::Message frame = a.last_sent(kKeyPackageMarker);
    auto got =
        testing::deliver_sealed(*b.layer, a.id(), body, frame, 1);
    ASSERT_EQ(got.kind, protocol::DispatchOutcome::Kind::Decrypted);
    // Without rich payloads the plaintext is the bare text, and the reply context doesn't travel
    // in it.
    if (!c.rich) {
      EXPECT_EQ(got.plaintext, "hi");
      continue;
    }
    // Only the two ends are matched as text; the reply context between them is compared after
    // parsing.
    EXPECT_TRUE(got.plaintext.starts_with(R"(__RICH_V1__{"text":"hi","reply_context":{)")) << got.plaintext;
    EXPECT_TRUE(got.plaintext.ends_with(R"(},"content_type":"text"})")) << got.plaintext;
    auto rich = delivery::parse_rich_payload(base::as_bytes(got.plaintext), a.id());
    ASSERT_TRUE(rich);
    EXPECT_EQ(rich->reply_context, reply);
  }
}

// The envelope stays off here, so the rich form is shown not to depend on it.
TEST(SealedForms, NonTextContentTravelsAsARichPayloadOnlyToRichPeers) {
  SealingDevice a(0, true, false), b(7, true, false);
  confirm_from_a(a, b);
  delivery::PreparedRequest request;
  request.recipient = b.id();
  request.plaintext = "poll?";
  // No rich extras are set: the content type alone brings about the rich form, and the expected
  // JSON has no reply_context key.
  request.content_type = core::ContentType::Poll;
  request.reason = "send_message_session_pending";
  auto prepared = a.f.core->owners().send_road.prepare(request);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string body =
      std::get<delivery::PreparedContent::Content>(prepared->value).text.substr(kEncryptedMarker.size());
  auto got = testing::deliver_sealed(*b.layer, a.id(), body, a.last_sent(kKeyPackageMarker), 1);
  ASSERT_EQ(got.kind, protocol::DispatchOutcome::Kind::Decrypted);
  EXPECT_EQ(got.plaintext, R"(__RICH_V1__{"text":"poll?","content_type":"poll"})");
}

}  // namespace
}  // namespace kestrane::session
