/*
 * Supplies the callback that turns an MLS key package bundle into a signed, low-priority control
 * message for Nostr publication. The session layer builds the payload, the callback adds the Nostr
 * public key, and the serialised text goes behind the key-package marker to be signed.
 */
#include "ffi/nostr_publication_message.h"

#include <string>
#include <utility>

#include "session/sessions_module.h"
#include "session/key_package_payload.h"

namespace kestrane::ffi {

nostr_discovery::PublicationMessageBuilder nostr_publication_message(
    const std::shared_ptr<session::SessionsModule>& sessions) {
  // Weak: the session layer lives in the core, which also holds the module.
  std::weak_ptr<session::SessionsModule> weak = sessions;
  return [weak](protocol::SendingView& sending, protocol::PeerFactsView& peer_facts, const mls::KeyPackageBundle& bundle,
                const std::string& nostr_pubkey) -> std::expected<core::Message, std::string> {
    // The locked pointer keeps the module alive until this call returns.
    auto layer = weak.lock();
    if (!layer) return std::unexpected(std::string("The session layer is gone"));
    session::KeyPackagePayload payload = layer->sessions().build_key_package_payload(bundle, false);
    // Must be set before the payload is serialised, or the signed text lacks the key.
    payload.nostr_pubkey = nostr_pubkey;
    std::string content(session::kKeyPackageMarker);
    content += session::write_key_package_payload(payload);
    auto message =
        sending.signed_control_message(peer_facts.local_user_id(), std::move(content), core::MessagePriority::Low);
    if (!message) return std::unexpected(message.error().display());
    return std::move(*message);
  };
}

}  // namespace kestrane::ffi
