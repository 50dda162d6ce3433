#include "persistence/media_descriptor_records.h"

#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {

// Awaited both ways: the record is what ends a file id handed to the host
// after a restart ("interrupted"), so it is on disk before the id is
// returned; and its removal is, before the outcome that ended the transfer
// reaches the host, or a power loss would end the id a second time.
void persist_media_descriptor(const PersistContext& ctx, const core::MediaTransferDescriptor& descriptor) {
  if (!ctx.state_store) return;
  const std::string json = descriptor.to_json();
  if (auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kMediaDescriptorsKeyType, descriptor.file_id,
                                                  base::as_bytes(json));
      !stored)
    KLOG_WARN(kStorageLogTarget, "Failed to persist media descriptor", {"file_id", descriptor.file_id},
              {"error", stored.error().display()});
}

void clear_media_descriptor_record(const PersistContext& ctx, std::string_view file_id) {
  if (!ctx.state_store) return;
  if (auto removed = ctx.state_store->remove(kMediaDescriptorsKeyType, file_id); !removed)
    KLOG_WARN(kStorageLogTarget, "Failed to clear persisted media descriptor", {"file_id", std::string(file_id)},
              {"error", removed.error().display()});
}

void delete_media_descriptor_record(protocol::ProtocolStateStorageProvider* store, std::string_view file_id) {
  if (!store) return;
  if (auto removed = store->remove(kMediaDescriptorsKeyType, file_id); !removed)
    KLOG_WARN(kStorageLogTarget, "Failed to delete media descriptor key", {"file_id", std::string(file_id)},
              {"error", removed.error().display()});
}

}  // namespace kestrane::persistence
