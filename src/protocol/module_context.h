#pragma once

// What a module is handed on every call (protocol_api/module.h): the one
// road to send on, the peer facts every module shares, the event sink, the
// Env, the configuration, the protocol-state stores and the MLS manager.
// Concrete on purpose: modules are tested over a real core's context, with
// fakes only at the transports and the Env.
//
// The core owns the one context of a handle and outlives every module; a
// module must not keep references it returns past the call. Everything here
// runs under the handle's inner lock, as the module call does.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/env.h"
#include "core/message.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/transport_type.h"
#include "peers/peer_directory.h"
#include "persistence/persist_context.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/message/internal_delivery.h"
#include "protocol_api/module.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

class ProtocolCore;

class ModuleContext {
 public:
  explicit ModuleContext(ProtocolCore& core) : core_(core) {}
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  // --- Sending.
  // A protocol-internal control message to the peer: built from the
  // install's factory, signed under the local identity (unsigned before MLS
  // is initialised), claimed against the outbound seen set and handed to the
  // transports. A reliable one awaits its acknowledgement and, when the
  // transport refuses it, is deferred to the outbox and the retry queue; a
  // transient one is neither. "Protocol not started" unless running; a
  // transport failure is not an error (the message is deferred).
  std::expected<core::MessageId, ProtocolError> send_internal(const std::string& peer, std::string content,
                                                              core::MessagePriority priority,
                                                              InternalDelivery delivery = InternalDelivery::Reliable);

  // --- Peer facts: the handle's one peer directory, and its answers.
  const peers::PeerDirectory& peers() const;
  // The identity's address once MLS is initialised, the configured id before.
  const std::string& local_user_id() const;
  bool is_blocked(const std::string& peer) const;
  // The peer's sessions or key packages showed it speaks sealed content.
  bool is_encryption_capable(const std::string& peer) const;
  // Peers seen on a link lately -> when (monotonic ns); a peer unseen for
  // 1,800 s drops out at the maintenance pass.
  const std::unordered_map<std::string, std::uint64_t>& known_peers() const;
  // What the carrier of that kind last said of the peer while it is fresh:
  // there (true) or gone (false); nothing when it said nothing lately.
  std::optional<bool> reachable(const std::string& peer, core::TransportType kind) const;
  // Some registered transport is Available; with `mesh_only`, BLE or Wi-Fi Direct.
  bool any_transport_available(bool mesh_only = false) const;

  // --- Events.
  // Delivered to the host after the handle's lock is let go.
  void emit(ProtocolEvent event);
  // Delivered while running; otherwise held until start or resume.
  void emit_or_defer(ProtocolEvent event);
  // The sessions module's word that the peer's session is confirmed: every
  // module after it hears the Confirmed edge.
  void session_confirmed(const std::string& peer);

  // --- Env, configuration, stores, MLS.
  base::Env& env() const;
  const ProtocolConfig& config() const;
  // The protocol-state store and record key MLS initialisation installed
  // (none before), with the Env.
  persistence::PersistContext persist_context() const;
  // Runs the call with the MLS manager under its read lock: "MLS encryption
  // not initialized" without one, "MLS lock poisoned" on a poisoned lock.
  std::expected<void, ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) const;

  // --- Groups: held group messages and their late acknowledgements.
  // Takes a message id back from the receive deduplicator, so that the next
  // copy is looked at again; true when it was there.
  bool forget_seen(const std::string& message_id);
  // The delivery acknowledgement of a received message whose acknowledgement
  // was held until its content could be delivered (it keeps no hop count).
  std::expected<void, ProtocolError> send_deferred_delivery_ack(const std::string& sender,
                                                                const std::string& message_id,
                                                                core::TransportType received_via);
  // The key package the invitee announced, while live; once an invite used
  // it, `invite_key_package_used` drops it and sends the invitee ours.
  std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer);
  void invite_key_package_used(const std::string& peer);
  // The peer's key package announced sealed rich payloads.
  bool takes_rich_payloads(const std::string& peer) const;

 private:
  ProtocolCore& core_;
};

}  // namespace kestrane::protocol
