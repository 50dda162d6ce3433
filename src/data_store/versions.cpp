/*
 * Converts version vectors to and from bytes, and merges, compares and checks versions while they
 * are in that form. Merge, compare and validate all go through the one decoder, so malformed bytes
 * give the same corrupt error from each of them, and the first bad input ends the call. Versions
 * that leave as bytes pass through the sorting encoder.
 */
#include "data_store/versions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/varint.h"
#include "data_store/peer_blob.h"

namespace kestrane::data_store {

// The engine's form, with the peers in ascending order: one version has one
// text, so replicas that hold the same changes show the same version and an
// offer's token can be compared as text.
base::Bytes encode_version_vector(const vorn::VersionVector& vv) {
  std::vector<std::pair<vorn::PeerID, vorn::Counter>> entries(vv.begin(), vv.end());
  std::sort(entries.begin(), entries.end());
  base::Bytes out;
  // The count comes first, then each peer unsigned and its counter signed, so an empty vector is
  // just a count of zero.
  base::write_uvarint(out, entries.size());
  for (const auto& [peer, counter] : entries) {
    base::write_uvarint(out, peer);
    base::write_svarint(out, counter);
  }
  return out;
}

std::expected<vorn::VersionVector, DataError> decode_encoded_version(base::ByteView bytes) {
  auto vv = vorn::VersionVector::decode(bytes);
  if (!vv) return std::unexpected(DataError::corrupt(kVersionDecodeText));
  return std::move(*vv);
}

std::expected<base::Bytes, DataError> merge_encoded_version_vectors(base::ByteView a, base::ByteView b) {
  auto va = decode_encoded_version(a);
  if (!va) return std::unexpected(va.error());
  auto vb = decode_encoded_version(b);
  if (!vb) return std::unexpected(vb.error());
  va->merge(*vb);
  return encode_version_vector(*va);
}

// Inclusion is a partial order: with A holding {1:3} and B holding {2:1} the answer is false both
// ways round, so false does not mean that A is older.
std::expected<bool, DataError> compare_encoded_version_vectors(base::ByteView a, base::ByteView b) {
  auto va = decode_encoded_version(a);
  if (!va) return std::unexpected(va.error());
  auto vb = decode_encoded_version(b);
  if (!vb) return std::unexpected(vb.error());
  return va->ge(*vb);
}

std::expected<void, DataError> validate_encoded_version(base::ByteView bytes) {
  auto v = decode_encoded_version(bytes);
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<base::Bytes, DataError> blob_end_version(base::ByteView blob) {
  auto read = PeerBlob::read(blob);
  if (!read) return std::unexpected(read.error());
  return encode_version_vector(read->end_vv());
}

}  // namespace kestrane::data_store
