#pragma once

// Document versions in their byte form and the few operations on them that
// removal and data sync need. Encodings of one version may differ byte for
// byte, so versions are compared only after decoding.

#include <expected>

#include "base/bytes.h"
#include "data_store/data_error.h"
#include "engine/version/version_vector.h"

namespace kestrane::data_store {

inline constexpr const char* kVersionDecodeText = "Decode error: Version vector error. Please provide correct version.";

base::Bytes encode_version_vector(const vorn::VersionVector& vv);
std::expected<vorn::VersionVector, DataError> decode_encoded_version(base::ByteView bytes);
std::expected<base::Bytes, DataError> merge_encoded_version_vectors(base::ByteView a, base::ByteView b);
// Whether A includes B.
std::expected<bool, DataError> compare_encoded_version_vectors(base::ByteView a, base::ByteView b);
std::expected<void, DataError> validate_encoded_version(base::ByteView bytes);
// The version an export blob reaches, read without importing it.
std::expected<base::Bytes, DataError> blob_end_version(base::ByteView blob);

}  // namespace kestrane::data_store
