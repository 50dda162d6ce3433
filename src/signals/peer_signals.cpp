#include "signals/peer_signals.h"

#include <optional>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "core/presence_status.h"

namespace kestrane::signals {
namespace {

namespace json = base::json;

constexpr const char* kPeerSignalsDispatchTarget = "kestrane::protocol::message_dispatch";

constexpr std::size_t kMaxReceiptIds = 256;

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

constexpr json::Field kTypingFields[] = {{"conversation_id"}, {"is_typing"}, {"timestamp_ms"}};
constexpr json::RecordSpec kTypingSpec{"struct TypingIndicatorPayload", kTypingFields};
constexpr json::Field kSignalReceiptFields[] = {{"message_ids"}, {"timestamp_ms"}};
constexpr json::RecordSpec kSignalReceiptSpec{"struct ReadReceiptPayload", kSignalReceiptFields};
constexpr json::Field kPresenceFields[] = {{"status"}, {"timestamp_ms"}};
constexpr json::RecordSpec kPresenceSpec{"struct PresencePayload", kPresenceFields};

json::Result<TypingPayload> read_typing(json::Reader& r) {
  std::optional<std::string> id;
  std::optional<bool> typing;
  std::optional<std::int64_t> ts;
  auto done = json::read_record(r, kTypingSpec, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, id);
      case 1: return json::read_required(r, typing);
      default: return json::read_required(r, ts);
    }
  });
  if (!done) return std::unexpected(done.error());
  return TypingPayload{std::move(*id), *typing, *ts};
}

json::Result<ReceiptPayload> read_receipt(json::Reader& r) {
  std::optional<std::vector<std::string>> ids;
  std::optional<std::int64_t> ts;
  auto done = json::read_record(r, kSignalReceiptSpec, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::read_required(r, ids);
    return json::read_required(r, ts);
  });
  if (!done) return std::unexpected(done.error());
  return ReceiptPayload{std::move(*ids), *ts};
}

json::Result<PresencePayload> read_presence(json::Reader& r) {
  std::optional<std::int64_t> ts;
  std::optional<core::PresenceStatus> status;
  auto done = json::read_record(r, kPresenceSpec, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::read_required(r, status);
    return json::read_required(r, ts);
  });
  if (!done) return std::unexpected(done.error());
  return PresencePayload{*ts, *status};
}

}  // namespace

void handle_presence(protocol::ModuleContext& context, const std::string& sender, std::string_view body) {
  auto p = json::read_whole(body, read_presence);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse Presence payload");
    return;
  }
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping presence update with negative timestamp");
    return;
  }
  KLOG_DEBUG(kPeerSignalsDispatchTarget, "Received presence update", {"sender", sender},
             {"status", std::string(json::NamedEnum<core::PresenceStatus>::kNames[static_cast<std::size_t>(p->status)])});
  context.emit(protocol::event::PresenceUpdated{sender, p->status, p->timestamp_ms, std::nullopt, protocol::PresenceSource::Peer});
}

void handle_typing_indicator(protocol::ModuleContext& context, const std::string& sender, std::string_view body) {
  auto p = json::read_whole(body, read_typing);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse TypingIndicator payload");
    return;
  }
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping typing indicator with negative timestamp");
    return;
  }
  if (p->conversation_id.empty()) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping typing indicator with empty conversation_id");
    return;
  }
  KLOG_DEBUG(kPeerSignalsDispatchTarget, "Received typing indicator", {"sender", sender},
             {"is_typing", p->is_typing ? "true" : "false"});
  context.emit(protocol::event::TypingIndicatorReceived{sender, std::move(p->conversation_id), p->is_typing, p->timestamp_ms});
}

void handle_read_receipt(protocol::ModuleContext& context, const std::string& sender, std::string_view body) {
  auto p = json::read_whole(body, read_receipt);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse ReadReceipt payload");
    return;
  }
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt with negative timestamp");
    return;
  }
  if (p->message_ids.empty()) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt with empty message_ids");
    return;
  }
  const std::string count = std::to_string(p->message_ids.size());
  if (p->message_ids.size() > kMaxReceiptIds) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt exceeding max message_ids", {"count", count});
    return;
  }
  KLOG_DEBUG(kPeerSignalsDispatchTarget, "Received read receipt", {"sender", sender}, {"count", count});
  context.emit(protocol::event::ReadReceiptReceived{sender, std::move(p->message_ids), p->timestamp_ms});
}

}  // namespace kestrane::signals
