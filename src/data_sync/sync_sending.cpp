// The one exit of sync frames: written once, behind the marker, sealed for
// the one-to-one peer. Nothing here reports back to the sender's caller.

#include "base/log.h"
#include "data_sync/data_sync_module.h"

namespace kestrane::data_sync {

void DataSyncModule::send_sync_frame(protocol::ModuleContext& ctx, const std::string& space, const SyncBody& body) {
  const std::string content = sync_content(body);
  auto sent = ctx.send_sealed(space, content);
  if (!sent) {
    KLOG_DEBUG(kDataSyncTarget, "Sync frame skipped: no session", {"peer", space}, {"error", sent.error().display()});
  }
}

}  // namespace kestrane::data_sync
