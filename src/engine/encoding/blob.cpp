/*
 * Frames an export body and checks that frame again on import. Writing runs start_blob, then the
 * caller's body, then seal_blob, which has to come last because the checksum covers the mode and
 * the finished body. Reading happens in parse_blob_header, which returns a view into the input and
 * copies nothing.
 */
#include "engine/encoding/blob.h"

#include <algorithm>
#include <cstring>

#include "crypto/md5.h"
#include "engine/common/checksum.h"

namespace vorn {

namespace {
constexpr std::uint8_t kMagic[4] = {'v', 'o', 'r', 'n'};

std::uint32_t checksum_of(kestrane::base::ByteView covered) { return vorn_xxh32(covered); }

// The fast modes' xxHash32 in bytes 16-19, the outdated modes' MD5 in
// bytes 4-19, each over bytes 20 to the end.
bool checksum_holds(EncodeMode mode, kestrane::base::ByteView blob) {
  // Needs at least 20 bytes; parse_blob_header has checked the length before it calls.
  const kestrane::base::ByteView covered = blob.subspan(20);
  if (mode == EncodeMode::FastSnapshot || mode == EncodeMode::FastUpdates)
    return read_u32_le(blob.data() + 16) == checksum_of(covered);
  kestrane::crypto::Md5Digest digest = kestrane::crypto::md5(covered);
  return std::equal(digest.begin(), digest.end(), blob.begin() + 4);
}
}  // namespace

namespace detail {

kestrane::base::Bytes start_blob(EncodeMode mode, std::size_t capacity) {
  kestrane::base::Bytes out;
  out.reserve(std::max<std::size_t>(capacity, 4));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  // The checksum field stays zero until seal_blob fills its last four bytes.
  out.resize(20, 0);
  auto code = static_cast<std::uint16_t>(mode);
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  return out;
}

void seal_blob(kestrane::base::Bytes& blob) {
  std::uint32_t sum = checksum_of(kestrane::base::ByteView(blob).subspan(20));
  // Lowest byte first, as read_u32_le takes it: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) blob[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

}  // namespace detail

std::expected<BlobHeader, VornError> parse_blob_header(kestrane::base::ByteView blob) {
  if (blob.size() < kBlobHeaderLen) return std::unexpected(VornError::DecodeError{"Invalid import data"});
  if (!std::equal(blob.begin(), blob.begin() + 4, std::begin(kMagic)))
    return std::unexpected(VornError::DecodeError{"Invalid magic bytes"});
  std::uint16_t code = static_cast<std::uint16_t>(blob[20] << 8 | blob[21]);
  // Tested ahead of the range check, which would otherwise report 255 as a future encoding.
  if (code == 255) return std::unexpected(VornError::DecodeError{"Invalid import mode `Auto` in encoded blob"});
  if (code < 1 || code > 4) return std::unexpected(VornError::IncompatibleFutureEncodingError{code});
  const auto mode = static_cast<EncodeMode>(code);
  // Checked where it lies in the blob: the header keeps only what its
  // readers take.
  if (!checksum_holds(mode, blob)) return std::unexpected(VornError::DecodeChecksumMismatchError{});
  return BlobHeader{blob.subspan(kBlobHeaderLen), mode};
}

}  // namespace vorn
