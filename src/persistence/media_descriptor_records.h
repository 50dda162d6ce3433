#pragma once

// The stored form of an outbound media transfer's descriptor, sealed under
// `media_descriptors` / file id.

#include <string_view>

#include "core/media_transfer_descriptor.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

inline constexpr std::string_view kMediaDescriptorsKeyType = "media_descriptors";

// Nothing without a store; failures are logged.
void persist_media_descriptor(const PersistContext& ctx, const core::MediaTransferDescriptor& descriptor);
// The record of a transfer its owner retired; failures are logged.
void clear_media_descriptor_record(const PersistContext& ctx, std::string_view file_id);
// The restore's delete of a record it dropped.
void delete_media_descriptor_record(protocol::ProtocolStateStorageProvider* store, std::string_view file_id);

}  // namespace kestrane::persistence
