/*
 * Turns seed bytes into Nostr key pairs through one shared HKDF routine. The install secret, the
 * address text and the username each enter it with a label of their own, so equal input bytes
 * still give different keys for different uses. A random key pair takes the same path: its fresh
 * bytes are treated as an install secret, not used as the key itself. Changing a label or an
 * input's encoding changes the derived keys.
 */
#include "crypto/nostr_keys.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "crypto/hkdf.h"

namespace kestrane::crypto {
namespace {

// PRK = HKDF-Extract(no salt, ikm); candidate c = HKDF-Expand(PRK, label || c, 32)
// for c = 0..7, the first candidate in 1..n-1 being the key. Nearly always c = 0.
std::expected<NostrKeypair, NostrError> derive(base::ByteView ikm, std::string_view label, const char* failure) {
  Secret32 prk = hkdf_extract({}, ikm);
  SecretBytes info(base::as_bytes(label));
  // Makes room for the counter byte, which the loop overwrites in place so that the label before
  // it stays unchanged.
  info.append(std::array<std::uint8_t, 1>{0});
  for (std::uint8_t counter = 0; counter < 8; ++counter) {
    info[info.size() - 1] = counter;
    Secret32 candidate;
    // A failed expansion ends the search, while an invalid candidate moves on to the next counter;
    // both can end in the same error.
    if (!hkdf_expand_into(prk, info, candidate.span())) break;
    auto pair = Secp256k1KeyPair::from_secret(candidate);
    if (pair) return NostrKeypair(std::move(*pair));
  }
  return std::unexpected(NostrError::crypto(failure));
}

}  // namespace

// The hex is computed from pair_, as the parameter has been moved from; pair_ must therefore stay
// declared before public_key_hex_.
NostrKeypair::NostrKeypair(Secp256k1KeyPair pair)
    : pair_(std::move(pair)), public_key_hex_(base::to_hex(pair_.public_key().view())) {}

std::expected<Secret32, NostrError> generate_nostr_signing_secret(Random random) {
  Secret32 secret;
  if (auto ok = random.fill(secret.span()); !ok) {
    return std::unexpected(NostrError::crypto("OS RNG failure: " + ok.error().display()));
  }
  return secret;
}

std::expected<NostrKeypair, NostrError> derive_nostr_signing_key(base::ByteView install_secret) {
  if (install_secret.size() < kNostrInstallSecretMinSize) {
    return std::unexpected(NostrError::crypto(fmt::format("Install secret too short: {} bytes (minimum {})",
                                                          install_secret.size(), kNostrInstallSecretMinSize)));
  }
  return derive(install_secret, kNostrSigningKeyLabel, "Failed to derive a valid signing key from the install secret");
}

std::expected<NostrKeypair, NostrError> generate_nostr_keypair(Random random) {
  auto secret = generate_nostr_signing_secret(random);
  if (!secret) return std::unexpected(secret.error());
  return derive_nostr_signing_key(*secret);
}

std::expected<NostrKeypair, NostrError> derive_record_seal_key(std::span<const std::uint8_t, base::kAddressSize> address) {
  // Always from the text re-encoded here, never from a text a caller holds.
  std::string text = base::encode_address(address);
  return derive(base::as_bytes(text), kNostrRecordSealKeyLabel, "Failed to derive a record-seal key for the address");
}

std::expected<NostrKeypair, NostrError> derive_discovery_seal_key(std::string_view username) {
  return derive(base::as_bytes(username), kNostrDiscoverySealKeyLabel,
                "Failed to derive a discovery-seal key for the username");
}

}  // namespace kestrane::crypto
