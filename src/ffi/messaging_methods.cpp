// The handle's send and blocking methods: each hands its arguments to the
// protocol's operation under the inner lock and lowers the result.

#include <utility>

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "protocol/blocking.h"
#include "protocol/user_message_send.h"

namespace kestrane::ffi {
namespace {

// A transport failure of a send reads "Failed to send message: ", never
// "Transport error: ": the reason alone for a send failure, else the text.
FfiError lower_send_error(protocol::ProtocolError error) {
  if (const protocol::TransportError* t = error.transport_error()) {
    if (t->kind() == protocol::TransportError::Kind::SendFailed) return FfiError(FfiError::Kind::SendFailed, t->text());
    return FfiError(FfiError::Kind::SendFailed, t->display());
  }
  return from_protocol_error(std::move(error));
}

core::MessagePriority core_priority(MessagePriority p) {
  switch (p) {
    case MessagePriority::Low: return core::MessagePriority::Low;
    case MessagePriority::Medium: return core::MessagePriority::Medium;
    case MessagePriority::High: return core::MessagePriority::High;
    case MessagePriority::Critical: return core::MessagePriority::Critical;
  }
  return core::MessagePriority::Medium;
}

}  // namespace

std::expected<std::string, FfiError> Kestrane::send_message(std::string recipient, std::string content,
                                                            MessagePriority priority,
                                                            std::optional<std::string> reply_to_msg) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  protocol::SendOptions options;
  options.priority = core_priority(priority);
  options.reply_to_msg = std::move(reply_to_msg);
  auto id = protocol::send_user_message((*inner)->core(), recipient, content, options);
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return core::display_message_id(*id);
}

std::expected<void, FfiError> Kestrane::block_user(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (auto r = protocol::block_user((*inner)->core(), user_id); !r)
    return std::unexpected(from_protocol_error(std::move(r.error())));
  return {};
}

std::expected<void, FfiError> Kestrane::unblock_user(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (auto r = protocol::unblock_user((*inner)->core(), user_id); !r)
    return std::unexpected(from_protocol_error(std::move(r.error())));
  return {};
}

bool Kestrane::is_user_blocked(std::string user_id) {
  auto inner = lock_inner_recovering();
  return inner->core().is_blocked(user_id);
}

std::vector<std::string> Kestrane::get_blocked_users() {
  auto inner = lock_inner_recovering();
  return protocol::get_blocked_users(inner->core());
}

}  // namespace kestrane::ffi
