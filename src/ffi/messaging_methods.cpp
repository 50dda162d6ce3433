// The handle's send and blocking methods: each hands its arguments to the
// protocol's operation under the inner lock and lowers the result.

#include <utility>

#include "ffi/kestrane_handle.h"
#include "ffi/received_message_json.h"
#include "ffi/protocol_error_mapping.h"
#include "ffi/rich_options.h"
#include "protocol/peer_edges.h"
#include "protocol/forward_message.h"
#include "protocol/user_message_send.h"

namespace kestrane::ffi {

// Sends, forwards, blocks and receives messages for the host by calling the protocol's operations
// on the core's owners while the inner lock is held. The three sends share one ending: a failure
// goes through lower_send_error, and a success becomes the display form of the new message id.
// Methods that can report an error take the lock with lock_inner and pass its failure on. The two
// block queries and receive_message return plain values, so they use lock_inner_recovering and
// carry on instead.
std::expected<std::string, FfiError> Kestrane::send_message(std::string recipient, std::string content,
                                                            MessagePriority priority,
                                                            std::optional<std::string> reply_to_msg) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  protocol::SendOptions options;
  options.priority = core_priority(priority);
  options.reply_to_msg = std::move(reply_to_msg);
  // Read afresh for each send, so the setting in force at this moment applies and not one the host
  // passed in.
  options.forced_transport = read_forced_transport();
  auto id = protocol::send_user_message((*inner)->owners().context, recipient, content, options);
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return core::display_message_id(*id);
}

std::expected<std::string, FfiError> Kestrane::send_message_rich(std::string recipient, std::string content,
                                                                 RichMessageOptions options) {
  // The quoted sender and the forwarding record are checked before any lock.
  auto checked = check_rich_message_options(std::move(options));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Set after the check, so the handle's forced transport replaces whatever the checked options
  // carried.
  checked->forced_transport = read_forced_transport();
  auto id = protocol::send_user_message((*inner)->owners().context, recipient, content, *checked);
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return core::display_message_id(*id);
}

// Unlike the two sends above, a forward sets no forced transport here; it hands on only the parsed
// message, the recipient and the priority.
std::expected<std::string, FfiError> Kestrane::forward_message(std::string original_message_json,
                                                               std::string recipient,
                                                               std::optional<MessagePriority> priority) {
  // Read before the inner lock: a malformed text never waits for it.
  auto source = core::Message::from_json(original_message_json);
  if (!source)
    return std::unexpected(
        FfiError::invalid_configuration("Failed to parse original message JSON: " + source.error().display()));
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // An absent priority stays absent, so the choice for that case belongs to
  // protocol::forward_message and no default is put in here.
  std::optional<core::MessagePriority> p;
  if (priority) p = core_priority(*priority);
  auto id = protocol::forward_message((*inner)->owners().context, *source, recipient, p);
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return core::display_message_id(*id);
}

std::expected<void, FfiError> Kestrane::block_user(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Edits go through the edges owner, while is_user_blocked asks the peers owner, so a change to
  // how blocks are kept has to hold for both.
  if (auto r = (*inner)->owners().edges.block_user(user_id); !r)
    return std::unexpected(from_protocol_error(std::move(r.error())));
  return {};
}

std::expected<void, FfiError> Kestrane::unblock_user(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (auto r = (*inner)->owners().edges.unblock_user(user_id); !r)
    return std::unexpected(from_protocol_error(std::move(r.error())));
  return {};
}

bool Kestrane::is_user_blocked(std::string user_id) {
  auto inner = lock_inner_recovering();
  return inner->owners().peers.is_blocked(user_id);
}

std::vector<std::string> Kestrane::get_blocked_users() {
  auto inner = lock_inner_recovering();
  return inner->owners().edges.blocked_users();
}

std::optional<std::string> Kestrane::receive_message() {
  auto inner = lock_inner_recovering();
  std::optional<core::Message> message = inner->core().receive_message();
  // Having no message is an ordinary answer, given as nullopt, so the host can call again until it
  // gets one.
  if (!message) return std::nullopt;
  return received_message_json(*message);
}

}  // namespace kestrane::ffi
