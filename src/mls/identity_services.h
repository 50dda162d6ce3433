#pragma once

// Identity services that need no manager: signature checks, addresses and
// user ids of keys, the discovery-record signing payload, the bounded reader
// of invite bytes and the storage conformance report.

#include <cstdint>
#include <string>
#include <vector>

#include "base/address_text.h"
#include "base/bytes.h"
#include "mls/mls_error.h"

namespace kestrane::mls {

// Ordinary Ed25519 (RFC 8032); a signature that does not verify is false.
// The key stays parsed for its next check (signature_verifiers.h).
MlsResult<bool> verify_signature(base::ByteView public_key, base::ByteView message, base::ByteView signature);
MlsResult<base::AddressBytes> derive_address(base::ByteView public_key);
// SHA-256 of any bytes, first 20 bytes, as address text. Never fails.
std::string derive_user_id(base::ByteView bytes);
MlsResult<base::Bytes> discovery_record_signing_payload(std::string_view username, const base::AddressBytes& address,
                                                        base::ByteView pubkey, base::ByteView nostr_author,
                                                        std::uint64_t issued_at_ms);

// A cursor over decoded invite bytes; failures are InvalidMessage naming
// the field.
class InviteReader {
 public:
  explicit InviteReader(base::ByteView bytes) : bytes_(bytes) {}
  MlsResult<base::ByteView> take(std::string_view field, std::size_t n);
  MlsResult<std::uint8_t> read_u8(std::string_view field);
  MlsResult<void> finish() const;

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

struct StorageConformanceFailure {
  std::string check;
  std::string detail;
  bool operator==(const StorageConformanceFailure&) const = default;
};

struct StorageConformanceReport {
  std::vector<std::string> passed;
  std::vector<StorageConformanceFailure> failures;

  void pass(std::string_view check) { passed.emplace_back(check); }
  // Success (no detail) passes; a detail is a failure.
  void record(std::string_view check, const std::optional<std::string>& failure_detail);
};

}  // namespace kestrane::mls
