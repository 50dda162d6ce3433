#pragma once

// The hooks a core runs with until a neighbouring subsystem installs its
// own: each built with what it reads or writes.

#include <cstdint>
#include <expected>
#include <functional>

#include "core/message.h"
#include "persistence/persist_context.h"
#include "protocol/pending_session_queue.h"
#include "protocol/services.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

class ProtocolCore;

// Sessions with no session layer: control messages are signed with the
// core's MLS identity, the timestamp-covering form for ourselves and for
// peers that announced it.
class IdentitySessionServices final : public SessionServices {
 public:
  // core-own procedure: signing goes through the core's MLS lock.
  explicit IdentitySessionServices(ProtocolCore& core) : core_(core) {}
  std::expected<void, ProtocolError> sign_control_message(core::Message& message) override;

 private:
  ProtocolCore& core_;
};

// Carrying for others through the core's mesh neighbours.
class NeighborRelayServices : public RelayServices {
 public:
  // core-own procedure: the handoff walks the core's links and tables.
  explicit NeighborRelayServices(ProtocolCore& core) : core_(core) {}
  std::uint32_t hand_to_neighbors(const core::Message& message) override;

 private:
  ProtocolCore& core_;
};

// Durable state written to the protocol-state store the context names.
class StorePersistenceServices final : public PersistenceServices {
 public:
  StorePersistenceServices(const DuplicateFilter& dedup, PendingSessionQueue& pending,
                           std::function<persistence::PersistContext()> context)
      : dedup_(dedup), pending_(pending), context_(std::move(context)) {}
  bool persist_dedup_seen_set() override;
  void clear_pending_message_entry(const MessageId& id) override { pending_.clear_record(id); }

 private:
  const DuplicateFilter& dedup_;
  PendingSessionQueue& pending_;
  std::function<persistence::PersistContext()> context_;
};

}  // namespace kestrane::protocol
