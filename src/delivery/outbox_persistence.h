#pragma once

// The outbox's durable mirror as the core keeps it: an entry written when it
// is created and when a relay push is first reported, and deleted when the
// message settles.

#include <optional>

#include "core/message.h"
#include "persistence/outbox_records.h"
#include "persistence/persist_context.h"
#include "delivery/outbox.h"

namespace kestrane::delivery {

persistence::OutboxRecord outbox_record_of(const OutboxEntry& entry);
// A restored entry: a send time later than `now_ms` (written while the
// device's clock ran ahead) counts as now, so the entry lives out one
// lifetime from here rather than until the clock catches up.
OutboxEntry outbox_entry_of(const persistence::OutboxRecord& record, std::int64_t now_ms);

// Writes the entry's record; chunk entries and probes are never written, and
// nothing is written before a store is attached. Failures are logged only.
void persist_outbox_entry(const persistence::PersistContext& ctx, const OutboxEntry& entry);

// Takes the entry out of whichever outbox holds it and deletes its record from
// the store when one is attached (chunk entries and probes have none). A
// failed delete is logged; the entry goes all the same.
std::optional<OutboxEntry> clear_persisted_outbox_entry(Outbox& outbox, protocol::ProtocolStateStorageProvider* store,
                                                        const core::MessageId& id);

}  // namespace kestrane::delivery
