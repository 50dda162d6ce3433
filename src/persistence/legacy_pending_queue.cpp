/*
 * Reads, decodes and deletes the older queue record of one recipient. A load passes the read gate
 * first and decodes only a value that was found. A decoded queue stays in the store until the
 * caller clears it in a separate call, so its messages can be written elsewhere first.
 */
#include "persistence/legacy_pending_queue.h"

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {

base::json::Result<std::vector<core::PendingMessage>> read_legacy_pending_queue(std::string_view text) {
  using Queue = std::vector<core::PendingMessage>;
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<Queue> {
    Queue out;
    if (auto begun = r.begin_array("a sequence"); !begun) return std::unexpected(begun.error());
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // One bad element fails the whole text, so a caller never gets part of a queue. An empty
      // array is an empty queue, not an error.
      auto m = core::PendingMessage::deserialize(r);
      if (!m) return std::unexpected(m.error());
      out.push_back(std::move(*m));
    }
    return out;
  });
}

LegacyPendingQueueOutcome load_legacy_pending_queue(const PersistContext& ctx, std::string_view recipient,
                                                    DeleteBudget& share) {
  if (!ctx.state_store) return LegacyQueueAbsent{};
  auto read = load_protocol_state_record(ctx, *ctx.state_store, kLegacyPendingKeyType, recipient, &share);
  // Has to come first, as `*read` exists only on success. Nothing is deleted on this path.
  if (!read || std::holds_alternative<ReadSkipped>(*read)) return LegacyQueueUnreadable{};
  if (std::holds_alternative<ReadAbsent>(*read)) return LegacyQueueAbsent{};
  if (std::holds_alternative<ReadDropped>(*read)) return LegacyQueueDropped{};
  auto queue = read_legacy_pending_queue(base::as_chars(std::get<ReadFound>(*read).value));
  if (queue) return LegacyQueueFound{std::move(*queue)};
  KLOG_WARN(kStorageLogTarget, "Dropping corrupted pending message record", {"recipient", std::string(recipient)});
  // The result is not checked: the spend is charged to the caller's share and the delete follows
  // either way.
  DeleteBudget::try_spend(&share);
  (void)ctx.state_store->remove(kLegacyPendingKeyType, recipient);
  return LegacyQueueDropped{};
}

bool clear_legacy_pending_queue(protocol::ProtocolStateStorageProvider* store, std::string_view recipient) {
  if (!store) return true;
  auto removed = store->remove(kLegacyPendingKeyType, recipient);
  if (removed) return true;
  KLOG_WARN(kStorageLogTarget, "Failed to clear migrated legacy pending queue", {"recipient", std::string(recipient)},
            {"error", removed.error().display()});
  return false;
}

}  // namespace kestrane::persistence
