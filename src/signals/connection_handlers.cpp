#include "signals/connection_handlers.h"

#include <optional>

#include "base/json_record.h"
#include "base/log.h"

namespace kestrane::signals {
namespace {

namespace json = base::json;

constexpr const char* kConnectionHandlersDispatchTarget = "kestrane::protocol::message_dispatch";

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

constexpr json::Field kRequestFields[] = {
    {"sender_name"}, {"timestamp_ms"}, {"key_package", json::Presence::Optional},
    {"initial_message", json::Presence::Defaulted}};
constexpr json::RecordSpec kRequestSpec{"struct ConnectionRequestPayload", kRequestFields};
constexpr json::Field kAcceptedFields[] = {
    {"accepted_by_name"}, {"timestamp_ms", json::Presence::Optional}, {"key_package", json::Presence::Optional}};
constexpr json::RecordSpec kAcceptedSpec{"struct ConnectionAcceptedPayload", kAcceptedFields};

json::Result<RequestPayload> read_request(json::Reader& r) {
  std::optional<std::string> name;
  std::optional<std::uint64_t> ts;
  RequestPayload p;
  auto done = json::read_record(r, kRequestSpec, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, name);
      case 1: return json::read_required(r, ts);
      case 2: return json::read_into(r, p.key_package);
      default: return json::read_into(r, p.initial_message);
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
  auto done = json::read_record(r, kAcceptedSpec, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, name);
      case 1: return json::read_into(r, ts);
      default: return json::read_into(r, p.key_package);
    }
  });
  if (!done) return std::unexpected(done.error());
  p.accepted_by_name = std::move(*name);
  p.timestamp_ms = ts.value_or(0);
  return p;
}

std::int64_t as_event_time(std::uint64_t t) { return static_cast<std::int64_t>(t); }

}  // namespace

void handle_connection_request(protocol::ModuleContext& context, const std::string& sender, std::string_view body) {
  auto p = json::read_whole(body, read_request);
  if (!p) {
    KLOG_WARN(kConnectionHandlersDispatchTarget, "Failed to parse connection request payload", {"sender", sender});
    return;
  }
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Received connection request", {"sender", sender}, {"sender_name", p->sender_name});
  context.emit(protocol::event::ConnectionRequestReceived{sender, std::move(p->sender_name), as_event_time(p->timestamp_ms),
                                                   std::move(p->key_package), std::move(p->initial_message)});
}

void handle_connection_accepted(protocol::ModuleContext& context, ConnectionRequests& requests, const std::string& sender, std::string_view body) {
  requests.forget_recipient(sender);
  auto p = json::read_whole(body, read_accepted);
  if (!p) {
    KLOG_WARN(kConnectionHandlersDispatchTarget, "Failed to parse connection accepted payload", {"sender", sender});
    return;
  }
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request accepted", {"sender", sender},
            {"accepted_by_name", p->accepted_by_name});
  context.emit(protocol::event::ConnectionAccepted{sender, std::move(p->accepted_by_name), as_event_time(p->timestamp_ms),
                                            std::move(p->key_package)});
}

void handle_connection_rejected(protocol::ModuleContext& context, ConnectionRequests& requests, const std::string& sender) {
  requests.forget_recipient(sender);
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request rejected", {"sender", sender});
  context.emit(protocol::event::ConnectionRejected{sender});
}

void handle_connection_cancelled(protocol::ModuleContext& context, const std::string& sender) {
  KLOG_INFO(kConnectionHandlersDispatchTarget, "Connection request cancelled", {"sender", sender});
  context.emit(protocol::event::ConnectionRequestCancelled{sender});
}

}  // namespace kestrane::signals
