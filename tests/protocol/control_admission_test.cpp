/*
 * Checks which incoming messages are let in as control traffic and what a refusal leaves behind.
 * Apart from the plain content check, the tests hand messages to the inbound owner of a core
 * fixture and then compare the outcome with the security warnings it raised and, where the wording
 * counts, with captured log lines. The tables build a new fixture for each row, so that what a
 * core remembers about a peer cannot carry over to the next row. Two tests send several messages
 * through one fixture on purpose, because their subject is how an earlier message changes the
 * treatment of a later one.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "base/log.h"
#include "base/base64.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/control_admission.h"
#include "protocol/control_signing.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"
#include "signing_peer.h"

namespace kestrane::protocol {
namespace {

// The sender is fixed to bob, so a link peer other than "bob" contradicts the message, and nullopt
// stands for a delivery without link identity. A hop count above 0 marks the message as relayed,
// in which case the link peer is expected to differ. No signature fields are added here.
core::Message control(std::string content, std::optional<std::string> peer, std::uint8_t hops = 0) {
  core::Message m = testing::make_message(1, "alice");
  m.sender = testing::user("bob");
  m.content = std::move(content);
  m.transport_peer_id = std::move(peer);
  m.hop_count = hops;
  return m;
}

// The decision rests on the content alone; neither sender nor link is asked for. Plain text and
// the two prefixes that carry sealed messages bypass admission, while the other reserved prefixes
// have to pass it.
TEST(ControlAdmission, ExemptContent) {
  EXPECT_TRUE(exempt_from_admission("hello"));
  EXPECT_TRUE(exempt_from_admission("__MLS_ENC__{}"));
  EXPECT_TRUE(exempt_from_admission("__GROUP_MSG__{}"));
  EXPECT_FALSE(exempt_from_admission("__READ_RECEIPT__{}"));
  EXPECT_FALSE(exempt_from_admission("__DATA_V1__{}"));  // reserved though never dispatched
}

// Sealed one-to-one content is not admitted as a control (it proves its
// sender once opened), but one named for another than the link peer that
// delivered it is refused before it is opened.
TEST(ControlAdmission, SealedContentMustComeFromItsSendersLink) {
  // All rows claim bob as sender, so link peer and hop count decide. Mallory at hop 0 contradicts
  // bob and is refused; the same peer at hop 1 is a carrier and says nothing about who wrote the
  // message.
  const struct {
    const char* name;
    core::Message message;
    bool refused_at_the_link;
  } cases[] = {
      {"from another link peer", control("__MLS_ENC__{}", "mallory"), true},
      {"relayed by a carrier", control("__MLS_ENC__{}", "mallory", 1), false},
      {"from its sender's link", control("__MLS_ENC__{}", "bob"), false},
      {"with no link peer, identity required", control("__MLS_ENC__{}", std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolConfig config = testing::valid_config();
    // Required in all rows so that the last one means something: sealed content without a link
    // peer raises no warning even under this setting, whereas an unsigned group frame is refused
    // for it in the next test.
    config.require_transport_identity = true;
    testing::CoreFixture f(config);
    // Goes through dispatch instead of admit_control_message, because sealed content is exempt
    // from admission and its link check has to be observed on the way to being opened.
    const DispatchOutcome out = f.core->owners().inbound.dispatch_control_message(
        c.message, static_cast<std::uint8_t>(TransportType::Ble));
    const auto warnings = f.log.of<event::SecurityWarning>();
    if (c.refused_at_the_link) {
      EXPECT_EQ(out.kind, DispatchOutcome::Kind::Rejected);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].reason_code, SecurityWarningKind::TransportIdentityMismatch);
    } else {
      // The outcome kind is left open here: passing the link check does not mean that a body of
      // "{}" can be opened.
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// None of these frames is signed, so each is refused unless the exception for relay group frames
// applies. The link identity is judged before the missing signature: mallory at hop 0 gives
// TransportIdentityMismatch although the frame is unsigned too, while at hop 1 the comparison is
// skipped and UnsignedControlRejected remains.
TEST(ControlAdmission, UnsignedFramesAndTheirWarnings) {
  struct Case {
    const char* name;
    core::Message message;
    TransportType arrived_on;
    bool require_identity;
    bool admitted;
    // Empty means that no warning may be raised at all, which is expected just for the admitted
    // row.
    std::optional<SecurityWarningKind> warning;
  };
  // The second row is the one that passes: a group frame over Internet, with no link peer and no
  // identity required. The three rows after it change one of these conditions at a time, and each
  // change is enough for a refusal.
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
    const AdmissionOutcome out = f.core->owners().inbound.admit_control_message(c.message, c.arrived_on);
    EXPECT_EQ(out.admitted, c.admitted);
    // Holds for the admitted row as well: a frame let in by the exception is still reported as
    // unsigned and without a signed timestamp, so a caller can tell it from a verified one.
    EXPECT_FALSE(out.is_signed);
    EXPECT_EQ(out.signed_timestamp, std::nullopt);
    const auto warnings = f.log.of<event::SecurityWarning>();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      // The warning names the sender the message claims, even where the link peer is mallory or
      // absent.
      EXPECT_EQ(warnings[0].peer_id, "bob");
      EXPECT_EQ(warnings[0].reason_code, *c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The same frame is sent twice through one core because the two reports are limited differently:
// the log gets a line for each dropped frame, two here, while the warning event is raised once for
// the peer.
TEST(ControlAdmission, UnsignedRefusalTextAndOneWarningPerPeer) {
  testing::CoreFixture f;
  base::log::CaptureSink capture;
  const core::Message m = control("__READ_RECEIPT__{}", "bob");
  f.core->owners().inbound.admit_control_message(m, TransportType::Ble);
  f.core->owners().inbound.admit_control_message(m, TransportType::Ble);
  EXPECT_EQ(capture.with_message("Dropping unsigned control message: control traffic must be signed").size(), 2u);
  const auto warnings = f.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason,
            "Unsigned control message rejected: control traffic must carry a signature from the key its sender "
            "address derives from");
}

// Half a signature counts as a broken one, not as none, so the warning is ControlSignatureInvalid
// and not UnsignedControlRejected. With both fields present the signature is decoded before the
// key: the last row has a decodable signature, "AAAA", and so gets as far as the key's "!!".
TEST(ControlAdmission, MalformedSignatureFieldsAreRefused) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::string error_prefix;
  };
  // The long signature consists of valid base64 characters, so its length is what fails it:
  // 1'048'577 is one more than 1 MiB and no multiple of four.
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
    // Replaces the whole map, so the frame carries exactly the fields of its row.
    m.metadata = c.metadata;
    EXPECT_FALSE(f.core->owners().inbound.admit_control_message(m, TransportType::Ble).admitted);
    const auto lines = capture.with_message("Dropping control message: signature verification failed");
    ASSERT_EQ(lines.size(), 1u);
    const std::string* error = lines[0].field("error");
    ASSERT_NE(error, nullptr);
    // Compares the beginning only: the prefixes that end in a colon leave the detail after it
    // open.
    EXPECT_TRUE(error->starts_with(c.error_prefix)) << *error;
    ASSERT_EQ(f.log.of<event::SecurityWarning>().size(), 1u);
    EXPECT_EQ(f.log.of<event::SecurityWarning>()[0].reason_code, SecurityWarningKind::ControlSignatureInvalid);
  }
}

using Signer = testing::SigningPeer;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// The v2 form is judged by its stamp, within a window that is wider towards the past than the
// future and includes both edges. The v1 form gives no stamp to judge and is accepted as long as
// the peer has not proved v2.
TEST(ControlAdmission, SignedFramesByFormAndFreshness) {
  struct Case {
    const char* name;
    bool v2;
    std::int64_t offset_ms;  // the stamp minus the local clock
    bool enforce;
    bool admitted;
    // True if the outcome hands out a timestamp that passed the freshness check. The year-old v2
    // row shows the difference from timestamp_signed: its stamp is covered by the signature, but
    // with enforcement off it was not judged and is not handed out.
    bool has_timestamp;
    std::optional<SecurityWarningKind> warning;
    // The signature covers the stamp, enforced or not.
    bool timestamp_signed;
  };
  // With kDay at 86'400'000, a stamp 172'800'000 ms ahead still passes and 172'800'001 is stale;
  // likewise 2'592'000'000 ms behind passes and one more does not.
  const Case cases[] = {
      {"fresh v2", true, -1'000, true, true, true, std::nullopt, true},
      {"v2 exactly 48 h ahead", true, 2 * kDay, true, true, true, std::nullopt, true},
      {"v2 beyond 48 h ahead", true, 2 * kDay + 1, true, false, false, SecurityWarningKind::StaleControlFrame, false},
      {"v2 exactly 30 days old", true, -30 * kDay, true, true, true, std::nullopt, true},
      {"v2 older than 30 days", true, -30 * kDay - 1, true, false, false, SecurityWarningKind::StaleControlFrame,
       false},
      {"v2 a year old, not enforced", true, -365 * kDay, false, true, false, std::nullopt, true},
      {"v1 from a peer never held to v2", false, -365 * kDay, true, true, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolConfig config = testing::valid_config();
    config.enforce_control_freshness = c.enforce;
    testing::CoreFixture f(config);
    Signer s(7);
    // The edge rows lie one millisecond apart, so they hold only while this clock stands still
    // between this reading and the admission.
    const std::int64_t now = f.env->wall_clock_ms();
    const core::Message m = s.message("__PRESENCE__{}", now + c.offset_ms, c.v2);
    const AdmissionOutcome out = f.core->owners().inbound.admit_control_message(m, TransportType::Ble);
    EXPECT_EQ(out.admitted, c.admitted);
    // For refused rows the test leaves is_signed open.
    if (c.admitted) {
      EXPECT_TRUE(out.is_signed);
    }
    EXPECT_EQ(out.signed_timestamp.has_value(), c.has_timestamp);
    EXPECT_EQ(out.timestamp_signed, c.timestamp_signed);
    if (c.has_timestamp) {
      // The value handed out is the sender's own stamp, not the local time of arrival.
      EXPECT_EQ(*out.signed_timestamp, static_cast<std::uint64_t>(m.timestamp));
    }
    const auto warnings = f.log.of<event::SecurityWarning>();
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(warnings[0].reason_code, *c.warning);
    }
    // A verified signature proves the peer signs, before the freshness rules.
    EXPECT_TRUE(f.core->owners().peers.is_encryption_capable_peer(s.address));
  }
}

// The order of the three frames is the test. The v2 frame proves that the peer can sign the fresh
// form, and from then on its v1 presence frame is refused, though the table above admits a v1
// frame from an unproved peer. A key package in v1 form still passes.
TEST(ControlAdmission, PeerHeldToTheFreshFormCannotDowngradeSaveForKeyPackages) {
  ProtocolConfig config = testing::valid_config();
  config.enforce_control_freshness = true;
  testing::CoreFixture f(config);
  Signer s(9);
  const std::int64_t now = f.env->wall_clock_ms();
  EXPECT_TRUE(f.core->owners().inbound.admit_control_message(s.message("__PRESENCE__{}", now, true), TransportType::Ble).admitted);
  EXPECT_FALSE(f.core->owners().inbound.admit_control_message(s.message("__PRESENCE__{}", now, false), TransportType::Ble).admitted);
  // Has to follow the v2 frame: before it, a v1 frame would be admitted whatever its content, and
  // the exception would not show. The package comes without a signed timestamp, so its age remains
  // unknown to the caller.
  const AdmissionOutcome kp =
      f.core->owners().inbound.admit_control_message(s.message("__MLS_KEY_PKG__{}", now, false), TransportType::Ble);
  EXPECT_TRUE(kp.admitted);
  EXPECT_FALSE(kp.signed_timestamp);
  const auto warnings = f.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason,
            "Control message refused as a downgrade: this peer has proved it signs the payload that states freshness, "
            "so one that does not is either a recording or a stripped signature");
}

// Both signature fields are present and decodable in all rows, so the refusal comes from checking
// them. The rows hold functions because a message has to be signed by the row's signer and stamped
// from the clock of the row's fixture, and neither exists until the loop runs.
TEST(ControlAdmission, SignaturesThatDoNotBindTheSenderAreRefused) {
  struct Case {
    const char* name;
    std::function<core::Message(Signer&, std::int64_t)> make;
    std::string error_prefix;
    // Set where key and sender address do not belong together, which raises a warning of its own
    // before the general one.
    bool address_warning;
  };
  const Case cases[] = {
      {"tampered content",
       [](Signer& s, std::int64_t now) {
         // Signed first and edited afterwards, so the signature still covers the old content.
         core::Message m = s.message("__PRESENCE__{}", now, true);
         m.content = "__PRESENCE__{\"x\":1}";
         return m;
       },
       "Control message signature verification failed", false},
      {"key of another address",
       [](Signer& s, std::int64_t now) { return s.message("__PRESENCE__{}", now, true, Signer(3).address); },
       "Sender address mismatch: '", true},
      {"sender is no address",
       [](Signer& s, std::int64_t now) { return s.message("__PRESENCE__{}", now, true, std::string("carol")); },
       "Control message sender 'carol' is not an address: ", true},
      {"key of the wrong length",
       [](Signer& s, std::int64_t now) {
         core::Message m = s.message("__PRESENCE__{}", now, true);
         // "AAAA" is valid base64 for three bytes, while an Ed25519 public key has 32. It
         // therefore passes decoding and fails in verification, unlike the "!!" of the malformed
         // fields test.
         m.metadata["__ctrl_pk"] = "AAAA";
         return m;
       },
       "Signature verification error: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture f;
    Signer s(5);
    base::log::CaptureSink capture;
    const core::Message m = c.make(s, f.env->wall_clock_ms());
    EXPECT_FALSE(f.core->owners().inbound.admit_control_message(m, TransportType::Ble).admitted);
    const auto lines = capture.with_message("Dropping control message: signature verification failed");
    ASSERT_EQ(lines.size(), 1u);
    const std::string* error = lines[0].field("error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->starts_with(c.error_prefix)) << *error;
    std::vector<SecurityWarningKind> kinds;
    for (const auto& w : f.log.of<event::SecurityWarning>()) kinds.push_back(w.reason_code);
    // The lists are compared in order, so the address warning must come first. It also shows that
    // one warning about a message does not suppress a second one of another kind.
    std::vector<SecurityWarningKind> want;
    if (c.address_warning) want.push_back(SecurityWarningKind::SenderAddressMismatch);
    want.push_back(SecurityWarningKind::ControlSignatureInvalid);
    EXPECT_EQ(kinds, want);
    // The counterpart of the check after a verified signature. The peer asked about is the claimed
    // sender, so in the row with another address a signature by one key does not mark the owner of
    // another.
    EXPECT_FALSE(f.core->owners().peers.is_encryption_capable_peer(m.sender.as_str()));
  }
}

}  // namespace
}  // namespace kestrane::protocol
