#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/nostr_error.h"
#include "crypto/nostr_keys.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"

namespace kestrane::crypto {

// NIP-44 version 2 payloads, extended to plaintexts of up to 1 MiB: from
// 65,536 bytes on, the length prefix is two zero bytes and a 4-byte length.
// Below that the payload is standard NIP-44 version 2.
inline constexpr std::uint8_t kNip44Version = 2;
inline constexpr std::size_t kNip44NonceSize = 32;
inline constexpr std::size_t kNip44MaxPlaintext = 1'048'576;
inline constexpr std::size_t kNip44MinPayload = 99;

struct Nip44MessageKeys {
  Secret32 chacha_key;
  SecretArray<12> chacha_nonce;
  Secret32 hmac_key;
};

// HKDF-Extract(salt "nip44-v2", ECDH x of the own secret and the peer's point).
std::expected<Secret32, NostrError> nip44_conversation_key(const NostrKeypair& own, base::ByteView peer_public_key);

// HKDF-Expand(conversation key, nonce, 76) split into its three keys.
Nip44MessageKeys nip44_message_keys(const Secret32& conversation_key, std::span<const std::uint8_t, kNip44NonceSize> nonce);

// HMAC-SHA256(hmac key, nonce || ciphertext).
Sha256Digest nip44_mac(base::ByteView hmac_key, base::ByteView nonce, base::ByteView ciphertext);

// The padded length of a plaintext of `length` bytes (prefix not counted).
std::size_t nip44_padded_length(std::size_t length);

// The payload as standard base64 text, under a fresh random nonce.
std::expected<std::string, NostrError> nip44_encrypt(base::ByteView plaintext, const Secret32& conversation_key,
                                                     Random random);
// The same under the caller's nonce, for reproducible payloads; a nonce must
// never be used twice under one conversation key.
std::expected<std::string, NostrError> nip44_encrypt_with_nonce(base::ByteView plaintext,
                                                                const Secret32& conversation_key,
                                                                std::span<const std::uint8_t, kNip44NonceSize> nonce);

// Opens a payload (already base64-decoded) from the sender whose x-only key
// is given as hex.
std::expected<base::Bytes, NostrError> nip44_decrypt(const NostrKeypair& own, std::string_view sender_public_key_hex,
                                                     base::ByteView payload);
// Opens a payload under a known conversation key.
std::expected<base::Bytes, NostrError> nip44_decrypt_with_key(const Secret32& conversation_key, base::ByteView payload);

}  // namespace kestrane::crypto
