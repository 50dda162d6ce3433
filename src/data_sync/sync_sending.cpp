// The one exit of sync frames: written once, behind the marker, sealed for
// the one-to-one peer or replicated under a group's keys. Nothing here reports back to the sender's caller.

#include "base/log.h"
#include "data_sync/data_sync_module.h"

namespace kestrane::data_sync {

void DataSyncModule::send_sync_frame(const std::string& space, const SyncBody& body) {
  const std::string content = sync_content(body);
  if (protocol::GroupSpaces* groups = views_.ports.group_spaces(); groups && group_space_roster(space)) {
    if (auto sent = groups->send_replication_frame(space, answer_member_, content); !sent)
      KLOG_DEBUG(kDataSyncTarget, answer_member_ ? "Directed replication frame not sent" : "Group replication frame not sent",
                 {"space", space}, {"error", sent.error().display()});
    return;
  }
  auto sent = views_.sending.send_sealed(space, content);
  if (!sent) {
    KLOG_DEBUG(kDataSyncTarget, "Sync frame skipped: no session", {"peer", space}, {"error", sent.error().display()});
  }
}

}  // namespace kestrane::data_sync
