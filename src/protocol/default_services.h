#pragma once

// The hooks a core runs with until a neighbouring subsystem installs its
// own: each built with what it reads or writes.

#include <cstdint>
#include <expected>
#include <functional>

#include "core/message.h"
#include "persistence/persist_context.h"
#include "peers/peer_directory.h"
#include "delivery/pending_session_queue.h"
#include "protocol/services.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

// Durable state written to the protocol-state store the context names.
class StorePersistenceServices final : public PersistenceServices {
 public:
  StorePersistenceServices(const DuplicateFilter& dedup, delivery::PendingSessionQueue& pending,
                           std::function<persistence::PersistContext()> context)
      : dedup_(dedup), pending_(pending), context_(std::move(context)) {}
  bool persist_dedup_seen_set() override;
  void clear_pending_message_entry(const MessageId& id) override { pending_.clear_record(id); }

 private:
  const DuplicateFilter& dedup_;
  delivery::PendingSessionQueue& pending_;
  std::function<persistence::PersistContext()> context_;
};

}  // namespace kestrane::protocol
