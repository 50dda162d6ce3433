/*
 * Parses the JSON bodies of five kinds of incoming signal into plain structs. Each kind has a
 * table of field names, a layout built on that table, and a read function whose callback is given
 * a field's position and reads the value into the matching slot. Required values wait in optionals
 * until the record has been read, and only then move into the payload. The public functions at the
 * end run these readers over a whole body.
 */
#include "signals/signal_payloads.h"

namespace kestrane::signals {
namespace {

namespace json = base::json;

// A name's position here is the index the callback receives, so the order must match the switch in
// read_typing: 0 is conversation_id, 1 is is_typing, 2 is timestamp_ms. Reordering one without the
// other would read values into the wrong slots.
constexpr json::Field kTypingFields[] = {{"conversation_id"}, {"is_typing"}, {"timestamp_ms"}};
constexpr json::RecordLayout kTypingLayout{"struct TypingIndicatorPayload", kTypingFields};
constexpr json::Field kSignalReceiptFields[] = {{"message_ids"}, {"timestamp_ms"}};
constexpr json::RecordLayout kSignalReceiptLayout{"struct ReadReceiptPayload", kSignalReceiptFields};
// The status comes first here, though PresencePayload declares the time first; read_presence
// bridges the two orders.
constexpr json::Field kPresenceFields[] = {{"status"}, {"timestamp_ms"}};
constexpr json::RecordLayout kPresenceLayout{"struct PresencePayload", kPresenceFields};
// The sender leaves out key_package and initial_message when it has none, so a request must parse
// without them. The name and the time are written in every request.
constexpr json::Field kRequestFields[] = {{"sender_name"},
                                          {"timestamp_ms"},
                                          {"key_package", json::Presence::Optional},
                                          {"initial_message", json::Presence::Defaulted}};
constexpr json::RecordLayout kRequestLayout{"struct ConnectionRequestPayload", kRequestFields};
// Unlike in a request, the time may be missing here.
constexpr json::Field kAcceptedFields[] = {
    {"accepted_by_name"}, {"timestamp_ms", json::Presence::Optional}, {"key_package", json::Presence::Optional}};
constexpr json::RecordLayout kAcceptedLayout{"struct ConnectionAcceptedPayload", kAcceptedFields};

json::Result<TypingPayload> read_typing(json::Reader& r) {
  std::optional<std::string> id;
  std::optional<bool> typing;
  std::optional<std::int64_t> ts;
  auto done = json::read_record(r, kTypingLayout, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return json::read_required(r, id);
      case 1:
        return json::read_required(r, typing);
      default:
        return json::read_required(r, ts);
    }
  });
  if (!done) return std::unexpected(done.error());
  // The optionals are dereferenced without a test, which relies on read_record succeeding only
  // when each required field has been read.
  return TypingPayload{std::move(*id), *typing, *ts};
}

json::Result<ReceiptPayload> read_receipt(json::Reader& r) {
  std::optional<std::vector<std::string>> ids;
  std::optional<std::int64_t> ts;
  auto done = json::read_record(r, kSignalReceiptLayout, [&](std::size_t i) -> json::Result<void> {
    // Every index but 0 is taken as the time, so a third field added to the table would need a
    // branch of its own here.
    if (i == 0) return json::read_required(r, ids);
    return json::read_required(r, ts);
  });
  if (!done) return std::unexpected(done.error());
  return ReceiptPayload{std::move(*ids), *ts};
}

json::Result<PresencePayload> read_presence(json::Reader& r) {
  std::optional<std::int64_t> ts;
  std::optional<core::PresenceStatus> status;
  auto done = json::read_record(r, kPresenceLayout, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::read_required(r, status);
    return json::read_required(r, ts);
  });
  if (!done) return std::unexpected(done.error());
  // The values follow the struct's order, time then status, not the order of the field table.
  return PresencePayload{*ts, *status};
}

json::Result<RequestPayload> read_request(json::Reader& r) {
  std::optional<std::string> name;
  std::optional<std::uint64_t> ts;
  // The optional fields are read straight into the payload and stay empty when absent. The
  // required ones go through locals, because a plain string or number in the payload could not
  // tell a missing field from an empty or zero one.
  RequestPayload p;
  auto done = json::read_record(r, kRequestLayout, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return json::read_required(r, name);
      case 1:
        return json::read_required(r, ts);
      case 2:
        return json::read_into(r, p.key_package);
      default:
        return json::read_into(r, p.initial_message);
    }
  });
  if (!done) return std::unexpected(done.error());
  p.sender_name = std::move(*name);
  p.timestamp_ms = *ts;
  return p;
}

json::Result<AcceptedPayload> read_accepted(json::Reader& r) {
  std::optional<std::string> name;
  std::optional<std::uint64_t> ts;
  AcceptedPayload p;
  auto done = json::read_record(r, kAcceptedLayout, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return json::read_required(r, name);
      case 1:
        // Uses read_into, not read_required, to match the Optional mark in the table.
        return json::read_into(r, ts);
      default:
        return json::read_into(r, p.key_package);
    }
  });
  if (!done) return std::unexpected(done.error());
  p.accepted_by_name = std::move(*name);
  // An acceptance without a time is still accepted and gets 0, which the handler passes on in its
  // event.
  p.timestamp_ms = ts.value_or(0);
  return p;
}

}  // namespace

// The body must be one record and nothing else, so a valid object followed by more text fails.
json::Result<TypingPayload> read_typing_payload(std::string_view body) { return json::read_whole(body, read_typing); }
json::Result<ReceiptPayload> read_receipt_payload(std::string_view body) {
  return json::read_whole(body, read_receipt);
}
json::Result<PresencePayload> read_presence_payload(std::string_view body) {
  return json::read_whole(body, read_presence);
}
json::Result<RequestPayload> read_request_payload(std::string_view body) {
  return json::read_whole(body, read_request);
}
json::Result<AcceptedPayload> read_accepted_payload(std::string_view body) {
  return json::read_whole(body, read_accepted);
}

}  // namespace kestrane::signals
