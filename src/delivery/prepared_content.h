#pragma once

// What an application message will carry: the plaintext the caller gave, its
// sealed form, or nothing yet because it waits for the recipient's session.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message.h"
#include "core/pending_message.h"
#include "core/rich_send_extras.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::delivery {

using core::MessageId;
using protocol::ProtocolError;

inline constexpr const char* kEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized — call initialize_mls() with secure and "
    "protocol-state storage, or explicitly opt out with require_encryption=false to send plaintext";

struct PreparedRequest {
  std::string recipient;
  std::string plaintext;
  core::MessagePriority priority = core::MessagePriority::Medium;
  std::optional<MessageId> reply_to;
  std::optional<core::ForwardInfo> forwarded_from;
  core::ContentType content_type = core::ContentType::Text;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::RichSendExtras> rich_extras;
  std::optional<core::AppId> app_id;
  std::optional<MessageId> reuse_id;
  std::string reason;
};

// Content(text) to carry, or Queued(id) until the session confirms.
struct PreparedContent {
  struct Content {
    std::string text;
  };
  struct Queued {
    MessageId id;
  };
  std::variant<Content, Queued> value;
};

// Preparing and sending one is the send road's (SendRoad::prepare), reached
// through SendingView::send_application_message.

// The plaintext form a sealed message keeps for sealing again before a resend.
core::PendingMessage origin_of(const PreparedRequest& request);

// An application id the host named, checked ("Invalid app_id: ..."); none when absent.
std::expected<std::optional<core::AppId>, ProtocolError> parse_optional_app_id(
    const std::optional<std::string>& app_id);

}  // namespace kestrane::delivery
