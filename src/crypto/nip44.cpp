/*
 * Encrypts and decrypts NIP-44 version 2 payloads between two Nostr keys. An ECDH result becomes a
 * long-lived conversation key, and each message nonce expands that into a cipher key, cipher nonce
 * and MAC key. Encryption pads, encrypts, then authenticates; decryption checks the MAC first and
 * undoes the steps in reverse. Encryption returns base64 text while decryption takes the raw
 * payload bytes, so the caller decodes in between.
 */
#include "crypto/nip44.h"

#include <fmt/format.h>

#include <bit>

#include "base/base64.h"
#include "base/hex.h"
#include "base/panic.h"
#include "crypto/chacha20.h"
#include "crypto/constant_time.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"

namespace kestrane::crypto {
namespace {

constexpr std::string_view kSalt = "nip44-v2";
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kShortPrefixLimit = 65'536;  // plaintexts below it take the 2-byte prefix

NostrError crypto_error(std::string text) { return NostrError::crypto("NIP-44: " + std::move(text)); }

void chacha(const Nip44MessageKeys& keys, std::span<std::uint8_t> data) {
  // Sizes are fixed and the payload limit keeps the block counter far below 2^32.
  auto ok = chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, data, data);
  KESTRANE_ASSERT(ok);
}

std::string_view hex_error_text(base::HexError e) {
  return e == base::HexError::OddLength ? "Odd number of digits" : "Invalid hex digit";
}

}  // namespace

std::expected<Secret32, NostrError> nip44_conversation_key(const NostrKeypair& own, base::ByteView peer_public_key) {
  if (peer_public_key.size() != kXOnlyPublicKeySize) return std::unexpected(crypto_error("peer public key must be 32 bytes"));
  auto peer = XOnlyPublicKey::from_bytes(peer_public_key);
  if (!peer) return std::unexpected(crypto_error("peer public key is not a valid curve point"));
  // Each side combines its own private key with the other's public key and reaches the same x
  // coordinate, so both derive one conversation key.
  auto shared = secp256k1_ecdh_x(own.key_pair(), *peer);
  if (!shared) return std::unexpected(crypto_error("peer public key is not a valid curve point"));
  return hkdf_extract(base::as_bytes(kSalt), *shared);
}

Nip44MessageKeys nip44_message_keys(const Secret32& conversation_key, std::span<const std::uint8_t, kNip44NonceSize> nonce) {
  // 76 bytes are 32 for the cipher key, 12 for its nonce and 32 for the MAC key. The offsets 0, 32
  // and 44 below follow from that split.
  SecretArray<76> okm;
  auto ok = hkdf_expand_into(conversation_key, nonce, okm.span());
  KESTRANE_ASSERT(ok);
  Nip44MessageKeys keys;
  std::copy_n(okm.data(), 32, keys.chacha_key.data());
  std::copy_n(okm.data() + 32, 12, keys.chacha_nonce.data());
  std::copy_n(okm.data() + 44, 32, keys.hmac_key.data());
  return keys;
}

Sha256Digest nip44_mac(base::ByteView hmac_key, base::ByteView nonce, base::ByteView ciphertext) {
  HmacSha256 mac(hmac_key);
  // The nonce is authenticated along with the ciphertext, so altering either one changes the MAC.
  mac.update(nonce).update(ciphertext);
  return mac.finish();
}

// Rounds up so that the ciphertext size shows only a range of lengths. For 100 the next power is
// 128 and the chunk 32, giving 128. For 257 the next power is 512 and the chunk 64, giving 320.
// The early return also keeps length - 1 from wrapping at zero.
std::size_t nip44_padded_length(std::size_t length) {
  if (length <= 32) return 32;
  std::size_t next_power = std::size_t{1} << (std::bit_width(length - 1));
  std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((length - 1) / chunk + 1);
}

std::expected<std::string, NostrError> nip44_encrypt(base::ByteView plaintext, const Secret32& conversation_key,
                                                     Random random) {
  std::array<std::uint8_t, kNip44NonceSize> nonce;
  if (auto ok = random.fill(nonce); !ok) return std::unexpected(crypto_error("OS RNG failure: " + ok.error().display()));
  return nip44_encrypt_with_nonce(plaintext, conversation_key, nonce);
}

