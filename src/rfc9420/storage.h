#pragma once

// Where the library keeps group and key material: one record per label,
// under a key text derived from the record's key, with a compact JSON value.
//
// Key texts are the SHA-256 (lower-case hex) of the key's compact JSON form,
// so state written by one install reads unchanged in another whatever
// provider sits underneath.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/error.h"

namespace rfc9420 {

namespace storage_label {
inline constexpr std::string_view kTree = "tree";
inline constexpr std::string_view kGroupContext = "group_context";
inline constexpr std::string_view kInterimTranscriptHash = "interim_transcript_hash";
inline constexpr std::string_view kConfirmationTag = "confirmation_tag";
inline constexpr std::string_view kGroupEpochSecrets = "group_epoch_secrets";
inline constexpr std::string_view kOwnLeafIndex = "own_leaf_index";
inline constexpr std::string_view kMessageSecrets = "message_secrets";
inline constexpr std::string_view kResumptionPskStore = "resumption_psk_store";
inline constexpr std::string_view kJoinConfig = "mls_join_config";
inline constexpr std::string_view kGroupState = "mlscore_group_state";
inline constexpr std::string_view kOwnLeafNodes = "own_leaf_nodes";
inline constexpr std::string_view kQueuedProposals = "queued_proposals";
inline constexpr std::string_view kKeyPackage = "mlscore_key_package";
inline constexpr std::string_view kEncryptionKeyPair = "encryption_key_pair";
inline constexpr std::string_view kEpochKeyPairs = "encryption_epoch_key_pairs";
inline constexpr std::string_view kPsk = "psk";
}  // namespace storage_label

// The storage interface the library writes through. Loading an absent key
// gives nothing; removing an absent key succeeds. Failures are Storage
// errors carrying the provider's text.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual Result<void> store(std::string_view label, std::string_view key, ByteView value) = 0;
  virtual Result<std::optional<Bytes>> load(std::string_view label, std::string_view key) = 0;
  virtual Result<void> remove(std::string_view label, std::string_view key) = 0;
};

// Key texts of the record kinds.
std::string group_key_text(ByteView group_id);
std::string epoch_key_text(ByteView group_id, std::uint64_t epoch, std::uint32_t leaf_index);
std::string key_package_ref_key_text(ByteView ref);
std::string public_key_key_text(ByteView public_key);
std::string external_psk_key_text(ByteView psk_id);

// Values: a record is a JSON string of the lower-case hex of its TLS-style
// encoding; lists are JSON arrays of such strings; the leaf index a number.
std::string json_bytes_value(ByteView bytes);
Result<Bytes> parse_json_bytes_value(ByteView json);
std::string json_bytes_list(const std::vector<Bytes>& items);
Result<std::vector<Bytes>> parse_json_bytes_list(ByteView json);
std::string json_number_value(std::uint64_t value);
Result<std::uint64_t> parse_json_number_value(ByteView json, std::uint64_t max);

}  // namespace rfc9420
