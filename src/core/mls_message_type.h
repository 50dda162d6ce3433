#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

// The kind of an MLS message.
enum class MlsMessageType : std::uint8_t { Application = 0, Welcome = 1, Commit = 2, Proposal = 3 };

}  // namespace kestrane::core

// JSON names in value order. Required wherever it is read (null is refused).
template <>
struct kestrane::base::json::NamedEnum<kestrane::core::MlsMessageType> {
  static constexpr std::string_view kNames[] = {"Application", "Welcome", "Commit", "Proposal"};
};
