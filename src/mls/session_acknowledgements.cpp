// The tag a one-to-one session's holders put on what only they may say to
// each other (a delivery acknowledgement), at the cost of a MAC.

#include "crypto/hmac.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

// Its own exporter label, so the key says nothing of any other secret of the epoch.
constexpr std::string_view kSessionAckExporterLabel = "kestrane session acknowledgement";
constexpr std::size_t kSessionAckKeySize = 32;

}  // namespace

MlsResult<base::Bytes> MlsManager::session_acknowledgement_tag(std::string_view peer_id, base::ByteView bytes) {
  auto session = take_session(peer_id);
  if (!session) return std::unexpected(session.error());
  auto key = session->group.group.export_secret(kSessionAckExporterLabel, {}, kSessionAckKeySize);
  keep_group(session->id, std::move(session->group));
  if (!key) return std::unexpected(from_rfc9420(MlsError::Kind::MlsCore, key.error()));
  const crypto::Sha256Digest tag = crypto::hmac_sha256(key->view(), bytes);
  return base::Bytes(tag.begin(), tag.end());
}

}  // namespace kestrane::mls
