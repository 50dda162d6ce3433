#pragma once

// The operations of neighbouring subsystems that the protocol core calls
// while it runs its lifecycle, tick and flushes. An implementation is built
// with what it reads or writes; the defaults here do nothing, as a
// subsystem with nothing to do would.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/message.h"
#include "core/pending_message.h"
#include "persistence/read_gate.h"
#include "protocol_api/module.h"
#include "protocol/group_relay_table.h"
#include "delivery/outbox.h"
#include "protocol_api/ports/transport_link.h"
#include "protocol_api/error/establishment_state.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

// Whether a transport that accepted a message reaches its recipient; the
// hand-off to neighbours is the mesh carrier's (protocol_api/ports/mesh_carrier.h).
class RelayServices {
 public:
  virtual ~RelayServices() = default;
  // Whether the recipient looks reachable by some link now.
  virtual bool recipient_reachable(const std::string& /*recipient*/) { return true; }
};

// Groups: relay registration and delivery.
class GroupServices {
 public:
  virtual ~GroupServices() = default;
  virtual std::expected<void, ProtocolError> register_group_with_relay(const std::string& group_id,
                                                                       const std::optional<std::string>& name,
                                                                       const std::vector<std::string>& members) {
    (void)group_id, (void)name, (void)members;
    return {};
  }
  virtual std::expected<void, ProtocolError> send_group_envelope_via_relay(const GroupEnvelope&) {
    return {};
  }
  virtual void downgrade_relay_broadcast(const std::string& /*key*/, RelayBroadcastTracker) {}
  // A group's MLS application message; with no group state it cannot be opened yet.
  virtual DispatchOutcome handle_group_message(const core::Message&, const std::string& /*sender*/,
                                               std::string_view /*body*/) {
    return DispatchOutcome::undecryptable();
  }
  // Welcome, commit, leave, role change and rename, by their marker.
  virtual void handle_group_control(std::string_view /*marker*/, const std::string& /*message_id*/,
                                    const std::string& /*sender*/, std::string_view /*body*/) {}
  // A group event the relay reports, the content with its marker.
  virtual void handle_relay_group_event(const std::string& /*sender*/, std::string_view /*content*/,
                                        std::uint8_t /*transport_code*/) {}
};

// Durable protocol state.
class PersistenceServices {
 public:
  virtual ~PersistenceServices() = default;
  // Writes the deduplicator's seen set; true on success, false without a store.
  virtual bool persist_dedup_seen_set() { return false; }
  // Deletes the stored copy of a message queued for a session.
  virtual void clear_pending_message_entry(const MessageId&) {}
};

// The hooks the core runs; the core installs its own defaults for relay
// and persistence.
struct CoreServices {
  std::shared_ptr<RelayServices> relay = std::make_shared<RelayServices>();
  std::shared_ptr<GroupServices> group = std::make_shared<GroupServices>();
  std::shared_ptr<PersistenceServices> persistence = std::make_shared<PersistenceServices>();
};

}  // namespace kestrane::protocol
