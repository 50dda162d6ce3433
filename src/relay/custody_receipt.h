#pragma once

// The signed answer a custodian sends the depositor of a frame it took:
// which frame, and the hold it promised.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::relay {

enum class CustodyReceiptError : std::uint8_t { Malformed, UnknownVersion, EmptyId };

// The variant's name, also the log field's text.
std::string_view custody_receipt_error_name(CustodyReceiptError e);

struct CustodyReceipt {
  std::uint64_t v = 1;
  std::string id;
  std::uint64_t hold_ms = 0;

  // {"v":1,"id":...,"hold_ms":...}
  std::string to_json() const;
  // The body after the marker.
  static std::expected<CustodyReceipt, CustodyReceiptError> parse(std::string_view body);
};

}  // namespace kestrane::relay
