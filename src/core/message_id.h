#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "core/core_error.h"

namespace kestrane::core {

// A message id is a UUID.
using MessageId = base::Uuid;

// Any of the four UUID text forms; a refusal is CoreError::InvalidMessage
// carrying "Invalid message id: " and the parser's reason.
std::expected<MessageId, CoreError> parse_message_id(std::string_view text);

// 36 lower-case characters, hyphenated.
inline std::string display_message_id(const MessageId& id) { return id.to_string(); }

}  // namespace kestrane::core
