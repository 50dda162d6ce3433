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
  std::shared_ptr<PersistenceServices> persistence = std::make_shared<PersistenceServices>();
};

}  // namespace kestrane::protocol
