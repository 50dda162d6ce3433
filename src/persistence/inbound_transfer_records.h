#pragma once

// The stored trace of an inbound file transfer that has had a chunk
// acknowledged: whose transfer it is and what it was called. Sealed under
// `inbound_transfers` / a digest of sender and file id (both come from the
// peer, so neither is a key text of its own). A record found at a restart
// names a transfer whose acknowledged chunks were lost with the process.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_error.h"

namespace kestrane::persistence {

inline constexpr std::string_view kInboundTransfersKeyType = "inbound_transfers";

struct InboundTransferRecord {
  std::string sender;
  std::string file_id;
  std::string file_name;
  // The data layer's transfer (its end is the data layer's, never a file event).
  bool data_layer = false;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<InboundTransferRecord> from_json(std::string_view text);
  bool operator==(const InboundTransferRecord&) const = default;
};

// The key text of a transfer's record: lower-case hex SHA-256 of the sender,
// a NUL byte and the file id.
std::string inbound_transfer_key(std::string_view sender, std::string_view file_id);

}  // namespace kestrane::persistence
