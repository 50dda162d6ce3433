#pragma once

// Cipher suite 0x0001, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, and the
// labelled derivations of RFC 9420 §5 built on it. Other suites are refused
// when the suite is looked up, so every operation below is suite 1's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "rfc9420/codec.h"
#include "rfc9420/error.h"
#include "rfc9420/proposal.h"
#include "rfc9420/types.h"

namespace kestrane::crypto {
class Ed25519Signer;
class Ed25519Verifier;
}  // namespace kestrane::crypto

namespace rfc9420 {

using kestrane::crypto::Random;
using kestrane::crypto::SecretBytes;

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

struct SignatureKeyPair {
  SecretBytes private_key;  // the 32-byte Ed25519 seed
  Bytes public_key;
};

// "MLS 1.0 " followed by `label`, the form every labelled derivation uses.
Bytes mls_label(std::string_view label);

class CipherSuite {
 public:
  // Suite 0x0001 only; any other id is UnsupportedCipherSuite.
  static Result<CipherSuite> from_id(CipherSuiteId id);
  static CipherSuite suite1() { return CipherSuite(); }

  CipherSuiteId id() const { return kSuiteX25519Aes128GcmSha256Ed25519; }
  static constexpr std::size_t hash_size() { return 32; }   // KDF.Nh
  static constexpr std::size_t key_size() { return 16; }    // AEAD.Nk
  static constexpr std::size_t nonce_size() { return 12; }  // AEAD.Nn

  Bytes hash(ByteView data) const;
  Bytes mac(ByteView key, ByteView data) const;
  bool verify_mac(ByteView key, ByteView data, ByteView tag) const;

  SecretBytes extract(ByteView salt, ByteView ikm) const;
  // Lengths are the library's own and never exceed 255 * Nh; a larger one is
  // a Panic. Caller-chosen lengths are checked before they get here.
  SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                std::size_t length) const;
  SecretBytes derive_secret(ByteView secret, std::string_view label) const;
  SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                 std::size_t length) const;

  Bytes ref_hash(std::string_view label, ByteView value) const;
  // KeyPackageRef over an encoded KeyPackage; ProposalRef over an encoded
  // AuthenticatedContent.
  Bytes make_key_package_ref(ByteView key_package) const;
  Bytes make_proposal_ref(ByteView authenticated_content) const;

  Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content) const;
  bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) const;
  // The same with key objects set up once (see SignatureKeyCache).
  Bytes sign_with_label(kestrane::crypto::Ed25519Signer& signer, std::string_view label, ByteView content) const;
  bool verify_with_label(kestrane::crypto::Ed25519Verifier& verifier, std::string_view label, ByteView content,
                         ByteView signature) const;

  Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                            ByteView plaintext, Random random) const;
  Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                         const HpkeCiphertext& ciphertext) const;

  Result<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
  Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;
  // Writes the plaintext into `out`, which holds ciphertext.size() less the tag.
  Result<void> open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                         std::span<std::uint8_t> out) const;

  // HPKE DeriveKeyPair (RFC 9180 §7.1.3).
  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const;
  Result<HpkeKeyPair> generate_hpke_key_pair(Random random) const;
  Result<SignatureKeyPair> generate_signature_key_pair(Random random) const;
  // The public key of a stored Ed25519 seed.
  Result<Bytes> signature_public_key(ByteView private_key) const;

 private:
  CipherSuite() = default;
};

}  // namespace rfc9420
