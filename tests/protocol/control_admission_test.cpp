#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "protocol/control_admission.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

core::Message control(std::string content, std::optional<std::string> peer, std::uint8_t hops = 0) {
  core::Message m = testing::make_message(1, "alice");
  m.sender = testing::user("bob");
  m.content = std::move(content);
  m.transport_peer_id = std::move(peer);
  m.hop_count = hops;
  return m;
}

TEST(ControlAdmission, ExemptContent) {
  EXPECT_TRUE(exempt_from_admission("hello"));
  EXPECT_TRUE(exempt_from_admission("__MLS_ENC__{}"));
  EXPECT_TRUE(exempt_from_admission("__GROUP_MSG__{}"));
  EXPECT_FALSE(exempt_from_admission("__READ_RECEIPT__{}"));
  EXPECT_FALSE(exempt_from_admission("__DATA_V1__{}"));  // reserved though never dispatched
}

TEST(ControlAdmission, UnsignedFramesAndTheirWarnings) {
  struct Case {
    const char* name;
    core::Message message;
    TransportType arrived_on;
    bool require_identity;
    bool admitted;
    std::optional<SecurityWarningKind> warning;
  };
  const Case cases[] = {
      {"unsigned read receipt", control("__READ_RECEIPT__{}", "bob"), TransportType::Ble, false, false,
       SecurityWarningKind::UnsignedControlRejected},
      {"relay group frame over Internet", control("__GROUP_INFO__{}", std::nullopt), TransportType::Internet, false,
       true, std::nullopt},
      {"relay group frame over BLE", control("__GROUP_INFO__{}", std::nullopt), TransportType::Ble, false, false,
       SecurityWarningKind::UnsignedControlRejected},
      {"relay group frame with a link peer", control("__GROUP_INFO__{}", "bob"), TransportType::Internet, false,
       false, SecurityWarningKind::UnsignedControlRejected},
      {"relay group frame, identity required", control("__GROUP_INFO__{}", std::nullopt), TransportType::Internet,
       true, false, SecurityWarningKind::TransportIdentityMismatch},
      {"sender is not the link peer", control("__PRESENCE__{}", "mallory"), TransportType::Ble, false, false,
       SecurityWarningKind::TransportIdentityMismatch},
      {"relayed: link peer is the carrier", control("__PRESENCE__{}", "mallory", 1), TransportType::Ble, false, false,
       SecurityWarningKind::UnsignedControlRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolConfig config = testing::valid_config();
    config.require_transport_identity = c.require_identity;
    testing::CoreFixture f(config);
    const AdmissionOutcome out = admit_control_message(*f.core, c.message, c.arrived_on);
    EXPECT_EQ(out.admitted, c.admitted);
    EXPECT_FALSE(out.is_signed);
    EXPECT_EQ(out.signed_timestamp, std::nullopt);
    const auto warnings = f.log.of<event::SecurityWarning>();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].peer_id, "bob");
      EXPECT_EQ(warnings[0].reason_code, *c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(ControlAdmission, UnsignedRefusalTextAndOneWarningPerPeer) {
  testing::CoreFixture f;
  base::log::CaptureSink capture;
  const core::Message m = control("__READ_RECEIPT__{}", "bob");
  admit_control_message(*f.core, m, TransportType::Ble);
  admit_control_message(*f.core, m, TransportType::Ble);
  EXPECT_EQ(capture.with_message("Dropping unsigned control message: control traffic must be signed").size(), 2u);
  const auto warnings = f.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason,
            "Unsigned control message rejected: control traffic must carry a signature from the key its sender "
            "address derives from");
}

TEST(ControlAdmission, MalformedSignatureFieldsAreRefused) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{{"__ctrl_pk", "AAAA"}}, "Control message has public key but missing signature (malformed)"},
      {{{"__ctrl_sig", "AAAA"}}, "Control message has signature but missing public key"},
      {{{"__ctrl_sig", std::string(1'048'577, 'A')}, {"__ctrl_pk", "AAAA"}}, "Invalid control signature encoding: "},
      {{{"__ctrl_sig", "AAAA"}, {"__ctrl_pk", "!!"}}, "Invalid control public key encoding: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    testing::CoreFixture f;
    base::log::CaptureSink capture;
    core::Message m = control("__PRESENCE__{}", "bob");
    m.metadata = c.metadata;
    EXPECT_FALSE(admit_control_message(*f.core, m, TransportType::Ble).admitted);
    const auto lines = capture.with_message("Dropping control message: signature verification failed");
    ASSERT_EQ(lines.size(), 1u);
    const std::string* error = lines[0].field("error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->starts_with(c.error_prefix)) << *error;
    ASSERT_EQ(f.log.of<event::SecurityWarning>().size(), 1u);
    EXPECT_EQ(f.log.of<event::SecurityWarning>()[0].reason_code, SecurityWarningKind::ControlSignatureInvalid);
  }
}

}  // namespace
}  // namespace kestrane::protocol
