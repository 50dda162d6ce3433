#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/address_text.h"
#include "base/bytes.h"
#include "crypto/nostr_error.h"
#include "crypto/random.h"
#include "crypto/secp256k1.h"

namespace kestrane::crypto {

inline constexpr std::string_view kNostrSigningKeyLabel = "kestrane/nostr/v1/signing-key/";
inline constexpr std::string_view kNostrRecordSealKeyLabel = "kestrane/nostr/v1/record-seal-key/";
inline constexpr std::string_view kNostrDiscoverySealKeyLabel = "kestrane/nostr/v1/discovery-seal-key/";
inline constexpr std::size_t kNostrInstallSecretMinSize = 16;
inline constexpr std::size_t kNostrInstallSecretSize = 32;

// A Nostr key pair: the BIP-340 signing key, its x-only public key and that
// key as 64 lower-case hex characters (the form of events, tags, filters).
class NostrKeypair {
 public:
  explicit NostrKeypair(Secp256k1KeyPair pair);

  const Secp256k1KeyPair& key_pair() const { return pair_; }
  const XOnlyPublicKey& public_key() const { return pair_.public_key(); }
  const std::string& public_key_hex() const { return public_key_hex_; }

 private:
  Secp256k1KeyPair pair_;
  std::string public_key_hex_;
};

// 32 bytes from the secure random source: a new install secret.
std::expected<Secret32, NostrError> generate_nostr_signing_secret(Random random);

// The install's signing key from its install secret (at least 16 bytes).
std::expected<NostrKeypair, NostrError> derive_nostr_signing_key(base::ByteView install_secret);

// A key pair from 32 fresh random bytes.
std::expected<NostrKeypair, NostrError> generate_nostr_keypair(Random random);

// The record-seal key of an address, from the address's canonical text:
// anybody who knows the address can derive it, secret included.
std::expected<NostrKeypair, NostrError> derive_record_seal_key(std::span<const std::uint8_t, base::kAddressSize> address);

// The discovery-seal key of a username (its UTF-8 bytes, unchanged).
std::expected<NostrKeypair, NostrError> derive_discovery_seal_key(std::string_view username);

}  // namespace kestrane::crypto
