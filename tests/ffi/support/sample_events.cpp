#include "sample_events.h"

#include <cmath>
#include <limits>

#include "core/forward_info.h"
#include "core/identifier.h"
#include "core/media_metadata.h"
#include "core/presence_status.h"
#include "core/reply_context.h"
#include "core/transport_error_code.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::ffi::testing {
namespace {

using namespace protocol::event;  // NOLINT(google-build-using-namespace)
using protocol::ProtocolEvent;

// The parse result is dereferenced unchecked, so the names passed in must be valid user ids.
core::UserId user(std::string_view s) { return *core::UserId::parse(s); }

// The message id is likewise dereferenced without a check and has to stay a well-formed id.
core::ForwardInfo forward() {
  core::ForwardInfo f{user("carol"), *core::parse_message_id("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"), 1700000000000, 2};
  return f;
}

// The quotation marks and the line break in the text have to be escaped inside a JSON string, so
// this record exercises that wherever it is nested.
core::ReplyContext reply() {
  return core::ReplyContext{user("bob"), "see \"this\"\nline", 1699999999000, std::string("photo"), std::string("image")};
}

// A received file's bytes, in two parts: its text joins them.
FileData file_bytes(std::string_view text) {
  const std::size_t half = text.size() / 2;
  return FileData({base::Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(half)),
                   base::Bytes(text.begin() + static_cast<std::ptrdiff_t>(half), text.end())});
}

// Members are set by name here, so a member that is not mentioned keeps its default.
core::MediaMetadata media() {
  core::MediaMetadata m;
  m.mime_type = "image/jpeg";
  m.file_name = "harbour.jpg";
  m.file_size = 48213;
  m.duration_ms = 1500;
  m.width = 1024;
  m.height = 768;
  m.media_id = "media-7";
  return m;
}

// A constant id rather than a generated one, because a fresh id would change the output on each
// run.
const char* const kMsg = "0b7e2c1a-93f4-4d2e-b1a8-5c6d7e8f9a0b";

}  // namespace

