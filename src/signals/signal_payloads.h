#pragma once

// The bodies of the signals a peer sends, read strictly: typing indicators,
// read receipts, presence updates, connection requests and acceptances.
// Each reader takes the body after its marker and fails on anything but
// one whole record of its shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json_record.h"
#include "core/presence_status.h"

namespace kestrane::signals {

struct TypingPayload {
  std::string conversation_id;
  bool is_typing = false;
  std::int64_t timestamp_ms = 0;
};

struct ReceiptPayload {
  std::vector<std::string> message_ids;
  std::int64_t timestamp_ms = 0;
};

struct PresencePayload {
  std::int64_t timestamp_ms = 0;
  core::PresenceStatus status{};
};

struct RequestPayload {
  std::string sender_name;
  std::uint64_t timestamp_ms = 0;
  std::optional<base::Bytes> key_package;
  std::optional<std::string> initial_message;
};

struct AcceptedPayload {
  std::string accepted_by_name;
  std::uint64_t timestamp_ms = 0;
  std::optional<base::Bytes> key_package;
};

base::json::Result<TypingPayload> read_typing_payload(std::string_view body);
base::json::Result<ReceiptPayload> read_receipt_payload(std::string_view body);
base::json::Result<PresencePayload> read_presence_payload(std::string_view body);
base::json::Result<RequestPayload> read_request_payload(std::string_view body);
base::json::Result<AcceptedPayload> read_accepted_payload(std::string_view body);

}  // namespace kestrane::signals
