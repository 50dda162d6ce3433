#include "data_store/versions.h"

#include "engine/doc/import_blob_info.h"

namespace kestrane::data_store {

base::Bytes encode_version_vector(const vorn::VersionVector& vv) { return vv.encode(); }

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
  return va->encode();
}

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
  auto info = vorn::inspect_import_blob(blob);
  if (!info) return std::unexpected(DataError::corrupt(info.error().display()));
  return info->end_vv.encode();
}

}  // namespace kestrane::data_store
