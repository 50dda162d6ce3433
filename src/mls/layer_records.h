#pragma once

// The records the MLS layer stores itself, as compact JSON whose byte
// members are arrays of integers: the identity key pair, the key-package
// pool entry, the parked Welcome and the group metadata. Readers take the
// object form (any order, unknown members skipped, repeats refused) and the
// array form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json_error.h"
#include "crypto/secret_bytes.h"

namespace kestrane::mls {

inline constexpr std::uint16_t kEd25519Scheme = 0x0807;

// The identity's Ed25519 key pair (the private key is its 32-byte seed).
struct SignatureKeyPairRecord {
  crypto::SecretBytes private_key;
  base::Bytes public_key;
  std::uint16_t signature_scheme = kEd25519Scheme;

  std::string to_json() const;
  static base::json::Result<SignatureKeyPairRecord> from_json(base::ByteView json);
};

inline constexpr std::uint64_t kKeyPackageLifetimeSecs = 2'592'000;

struct KeyPackageBundle {
  std::string package_id;
  std::string user_id;
  base::Bytes key_package_data;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  bool synced = false;
  bool reserved_for_publication = false;
  std::optional<std::string> assigned_peer;
  std::optional<base::Bytes> provider_hash_ref;

  static KeyPackageBundle create(std::string package_id, std::string user_id, base::Bytes data,
                                 std::uint64_t now_ms, std::uint64_t lifetime_secs = kKeyPackageLifetimeSecs);
  std::uint64_t remaining_lifetime_ms(std::uint64_t now_ms) const {
    return expires_at_ms > now_ms ? expires_at_ms - now_ms : 0;
  }
  std::string to_json() const;
  static base::json::Result<KeyPackageBundle> from_json(base::ByteView json);
  bool operator==(const KeyPackageBundle&) const = default;
};

// A Welcome with its routing data.
struct WelcomeMessage {
  std::string group_id;
  base::Bytes welcome_data;
  std::string inviter_id;
  std::optional<std::string> group_name;
  std::uint64_t timestamp_ms = 0;

  std::string to_json() const;
  // The group id must be a valid group id.
  static base::json::Result<WelcomeMessage> from_json(base::ByteView json);
  bool operator==(const WelcomeMessage&) const = default;
};

enum class GroupRole : std::uint8_t { Admin, Member };
std::string_view group_role_text(GroupRole role);
// ASCII case ignored; "admin" or "member".
std::optional<GroupRole> parse_group_role(std::string_view text);

struct GroupMetadata {
  std::optional<std::string> name;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::map<std::string, std::string> custom;
  std::optional<std::string> created_by;
  std::map<std::string, GroupRole> roles;

  static GroupMetadata create(std::optional<std::string> name, std::uint64_t now_ms);
  static GroupMetadata for_new_group(std::string name, std::string creator, std::uint64_t now_ms);
  void touch(std::uint64_t now_ms) { last_activity_ms = now_ms; }
  GroupRole role_of(std::string_view user_id) const;
  bool has_admin() const;
  bool has_legacy_roles() const;
  // Folds "role:<user>" entries of custom into roles (existing roles win).
  void migrate_legacy_roles();

  std::string to_json() const;
  static base::json::Result<GroupMetadata> from_json(base::ByteView json);
  bool operator==(const GroupMetadata&) const = default;
};

}  // namespace kestrane::mls
