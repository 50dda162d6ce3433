/*
 * Sets up matching sender and receiver contexts from an X25519 exchange, then encrypts a run of
 * messages under them. The Diffie-Hellman result and both public keys go through
 * kem_shared_secret, and HpkeKeySchedule::run turns the outcome into an AEAD key, a base nonce and
 * an exporter secret. Each message nonce comes from the base nonce and seq_, so both ends must
 * handle messages in the same order. Labels, suite ids and byte order feed every derivation, so
 * changing one breaks agreement with the peer.
 */
#include "crypto/hpke.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "base/panic.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"

namespace kestrane::crypto {
namespace {

constexpr std::uint16_t kKemX25519 = 0x0020;
constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
constexpr std::uint8_t kModeBase = 0x00;
constexpr std::size_t kNh = 32;
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Any algorithm other than Aes128Gcm gets 0x0003, so a new enum value needs its own case here.
std::uint16_t aead_id(AeadAlgorithm aead) { return aead == AeadAlgorithm::Aes128Gcm ? 0x0001 : 0x0003; }

// Appends high byte first: 32 becomes 00 20.
void put_u16(SecretBytes& out, std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.append(b);
}

// "KEM" || kem_id, or "HPKE" || kem_id || kdf_id || aead_id.
struct SuiteId {
  // Sized for the longer HPKE form. The KEM form fills five bytes, and size keeps the unused zeros
  // out of the hash input.
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  base::ByteView view() const { return {bytes.data(), size}; }

  static SuiteId kem() {
    return {{'K', 'E', 'M', kKemX25519 >> 8, kKemX25519 & 0xff}, 5};
  }
  static SuiteId hpke(AeadAlgorithm aead) {
    std::uint16_t a = aead_id(aead);
    return {{'H', 'P', 'K', 'E', kKemX25519 >> 8, kKemX25519 & 0xff, kKdfHkdfSha256 >> 8, kKdfHkdfSha256 & 0xff,
             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xff)},
            10};
  }
};

Secret32 labeled_extract(const SuiteId& suite, base::ByteView salt, std::string_view label, base::ByteView ikm) {
  // HKDF-Extract is HMAC(salt, labeled_ikm), fed piece by piece: the ikm
  // can be large (an MLS Welcome's info holds its whole encrypted GroupInfo)
  // and is never copied.
  HmacSha256 mac(salt);
  // The order is fixed: version label, suite id, label, then ikm. The suite and label keep
  // derivations for different purposes apart even when salt and ikm are equal.
  mac.update(base::as_bytes(kVersionLabel)).update(suite.view()).update(base::as_bytes(label)).update(ikm);
  Sha256Digest prk = mac.finish();
  Secret32 out(prk);
  secure_zero(prk);
  return out;
}

std::expected<SecretBytes, CryptoError> labeled_expand(const SuiteId& suite, base::ByteView prk, std::string_view label,
                                                       base::ByteView info, std::size_t length) {
  // The length is written into the hashed info as two bytes, so a larger value would be cut off by
  // the cast. hkdf_expand then applies its own lower limit of 8160 bytes.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(
        CryptoError(CryptoErrorKind::LimitExceeded, fmt::format("HPKE output of {} bytes is too long", length)));
  }
  SecretBytes labeled_info;
  // Because the length leads the info, asking for 16 or 32 bytes under the same label gives
  // unrelated outputs, not a prefix of one another.
  put_u16(labeled_info, static_cast<std::uint16_t>(length));
  labeled_info.append(base::as_bytes(kVersionLabel));
  labeled_info.append(suite.view());
  labeled_info.append(base::as_bytes(label));
  labeled_info.append(info);
  return hkdf_expand(prk, labeled_info, length);
}

