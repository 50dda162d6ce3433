#pragma once

// The content after the "__MLS_KEY_PKG__" marker: a key package with what
// its sender speaks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json_error.h"

namespace kestrane::session {

inline constexpr std::string_view kKeyPackageMarker = "__MLS_KEY_PKG__";
// In `ctrl_versions`, beside 2 (control signatures covering the time
// stamp): the sender signs its delivery acknowledgements, so that one in
// its name without its signature is not its own. Peers that read only 2
// pass over it.
inline constexpr std::uint8_t kCtrlAckSigningVersion = 3;

struct KeyPackagePayload {
  std::string user_id;
  base::Bytes key_package_data;
  std::uint64_t remaining_lifetime_ms = 0;
  std::uint64_t timestamp_ms = 0;
  bool session_reset = false;
  base::Bytes wire_versions;
  base::Bytes env_versions;
  base::Bytes rich_versions;
  base::Bytes data_versions;
  base::Bytes ctrl_versions;
  std::optional<std::string> nostr_pubkey;
  // The sender holds no key package of ours (the one it had went into a
  // session it gave up for ours) and asks for one back. Written only when
  // set; peers that do not read it pass over it.
  bool wants_key_package = false;

  bool operator==(const KeyPackagePayload&) const = default;
};

std::string write_key_package_payload(const KeyPackagePayload& payload);
// The object form (any order, unknown members skipped) or the array form.
base::json::Result<KeyPackagePayload> read_key_package_payload(std::string_view text);

// The data versions 1 to 7 of a list as bits, bit v-1 for version v.
std::uint8_t data_version_bits(const base::Bytes& versions);

}  // namespace kestrane::session
