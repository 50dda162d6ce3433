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

#include "base/env.h"
#include "core/message.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol/custody_store.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"
#include "router/mesh_relay_state.h"

namespace kestrane::protocol {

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

// Taking a frame into custody and recording a custodian's receipt are the
// core's own (ProtocolCore::deposit_into_custody, record_custody_receipt):
// they reach the sessions, the outbox and the sending side.

// What the upkeep of held frames reads and changes: the held frames, the
// relay queue their redelivery copies wait in, the links and battery that
// gate redelivery, and the stored records (no store before MLS
// initialisation). The core builds it.
struct CustodyContext {
  CustodyStore& custody;
  router::MeshRelayState& relay;
  const TransportSender& sender;
  const TransportRegistry& transports;
  const RelayConfig& relay_config;
  base::Env& env;
  persistence::PersistContext persist;
};

// Refills the store from the records a previous run left; never fails.
void restore_custody_records(const CustodyContext& ctx, persistence::DeleteBudget* delete_budget);

// Removes the frames held longer than the hold.
void expire_custody(const CustodyContext& ctx, std::int64_t now_ms);

// Queues copies of held frames toward a neighbour that just came within reach.
void queue_custody_redeliveries(const CustodyContext& ctx, const std::string& neighbor);

// A redelivery copy that forwarding sent reached the recipient itself: the
// frame is no longer held. (One handed to another neighbour, or dropped, is
// the store's: CustodyStore::custody_handed_on, release_custody_redelivery.)
void custody_redelivered(const CustodyContext& ctx, const core::MessageId& id);

// Best-effort deletions of stored records (warnings on failure); nothing without a store.
void delete_custody_record(ProtocolStateStorageProvider* store, const core::MessageId& id);
void delete_custody_record_key(ProtocolStateStorageProvider* store, const std::string& key);

}  // namespace kestrane::protocol