std::vector<ProtocolEvent> sample_events() {
  std::vector<ProtocolEvent> v;
  v.emplace_back(MessageSent{kMsg, "alice", "bob", "hi \x01 there", "high", true, 1700000000123, 42, forward()});
  v.emplace_back(MessageReceived{kMsg, "bob", "alice", "hello", 3, "ble", 1700000000456, 43, std::string("r-1"), reply(),
                                 "text", media(), forward(), true, "com.example.chat"});
  v.emplace_back(MessageDelivered{kMsg, 250, 2, "internet"});
  v.emplace_back(MessageFailed{kMsg, "retry_exhausted", 10});
  v.emplace_back(MessageDecryptionFailed{kMsg, "bob", protocol::DecryptionErrorCode::InvalidCiphertext, "bad tag"});
  v.emplace_back(TransportSwitched{std::string("BLE"), "Internet", "link lost"});
  v.emplace_back(RelayPromoted{5, std::uint8_t{80}});
  v.emplace_back(RelayDemoted{"battery"});
  v.emplace_back(NeighborDiscovered{"peer-1", "BLE", std::int16_t{-67}});
  v.emplace_back(NeighborLost{"peer-1"});
  v.emplace_back(IdentityReady{"kst1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpq"});
  v.emplace_back(NetworkMetrics{4, 1, 0.75f, 120});
  v.emplace_back(FileProgress{"file_1", 3, 10, 30});
  v.emplace_back(FileReceived{"file_1", "notes.txt", 11, "bob", "file", media(), file_bytes("hello world"), 1700000000789,
                              std::string("caption"), std::string("r-2"), reply(), forward(), std::string("com.example")});
  v.emplace_back(FileReceiveFailed{"file_2", "big.bin", "bob", "checksum_mismatch"});
  v.emplace_back(MediaSent{"file_3", "image", "bob"});
  v.emplace_back(MediaSendFailed{"file_4", "bob", "too_large"});
  v.emplace_back(MessageDeferred{kMsg, "bob", "session_pending", 1, std::int64_t{1700000005000}});
  v.emplace_back(MessageRetrying{kMsg, "bob", 2, 1700000009000});
  v.emplace_back(MessageUndeliverable{kMsg, "bob", "expired", std::string("file_5")});
  v.emplace_back(MediaResendRequired{"file_6", "bob", "clip.mp4", 1048576, std::string("com.example")});
  v.emplace_back(AckEvicted{kMsg, "low", "capacity"});
  v.emplace_back(FragmentAssemblyEvicted{kMsg, 40, "capacity"});
  v.emplace_back(RelayDemotedBattery{15, 30});
  v.emplace_back(SecureSessionEstablished{"bob", "g-1", true, false});
  v.emplace_back(SecureSessionFailed{"bob", "no key package"});
  v.emplace_back(ConvergenceDiag{"welcome", "bob", "retrying"});
  v.emplace_back(WelcomeSendAttempted{"bob", kMsg, "g-1", 1});
  v.emplace_back(WelcomeSendSucceeded{"bob", kMsg, "g-1", 1});
  v.emplace_back(WelcomeSendFailed{"bob", kMsg, "g-1", 2, core::TransportErrorCode::PeerDisconnected,
                                   std::string("link down"), true, std::int64_t{1700000010000}});
  v.emplace_back(WelcomeSendExpired{"bob", kMsg, 5, core::TransportErrorCode::RetryExhausted});
  v.emplace_back(ConnectionRequestReceived{"bob", "Bob", 1700000000001, base::Bytes{0, 127, 255}, std::string("hey")});
  v.emplace_back(ConnectionRequestUndeliverable{"bob", kMsg, "expired"});
  v.emplace_back(ConnectionAccepted{"bob", "Bob", 1700000000002, base::Bytes{1, 2}});
  v.emplace_back(ConnectionRejected{"bob"});
  v.emplace_back(ConnectionRequestCancelled{"bob"});
  v.emplace_back(GroupCreated{"g-1", "Hikers"});
  v.emplace_back(GroupMessageReceived{"g-1", "bob", "on my way", "2026-12-15T06:00:00Z", kMsg, std::string("r-3"),
                                      forward(), media(), std::string("text")});
  v.emplace_back(GroupMemberAdded{"g-1", "carol", "alice", std::string("Hikers"), true});
  v.emplace_back(GroupMemberRemoved{"g-1", "carol", "alice", false});
  v.emplace_back(GroupInfo{"g-1", "Hikers", "alice", "2026-12-01T00:00:00Z",
                           {{"alice", "admin", "2026-12-01T00:00:00Z"}, {"bob", "member", "2026-12-02T00:00:00Z"}}});
  v.emplace_back(UserGroups{{{"g-1", "Hikers", "2026-12-01T00:00:00Z"}}});
  v.emplace_back(GroupError{"not a member", std::string("g-2")});
  v.emplace_back(GroupRelaySyncChanged{"g-1", true, "registered"});
  v.emplace_back(UsernameResolved{"bob", {{"kst1bob", "ab12", 1700000000000}}, 1, 0});
  v.emplace_back(GroupMessageSent{"g-1", {kMsg, "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}, 3});
  v.emplace_back(GroupMessagePartialFailure{"g-1", {"carol"}, {"bob"}});
  v.emplace_back(GroupMessageDeliveryReport{"g-1", kMsg, {"bob"}, {"carol"}, {}});
  v.emplace_back(GroupRichExtrasDropped{"g-1", {"dave"}});
  v.emplace_back(GroupUnauthorizedMembershipChange{"g-1", "mallory", {"eve"}, {"bob"}, "not an admin", true});
  v.emplace_back(GroupEpochForkDetected{"g-1", std::uint64_t{7}});
  v.emplace_back(GroupEpochForkResolved{"g-1", 8, {"carol"}});
  v.emplace_back(GroupRoleChanged{"g-1", "bob", "admin", "alice"});
  v.emplace_back(GroupRenamed{"g-1", "Climbers", std::string("Hikers"), "alice"});
  v.emplace_back(ServiceDiscovered{"q-1", "weather", "1.2", "peer-2", {{"units", "metric"}, {"area", "coast"}}, 2});
  v.emplace_back(ServiceRequestReceived{"req-1", "weather", "forecast", "{\"day\":1}", "bob"});
  v.emplace_back(ServiceResponseReceived{"req-1", "weather", "ok", "sunny", "peer-2"});
  v.emplace_back(PresenceUpdated{"bob", core::PresenceStatus::Away, 1700000000003, std::int64_t{1699999990000},
                                 protocol::PresenceSource::Internet});
  v.emplace_back(TypingIndicatorReceived{"bob", "conv-1", true, 1700000000004});
  v.emplace_back(ReadReceiptReceived{"bob", {kMsg}, 1700000000005});
  v.emplace_back(DorsScoreUpdated{{{"BLE", 0.5f}, {"Internet", 1.0f}}});
  v.emplace_back(DorsTransportSelected{std::string("BLE"), "Internet", protocol::DorsReasonCode::PrimarySelected, 0.9f});
  v.emplace_back(DorsTransportSwitched{std::string("BLE"), "WiFiDirect", protocol::DorsReasonCode::EscalationApplied,
                                       std::string("congestion")});
  v.emplace_back(DorsEscalationTriggered{protocol::DorsEscalationPhase::Applied, "BLE", "WiFiDirect",
                                         protocol::DorsEscalationReason::Congestion, std::string("backlog 60")});
  v.emplace_back(SecurityWarning{"bob", protocol::SecurityWarningKind::ControlSignatureInvalid, "bad signature"});
  v.emplace_back(MessageRelayed{kMsg, "bob", "carol", 2, 5});
  v.emplace_back(UserBlocked{"mallory"});
  v.emplace_back(UserUnblocked{"mallory"});
  v.emplace_back(DataChanged{"space-1", "doc-1", 512, protocol::DocChangedBy::Peer});
  v.emplace_back(DataDocRemoved{"space-1", "doc-1", protocol::DocRemovedBy::Peer});
  v.emplace_back(DataDocSizeWarning{"space-1", "doc-1", 900000, 1000000});
  v.emplace_back(DataAttachmentRequested{"space-1", "peer-2", "b3c4"});
  v.emplace_back(DataAttachmentReceived{"space-1", "peer-2", "b3c4", "AAEC"});
  v.emplace_back(DataAttachmentUnavailable{"space-1", "peer-2", "b3c4", "not_found"});
  v.emplace_back(DataDocUnsyncable{"space-1", "doc-1", 2000000, "too_large"});
  v.emplace_back(GroupControlDropped{"g-1", "alice", "rename", "stamped_ahead", "bob"});

  // Optional members absent: null where the form says null, left out elsewhere.
  v.emplace_back(MessageSent{kMsg, "alice", "bob", "", "low", false, 0, 0, std::nullopt});
  v.emplace_back(TransportSwitched{std::nullopt, "Internet", "first"});
  v.emplace_back(RelayPromoted{2, std::nullopt});
  v.emplace_back(NeighborDiscovered{"peer-1", "Internet", std::nullopt});
  v.emplace_back(NetworkMetrics{0, 0, std::numeric_limits<float>::quiet_NaN(), 0});
  v.emplace_back(FileReceived{"file_1", "notes.txt", 11, "bob", "file", std::nullopt, file_bytes("hi"), std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  v.emplace_back(MessageDeferred{kMsg, "bob", "session_pending", 0, std::nullopt});
  v.emplace_back(WelcomeSendFailed{"bob", kMsg, "g-1", 1, core::TransportErrorCode::Timeout, std::nullopt, false,
                                   std::nullopt});
  v.emplace_back(GroupEpochForkDetected{"g-1", std::nullopt});
  v.emplace_back(GroupRenamed{"g-1", "Climbers", std::nullopt, "alice"});
  v.emplace_back(GroupMessageSent{"g-1", {}, 0});
  v.emplace_back(DorsScoreUpdated{{}});
  v.emplace_back(DorsTransportSelected{std::nullopt, "BLE", protocol::DorsReasonCode::InitialSelection, 1.0f});
  v.emplace_back(GroupControlDropped{"g-1", "bob", "role_change", "superseded", std::nullopt});
  return v;
}

}  // namespace kestrane::ffi::testing
