#pragma once

// The descriptors of outbound media transfers: the core's table and its
// stored mirror, written when a transfer registers, deleted when its owner
// retires it, and read back at MLS initialisation.

#include <cstddef>
#include <expected>
#include <string_view>

#include "persistence/read_gate.h"
#include "protocol/transfer_table.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr std::size_t kMediaDescriptorRestoreCap = 16;
inline constexpr std::size_t kMediaDescriptorScanCap = 16'384;

void persist_media_descriptor(ProtocolCore& core, const MediaTransferDescriptor& descriptor);
// Out of the table whether or not a store is attached, then out of the store.
void clear_media_descriptor(ProtocolCore& core, std::string_view file_id);
// The 16 newest descriptors not older than the outbox lifetime; corrupt,
// expired and surplus records are deleted within `share`. Fails only when
// the store cannot list them.
std::expected<void, ProtocolError> restore_media_descriptors(ProtocolCore& core, persistence::DeleteBudget& share);

}  // namespace kestrane::protocol
