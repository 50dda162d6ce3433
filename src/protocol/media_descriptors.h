#pragma once

// The descriptors of outbound media transfers: the core's table and its
// stored mirror, written when a transfer registers, deleted when its owner
// retires it, and read back at MLS initialisation.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/media_transfer_descriptor.h"
#include "persistence/persist_context.h"

namespace kestrane::protocol {

using core::MediaTransferDescriptor;
// File id -> descriptor: the live transfers' and the restored interrupted ones.
using MediaDescriptorTable = std::map<std::string, MediaTransferDescriptor>;

inline constexpr std::size_t kMediaDescriptorRestoreCap = 16;
inline constexpr std::size_t kMediaDescriptorScanCap = 16'384;

// Out of the table whether or not a store is attached, then out of the store.
void clear_media_descriptor(MediaDescriptorTable& table, const persistence::PersistContext& ctx, std::string_view file_id);
// Reading them back is the core's (ProtocolCore::restore_media_descriptors).

}  // namespace kestrane::protocol
