#include "protocol/prepared_content.h"

#include "base/log.h"
#include "protocol/plaintext_policy.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kSendLogTarget = "kestrane::protocol::send";

bool has_extras(const std::optional<core::RichSendExtras>& e) {
  return e && (e->reply_context || e->media_metadata || e->forward_info);
}

}  // namespace

std::expected<PreparedContent, ProtocolError> send_prepared_message(ProtocolCore& core, const PreparedRequest& request) {
  const EncryptionConfig& enc = core.config().encryption;
  const bool mls_usable = enc.enabled && core.has_mls();
  if (!mls_usable) {
    if (enc.require_encryption)
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed, kEncryptionRequiredText));
    if (has_extras(request.rich_extras))
      KLOG_DEBUG(kSendLogTarget, "Plaintext send path, dropping rich extras (sealed-only)",
                 {"recipient", request.recipient});
    warn_plaintext_send_once(core, request.recipient);
    return PreparedContent{PreparedContent::Content{request.plaintext}};
  }
  // Sealing under a confirmed session comes with the sessions subsystem;
  // until then an MLS-enabled handle has no session to seal under.
  return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
}

}  // namespace kestrane::protocol
