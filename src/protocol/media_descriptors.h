#pragma once

// The descriptors of outbound media transfers: the core's table and its
// stored mirror, written (and synced before the call returns) when a
// transfer registers, deleted when its owner retires it (synced before its
// outcome reaches the host), and read back at MLS initialisation.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/media_transfer_descriptor.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

using core::MediaTransferDescriptor;
// File id -> descriptor: the live transfers' and the restored interrupted ones.
using MediaDescriptorTable = std::map<std::string, MediaTransferDescriptor>;

inline constexpr std::size_t kMediaDescriptorRestoreCap = 16;
// Why a transfer a restart interrupted ended (media_send_failed's reason).
inline constexpr std::string_view kMediaInterruptedReason = "interrupted";
inline constexpr std::size_t kMediaDescriptorScanCap = 16'384;

// Out of the table whether or not a store is attached, then out of the store.
void clear_media_descriptor(MediaDescriptorTable& table, const persistence::PersistContext& ctx, std::string_view file_id);
class Installation;

// The table with its stored mirror; one per core.
class MediaDescriptors {
 public:
  MediaDescriptors(base::Env& env, const ProtocolConfig& config, const Installation& installation)
      : env_(env), config_(config), installation_(installation) {}
  MediaDescriptors(const MediaDescriptors&) = delete;
  MediaDescriptors& operator=(const MediaDescriptors&) = delete;

  MediaDescriptorTable& table() { return table_; }
  const MediaDescriptorTable& table() const { return table_; }
  std::optional<MediaTransferDescriptor> find(const std::string& file_id) const;
  // Every live and restored descriptor.
  std::vector<MediaTransferDescriptor> all() const;
  // A transfer registered: into the table and the store.
  void persist(const MediaTransferDescriptor& descriptor);
  void clear(std::string_view file_id);
  // An interrupted transfer was reported failed: it ends once, though it is
  // offered for sending again at every start. Stored, after the outcome.
  void interruption_reported(const std::string& file_id);
  // The transfers whose outcome the hand-over ledger still holds (`reason`
  // empty for media_sent) ended before the process did: an interrupted one
  // is not reported again, any other's descriptor, whose removal was cut
  // short, goes.
  void settle_ended(const std::vector<event::MediaSendFailed>& ended);
  // The 16 newest descriptors not older than the outbox lifetime, read into
  // the table; corrupt, expired and surplus records are deleted within
  // `share`. Fails only when the store cannot list them.
  std::expected<void, ProtocolError> restore(persistence::DeleteBudget& share);

 private:
  base::Env& env_;
  const ProtocolConfig& config_;
  const Installation& installation_;
  MediaDescriptorTable table_;
};

}  // namespace kestrane::protocol