// DHKEM's ExtractAndExpand over dh and kem_context = enc || pkR.
std::expected<SecretBytes, CryptoError> kem_shared_secret(base::ByteView dh, const X25519PublicKey& enc,
                                                          const X25519PublicKey& recipient) {
  // The KEM stage uses the short suite id, so the shared secret does not depend on the AEAD. The
  // AEAD enters later, in the key schedule.
  const SuiteId suite = SuiteId::kem();
  Secret32 eae_prk = labeled_extract(suite, {}, "eae_prk", dh);
  std::array<std::uint8_t, 2 * kX25519KeySize> kem_context;
  // Encapsulated key first, recipient key second, on both sides. The sender passes its ephemeral
  // public key as enc and the receiver passes the one it parsed; swapping them on one side yields
  // a different secret.
  std::copy(enc.bytes().begin(), enc.bytes().end(), kem_context.begin());
  std::copy(recipient.bytes().begin(), recipient.bytes().end(), kem_context.begin() + kX25519KeySize);
  return labeled_expand(suite, eae_prk, "shared_secret", kem_context, kNh);
}

}  // namespace

// The key schedule of base mode (empty psk and psk_id).
struct HpkeKeySchedule {
  // Context is the sender or receiver class. Their inherited constructors are not public, so this
  // struct builds them as a friend.
  template <class Context>
  static std::expected<Context, CryptoError> run(AeadAlgorithm aead, base::ByteView shared_secret, base::ByteView info) {
    const SuiteId suite = SuiteId::hpke(aead);
    // Base mode has no psk_id, yet the hash of the empty value still belongs in the context.
    Secret32 psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
    Secret32 info_hash = labeled_extract(suite, {}, "info_hash", info);
    SecretBytes context;
    const std::uint8_t mode = kModeBase;
    context.append({&mode, 1});
    context.append(psk_id_hash);
    context.append(info_hash);
    // The shared secret takes the salt position and the ikm is empty, which is where a psk would
    // go.
    Secret32 secret = labeled_extract(suite, shared_secret, "secret", {});
    // The three outputs share one secret and context and differ by label, so none of them reveals
    // another.
    auto key = labeled_expand(suite, secret, "key", context, aead_key_size(aead));
    auto nonce = labeled_expand(suite, secret, "base_nonce", context, kAeadNonceSize);
    auto exporter = labeled_expand(suite, secret, "exp", context, kNh);
    // The caller chooses none of these lengths, so a failure is reported as Internal without the
    // underlying detail.
    if (!key || !nonce || !exporter) return std::unexpected(CryptoError(CryptoErrorKind::Internal, "HPKE key schedule"));
    return Context(aead, std::move(*key), std::move(*nonce), std::move(*exporter));
  }
};

std::expected<SecretBytes, CryptoError> HpkeContext::export_secret(base::ByteView exporter_context,
                                                                   std::size_t length) const {
  // Repeats the HKDF limit up front so that the message names the HPKE export.
  if (length > kHkdfMaxOutput) {
    return std::unexpected(CryptoError(CryptoErrorKind::LimitExceeded,
                                       fmt::format("HPKE export of {} bytes exceeds {}", length, kHkdfMaxOutput)));
  }
  // Uses neither seq_ nor the message key, so an export gives the same bytes before and after
  // messages are processed, and equal bytes at both ends.
  return labeled_expand(SuiteId::hpke(aead_), exporter_, "sec", exporter_context, length);
}

std::expected<std::array<std::uint8_t, kAeadNonceSize>, CryptoError> HpkeContext::next_nonce() const {
  // The sequence number is 96 bits wide in principle; 64 bits never run out
  // in practice, but the last value is still refused rather than wrapped.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CryptoError(CryptoErrorKind::LimitExceeded, "HPKE message limit reached"));
  }
  std::array<std::uint8_t, kAeadNonceSize> nonce;
  std::copy(base_nonce_.data(), base_nonce_.data() + kAeadNonceSize, nonce.begin());
  // XORs seq_ into the last eight bytes, lowest byte last. Sequence 0 leaves the base nonce as it
  // is; sequence 258 (0x0102) changes the last byte by 2 and the one before it by 1.
  for (std::size_t i = 0; i < 8; ++i) nonce[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return nonce;
}

std::expected<base::Bytes, CryptoError> HpkeSenderContext::seal(base::ByteView aad, base::ByteView plaintext) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = aead_seal(aead_, key_, *nonce, aad, plaintext);
  // Advances only once a ciphertext exists, so each one returned has its own nonce. Reusing a
  // nonce under the same key would break the AEAD.
  if (ct) ++seq_;
  return ct;
}

