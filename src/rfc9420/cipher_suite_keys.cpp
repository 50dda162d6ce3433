// The asymmetric half of suite 0x0001: Ed25519 signatures and HPKE with
// DHKEM(X25519, HKDF-SHA256) and AES-128-GCM.

#include "crypto/ed25519.h"
#include "crypto/hpke.h"
#include "crypto/x25519.h"
#include "rfc9420/cipher_suite.h"

namespace rfc9420 {
namespace {

namespace crypto = kestrane::crypto;

// SignContent and EncryptContext share one shape:
// { opaque label<V> = "MLS 1.0 " + label; opaque content<V>; }
Bytes labelled(std::string_view label, ByteView content) {
  // Both parts carry a length prefix, so label "ab" with content "c" and label "a" with content
  // "bc" encode differently.
  TlsWriter w;
  w.opaque(mls_label(label));
  w.opaque(content);
  return w.take();
}

// Returns the bare std::unexpected so that functions with different Result types can all return it
// directly. The text reads as the operation, a colon, then the library's own description.
std::unexpected<Failure> crypto_failure(std::string_view what, const crypto::CryptoError& e) {
  return fail(ErrorCode::Crypto, std::string(what) + ": " + e.display());
}

}  // namespace

Result<Bytes> CipherSuite::sign_with_label(ByteView private_key, std::string_view label, ByteView content) const {
  // The private key is the seed, which is expanded into a signing key on every call; the overload
  // taking an Ed25519Signer avoids that work.
  auto key = crypto::Ed25519PrivateKey::from_seed(private_key);
  if (!key) return crypto_failure("bad signature private key", key.error());
  const auto signature = key->sign(labelled(label, content));
  return Bytes(signature.begin(), signature.end());
}

bool CipherSuite::verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                    ByteView signature) const {
  auto key = crypto::Ed25519PublicKey::from_bytes(public_key);
  // A public key that doesn't parse gives the same false as a wrong signature, so callers can't
  // tell the two apart.
  if (!key) return false;
  return crypto::ed25519_verify(*key, labelled(label, content), signature);
}

// Returns plain Bytes because the step that can fail, parsing the key, was done when the signer
// was set up. It signs the same labelled bytes as the overload above, so either form of
// verification accepts the result.
Bytes CipherSuite::sign_with_label(crypto::Ed25519Signer& signer, std::string_view label, ByteView content) const {
  const auto signature = signer.sign(labelled(label, content));
  return Bytes(signature.begin(), signature.end());
}

bool CipherSuite::verify_with_label(crypto::Ed25519Verifier& verifier, std::string_view label, ByteView content,
                                    ByteView signature) const {
  return verifier.verify(labelled(label, content), signature);
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext, Random random) const {
  auto key = crypto::X25519PublicKey::from_bytes(public_key);
  if (!key) return crypto_failure("bad HPKE public key", key.error());
  auto sealed =
      crypto::hpke_seal_base(crypto::AeadAlgorithm::Aes128Gcm, *key, labelled(label, context), {}, plaintext, random);
  if (!sealed) return crypto_failure("HPKE seal failed", sealed.error());
  // The encapsulated key travels with the ciphertext as kem_output, which the receiver needs to
  // recover the shared secret.
  return HpkeCiphertext{Bytes(sealed->enc.view().begin(), sealed->enc.view().end()), std::move(sealed->ciphertext)};
}

Result<SecretBytes> CipherSuite::decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                                    const HpkeCiphertext& ciphertext) const {
  auto key = crypto::X25519PrivateKey::from_bytes(private_key);
  if (!key) return crypto_failure("bad HPKE private key", key.error());
  auto opened = crypto::hpke_open_base(crypto::AeadAlgorithm::Aes128Gcm, ciphertext.kem_output, *key,
                                       labelled(label, context), {}, ciphertext.ciphertext);
  if (!opened) return crypto_failure("HPKE open failed", opened.error());
  // The plaintext goes into SecretBytes before the buffer it was opened into is wiped; swapping
  // these two lines would return zeros.
  SecretBytes out{ByteView(*opened)};
  crypto::secure_zero(*opened);
  return out;
}

// Deterministic, so the same ikm gives the same pair and a holder of the secret can recompute it.
// Random pairs come from generate_hpke_key_pair.
Result<HpkeKeyPair> CipherSuite::derive_key_pair(ByteView ikm) const {
  const crypto::X25519PrivateKey key = crypto::hpke_derive_key_pair(ikm);
  const ByteView pub = key.public_key().view();
  return HpkeKeyPair{SecretBytes(key.secret()), Bytes(pub.begin(), pub.end())};
}

Result<HpkeKeyPair> CipherSuite::generate_hpke_key_pair(Random random) const {
  auto key = crypto::X25519PrivateKey::generate(random);
  if (!key) return crypto_failure("HPKE key generation failed", key.error());
  const ByteView pub = key->public_key().view();
  return HpkeKeyPair{SecretBytes(key->secret()), Bytes(pub.begin(), pub.end())};
}

Result<SignatureKeyPair> CipherSuite::generate_signature_key_pair(Random random) const {
  auto key = crypto::Ed25519PrivateKey::generate(random);
  if (!key) return crypto_failure("signature key generation failed", key.error());
  const ByteView pub = key->public_key().view();
  // The seed is what gets stored, the form that sign_with_label and signature_public_key take back
  // through from_seed.
  return SignatureKeyPair{SecretBytes(key->seed()), Bytes(pub.begin(), pub.end())};
}

Result<Bytes> CipherSuite::signature_public_key(ByteView private_key) const {
  auto key = crypto::Ed25519PrivateKey::from_seed(private_key);
  if (!key) return crypto_failure("bad signature private key", key.error());
  const ByteView pub = key->public_key().view();
  return Bytes(pub.begin(), pub.end());
}

}  // namespace rfc9420
