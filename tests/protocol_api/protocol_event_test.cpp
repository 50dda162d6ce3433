/*
 * Pins down how ProtocolEvent, the wrapper that holds one event of any kind, names, prints and
 * copies what it holds. A hand-written table gives the expected names and diagnostic text for each
 * kind, and the first test walks it in step with events built from the EventKinds type list, so
 * enumerators, type list and table must keep one common order. Further tests fill events with real
 * values to see what the diagnostic text shows and hides. The last ones cover clone, assignment
 * and moves between kinds, where the held data must neither be shared nor lost, and the fixed
 * texts of the enumerations.
 */
#include "protocol_api/event/protocol_event.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "core/reply_context.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::protocol {
namespace {

// What one kind is expected to answer when it holds nothing but defaults. The expectations are
// written out as literals instead of being computed from the code under test, so a changed name or
// field shows up as a mismatch here.
struct KindRow {
  EventKind kind;
  const char* json_type;
  // Spelled out beside json_type because neither name can be derived from the other:
  // "group_message_delivery_report" goes with "protocol.group.delivery_report", and
  // "typing_indicator_received" with "protocol.typing.received".
  const char* telemetry_name;
  const char* redacted;  // diagnostic form of the event with every field at its default
};

// The position of a row matters: row i must describe the kind whose enumerator has the value i, so
// MessageDecryptionFailed in row 4 must have the value 4. A new kind needs its row at the same
// place as in the enumeration and in EventKinds, or the rows after it stop matching. The last
// column also fixes the defaults, and not all of them are zero: MessageDecryptionFailed and
// SecurityWarning start with count 1. Identifiers print as redacted even when empty, and an
// optional value without content prints as None.
const KindRow kRows[] = {
    {EventKind::MessageSent, "message_sent", "protocol.message.sent", "MessageSent { message_id: \"\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", content: [REDACTED 0 bytes], priority: \"\", requires_ack: false, timestamp: 0, lamport_clock: 0, forward_info: false }"},
    {EventKind::MessageReceived, "message_received", "protocol.message.received", "MessageReceived { message_id: \"\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", content: [REDACTED 0 bytes], hop_count: 0, transport: \"\", timestamp: 0, lamport_clock: 0, reply_to_msg: \"[REDACTED]\", reply_context: false, content_type: \"\", forward_info: false, encrypted: false, app_id: \"\" }"},
    {EventKind::MessageDelivered, "message_delivered", "protocol.message.delivered", "MessageDelivered { message_id: \"\", latency_ms: 0, hop_count: 0, transport: \"\" }"},
    {EventKind::MessageFailed, "message_failed", "protocol.message.failed", "MessageFailed { message_id: \"\", reason: \"\", retry_count: 0 }"},
    {EventKind::MessageDecryptionFailed, "message_decryption_failed", "protocol.message.decryption_failed", "MessageDecryptionFailed { message_id: \"\", sender: \"[REDACTED]\", code: InvalidPayload, reason: \"\", count: 1 }"},
    {EventKind::TransportSwitched, "transport_switched", "protocol.transport.switched", "TransportSwitched { from: None, to: \"\", reason: \"\" }"},
    {EventKind::RelayPromoted, "relay_promoted", "protocol.relay.promoted", "RelayPromoted { connection_count: 0, battery_level: None }"},
    {EventKind::RelayDemoted, "relay_demoted", "protocol.relay.demoted", "RelayDemoted { reason: \"\" }"},
    {EventKind::NeighborDiscovered, "neighbor_discovered", "protocol.neighbor.discovered", "NeighborDiscovered { peer_id: \"[REDACTED]\", transport: \"\", rssi: None }"},
    {EventKind::NeighborLost, "neighbor_lost", "protocol.neighbor.lost", "NeighborLost { peer_id: \"[REDACTED]\" }"},
    {EventKind::IdentityReady, "identity_ready", "protocol.identity.ready", "IdentityReady { address: \"[REDACTED]\" }"},
    {EventKind::NetworkMetrics, "network_metrics", "protocol.network.metrics", "NetworkMetrics { neighbor_count: 0, relay_count: 0, delivery_ratio: 0.0, avg_latency_ms: 0 }"},
    {EventKind::FileProgress, "file_progress", "protocol.file.progress", "FileProgress { file_id: \"\", chunks_sent: 0, total_chunks: 0, percentage: 0 }"},
    {EventKind::FileReceived, "file_received", "protocol.file.received", "FileReceived { file_id: \"\", file_name: \"\", file_size: 0, sender: \"[REDACTED]\", content_type: \"\", file_data: [0 bytes base64], timestamp: None, caption: false, reply_to_msg: \"[REDACTED]\", reply_context: false, forward_info: false, app_id: None }"},
    {EventKind::FileReceiveFailed, "file_receive_failed", "protocol.file.receive_failed", "FileReceiveFailed { file_id: \"\", file_name: \"\", sender: \"[REDACTED]\", reason: \"\" }"},
    {EventKind::MediaSent, "media_sent", "protocol.media.sent", "MediaSent { file_id: \"\", content_type: \"\", recipient: \"[REDACTED]\" }"},
    {EventKind::MediaSendFailed, "media_send_failed", "protocol.media.send_failed", "MediaSendFailed { file_id: \"\", recipient: \"[REDACTED]\", reason: \"\" }"},
    {EventKind::MessageDeferred, "message_deferred", "protocol.message.deferred", "MessageDeferred { message_id: \"\", recipient: \"[REDACTED]\", reason: \"\", retry_count: 0, next_retry_at: None }"},
    {EventKind::MessageRetrying, "message_retrying", "protocol.message.retrying", "MessageRetrying { message_id: \"\", recipient: \"[REDACTED]\", retry_count: 0, next_retry_at: 0 }"},
    {EventKind::MessageUndeliverable, "message_undeliverable", "protocol.message.undeliverable", "MessageUndeliverable { message_id: \"\", recipient: \"[REDACTED]\", reason: \"\", file_id: None }"},
    {EventKind::MediaResendRequired, "media_resend_required", "protocol.media.resend_required", "MediaResendRequired { file_id: \"\", recipient: \"[REDACTED]\", file_name: \"\", file_size: 0, app_id: None }"},
    {EventKind::AckEvicted, "ack_evicted", "protocol.ack.evicted", "AckEvicted { message_id: \"\", priority: \"\", reason: \"\" }"},
    {EventKind::FragmentAssemblyEvicted, "fragment_assembly_evicted", "protocol.fragment.assembly_evicted", "FragmentAssemblyEvicted { message_id: \"\", completion_percent: 0, reason: \"\" }"},
    {EventKind::RelayDemotedBattery, "relay_demoted_battery", "protocol.relay.demoted_battery", "RelayDemotedBattery { battery_level: 0, min_required: 0 }"},
    {EventKind::SecureSessionEstablished, "secure_session_established", "protocol.secure_session.established", "SecureSessionEstablished { peer_id: \"[REDACTED]\", group_id: \"\", is_session: false, initiated_by_local: false }"},
    {EventKind::SecureSessionFailed, "secure_session_failed", "protocol.secure_session.failed", "SecureSessionFailed { peer_id: \"[REDACTED]\", reason: \"\" }"},
    {EventKind::ConvergenceDiag, "convergence_diag", "protocol.convergence.diag", "ConvergenceDiag { stage: \"\", peer_id: \"[REDACTED]\", detail: \"\" }"},
    {EventKind::WelcomeSendAttempted, "welcome_send_attempted", "protocol.welcome.send_attempted", "WelcomeSendAttempted { peer_id: \"[REDACTED]\", message_id: \"\", group_id: \"\", attempt: 0 }"},
    {EventKind::WelcomeSendSucceeded, "welcome_send_succeeded", "protocol.welcome.send_succeeded", "WelcomeSendSucceeded { peer_id: \"[REDACTED]\", message_id: \"\", group_id: \"\", attempt: 0 }"},
    {EventKind::WelcomeSendFailed, "welcome_send_failed", "protocol.welcome.send_failed", "WelcomeSendFailed { peer_id: \"[REDACTED]\", message_id: \"\", group_id: \"\", attempt: 0, reason_code: TransportUnavailable, transport_error: None, retryable: false, next_retry_at: None }"},
    {EventKind::WelcomeSendExpired, "welcome_send_expired", "protocol.welcome.send_expired", "WelcomeSendExpired { peer_id: \"[REDACTED]\", message_id: \"\", attempt: 0, reason_code: TransportUnavailable }"},
    {EventKind::ConnectionRequestReceived, "connection_request_received", "protocol.connection.request_received", "ConnectionRequestReceived { sender: \"[REDACTED]\", sender_name: \"[REDACTED]\", timestamp: 0, has_key_package: false, has_initial_message: false }"},
    {EventKind::ConnectionRequestUndeliverable, "connection_request_undeliverable", "protocol.connection.request_undeliverable", "ConnectionRequestUndeliverable { recipient: \"[REDACTED]\", message_id: \"\", reason: \"\" }"},
    {EventKind::ConnectionAccepted, "connection_accepted", "protocol.connection.accepted", "ConnectionAccepted { accepted_by: \"[REDACTED]\", accepted_by_name: \"[REDACTED]\", timestamp: 0, has_key_package: false }"},
    {EventKind::ConnectionRejected, "connection_rejected", "protocol.connection.rejected", "ConnectionRejected { rejected_by: \"[REDACTED]\" }"},
    {EventKind::ConnectionRequestCancelled, "connection_request_cancelled", "protocol.connection.request_cancelled", "ConnectionRequestCancelled { cancelled_by: \"[REDACTED]\" }"},
    {EventKind::GroupCreated, "group_created", "protocol.group.created", "GroupCreated { group_id: \"\", name: \"\" }"},
    {EventKind::GroupMessageReceived, "group_message_received", "protocol.group.message_received", "GroupMessageReceived { group_id: \"\", sender: \"[REDACTED]\", content: [REDACTED 0 bytes], forward_info: false }"},
    {EventKind::GroupMemberAdded, "group_member_added", "protocol.group.member_added", "GroupMemberAdded { group_id: \"\", user_id: \"[REDACTED]\", added_by: \"[REDACTED]\", group_name: None, authorized: None }"},
    {EventKind::GroupMemberRemoved, "group_member_removed", "protocol.group.member_removed", "GroupMemberRemoved { group_id: \"\", user_id: \"[REDACTED]\", removed_by: \"[REDACTED]\", authorized: None }"},
    {EventKind::GroupInfo, "group_info", "protocol.group.info", "GroupInfo { group_id: \"\", name: \"\", created_by: \"[REDACTED]\", created_at: \"\", members_count: 0 }"},
    {EventKind::UserGroups, "user_groups", "protocol.group.user_groups", "UserGroups { groups_count: 0 }"},
    {EventKind::GroupError, "group_error", "protocol.group.error", "GroupError { reason: \"\", group_id: None }"},
    {EventKind::GroupRelaySyncChanged, "group_relay_sync_changed", "protocol.group.relay_sync_changed", "GroupRelaySyncChanged { group_id: \"\", synced: false, reason: \"\" }"},
    {EventKind::UsernameResolved, "username_resolved", "protocol.username.resolved", "UsernameResolved { username: \"<redacted>\", claim_count: 0, rejected: 0, truncated: 0 }"},
    {EventKind::GroupMessageSent, "group_message_sent", "protocol.group.message_sent", "GroupMessageSent { group_id: \"\", message_count: 0, member_count: 0 }"},
    {EventKind::GroupMessagePartialFailure, "group_message_partial_failure", "protocol.group.message_partial_failure", "GroupMessagePartialFailure { group_id: \"\", failed_count: 0, succeeded_count: 0 }"},
    {EventKind::GroupMessageDeliveryReport, "group_message_delivery_report", "protocol.group.delivery_report", "GroupMessageDeliveryReport { group_id: \"\", message_id: \"\", delivered_count: 0, pushed_count: 0, missed_reissued_count: 0 }"},
    {EventKind::GroupRichExtrasDropped, "group_rich_extras_dropped", "protocol.group.rich_extras_dropped", "GroupRichExtrasDropped { group_id: \"\", unknown_count: 0 }"},
    {EventKind::GroupUnauthorizedMembershipChange, "group_unauthorized_membership_change", "protocol.group.unauthorized_membership_change", "GroupUnauthorizedMembershipChange { group_id: \"\", committer: \"[REDACTED]\", added_count: 0, removed_count: 0, reason: \"\", enforced: false }"},
    {EventKind::GroupEpochForkDetected, "group_epoch_fork_detected", "protocol.group.epoch_fork_detected", "GroupEpochForkDetected { group_id: \"\", local_epoch: None }"},
    {EventKind::GroupEpochForkResolved, "group_epoch_fork_resolved", "protocol.group.epoch_fork_resolved", "GroupEpochForkResolved { group_id: \"\", resolved_epoch: 0, failed_members: [] }"},
    {EventKind::GroupRoleChanged, "group_role_changed", "protocol.group.role_changed", "GroupRoleChanged { group_id: \"\", user_id: \"[REDACTED]\", new_role: \"\", changed_by: \"[REDACTED]\" }"},
    {EventKind::GroupRenamed, "group_renamed", "protocol.group.renamed", "GroupRenamed { group_id: \"\", new_name: \"\", renamed_by: \"[REDACTED]\" }"},
    {EventKind::ServiceDiscovered, "service_discovered", "protocol.service.discovered", "ServiceDiscovered { query_id: \"\", service_id: \"\", version: \"\", provider_peer_id: \"[REDACTED]\", capabilities_count: 0, hop_count: 0 }"},
    {EventKind::ServiceRequestReceived, "service_request_received", "protocol.service.request_received", "ServiceRequestReceived { request_id: \"\", service_id: \"\", method: \"\", body: [REDACTED 0 bytes], sender: \"[REDACTED]\" }"},
    {EventKind::ServiceResponseReceived, "service_response_received", "protocol.service.response_received", "ServiceResponseReceived { request_id: \"\", service_id: \"\", status: \"\", body: [REDACTED 0 bytes], provider_peer_id: \"[REDACTED]\" }"},
    {EventKind::PresenceUpdated, "presence_updated", "protocol.presence.updated", "PresenceUpdated { peer_id: \"[REDACTED]\", status: Online, timestamp: 0, last_seen_ms: None, source: Internet }"},
    {EventKind::TypingIndicatorReceived, "typing_indicator_received", "protocol.typing.received", "TypingIndicatorReceived { sender: \"[REDACTED]\", conversation_id: \"[REDACTED]\", is_typing: false, timestamp: 0 }"},
    {EventKind::ReadReceiptReceived, "read_receipt_received", "protocol.read_receipt.received", "ReadReceiptReceived { sender: \"[REDACTED]\", message_count: 0, timestamp: 0 }"},
    {EventKind::DorsScoreUpdated, "dors_score_updated", "protocol.dors.score_updated", "DorsScoreUpdated { scores: [] }"},
    {EventKind::DorsTransportSelected, "dors_transport_selected", "protocol.dors.transport_selected", "DorsTransportSelected { from: None, transport: \"\", reason_code: InitialSelection, score: 0.0 }"},
    {EventKind::DorsTransportSwitched, "dors_transport_switched", "protocol.dors.transport_switched", "DorsTransportSwitched { from: None, to: \"\", reason_code: InitialSelection, reason_detail: None }"},
    {EventKind::DorsEscalationTriggered, "dors_escalation_triggered", "protocol.dors.escalation_triggered", "DorsEscalationTriggered { phase: Triggered, from: \"\", to: \"\", reason_code: FallbackSuccess, reason_detail: None }"},
    {EventKind::SecurityWarning, "security_warning", "protocol.security.warning", "SecurityWarning { peer_id: \"[REDACTED]\", reason_code: SenderAddressMismatch, reason: \"\", count: 1 }"},
    {EventKind::MessageRelayed, "message_relayed", "protocol.message.relayed", "MessageRelayed { message_id: \"\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", hop_count: 0, remaining_ttl: 0 }"},
    {EventKind::UserBlocked, "user_blocked", "protocol.user.blocked", "UserBlocked { user_id: \"[REDACTED]\" }"},
    {EventKind::UserUnblocked, "user_unblocked", "protocol.user.unblocked", "UserUnblocked { user_id: \"[REDACTED]\" }"},
    {EventKind::DataChanged, "data_changed", "protocol.data.changed", "DataChanged { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", delta_bytes: 0, by: Local }"},
    {EventKind::DataDocRemoved, "data_doc_removed", "protocol.data.doc_removed", "DataDocRemoved { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", by: Local }"},
    {EventKind::DataDocSizeWarning, "data_doc_size_warning", "protocol.data.doc_size_warning", "DataDocSizeWarning { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", compacted_bytes: 0, cap_bytes: 0 }"},
    {EventKind::DataAttachmentRequested, "data_attachment_requested", "protocol.data.attachment_requested", "DataAttachmentRequested { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"\" }"},
    {EventKind::DataAttachmentReceived, "data_attachment_received", "protocol.data.attachment_received", "DataAttachmentReceived { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"\", data: [0 base64 chars] }"},
    {EventKind::DataAttachmentUnavailable, "data_attachment_unavailable", "protocol.data.attachment_unavailable", "DataAttachmentUnavailable { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"\", reason: \"\" }"},
    {EventKind::DataDocUnsyncable, "data_doc_unsyncable", "protocol.data.doc_unsyncable", "DataDocUnsyncable { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", bytes: 0, reason: \"\" }"},
    {EventKind::GroupControlDropped, "group_control_dropped", "protocol.group.control_dropped", "GroupControlDropped { group_id: \"\", sender: \"[REDACTED]\", control: \"\", reason: \"\", refused_by: \"[REDACTED]\" }"},
};

// The argument is only a tag: its value is never read, and it serves to let the compiler deduce
// the pack of event types from EventKinds. The caller therefore names no kind, and a type added to
// that list is picked up here without an edit.
template <class... Kinds>
std::vector<ProtocolEvent> one_of_each(EventKindList<Kinds...>) {
  // Kinds{} value-initializes each event, which gives the defaults that the redacted column
  // expects. The pack expands in list order, so the index in the vector is the position in
  // EventKinds. A vector built from a braced list copies its elements out of that list, so each
  // kind has already been through a copy of ProtocolEvent before the test looks at it.
  return {ProtocolEvent(Kinds{})...};
}

TEST(ProtocolEvents, EveryKindHasItsNamesAndRedactedForm) {
  const auto events = one_of_each(EventKinds{});
  // This has to stop the test and not merely record a failure: the loop below runs to
  // kEventKindCount and indexes kRows with it, so a table with fewer rows would be read past its
  // end.
  ASSERT_EQ(std::size(kRows), kEventKindCount);
  std::set<std::string_view> json_types, telemetry_names;
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const KindRow& row = kRows[i];
    const ProtocolEvent& e = events[i];
    // The loop body is the same for each kind, so a failure inside it would not say which one is
    // meant. The trace adds the row's JSON name to the message.
    SCOPED_TRACE(row.json_type);
    // Two separate links are checked. This line ties the enumerator's number to the row's
    // position, and the next ties the event type at that position in EventKinds to the same
    // enumerator. If two types were swapped in the list only, this line would still pass and the
    // next would fail.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.json_type(), row.json_type);
    EXPECT_EQ(e.telemetry_name(), row.telemetry_name);
    EXPECT_EQ(e.redacted(), row.redacted);
    // Collects what the events themselves answered, not the table's columns. The sets hold views
    // that own no text, which works because the events vector lives until the end of the test.
    json_types.insert(e.json_type());
    telemetry_names.insert(e.telemetry_name());
  }
  // A set drops duplicates, so its size equals the number of kinds only if no two kinds share a
  // name. The comparisons in the loop cannot show this: two rows with the same name would match
  // two events that give the same name.
  EXPECT_EQ(json_types.size(), kEventKindCount);
  EXPECT_EQ(telemetry_names.size(), kEventKindCount);
}

