#pragma once

// The sealed form of a sensitive protocol-state record ("KTS1"): magic,
// a fresh 12-byte nonce, then the ChaCha20-Poly1305 output. The associated
// data binds the value to the key type and key id it is stored under, so a
// value copied to another address no longer opens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "crypto/random.h"

namespace kestrane::protocol {

inline constexpr std::size_t kRecordKeySize = 32;
using RecordKey = std::array<std::uint8_t, kRecordKeySize>;

// A sealed value is this many bytes longer than its plaintext.
inline constexpr std::size_t kSealedRecordOverhead = 32;

base::Bytes sealed_record_aad(std::string_view key_type, std::string_view key_id);

// Nothing only when the cipher refuses (or no nonce can be drawn).
std::optional<base::Bytes> seal_record(const RecordKey& key, std::string_view key_type, std::string_view key_id,
                                       base::ByteView plaintext, const crypto::Random& random);

// Nothing for a value that is too short, lacks the magic, or does not
// authenticate under this key and address; the three are not told apart.
std::optional<base::Bytes> open_sealed_record(const RecordKey& key, std::string_view key_type,
                                              std::string_view key_id, base::ByteView sealed);

}  // namespace kestrane::protocol
