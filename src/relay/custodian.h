#pragma once

// Custody, the "store" of store-carry-forward: what taking an overdue relay
// frame into custody, or refusing it, and the stored records of held frames
// are named by.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/message_id.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::relay {

inline constexpr const char* kCustodianTarget = "kestrane::protocol::custodian";
inline constexpr std::string_view kCustodyMetadataKey = "__custody";
inline constexpr std::string_view kSealedMarker = "__MLS_ENC__";
inline constexpr const char* kEraseCustodyFailed = "failed to delete every custody record: ";

// The refusal codes, in the order they are tested.
enum class CustodyRefusal : std::uint8_t {
  NoRequest,
  Disabled,
  UnknownClass,
  NotSealed,
  UnprovenPeer,
  NotDepositor,
  Duplicate,
  StrangerRefused,
  Battery,
  DepositorFull,
  StoreFull,
};
std::string_view custody_refusal_code(CustodyRefusal r);

// Taking a frame into custody, answering its depositor, recording receipts
// as a depositor, and the upkeep of held frames are the relay module's
// (relay_module.h); custodian.cpp and custody_upkeep.cpp hold them.

// Best-effort deletions of stored records (warnings on failure); nothing without a store.
void delete_custody_record(protocol::ProtocolStateStorageProvider* store, const core::MessageId& id);
void delete_custody_record_key(protocol::ProtocolStateStorageProvider* store, const std::string& key);

}  // namespace kestrane::relay
