#pragma once

// The signed key-package control message a Nostr publication slot carries,
// built from the session layer's key-package payload so a cold contact
// reads it exactly like a key package a peer sent.

#include <memory>

#include "nostr_discovery/nostr_discovery_module.h"

namespace kestrane::session {
class SessionsModule;
}

namespace kestrane::ffi {

nostr_discovery::PublicationMessageBuilder nostr_publication_message(
    const std::shared_ptr<session::SessionsModule>& sessions);

}  // namespace kestrane::ffi