// The message keys depend only on the conversation key and the nonce, so a nonce must not be used
// twice in one conversation: two messages would share a keystream.
std::expected<std::string, NostrError> nip44_encrypt_with_nonce(base::ByteView plaintext,
                                                                const Secret32& conversation_key,
                                                                std::span<const std::uint8_t, kNip44NonceSize> nonce) {
  Nip44MessageKeys keys = nip44_message_keys(conversation_key, nonce);
  if (plaintext.empty()) return std::unexpected(crypto_error("plaintext must be at least 1 byte"));
  if (plaintext.size() > kNip44MaxPlaintext) {
    return std::unexpected(NostrError::too_large(plaintext.size(), kNip44MaxPlaintext));
  }
  const std::size_t length = plaintext.size();
  const std::size_t prefix = length < kShortPrefixLimit ? 2 : 6;
  const std::size_t padded = prefix + nip44_padded_length(length);

  // version || nonce || ChaCha20(prefix || plaintext || zeros) || MAC, built in place.
  base::Bytes payload(1 + kNip44NonceSize + padded + kMacSize, 0);
  payload[0] = kNip44Version;
  std::copy(nonce.begin(), nonce.end(), payload.begin() + 1);
  std::span<std::uint8_t> body(payload.data() + 1 + kNip44NonceSize, padded);
  if (prefix == 2) {
    body[0] = static_cast<std::uint8_t>(length >> 8);
    body[1] = static_cast<std::uint8_t>(length);
  } else {
    // The first two bytes stay zero to mark the long form, and the length follows high byte first.
    // 65,536 is written as 00 00 00 01 00 00.
    for (int i = 0; i < 4; ++i) body[2 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(plaintext.begin(), plaintext.end(), body.begin() + static_cast<std::ptrdiff_t>(prefix));
  chacha(keys, body);
  // Must follow chacha, since the MAC covers the encrypted body, as the receiver will see it.
  Sha256Digest mac = nip44_mac(keys.hmac_key, nonce, body);
  std::copy(mac.begin(), mac.end(), payload.end() - kMacSize);
  return base::base64_encode(payload);
}

std::expected<base::Bytes, NostrError> nip44_decrypt(const NostrKeypair& own, std::string_view sender_public_key_hex,
                                                     base::ByteView payload) {
  auto sender = base::from_hex(sender_public_key_hex);
  if (!sender) {
    return std::unexpected(NostrError::crypto(fmt::format("Invalid sender pubkey: {}", hex_error_text(sender.error()))));
  }
  auto conversation_key = nip44_conversation_key(own, *sender);
  if (!conversation_key) return std::unexpected(conversation_key.error());
  return nip44_decrypt_with_key(*conversation_key, payload);
}

std::expected<base::Bytes, NostrError> nip44_decrypt_with_key(const Secret32& conversation_key, base::ByteView payload) {
  // Has to come first: the fixed offsets and the unsigned subtraction below rely on the minimum
  // size.
  if (payload.size() < kNip44MinPayload) {
    return std::unexpected(crypto_error(fmt::format("payload too short: {} bytes", payload.size())));
  }
  if (payload[0] != kNip44Version) return std::unexpected(crypto_error(fmt::format("unsupported version {}", payload[0])));
  auto nonce = payload.subspan<1, kNip44NonceSize>();
  base::ByteView ciphertext = payload.subspan(1 + kNip44NonceSize, payload.size() - 1 - kNip44NonceSize - kMacSize);
  base::ByteView mac = payload.last(kMacSize);

  Nip44MessageKeys keys = nip44_message_keys(conversation_key, nonce);
  // Nothing is decrypted before the whole MAC has been compared.
  if (!constant_time_equal(nip44_mac(keys.hmac_key, nonce, ciphertext), mac)) {
    return std::unexpected(crypto_error("MAC mismatch"));
  }
  // The payload is a read-only view and chacha works in place, so it runs on a copy held as secret
  // bytes.
  SecretBytes padded(ciphertext);
  chacha(keys, padded.span());

  std::size_t length = (std::size_t{padded[0]} << 8) | padded[1];
  std::size_t prefix = 2;
  if (length == 0) {
    // The long form: two zero bytes, then a 4-byte length of at least 65,536.
    prefix = 6;
    length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | padded[2 + i];
    // A length that fits the short form is refused here, which leaves one valid encoding for each
    // length.
    if (length < kShortPrefixLimit) return std::unexpected(crypto_error("invalid padding"));
    if (length > kNip44MaxPlaintext) return std::unexpected(NostrError::too_large(length, kNip44MaxPlaintext));
  }
  // The size must be exactly what the encryptor would produce for this length. As the padded
  // length is at least the length itself, this also keeps the copy below inside the buffer.
  if (padded.size() != prefix + nip44_padded_length(length)) return std::unexpected(crypto_error("invalid padding"));
  return base::Bytes(padded.data() + prefix, padded.data() + prefix + length);
}

}  // namespace kestrane::crypto
