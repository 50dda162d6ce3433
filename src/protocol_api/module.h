#pragma once

// The plug point of a subsystem inside the protocol core.
//
// A module owns a set of content markers (from reserved_markers.h) and
// content types, and the tables and rules behind them. The core composes
// modules: it registers them once, at ProtocolCore::create, in one
// documented order (protocol_api/module_registry.h); a marker claimed twice
// there fails the create. After that the core calls a module only through
// this interface, always under the handle's inner lock. A module takes the
// role views it uses (protocol/*_view.h) when it is made, and reaches
// sending, the peer facts, events, the stores and MLS only through them; no
// call hands it a context. A module never includes the core or another module.
//
// What the core calls, and when:
// - receive: a received frame addressed to the local user, past the seen
//   set, the blocked check and control admission, whose content begins
//   with a marker the module claimed (the longest claimed marker wins), or
//   whose content type it claimed. A sealed one-to-one message is opened
//   first; its plaintext goes through the same table, to the claims that
//   take sealed content. The outcome decides acknowledgement: Consumed is
//   acknowledged, Rejected and Undecryptable are forgotten by the seen set
//   so a resend is looked at again, NotControl leaves the frame to the core
//   as an ordinary message.
// - tick: once per process call while running, after the send road's own
//   work (retries, acknowledgement time-outs, sweeps), in registration order.
// - restore: at MLS initialisation, after the core's own families, in
//   registration order. It returns what puts the module's tables back; a
//   failed initialisation runs every returned rollback, the last first.
// - peer_edge: a peer discovered on a link, lost from it, blocked,
//   unblocked, or its one-to-one session confirmed; in registration order,
//   after the core's own reaction to the edge.
// Events a module emits from these calls are delivered in call order, after
// the handle's lock is let go, like every other event.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/message.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::persistence {
struct DeleteBudget;
}  // namespace kestrane::persistence

namespace kestrane::protocol {

class MeshCarrier;
class ChunkMessageOwner;
class CarriedTransferReceiver;
class DocumentCarrier;
class ConnectionRequestOwner;
class GroupControlOwner;
class GroupSpaceOwner;
class GroupSpaces;
class Sealer;

// What the owner of a received message made of it.
struct DispatchOutcome {
  enum class Kind : unsigned char {
    NotControl,     // an ordinary message
    Consumed,       // protocol traffic, finished; never shown as an application message
    Rejected,       // refused; nothing was acted on
    Undecryptable,  // ciphertext that cannot be opened yet
    Decrypted,      // the plaintext of an encrypted message, processed as its content
  };
  Kind kind = Kind::NotControl;
  std::string plaintext;  // Decrypted only

  static DispatchOutcome not_control() { return {}; }
  static DispatchOutcome consumed() { return {Kind::Consumed, {}}; }
  static DispatchOutcome rejected() { return {Kind::Rejected, {}}; }
  static DispatchOutcome undecryptable() { return {Kind::Undecryptable, {}}; }
  static DispatchOutcome decrypted(std::string text) { return {Kind::Decrypted, std::move(text)}; }
};

// How content under a marker may reach its owner: in the clear (signed and
// admitted as control traffic), as the plaintext of a sealed one-to-one
// message, or either way.
enum class Carriage : std::uint8_t { Plain, Sealed, Either };

// One marker a module owns. The marker begins with a reserved marker, so
// host content can never carry it.
struct MarkerClaim {
  std::string_view marker;
  Carriage carriage = Carriage::Plain;
};

// One received message on its way to its owner. Everything is borrowed for
// the call only.
struct Inbound {
  // The frame as it arrived; for sealed content, the envelope.
  const core::Message& message;
  // The content the marker opens (the frame's, or the sealed plaintext).
  // A sealed content a frame decoder kept decoded is its marker alone here,
  // its bytes in `message.sealed_bytes`.
  std::string_view content;
  // The claimed marker and what follows it; empty for a content-type claim.
  std::string_view marker;
  std::string_view body;
  // The carrier the frame came on; none when it was held and drained later.
  std::optional<core::TransportType> arrived_on;
  // The same as a wire code, 255 for none.
  std::uint8_t transport_code = 255;
  // What control admission proved of the sender's signature.
  bool is_signed = false;
  std::optional<std::uint64_t> signed_timestamp;
  // The content is the plaintext of a sealed one-to-one message.
  bool sealed = false;
  // The verified control signature covers `message.timestamp` (whether or
  // not freshness is enforced): the time its sender stamped it.
  bool timestamp_signed = false;

  const std::string& sender() const { return message.sender.as_str(); }
};

enum class PeerEdge : std::uint8_t {
  Discovered,  // a neighbour showed itself on a link
  Lost,        // a link reported the peer gone
  Blocked,     // the host blocked the user
  Unblocked,   // the host unblocked the user
  Confirmed,   // the one-to-one session with the peer is confirmed
};

// What one module's restore did: `rollback` puts its tables back as they
// were before the call (empty when there is nothing to put back); it is
// returned even when `result` is a failure, which fails the initialisation.
struct ModuleRestore {
  std::function<void()> rollback;
  std::expected<void, ProtocolError> result;
};

class Module {
 public:
  virtual ~Module() = default;

  // A short stable name, for logs and registration errors.
  virtual std::string_view name() const = 0;
  // The markers and content types the module owns; read once, at registration.
  virtual std::span<const MarkerClaim> markers() const { return {}; }
  virtual std::span<const core::ContentType> content_types() const { return {}; }

  virtual DispatchOutcome receive(const Inbound& inbound) = 0;
  // A failure is logged and the first one of a tick returned from it; the
  // modules after it still run.
  virtual std::expected<void, ProtocolError> tick() { return {}; }
  // `share` is the module's share of the launch's delete budget for
  // unusable records.
  virtual ModuleRestore restore(persistence::DeleteBudget& share) {
    (void)share;
    return {{}, {}};
  }
  virtual void peer_edge(PeerEdge edge, const std::string& peer) { (void)edge, (void)peer; }

  // --- Lifecycle.
  // The core went Running at start, after its restored queues were flushed.
  virtual void started() {}
  // The stores are about to close, or the core is going away: write what
  // is held in memory only. Nothing is sent and no event reaches the host.
  virtual void closing() {}

  // --- Ports the send road asks through (protocol_api/ports/); none unless
  // the module owns what the port speaks for. Read once, at registration.
  virtual ConnectionRequestOwner* connection_request_owner() { return nullptr; }
  // Only the module that claims the file_chunk content type speaks for its messages.
  virtual ChunkMessageOwner* chunk_message_owner() { return nullptr; }
  // The core's tick, receive loop and launch ask through it too.
  virtual MeshCarrier* mesh_carrier() { return nullptr; }
  // The media path's carriage of data-layer bytes, and the data layer that
  // takes them (protocol_api/ports/document_carriage.h); one each per core.
  virtual DocumentCarrier* document_carrier() { return nullptr; }
  virtual CarriedTransferReceiver* carried_transfer_receiver() { return nullptr; }
  // The owner of one-to-one sessions (protocol_api/sealer.h); one per core.
  virtual Sealer* sealer() { return nullptr; }
  // What groups offer group spaces, and the owner of group spaces
  // (protocol_api/ports/group_space_ports.h); one of each per core.
  virtual GroupSpaces* group_spaces() { return nullptr; }
  virtual GroupSpaceOwner* group_space_owner() { return nullptr; }
  // The owner of group controls, told of their signed acknowledgements
  // (protocol_api/ports/group_control_owner.h); one per core.
  virtual GroupControlOwner* group_control_owner() { return nullptr; }
};

}  // namespace kestrane::protocol
