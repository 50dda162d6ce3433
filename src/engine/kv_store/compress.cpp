#include "engine/kv_store/compress.h"

#include <lz4frame.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

void compress_into(kestrane::base::Bytes& out, kestrane::base::ByteView bytes, CompressionType type) {
  if (type == CompressionType::None) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = bytes.size() <= 65536    ? LZ4F_max64KB
                                : bytes.size() <= 262144 ? LZ4F_max256KB
                                                         : LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  std::size_t bound = LZ4F_compressFrameBound(bytes.size(), &prefs);
  std::size_t at = out.size();
  out.resize(at + bound);
  std::size_t n = LZ4F_compressFrame(out.data() + at, bound, bytes.data(), bytes.size(), &prefs);
  if (LZ4F_isError(n)) fault(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(n)));
  out.resize(at + n);
}

std::expected<void, VornError> decompress_into(kestrane::base::Bytes& out, kestrane::base::ByteView stored,
                                               CompressionType type, std::size_t max_len) {
  if (type == CompressionType::None) {
    if (stored.size() > max_len) return std::unexpected(VornError::DecodeError{"Invalid bytes"});
    out.insert(out.end(), stored.begin(), stored.end());
    return {};
  }
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
    fault("LZ4 decompression context could not be created");
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, LZ4F_freeDecompressionContext);
  std::size_t start = out.size();
  const std::uint8_t* in = stored.data();
  std::size_t left = stored.size();
  // The output grows with what the frame actually yields, never past the cap
  // (+1 to notice an overflow); a block rarely inflates more than 4x.
  std::size_t step = std::max<std::size_t>(1024, stored.size() * 4);
  for (;;) {
    std::size_t produced = out.size() - start;
    std::size_t room = std::min(step, max_len + 1 - produced);
    step = std::min<std::size_t>(step * 2, 1u << 20);
    std::size_t at = out.size();
    out.resize(at + room);
    std::size_t dst = room, src = left;
    std::size_t hint = LZ4F_decompress(ctx.get(), out.data() + at, &dst, in, &src, nullptr);
    out.resize(at + dst);
    if (LZ4F_isError(hint)) {
      out.resize(start);
      return std::unexpected(VornError::DecodeError{LZ4F_getErrorName(hint)});
    }
    in += src;
    left -= src;
    if (out.size() - start > max_len) {
      out.resize(start);
      return std::unexpected(VornError::DecodeError{"LZ4 frame inflates past the block size limit"});
    }
    if (hint == 0) return {};  // the frame is complete
    if (left == 0 && dst == 0) {
      out.resize(start);
      return std::unexpected(VornError::DecodeError{"LZ4 frame is truncated"});
    }
  }
}

}  // namespace vorn
