#include "engine/encoding/blob.h"

#include <algorithm>
#include <cstring>

#include "crypto/md5.h"
#include "engine/common/checksum.h"

namespace vorn {

namespace {
constexpr std::uint8_t kMagic[4] = {'v', 'o', 'r', 'n'};

std::uint32_t checksum_of(kestrane::base::ByteView covered) { return vorn_xxh32(covered); }
}  // namespace

namespace detail {

kestrane::base::Bytes start_blob(EncodeMode mode, std::size_t capacity) {
  kestrane::base::Bytes out;
  out.reserve(std::max<std::size_t>(capacity, 4));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.resize(20, 0);
  auto code = static_cast<std::uint16_t>(mode);
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  return out;
}

void seal_blob(kestrane::base::Bytes& blob) {
  std::uint32_t sum = checksum_of(kestrane::base::ByteView(blob).subspan(20));
  for (int i = 0; i < 4; ++i) blob[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

}  // namespace detail

std::expected<BlobHeader, VornError> parse_blob_header(kestrane::base::ByteView blob) {
  if (blob.size() < kBlobHeaderLen) return std::unexpected(VornError::DecodeError{"Invalid import data"});
  if (!std::equal(blob.begin(), blob.begin() + 4, std::begin(kMagic)))
    return std::unexpected(VornError::DecodeError{"Invalid magic bytes"});
  std::uint16_t code = static_cast<std::uint16_t>(blob[20] << 8 | blob[21]);
  if (code == 255) return std::unexpected(VornError::DecodeError{"Invalid import mode `Auto` in encoded blob"});
  if (code < 1 || code > 4) return std::unexpected(VornError::IncompatibleFutureEncodingError{code});
  BlobHeader h;
  h.covered = blob.subspan(20);
  h.body = blob.subspan(kBlobHeaderLen);
  std::copy(blob.begin() + 4, blob.begin() + 20, h.checksum.begin());
  h.mode = static_cast<EncodeMode>(code);
  if (auto ok = verify_blob_checksum(h); !ok) return std::unexpected(std::move(ok.error()));
  return h;
}

std::expected<void, VornError> verify_blob_checksum(const BlobHeader& h) {
  if (h.mode == EncodeMode::FastSnapshot || h.mode == EncodeMode::FastUpdates) {
    if (read_u32_le(h.checksum.data() + 12) != checksum_of(h.covered)) return std::unexpected(VornError::DecodeChecksumMismatchError{});
    return {};
  }
  kestrane::crypto::Md5Digest digest = kestrane::crypto::md5(h.covered);
  if (!std::equal(digest.begin(), digest.end(), h.checksum.begin()))
    return std::unexpected(VornError::DecodeChecksumMismatchError{});
  return {};
}

}  // namespace vorn
