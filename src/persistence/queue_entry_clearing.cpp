/*
 * Removes stored queue entries as a best effort: a failed remove is logged but not returned, and
 * without a store the calls do nothing.
 */
#include "persistence/queue_entry_clearing.h"

#include "base/log.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

void clear_entry(const PersistContext& ctx, std::string_view key_type, const core::MessageId& id, const char* failure) {
  if (!ctx.state_store) return;
  // The id's display text is the storage key, so an entry is found only if it was stored under
  // that same text.
  const std::string key_id = core::display_message_id(id);
  if (auto removed = ctx.state_store->remove(key_type, key_id); !removed)
    KLOG_WARN(kStorageLogTarget, failure, {"message_id", key_id}, {"error", removed.error().display()});
}

}  // namespace

void clear_pending_decrypt_entry(const PersistContext& ctx, const core::MessageId& id) {
  clear_entry(ctx, kPendingDecryptKeyType, id, "Failed to clear persisted pending decryption entry");
}

void clear_pending_message_entry(const PersistContext& ctx, const core::MessageId& id) {
  clear_entry(ctx, kPendingMessageKeyType, id, "Failed to clear persisted pending message");
}

// Takes the stored key text as it is, so a record can be removed even when its key is no valid
// MessageId.
void delete_pending_decrypt_record(protocol::ProtocolStateStorageProvider* store, std::string_view key_id) {
  if (!store) return;
  if (auto removed = store->remove(kPendingDecryptKeyType, key_id); !removed)
    KLOG_WARN(kStorageLogTarget, "Failed to delete pending decryption entry", {"key_id", std::string(key_id)},
              {"error", removed.error().detail()});
}

}  // namespace kestrane::persistence
