/*
 * Translates outbox entries to stored records and back, and writes and deletes those records.
 * Writing goes from entry to record to store; settling a message takes the entry out of memory
 * first and then deletes its record.
 */
#include "delivery/outbox_persistence.h"

#include <algorithm>

#include "base/log.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::delivery {
namespace {

// Whole milliseconds, the rest of the nanoseconds being cut off: 2 s and 1,900,000 ns give 2001.
std::int64_t outbox_unix_ms(const base::UtcDateTime& t) {
  return t.unix_seconds() * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

}  // namespace

persistence::OutboxRecord outbox_record_of(const OutboxEntry& e) {
  persistence::OutboxRecord r{e.message,
                              e.attempt_count,
                              base::UtcDateTime::from_unix_ms(e.first_sent_at_ms),
                              base::UtcDateTime::from_unix_ms(e.last_sent_at_ms),
                              e.last_transport,
                              e.relay_pushed,
                              e.origin};
  // A restored entry does not know the session it was sealed under, so it
  // is sealed again from its origin before it leaves: its ciphertext would
  // never be read back. The marker alone keeps it known as sealed.
  if (sealed_with_origin(e)) r.message.content = protocol::kMlsEncMarker;
  return r;
}

OutboxEntry outbox_entry_of(const persistence::OutboxRecord& r, std::int64_t now_ms) {
  // The session fields are not restored, so sealed_under starts at 0 and both flags at false. With
  // now at 1,000 a stored time of 5,000 becomes 1,000 and one of 400 stays.
  return OutboxEntry{r.message,
                     r.attempt_count,
                     std::min(outbox_unix_ms(r.first_sent_at), now_ms),
                     std::min(outbox_unix_ms(r.last_sent_at), now_ms),
                     r.last_transport,
                     r.relay_pushed,
                     r.origin};
}

void persist_outbox_entry(const persistence::PersistContext& ctx, const OutboxEntry& entry) {
  if (!ctx.state_store || !persistence::outbox_record_wanted(entry.message)) return;
  persistence::persist_outbox_entry(ctx, outbox_record_of(entry));
}

std::optional<OutboxEntry> clear_persisted_outbox_entry(Outbox& outbox, protocol::ProtocolStateStorageProvider* store,
                                                        const core::MessageId& id) {
  // Asked before the retire, after which the id is gone from its box and a chunk could not be told
  // from an ordinary entry.
  const bool ordinary = outbox.contains(id);
  std::optional<OutboxEntry> removed = outbox.retire(id);
  if (!removed || !ordinary || !persistence::outbox_record_wanted(removed->message)) return removed;
  if (store) {
    const std::string key = core::display_message_id(id);
    if (auto deleted = store->remove(persistence::kOutboxKeyType, key); !deleted)
      KLOG_WARN(persistence::kStorageLogTarget, "Failed to clear persisted outbox entry", {"message_id", key},
                {"error", deleted.error().display()});
  }
  return removed;
}

}  // namespace kestrane::delivery
