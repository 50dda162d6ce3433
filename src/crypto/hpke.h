#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/error.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "crypto/x25519.h"

namespace kestrane::crypto {

// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256; the AEAD is AES-128-GCM or ChaCha20Poly1305.

// The state both ends derive from the key schedule.
class HpkeContext {
 public:
  // The exporter interface: `length` bytes bound to `exporter_context`.
  std::expected<SecretBytes, CryptoError> export_secret(base::ByteView exporter_context, std::size_t length) const;

  AeadAlgorithm aead() const { return aead_; }
  // Messages sealed or opened so far.
  std::uint64_t sequence() const { return seq_; }

 protected:
  HpkeContext(AeadAlgorithm aead, SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : aead_(aead), key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_(std::move(exporter_secret)) {}
  // The nonce of the current message, or an error once the sequence is spent.
  std::expected<std::array<std::uint8_t, kAeadNonceSize>, CryptoError> next_nonce() const;

  AeadAlgorithm aead_;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_;
  std::uint64_t seq_ = 0;

  friend struct HpkeKeySchedule;
};

class HpkeSenderContext : public HpkeContext {
 public:
  std::expected<base::Bytes, CryptoError> seal(base::ByteView aad, base::ByteView plaintext);

 private:
  using HpkeContext::HpkeContext;
  friend struct HpkeKeySchedule;
};

class HpkeReceiverContext : public HpkeContext {
 public:
  // A failed open leaves the sequence where it was.
  std::expected<base::Bytes, CryptoError> open(base::ByteView aad, base::ByteView ciphertext);

 private:
  using HpkeContext::HpkeContext;
  friend struct HpkeKeySchedule;
};

struct HpkeSender {
  X25519PublicKey enc;  // the encapsulated key to send along
  HpkeSenderContext context;
};

// SetupBaseS with a fresh ephemeral key.
std::expected<HpkeSender, CryptoError> hpke_setup_base_sender(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                              base::ByteView info, Random random);
// SetupBaseS with the caller's ephemeral key (reproducible runs, test vectors).
std::expected<HpkeSender, CryptoError> hpke_setup_base_sender(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                              base::ByteView info, const X25519PrivateKey& ephemeral);
// SetupBaseR.
std::expected<HpkeReceiverContext, CryptoError> hpke_setup_base_receiver(AeadAlgorithm aead, base::ByteView enc,
                                                                         const X25519PrivateKey& recipient,
                                                                         base::ByteView info);

struct HpkeCiphertext {
  X25519PublicKey enc;
  base::Bytes ciphertext;
};

// Single-shot SealBase / OpenBase.
std::expected<HpkeCiphertext, CryptoError> hpke_seal_base(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                          base::ByteView info, base::ByteView aad,
                                                          base::ByteView plaintext, Random random);
std::expected<base::Bytes, CryptoError> hpke_open_base(AeadAlgorithm aead, base::ByteView enc,
                                                       const X25519PrivateKey& recipient, base::ByteView info,
                                                       base::ByteView aad, base::ByteView ciphertext);

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): a key pair from seed material.
X25519PrivateKey hpke_derive_key_pair(base::ByteView ikm);

}  // namespace kestrane::crypto
