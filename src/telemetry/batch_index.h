#pragma once

// The stored index of a batch queue and the addresses of its records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"

namespace kestrane::telemetry {

inline constexpr std::string_view kBatchIndexKeyType = "telemetry_batch_index";
inline constexpr std::string_view kBatchIndexKeyId = "index";
inline constexpr std::string_view kBatchKeyType = "telemetry_batch";
inline constexpr std::string_view kBatchOwnerKeyType = "telemetry_batch_owner";
inline constexpr std::string_view kBatchOwnerKeyId = "owner";

struct BatchIndex {
  std::uint64_t next_seq = 0;
  std::vector<std::uint64_t> order;  // oldest first
  std::optional<std::string> app_id;

  bool operator==(const BatchIndex&) const = default;
};

// {"next_seq":..,"order":[..],"app_id":..}, compact; app_id only when present.
std::string write_batch_index(const BatchIndex& index);
// Members in any order (others skipped) or the values as an array in member
// order (app_id may be missing); only white space may follow.
base::json::Result<BatchIndex> read_batch_index(std::string_view text);

// The key id of a batch record: the sequence number in decimal, left-padded
// with zeros to 12 digits (longer numbers written in full).
std::string batch_key_id(std::uint64_t seq);
// A key id read back as a sequence number: an optional "+", then digits only,
// no overflow.
std::optional<std::uint64_t> parse_batch_key_id(std::string_view key_id);

}  // namespace kestrane::telemetry
