#pragma once

// Removal of persisted queue entries once their message has been handled.

#include <string_view>

#include "core/message_id.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

inline constexpr std::string_view kPendingDecryptKeyType = "pending_decrypt_entries";
inline constexpr std::string_view kPendingMessageKeyType = "pending_message_entries";

void clear_pending_decrypt_entry(const PersistContext& ctx, const core::MessageId& id);
void clear_pending_message_entry(const PersistContext& ctx, const core::MessageId& id);
// The pending-decryption restore's delete of a record it dropped.
void delete_pending_decrypt_record(protocol::ProtocolStateStorageProvider* store, std::string_view key_id);

}  // namespace kestrane::persistence
