#pragma once

// Custody, the "store" of store-carry-forward: taking an overdue relay frame
// into custody or refusing it, answering the depositor with a signed receipt
// and recording receipts as a depositor, refilling the store at start-up,
// expiring held frames, offering them to neighbours that come within reach,
// and erasing everything on the host's request.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/message.h"
#include "persistence/read_gate.h"
#include "protocol_api/error/protocol_error.h"
#include "router/mesh_relay_state.h"

namespace kestrane::protocol {

class ProtocolCore;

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

// An overdue relay-queue entry: held, absorbed or refused (counted and
// logged); a returned redelivery copy is released instead.
void deposit_into_custody(ProtocolCore& core, router::RelayQueueEntry entry);

// A depositor records the receipt of a custodian (the admitted sender).
void record_custody_receipt(ProtocolCore& core, const std::string& custodian, std::string_view body,
                            std::uint64_t receipt_timestamp_ms);

// Refills the store from the records a previous run left; never fails.
void restore_custody_records(ProtocolCore& core, persistence::DeleteBudget* delete_budget);

// Removes the frames held longer than the hold.
void expire_custody(ProtocolCore& core, std::int64_t now_ms);

// Queues copies of held frames toward a neighbour that just came within reach.
void queue_custody_redeliveries(ProtocolCore& core, const std::string& neighbor);

// Outcomes of a redelivery copy that forwarding sent: to the recipient
// itself, or to another neighbour.
void custody_redelivered(ProtocolCore& core, const core::MessageId& id);
void custody_handed_on(ProtocolCore& core, const core::MessageId& id);
// The copy is dropped; the frame may be offered again later.
void release_custody_redelivery(ProtocolCore& core, const router::RelayQueueEntry& entry);

// Empties custody in memory whatever happens; reports the first storage failure.
std::expected<void, ProtocolError> erase_custody(ProtocolCore& core);

// Best-effort deletions of stored records (warnings on failure).
void delete_custody_record(ProtocolCore& core, const core::MessageId& id);
void delete_custody_record_key(ProtocolCore& core, const std::string& key);

}  // namespace kestrane::protocol
