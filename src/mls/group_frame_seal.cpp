// Group frames sealed for the members of one epoch: the group's records that
// travel beside its MLS messages (names, members, roles, forwarding records)
// are readable only by who holds that epoch's secrets. The key is an MLS
// exporter secret of the epoch (RFC 9420, section 8.5), the AEAD the cipher
// suite's own.

#include "crypto/aead.h"
#include "crypto/random.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr std::string_view kGroupFrameExporterLabel = "kestrane group frame";
constexpr std::string_view kGroupFrameAadLabel = "kestrane-group-frame-v1";
constexpr std::size_t kGroupFrameKeySize = crypto::aead_key_size(crypto::AeadAlgorithm::Aes128Gcm);

base::Bytes group_frame_epoch_bytes(std::uint64_t epoch) {
  base::Bytes out(8);
  for (int i = 7; i >= 0; --i, epoch >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch);
  return out;
}

// What the seal binds besides its key: the frame kind, the group, the epoch.
MlsResult<base::Bytes> group_frame_aad(std::string_view label, std::string_view group_id, std::uint64_t epoch) {
  const base::Bytes epoch_bytes = group_frame_epoch_bytes(epoch);
  auto aad = CanonicalPayload::build(kGroupFrameAadLabel, {base::as_bytes(label), base::as_bytes(group_id), epoch_bytes});
  if (!aad) return std::unexpected(MlsError::from_sealed(aad.error()));
  return std::move(*aad);
}

MlsResult<crypto::SecretBytes> group_frame_secret(const rfc9420::Group& group, std::string_view group_id) {
  auto key = group.export_secret(kGroupFrameExporterLabel, base::as_bytes(group_id), kGroupFrameKeySize);
  if (!key) return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, key.error()));
  return std::move(*key);
}

}  // namespace

MlsResult<MlsManager::GroupFrameKey> MlsManager::group_frame_key(std::string_view group_id) {
  auto lock = lock_group(group_id);
  auto group = take_group(group_id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return mls_fail(MlsError::Kind::GroupNotFound, std::string(group_id));
  auto key = group_frame_secret((*group)->group, group_id);
  const std::uint64_t epoch = (*group)->group.epoch();
  // Nothing of the group changed: it is kept as it was taken.
  keep_group(group_id, std::move(**group));
  if (!key) return std::unexpected(key.error());
  return GroupFrameKey{epoch, std::move(*key)};
}

void MlsManager::keep_leaving_frame_key(std::string_view group_id, const rfc9420::Group& group) {
  if (is_session_id(group_id) || recent_frame_keys_.holds(group_id, group.epoch())) return;
  // Without it only frames sealed at the new epoch open: nothing else is lost.
  if (auto key = group_frame_secret(group, group_id)) recent_frame_keys_.keep(group_id, group.epoch(), std::move(*key));
}

MlsResult<SealedGroupFrame> MlsManager::seal_group_frame(std::string_view group_id, std::string_view label,
                                                         base::ByteView plaintext) {
  auto key = group_frame_key(group_id);
  if (!key) return std::unexpected(key.error());
  auto aad = group_frame_aad(label, group_id, key->epoch);
  if (!aad) return std::unexpected(aad.error());
  base::Bytes out(crypto::kAeadNonceSize);
  if (auto filled = crypto::Random(env_).fill(out); !filled)
    return mls_fail(MlsError::Kind::CryptoGeneration, filled.error().display());
  auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::Aes128Gcm, key->key.view(), out, *aad, plaintext);
  if (!sealed) return mls_fail(MlsError::Kind::Encryption, sealed.error().display());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return SealedGroupFrame{key->epoch, std::move(out)};
}

MlsResult<base::Bytes> MlsManager::open_group_frame(std::string_view group_id, std::uint64_t epoch,
                                                    std::string_view label, base::ByteView sealed,
                                                    FrameEpochs accepted) {
  auto key = group_frame_key(group_id);
  if (!key) return std::unexpected(key.error());
  if (key->epoch != epoch) {
    std::optional<crypto::SecretBytes> kept;
    if (accepted == FrameEpochs::Recent && epoch < key->epoch) kept = recent_frame_keys_.find(group_id, epoch);
    if (!kept)
      return mls_fail(MlsError::Kind::SessionDesync, "group frame sealed at epoch " + std::to_string(epoch) +
                                                         ", group at epoch " + std::to_string(key->epoch));
    key->key = std::move(*kept);
  }
  if (sealed.size() < crypto::kAeadNonceSize + crypto::kAeadTagSize)
    return mls_fail(MlsError::Kind::Decryption, "sealed group frame too short");
  auto aad = group_frame_aad(label, group_id, epoch);
  if (!aad) return std::unexpected(aad.error());
  auto opened = crypto::aead_open(crypto::AeadAlgorithm::Aes128Gcm, key->key.view(), sealed.first(crypto::kAeadNonceSize),
                                  *aad, sealed.subspan(crypto::kAeadNonceSize));
  if (!opened) return mls_fail(MlsError::Kind::Decryption, "sealed group frame did not open");
  return std::move(*opened);
}

}  // namespace kestrane::mls
