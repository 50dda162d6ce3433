/*
 * Implements the symmetric operations of the suite: hashing, MACs, HKDF derivations and
 * AES-128-GCM. Labelled derivations all pass through expand_with_label, which serialises length,
 * label and context with TlsWriter and expands the secret over the result. Nothing is kept between
 * calls, so callers supply keys, nonces and generations each time. AEAD failures come back as
 * Crypto errors, while a derivation that cannot be expanded panics.
 */
#include "rfc9420/cipher_suite.h"

#include <algorithm>
#include <string>

#include "base/panic.h"
#include "crypto/aead.h"
#include "crypto/constant_time.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"

namespace rfc9420 {
namespace {

namespace crypto = kestrane::crypto;

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

}  // namespace

// The prefix is 8 bytes including its trailing space, so the label "key" becomes the 11 bytes "MLS
// 1.0 key".
Bytes mls_label(std::string_view label) {
  Bytes out(kLabelPrefix.size() + label.size());
  std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), out.begin());
  std::copy(label.begin(), label.end(), out.begin() + static_cast<std::ptrdiff_t>(kLabelPrefix.size()));
  return out;
}

Result<CipherSuite> CipherSuite::from_id(CipherSuiteId id) {
  if (id != kSuiteX25519Aes128GcmSha256Ed25519) {
    return fail(ErrorCode::UnsupportedCipherSuite,
                "cipher suite " + std::to_string(id) + " is not supported (only 0x0001)");
  }
  return CipherSuite();
}

Bytes CipherSuite::hash(ByteView data) const {
  const auto digest = crypto::sha256(data);
  return Bytes(digest.begin(), digest.end());
}

Bytes CipherSuite::mac(ByteView key, ByteView data) const {
  const auto tag = crypto::hmac_sha256(key, data);
  return Bytes(tag.begin(), tag.end());
}

bool CipherSuite::verify_mac(ByteView key, ByteView data, ByteView tag) const {
  const auto expected = crypto::hmac_sha256(key, data);
  // The comparison takes constant time, so its duration doesn't reveal how many leading bytes of a
  // forged tag were right.
  return crypto::constant_time_equal(expected, tag);
}

SecretBytes CipherSuite::extract(ByteView salt, ByteView ikm) const {
  // An empty salt means Nh zero bytes for HKDF, which is what MLS wants for
  // its "0" inputs too.
  return SecretBytes(crypto::hkdf_extract(salt, ikm).view());
}

// Example: label "key", an empty context and length 16 give the info bytes 00 10, then 0b and "MLS
// 1.0 key", then 00 for the context, 15 bytes in all. The requested length is part of the info, so
// asking for a different length gives unrelated output, not a longer or shorter run of the same
// bytes.
SecretBytes CipherSuite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                           std::size_t length) const {
  // KDFLabel { uint16 length; opaque label<V>; opaque context<V>; }
  if (length > 0xffff) kestrane::panic("ExpandWithLabel length exceeds 16 bits");
  TlsWriter info;
  info.u16(static_cast<std::uint16_t>(length));
  info.opaque(mls_label(label));
  info.opaque(context);
  auto out = crypto::hkdf_expand(secret, info.bytes(), length);
  if (!out) kestrane::panic("ExpandWithLabel failed: " + out.error().display());
  return std::move(*out);
}

SecretBytes CipherSuite::derive_secret(ByteView secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, hash_size());
}

// The generation is the context, as four big-endian bytes: generation 5 is 00 00 00 05. Each
// generation therefore yields a different output from the same secret and label.
SecretBytes CipherSuite::derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                            std::size_t length) const {
  TlsWriter context;
  context.u32(generation);
  return expand_with_label(secret, label, context.bytes(), length);
}

Bytes CipherSuite::ref_hash(std::string_view label, ByteView value) const {
  // RefHashInput { opaque label<V>; opaque value<V>; }
  TlsWriter input;
  // The label goes in exactly as given, without mls_label; the two callers below already spell out
  // the "MLS 1.0 " prefix.
  input.opaque(kestrane::base::as_bytes(label));
  input.opaque(value);
  return hash(input.bytes());
}

Bytes CipherSuite::make_key_package_ref(ByteView key_package) const {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

Bytes CipherSuite::make_proposal_ref(ByteView authenticated_content) const {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

Result<Bytes> CipherSuite::seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
  auto out = crypto::aead_seal(crypto::AeadAlgorithm::Aes128Gcm, key, nonce, aad, plaintext);
  if (!out) return fail(ErrorCode::Crypto, "AEAD seal failed: " + out.error().display());
  return std::move(*out);
}

Result<Bytes> CipherSuite::open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
  auto out = crypto::aead_open(crypto::AeadAlgorithm::Aes128Gcm, key, nonce, aad, ciphertext);
  // Authentication failure is reported here as an error, so no plaintext is returned for altered
  // ciphertext, aad or nonce.
  if (!out) return fail(ErrorCode::Crypto, "AEAD open failed: " + out.error().display());
  return std::move(*out);
}

Result<void> CipherSuite::open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                    std::span<std::uint8_t> out) const {
  auto opened = crypto::aead_open_into(crypto::AeadAlgorithm::Aes128Gcm, key, nonce, aad, ciphertext, out);
  if (!opened) return fail(ErrorCode::Crypto, "AEAD open failed: " + opened.error().display());
  return {};
}

}  // namespace rfc9420
