#include <gtest/gtest.h>

#include "protocol/protocol_fakes.h"
#include "protocol/control_signing.h"
#include "delivery/prepared_content.h"
#include "protocol_api/event/session_events.h"
#include "session/encrypted_payload.h"
#include "session/sealed_device.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {


using protocol::EstablishmentState;

using Device = testing::SealedDevice;

std::string after(const core::Message* m, std::string_view marker) { return m->content.substr(marker.size()); }

TEST(SessionsModule, KeyPackagesAndWelcomesBetweenTwoCoresGiveAConfirmedSession) {
  Device a(0), b(7);
  ASSERT_TRUE(a.layer->sessions().send_key_package(b.id(), false));
  auto packages = a.sent_with(kKeyPackageMarker);
  ASSERT_EQ(packages.size(), 1u);
  // Signed with A's identity, in the form that covers the timestamp only
  // once B announced it.
  EXPECT_TRUE(packages[0]->metadata.contains(std::string(protocol::kCtrlSigKey)));
  EXPECT_TRUE(packages[0]->metadata.contains(std::string(protocol::kCtrlPkKey)));
  EXPECT_EQ(packages[0]->sender.as_str(), a.id());
  const core::Message frame = *packages[0];
  const std::string package = after(packages[0], kKeyPackageMarker);

  // Through the hooks the control dispatch calls.
  testing::deliver_key_package(*b.layer, a.id(), package, true, std::nullopt);
  auto welcomes = b.sent_with("__MLS_WELCOME__");
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(b.layer->sessions().establishment().session_status(a.id()).value(), EstablishmentState::SessionPending);
  testing::deliver_welcome(*a.layer, b.id(),
                                                                         after(welcomes[0], "__MLS_WELCOME__"));
  EXPECT_EQ(a.layer->sessions().establishment().session_status(b.id()).value(),
            EstablishmentState::SessionConfirmed);
  EXPECT_EQ(a.f.log.of<protocol::event::SecureSessionEstablished>().size(), 1u);
  // The hooks the core already calls reach the layer.
  EXPECT_TRUE(a.layer->clear_stale_session_state(b.id()).value());
  EXPECT_FALSE(b.layer->clear_stale_session_state(a.id()).value());
  EXPECT_EQ(b.layer->has_mls_session(a.id()), true);

  // A's first message reaches B as a sealed frame and confirms B's side.
  auto guard = a.f.core->owners().installation.lock_mls().value();
  auto* mls = guard->get();
  ASSERT_NE(mls, nullptr);
  auto sealed = mls->encrypt_for_session(b.id(), base::as_bytes(std::string_view("hello"))).value();
  auto got = testing::deliver_sealed(*b.layer, a.id(), write_encrypted_message_json(sealed), frame, 1);
  EXPECT_EQ(got.kind, protocol::DispatchOutcome::Kind::Decrypted);
  EXPECT_EQ(got.plaintext, "hello");
  EXPECT_EQ(b.layer->sessions().establishment().session_status(a.id()).value(), EstablishmentState::SessionConfirmed);
}

TEST(SessionsModule, TheSendRoadSealsUnderAConfirmedSessionAndQueuesOtherwise) {
  Device a(0), b(7);
  auto send = [](Device& d, const std::string& to, std::string text) {
    delivery::PreparedRequest request;
    request.recipient = to;
    request.plaintext = std::move(text);
    request.reason = "send_message_session_pending";
    return d.f.core->owners().send_road.prepare(request);
  };
  // No key package yet: the message waits.
  auto early = send(b, a.id(), "first");
  ASSERT_TRUE(early) << early.error().display();
  ASSERT_TRUE(std::holds_alternative<delivery::PreparedContent::Queued>(early->value));

  ASSERT_TRUE(a.layer->sessions().send_key_package(b.id(), false));
  testing::deliver_key_package(*b.layer, a.id(), after(a.sent_with(kKeyPackageMarker).back(), kKeyPackageMarker), true, std::nullopt);
  // B created the session; its side stays pending, so sends still queue.
  auto pending = send(b, a.id(), "second");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(std::holds_alternative<delivery::PreparedContent::Queued>(pending->value));
  EXPECT_EQ(b.f.core->owners().send_road.pending_sessions().lists().at(a.id()).size(), 2u);

  testing::deliver_welcome(*a.layer, b.id(), after(b.sent_with("__MLS_WELCOME__").back(), "__MLS_WELCOME__"));
  // A joined and is confirmed: its send is sealed, nothing of the text in the clear.
  auto sealed = send(a, b.id(), "reply");
  ASSERT_TRUE(sealed) << sealed.error().display();
  const auto* content = std::get_if<delivery::PreparedContent::Content>(&sealed->value);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->text.starts_with(kEncryptedMarker));
  EXPECT_EQ(content->text.find("reply"), std::string::npos);

  // A's encrypted confirm reaches B: B confirms and the queued messages leave sealed, in order.
  auto confirms = a.sent_with(kEncryptedMarker);
  ASSERT_FALSE(confirms.empty());
  auto got = testing::deliver_sealed(*b.layer, a.id(), after(confirms.back(), kEncryptedMarker), *confirms.back(), 1);
  EXPECT_EQ(got.kind, protocol::DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(b.layer->sessions().establishment().session_status(a.id()).value(), EstablishmentState::SessionConfirmed);
  EXPECT_TRUE(b.f.core->owners().send_road.pending_sessions().lists().empty());
  std::vector<std::string> opened;
  for (const auto* m : b.sent_with(kEncryptedMarker)) {
    auto r = testing::deliver_sealed(*a.layer, b.id(), after(m, kEncryptedMarker), *m, 1);
    if (r.kind == protocol::DispatchOutcome::Kind::Decrypted) opened.push_back(r.plaintext);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace kestrane::session
