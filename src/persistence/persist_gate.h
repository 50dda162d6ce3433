#pragma once

// The one write path of every catalogued protocol-state record.

#include <string_view>

#include "base/bytes.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

// Refuses (StoreFailed, nothing reaching the store) an oversized value, a key
// type the catalogue does not name, and a sealed category without a record
// key; seals the sealed categories; returns the store's own outcome. An
// unawaited write goes through the store's store_unawaited.
enum class RecordWrite : std::uint8_t { Ordinary, Unawaited };
protocol::StateResult<void> persist_protocol_state_record(const PersistContext& ctx,
                                                          protocol::ProtocolStateStorageProvider& store,
                                                          std::string_view key_type, std::string_view key_id,
                                                          base::ByteView value,
                                                          RecordWrite write = RecordWrite::Ordinary);

}  // namespace kestrane::persistence
