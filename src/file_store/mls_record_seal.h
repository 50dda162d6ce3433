#pragma once

// The sealed MLS-store record ("KMS1"): magic, a fresh 12-byte nonce, then
// ChaCha20-Poly1305 over the plaintext with the magic and the file's own
// name as associated data, so a file moved under another name does not open.
// Record names are HMACs under the naming key, so no label or key shows.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "crypto/error.h"
#include "crypto/secret_bytes.h"

namespace kestrane::file_store {

inline constexpr std::size_t kKms1Overhead = 32;
inline constexpr std::size_t kMlsRecordCeiling = 8'396'808 + kKms1Overhead;  // 8,396,840
inline constexpr std::size_t kKeyCheckCeiling = 51 + kKms1Overhead;          // 83
inline constexpr std::size_t kPairFileCeiling = 32 + kKms1Overhead;          // 64
inline constexpr std::string_view kKeyCheckFile = "store-key-check";
inline constexpr std::string_view kMlsPairFile = "mls-store.pair";
// Proves only that a key opens the check file: 51 fixed bytes.
inline constexpr std::string_view kKeyCheckLabel = "kestrane sealed MLS store: the store key opens this";

base::Bytes file_record_aad(std::string_view name);
std::expected<base::Bytes, crypto::CryptoError> seal_file_record(const crypto::Secret32& sealing_key,
                                                                 std::string_view name, base::ByteView plaintext,
                                                                 base::Env& env);
// Nothing when the record does not open under this key and name.
std::optional<crypto::SecretBytes> open_file_record(const crypto::Secret32& sealing_key, std::string_view name,
                                                    base::ByteView record);
std::string name_record_file(const crypto::Secret32& naming_key, std::string_view prefix,
                             const std::vector<std::string_view>& parts);

}  // namespace kestrane::file_store
