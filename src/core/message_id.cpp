/*
 * Parses message ids as UUIDs, carrying the parser's reason into the error on refusal.
 */
#include "core/message_id.h"

namespace kestrane::core {

std::expected<MessageId, CoreError> parse_message_id(std::string_view text) {
  auto id = base::Uuid::parse(text);
  if (!id) return std::unexpected(CoreError::invalid_message("Invalid message id: " + id.error()));
  return *id;
}

}  // namespace kestrane::core
