#pragma once

// Username discovery records and tombstones as read from an event's
// content, and the checks that make a record trustworthy for one query.

#include <memory>
#include <string>
#include <variant>

#include "base/address_text.h"
#include "base/bytes.h"
#include "mls/mls_error.h"

namespace kestrane::mls {

struct DiscoveryRecordV1 {
  std::uint8_t v = 0;
  std::string username;
  base::AddressBytes address{};
  base::Bytes pubkey;
  base::Bytes nostr_author;
  std::uint64_t issued_at_ms = 0;
  base::Bytes sig;
};

struct DiscoveryTombstone {};

using ParsedDiscovery = std::variant<DiscoveryTombstone, std::unique_ptr<DiscoveryRecordV1>>;

MlsResult<ParsedDiscovery> parse_discovery_record(std::string_view content);

// The withdrawal published in place of a claim: {"v":1,"retracted":true}.
inline constexpr std::string_view kDiscoveryTombstoneText = "{\"v\":1,\"retracted\":true}";

// The record as published: its seven members in order, no white space.
std::string serialize_discovery_record(const DiscoveryRecordV1& record);

class DiscoveryRecordError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedVersion, FieldLength, UsernameMismatch, AddressMismatch, SignatureInvalid, ForeignNostrKey
  };
  static DiscoveryRecordError of(Kind kind, std::string a = {}, std::string b = {}, std::string c = {}) {
    return DiscoveryRecordError(kind, std::move(a), std::move(b), std::move(c));
  }
  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const DiscoveryRecordError&) const = default;

 private:
  DiscoveryRecordError(Kind kind, std::string a, std::string b, std::string c)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind_;
  std::string a_, b_, c_;
};

std::expected<void, DiscoveryRecordError> verify_discovery_record(const DiscoveryRecordV1& record,
                                                                  std::string_view queried_username,
                                                                  base::ByteView author_key);

}  // namespace kestrane::mls