std::expected<base::Bytes, CryptoError> HpkeReceiverContext::open(base::ByteView aad, base::ByteView ciphertext) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto pt = aead_open(aead_, key_, *nonce, aad, ciphertext);
  // A rejected ciphertext does not use up the number, so the genuine message can still be opened
  // afterwards. A lost or reordered message does not match the expected nonce and fails.
  if (pt) ++seq_;
  return pt;
}

std::expected<HpkeSender, CryptoError> hpke_setup_base_sender(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                              base::ByteView info, Random random) {
  // A new ephemeral key for each setup gives each context its own key and base nonce, even for the
  // same recipient and info.
  auto ephemeral = X25519PrivateKey::generate(random);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  return hpke_setup_base_sender(aead, recipient, info, *ephemeral);
}

std::expected<HpkeSender, CryptoError> hpke_setup_base_sender(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                              base::ByteView info, const X25519PrivateKey& ephemeral) {
  // The receiver computes the same value from its private key and the ephemeral public key.
  auto dh = x25519(ephemeral, recipient);
  if (!dh) return std::unexpected(dh.error());
  auto shared = kem_shared_secret(*dh, ephemeral.public_key(), recipient);
  if (!shared) return std::unexpected(shared.error());
  auto context = HpkeKeySchedule::run<HpkeSenderContext>(aead, *shared, info);
  if (!context) return std::unexpected(context.error());
  return HpkeSender{ephemeral.public_key(), std::move(*context)};
}

std::expected<HpkeReceiverContext, CryptoError> hpke_setup_base_receiver(AeadAlgorithm aead, base::ByteView enc,
                                                                         const X25519PrivateKey& recipient,
                                                                         base::ByteView info) {
  // enc comes from the peer, so a refused key is returned as an error before any secret is
  // derived.
  auto ephemeral = X25519PublicKey::from_bytes(enc);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto dh = x25519(recipient, *ephemeral);
  if (!dh) return std::unexpected(dh.error());
  auto shared = kem_shared_secret(*dh, *ephemeral, recipient.public_key());
  if (!shared) return std::unexpected(shared.error());
  return HpkeKeySchedule::run<HpkeReceiverContext>(aead, *shared, info);
}

std::expected<HpkeCiphertext, CryptoError> hpke_seal_base(AeadAlgorithm aead, const X25519PublicKey& recipient,
                                                          base::ByteView info, base::ByteView aad,
                                                          base::ByteView plaintext, Random random) {
  auto sender = hpke_setup_base_sender(aead, recipient, info, random);
  if (!sender) return std::unexpected(sender.error());
  // The context is new, so this message has sequence 0, and the context is dropped on return.
  // hpke_open_base likewise opens at sequence 0.
  auto ct = sender->context.seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return HpkeCiphertext{sender->enc, std::move(*ct)};
}

std::expected<base::Bytes, CryptoError> hpke_open_base(AeadAlgorithm aead, base::ByteView enc,
                                                       const X25519PrivateKey& recipient, base::ByteView info,
                                                       base::ByteView aad, base::ByteView ciphertext) {
  auto receiver = hpke_setup_base_receiver(aead, enc, recipient, info);
  if (!receiver) return std::unexpected(receiver.error());
  return receiver->open(aad, ciphertext);
}

X25519PrivateKey hpke_derive_key_pair(base::ByteView ikm) {
  const SuiteId suite = SuiteId::kem();
  // Deterministic: the same ikm gives the same key pair, so ikm has to be as secret and as
  // unpredictable as the private key itself.
  Secret32 dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(suite, dkp_prk, "sk", {}, kX25519KeySize);
  // The return type carries no error, and the output length is fixed rather than taken from the
  // input, so both steps are asserted.
  KESTRANE_ASSERT(sk);
  auto key = X25519PrivateKey::from_bytes(*sk);
  KESTRANE_ASSERT(key);
  return *key;
}

}  // namespace kestrane::crypto