// Fills one event with recognizable values and searches its diagnostic text both ways: what must
// be readable is looked for first, then what must not occur. Each expectation appends the whole
// text, so a failure can be understood without running the test again.
TEST(ProtocolEvents, RedactionHidesIdentifiersAndContentButShowsTheRest) {
  event::MessageReceived r;
  r.message_id = "0190a0b0-0000-7000-8000-000000000001";
  r.sender = "alice";
  r.recipient = "bob";
  r.content = "hello";
  r.hop_count = 2;
  r.transport = "ble";
  r.reply_to_msg = "m0";
  r.reply_context = core::ReplyContext{core::UserId::parse("quoted").value(), "", std::nullopt, std::nullopt, std::nullopt};
  // Holds an empty metadata object, so the field is present. The diagnostic form leaves this field
  // out altogether, which is why its name, and not some value, is among the strings searched for
  // below.
  r.media_metadata = core::MediaMetadata{};
  // The event is a temporary that is gone after this statement, so the text is kept in a string of
  // its own.
  const std::string text = ProtocolEvent(r).redacted();
  EXPECT_NE(text.find("message_id: \"0190a0b0-0000-7000-8000-000000000001\""), std::string::npos) << text;
  // Only the size of the content is shown: "hello" has five bytes. The default event in the table
  // prints 0 bytes in the same place.
  EXPECT_NE(text.find("content: [REDACTED 5 bytes]"), std::string::npos) << text;
  EXPECT_NE(text.find("reply_to_msg: \"[REDACTED]\""), std::string::npos) << text;
  // A reply context appears only as present or absent. It is set above, so the text says true,
  // where the default row in the table says false.
  EXPECT_NE(text.find("reply_context: true"), std::string::npos) << text;
  // A value used here must not occur in the text for an innocent reason, such as being part of a
  // field name or of the message id, or the search would report a leak that is not there. Keep
  // that in mind when choosing other sample values.
  for (const char* secret : {"alice", "bob", "hello", "m0", "media_metadata"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST(ProtocolEvents, DiagnosticValues) {
  // Each event in the list below turns into a ProtocolEvent without a cast, so the wrapper's
  // constructor must stay usable for implicit conversion.
  struct Case {
    ProtocolEvent event;
    const char* expected;
  };
  // Each case shows a formatting rule that defaults cannot show. Lists of failed and succeeded
  // members become counts, here 2 and 1, differing so that a swap would be noticed, while
  // failed_members is printed item by item. A present optional prints as Some(-60), and a whole
  // float keeps its decimal, as in 1.0. Quotes and newlines in a reason are escaped, so the text
  // stays on one line. GroupRenamed carries the old name "Old", which the text omits. Attachment
  // data is given by the length of its base64 text, 4 for "QUJD".
  const Case cases[] = {
      {event::UsernameResolved{"carol", {UsernameClaim{"kst1", "pk", 5}}, 1, 0},
       "UsernameResolved { username: \"<redacted>\", claim_count: 1, rejected: 1, truncated: 0 }"},
      {event::ConnectionRequestReceived{"dave", "Dave", 7, base::Bytes{1, 2}, std::nullopt},
       "ConnectionRequestReceived { sender: \"[REDACTED]\", sender_name: \"[REDACTED]\", timestamp: 7, "
       "has_key_package: true, has_initial_message: false }"},
      {event::GroupRenamed{"group:g", "New", "Old", "erin"},
       "GroupRenamed { group_id: \"group:g\", new_name: \"New\", renamed_by: \"[REDACTED]\" }"},
      {event::GroupEpochForkResolved{"group:g", 9, {"m1", "m2"}},
       "GroupEpochForkResolved { group_id: \"group:g\", resolved_epoch: 9, failed_members: [\"m1\", \"m2\"] }"},
      {event::GroupMessagePartialFailure{"group:g", {"m1", "m2"}, {"m3"}},
       "GroupMessagePartialFailure { group_id: \"group:g\", failed_count: 2, succeeded_count: 1 }"},
      {event::DorsScoreUpdated{{{"BLE", 1.0f}, {"Internet", 72.5f}}},
       "DorsScoreUpdated { scores: [(\"BLE\", 1.0), (\"Internet\", 72.5)] }"},
      {event::NeighborDiscovered{"frank", "ble", -60},
       "NeighborDiscovered { peer_id: \"[REDACTED]\", transport: \"ble\", rssi: Some(-60) }"},
      {event::MessageFailed{"m", "quote \" and\nnewline", 3},
       "MessageFailed { message_id: \"m\", reason: \"quote \\\" and\\nnewline\", retry_count: 3 }"},
      {event::SecurityWarning{"p", SecurityWarningKind::StaleControlFrame, "old"},
       "SecurityWarning { peer_id: \"[REDACTED]\", reason_code: StaleControlFrame, reason: \"old\", count: 1 }"},
      {event::DataAttachmentReceived{"s", "p", "h", "QUJD"},
       "DataAttachmentReceived { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"h\", data: [4 base64 "
       "chars] }"},
  };
  // No trace is needed, because each expected text begins with the name of its event. A mismatch
  // does not end the loop, so one run reports all the cases that differ.
  for (const Case& c : cases) EXPECT_EQ(c.event.redacted(), c.expected);
}

// Uses GroupInfo because its member list has two levels that a shallow copy could share: the
// vector and the strings inside its elements. The copy is changed on both levels, and the source
// is then read back.
TEST(ProtocolEvents, CloneIsDeep) {
  event::GroupInfo info{"group:g", "G", "alice", "t", {{"a", "admin", "t"}, {"b", "member", "t"}, {"c", "member", "t"}}};
  ProtocolEvent source(info);
  ProtocolEvent copy = source.clone();
  // A write through the pointer from get changes the event held in the wrapper, not a copy of it.
  // After these two lines the clone has two members, the first named "changed", while the source
  // must still have three and begin with "a".
  copy.get<event::GroupInfo>()->members[0].user_id = "changed";
  copy.get<event::GroupInfo>()->members.pop_back();
  EXPECT_EQ(source.get<event::GroupInfo>()->members.size(), 3u);
  EXPECT_EQ(source.get<event::GroupInfo>()->members[0].user_id, "a");
}

// Copies and moves between events of other kinds: each ends holding the
// kind it took, whole, and the sanitizers see every kind freed once.
TEST(ProtocolEvents, AssignmentReplacesTheKindWhole) {
  const event::GroupInfo info{"group:g", "G", "alice", "t", {{"a", "admin", "t"}, {"b", "member", "t"}}};
  // The length of the reason matters: a short string may sit inside the string object itself, and
  // then nothing would be allocated that a faulty assignment could leak or free twice.
  ProtocolEvent e(event::MessageFailed{"m", "a reason long enough to live on the heap", 1});
  const ProtocolEvent group(info);
  // The source is const, so this can only copy. The target has to give up its MessageFailed with
  // the allocated reason and take on a different type with a vector of members.
  e = group;
  // Stops the test on the wrong kind, because get returns null for a kind the event does not hold,
  // and the lines below dereference its result.
  ASSERT_EQ(e.kind(), EventKind::GroupInfo);
  EXPECT_EQ(e.get<event::MessageFailed>(), nullptr);
  EXPECT_EQ(e.get<event::GroupInfo>()->members.size(), 2u);

  // Goes the other way, from GroupInfo back to MessageFailed, and takes its value from a
  // temporary. The member list held until now has to be released, and the new reason must outlive
  // the temporary it came from.
  e = ProtocolEvent(event::MessageFailed{"m2", "another reason long enough to live on the heap", 2});
  ASSERT_NE(e.get<event::MessageFailed>(), nullptr);
  EXPECT_EQ(e.get<event::MessageFailed>()->message_id, "m2");

  const ProtocolEvent& same = e;
  // An assignment to itself, since the reference names the same object. An operator that destroyed
  // the held event before reading the right-hand side would copy from freed text, and the reason
  // checked next would be lost.
  e = same;
  EXPECT_EQ(e.get<event::MessageFailed>()->reason, "another reason long enough to live on the heap");

  std::vector<ProtocolEvent> queue;
  // Even turns copy e and odd turns copy group, so entry 0 is a MessageFailed and entry 39, the
  // last, a GroupInfo. No space is reserved, so the vector grows several times and has to carry
  // the events it already holds, of both kinds, into new storage.
  for (int i = 0; i < 40; ++i) queue.push_back(i % 2 ? ProtocolEvent(group) : ProtocolEvent(e));
  // The entry moved from stays in the queue and is destroyed with it at the end of the test, so a
  // move must leave behind something that can still be destroyed. Its content is not read again.
  ProtocolEvent moved(std::move(queue.back()));
  EXPECT_EQ(moved.get<event::GroupInfo>()->members[1].user_id, "b");
  EXPECT_EQ(queue.front().get<event::MessageFailed>()->retry_count, 2u);
  // group was the source of one assignment and of twenty copies into the queue. Its first member
  // must be unchanged after all of them.
  EXPECT_EQ(group.get<event::GroupInfo>()->members[0].user_id, "a");
}

// The JSON spelling belongs to each enumeration and follows no common rule: error codes, warnings,
// reasons and phases are in upper case with underscores, while PresenceSource and DocRemovedBy are
// in lower case. A value added to one of them has to follow the style of its own enumeration.
TEST(ProtocolEvents, EnumerationTexts) {
  EXPECT_EQ(json_text(DecryptionErrorCode::PendingQueueDropped), "PENDING_QUEUE_DROPPED");
  EXPECT_EQ(json_text(SecurityWarningKind::KeyPackageOutsideValidityWindow), "KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW");
  EXPECT_EQ(json_text(PresenceSource::Reticulum), "reticulum");
  EXPECT_EQ(json_text(DorsReasonCode::CurrentUnavailable), "CURRENT_UNAVAILABLE");
  EXPECT_EQ(json_text(DorsEscalationPhase::Applied), "APPLIED");
  EXPECT_EQ(json_text(DorsEscalationReason::LowSuccessRate), "LOW_SUCCESS_RATE");
  EXPECT_EQ(json_text(DocRemovedBy::Peer), "peer");
  // variant_name gives the enumerator as it is written in the code, unlike json_text, which uses
  // the LOW_SUCCESS_RATE style for the same enumeration. The diagnostic texts in kRows show their
  // codes in this form too, for example "reason_code: FallbackSuccess".
  EXPECT_EQ(variant_name(DorsEscalationReason::LowTtl), "LowTtl");
}

}  // namespace
}  // namespace kestrane::protocol
