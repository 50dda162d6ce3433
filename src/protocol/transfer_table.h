#pragma once

// What the core keeps of file and media transfers between ticks: the purpose
// of inbound ones, the carrier preference of outbound ones, which message
// carries which file, the files being pumped and the restorable descriptors.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/data_purpose.h"
#include "core/media_transfer_descriptor.h"
#include "core/message_id.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

using core::DataPurpose;

struct InboundTransferContext {
  std::optional<DataPurpose> purpose;
  std::uint64_t recorded_at_ns = 0;  // monotonic
};

struct OutboundTransferRecord {
  std::optional<TransportType> preferred_transport;
  std::uint64_t recorded_at_ns = 0;  // monotonic
};

using core::MediaTransferDescriptor;

struct TransferTable {
  std::map<std::string, InboundTransferContext> inbound_transfer_contexts;
  std::map<std::string, OutboundTransferRecord> outbound_transfers;
  std::map<core::MessageId, std::string> message_transfers;  // message id -> file id
  std::set<std::string> chunk_pumps;
  std::map<std::string, MediaTransferDescriptor> media_descriptors;

  // Forgets inbound contexts recorded longer than `window_ns` ago.
  void expire_inbound_contexts(std::uint64_t now_ns, std::uint64_t window_ns);
  // Forgets outbound transfers recorded longer than `window_ns` ago, with
  // their message links and pumps; returns their file ids.
  std::set<std::string> expire_outbound(std::uint64_t now_ns, std::uint64_t window_ns);
};

}  // namespace kestrane::protocol
