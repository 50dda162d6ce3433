/*
 * Pins down what the concrete transports do when asked for something they do not support.
 * Depending on the call, the answer is an error that names the transport, an empty but successful
 * result, or one log line and no effect. The tests call the transports directly, with no manager
 * or registry between them, and compare exact texts, so a change of wording in the defaults must
 * be made here too. The last test fixes the names and default settings that those texts and other
 * code draw on.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "transport/ble_transport.h"
#include "transport/internet_transport.h"
#include "transport/reticulum_transport.h"
#include "transport/transport_defaults.h"
#include "transport/transport_fixture.h"
#include "transport/transport_text.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::transport {
namespace {

using testing::message_to;

// `env` has to stay the first member: members are initialised in declaration order, and three of
// the transports take it in their initialisers. The pointers from `all` refer to this object's own
// members and are valid only while it lives.
struct Transports {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  BleTransport ble{env, "me"};
  WifiDirectTransport wifi{"me"};
  InternetTransport internet{env, "me", default_internet_relay_url()};
  ReticulumTransport reticulum{env, "me"};
  std::vector<Transport*> all() { return {&ble, &wifi, &internet, &reticulum}; }
};

// A link reached through the registry's interface comes back as the
// transport it is, and as the frame transport only when it is one; a link of
// another kind is no transport at all.
TEST(TransportDefaults, LinksDowncastToWhatTheyAre) {
  // Derives from the link interface directly and not from `Transport`, so both casts must give
  // null even though its status is Available.
  struct OtherLink final : protocol::TransportLink {
    TransportStatus status() const override { return TransportStatus::Available; }
    TransportMetrics metrics() const override { return {}; }
    std::expected<void, TransportError> start() override { return {}; }
    std::expected<void, TransportError> stop() override { return {}; }
  };
  Transports t;
  OtherLink other;
  struct Case {
    protocol::TransportLink* link;
    Transport* as_transport;
    ConfirmedFrameTransport* as_frame;
  };
  const Case cases[] = {
      {&t.ble, &t.ble, nullptr},
      {&t.wifi, &t.wifi, nullptr},
      {&t.internet, &t.internet, &t.internet},
      {&t.reticulum, &t.reticulum, &t.reticulum},
      {&other, nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  // The null row shows that a null link may be passed in and comes back as null.
  for (const Case& c : cases) {
    EXPECT_EQ(transport_as<Transport>(c.link), c.as_transport);
    EXPECT_EQ(transport_as<ConfirmedFrameTransport>(c.link), c.as_frame);
    // Casting to one concrete type succeeds for the BLE row only; the other transports, the
    // foreign link and null all give null.
    EXPECT_EQ(transport_as<BleTransport>(c.link), c.link == &t.ble ? &t.ble : nullptr);
  }
}

TEST(TransportDefaults, RefusingDefaultsNameTheTransport) {
  Transports t;
  // The peer "p1" differs from the recipient "bob" on purpose: these transports find their
  // destination from the recipient, so they refuse a separate peer.
  auto peer = t.internet.send_to_peer("p1", message_to("bob"));
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().display(), "internet transport cannot address peer p1 independently of the recipient");
  EXPECT_EQ(t.reticulum.send_to_peer("p1", message_to("bob")).error().display(),
            "reticulum transport cannot address peer p1 independently of the recipient");

  // BLE refuses whole messages with the same text for both entry points. The fragment refusals
  // below differ, each pointing to the whole-message method with the matching signature, with or
  // without `_from`.
  EXPECT_EQ(t.ble.on_data_received(base::Bytes{1, 2}).error().display(),
            "ble transport does not accept whole-message data; use the transport's fragment/event ingress instead");
  EXPECT_EQ(t.ble.on_data_received_from(base::Bytes{1, 2}, "p").error().display(),
            "ble transport does not accept whole-message data; use the transport's fragment/event ingress instead");
  EXPECT_EQ(t.wifi.on_fragment_received(base::Bytes{1}).error().display(),
            "wifiDirect transport does not reassemble fragments; use on_data_received instead");
  EXPECT_EQ(t.internet.on_fragment_received_from(base::Bytes{1}, "p").error().display(),
            "internet transport does not reassemble fragments; use on_data_received_from instead");
  EXPECT_EQ(t.wifi.on_fragment_received(base::Bytes{1}).error().kind(), TransportError::Kind::Other);
}

TEST(TransportDefaults, NothingAvailableDefaults) {
  Transports t;
  // There are two layers to check: the outer result must be a success, and the optional inside it
  // must be empty. Having no fragment is not an error. BLE is left out here and asked for a whole
  // message instead.
  for (Transport* x : {static_cast<Transport*>(&t.wifi), static_cast<Transport*>(&t.internet),
                       static_cast<Transport*>(&t.reticulum)}) {
    auto f = x->get_next_fragment();
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);
  }
  auto m = t.ble.get_next_message();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  // With the status set to Available, an empty peer list cannot be put down to the transport being
  // offline.
  t.internet.set_status(TransportStatus::Available);
  t.reticulum.set_status(TransportStatus::Available);
  EXPECT_TRUE(t.internet.connected_peers().empty());
  EXPECT_TRUE(t.reticulum.connected_peers().empty());
  for (Transport* x : t.all()) EXPECT_TRUE(x->start());
}

TEST(TransportDefaults, IgnoringDefaultsLogOneLine) {
  Transports t;
  // The sink is installed before the first call so that it catches the lines. It stays for the
  // whole test, and because each default has its own message text the counts do not mix.
  base::log::CaptureSink logs;
  t.ble.confirm_sent("m-1");
  auto confirm = logs.with_message("confirm_sent: transport has no confirmation loop; ignoring");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].level, base::log::Level::Debug);
  EXPECT_EQ(confirm[0].target, kTraitsLogTarget);
  EXPECT_EQ(*confirm[0].field("transport"), "ble");
  EXPECT_EQ(*confirm[0].field("message_id"), "m-1");

  t.wifi.report_send_failure("m-2");
  EXPECT_EQ(logs.with_message("report_send_failure: transport has no confirmation loop; ignoring").size(), 1u);
  // An ignored MTU is logged as a warning, whereas the ignored confirmation above is only a debug
  // line. The number 300 is logged as the text "300".
  t.internet.set_peer_mtu("p", 300);
  auto mtu = logs.with_message("set_peer_mtu: transport is not MTU-aware; ignoring");
  ASSERT_EQ(mtu.size(), 1u);
  EXPECT_EQ(mtu[0].level, base::log::Level::Warn);
  EXPECT_EQ(*mtu[0].field("max_payload"), "300");
  t.reticulum.clear_peer_mtu("p");
  EXPECT_EQ(logs.with_message("clear_peer_mtu: transport is not MTU-aware; ignoring").size(), 1u);

  bool called = false;
  // The callback would set `called` if the transport kept and ran it. The successful send further
  // down gives it an occasion to run, and the flag must still be false.
  t.internet.set_on_messages_available(std::make_shared<OutboundNotifier>([&] { called = true; }));
  auto dropped = logs.with_message(
      "set_on_messages_available: transport has no outbound-available callback; callback dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].field("transport"), "internet");
  t.internet.set_status(TransportStatus::Available);
  ASSERT_TRUE(t.internet.send(message_to("bob")));
  EXPECT_FALSE(called);
}

TEST(TransportDefaults, TextForms) {
  const std::pair<TransportType, std::pair<const char*, const char*>> kinds[] = {
      {TransportType::Internet, {"internet", "Internet"}},
      {TransportType::Ble, {"ble", "BLE"}},
      {TransportType::WifiDirect, {"wifiDirect", "WiFiDirect"}},
      {TransportType::Reticulum, {"reticulum", "Reticulum"}},
      {TransportType::Nostr, {"nostr", "Nostr"}}};
  // The first name is the one used in events and log fields, such as "ble"; the second appears in
  // manager error texts, such as "Transport WiFiDirect is not available".
  for (const auto& [k, names] : kinds) {
    EXPECT_EQ(display_name(k), names.first);
    EXPECT_EQ(debug_name(k), names.second);
  }
  EXPECT_EQ(status_name(TransportStatus::Connecting), "Connecting");
  EXPECT_EQ(default_internet_relay_url(), "ws://127.0.0.1:8080");
  const WifiDirectConfig w = default_wifi_direct_config();
  EXPECT_EQ(w.device_name, "KestraneDevice");
  EXPECT_EQ(w.listen_channel, 0);
  EXPECT_EQ(w.group_owner_intent, 7);
}

}  // namespace
}  // namespace kestrane::transport
