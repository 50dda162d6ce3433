#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

// A failed send's transport error category.
enum class TransportErrorCode : std::uint8_t {
  TransportUnavailable = 0,
  PeerUnreachable = 1,
  PeerDisconnected = 2,
  Timeout = 3,
  InternalError = 4,
  RetryExhausted = 5,
};

}  // namespace kestrane::core

// JSON names in value order. Stored records read it as an optional value (null is none).
template <>
struct kestrane::base::json::NamedEnum<kestrane::core::TransportErrorCode> {
  static constexpr std::string_view kNames[] = {"TRANSPORT_UNAVAILABLE", "PEER_UNREACHABLE", "PEER_DISCONNECTED",
                                                "TIMEOUT", "INTERNAL_ERROR", "RETRY_EXHAUSTED"};
};
