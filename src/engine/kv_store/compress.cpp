#include "engine/kv_store/compress.h"

#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

using DctxPtr = std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)>;

DctxPtr new_dctx() {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
    fault("LZ4 decompression context could not be created");
  return DctxPtr(raw, LZ4F_freeDecompressionContext);
}

// A decompression context for one frame. Frames with blocks of at most
// 64 KiB (all that normal blocks are written with) share one context per
// thread, so its buffers are set up once; a frame declaring bigger blocks
// gets a context of its own, so no thread keeps megabytes of buffers.
class FrameContext {
 public:
  explicit FrameContext(ByteView stored) : own_(nullptr, LZ4F_freeDecompressionContext) {
    // Magic (4 bytes), FLG, then BD with the block size id in bits 4-6.
    bool small = stored.size() > 5 && ((stored[5] >> 4) & 7) <= 4;
    if (small) {
      thread_local DctxPtr shared = new_dctx();
      ctx_ = shared.get();
    } else {
      own_ = new_dctx();
      ctx_ = own_.get();
    }
  }
  // A frame left unfinished (an error, a truncation, the limit) must not
  // leak its state into the next one.
  ~FrameContext() {
    if (!complete_ && !own_) LZ4F_resetDecompressionContext(ctx_);
  }
  FrameContext(const FrameContext&) = delete;
  FrameContext& operator=(const FrameContext&) = delete;

  LZ4F_dctx* get() const { return ctx_; }
  void mark_complete() { complete_ = true; }

 private:
  DctxPtr own_;
  LZ4F_dctx* ctx_ = nullptr;
  bool complete_ = false;
};

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

VornError inflates_too_far() { return VornError::DecodeError{"LZ4 frame inflates past the block size limit"}; }
VornError truncated() { return VornError::DecodeError{"LZ4 frame is truncated"}; }

// Runs one frame through the decoder. `window(produced, room)` gives the
// place for the next `room` bytes after `produced` bytes of output;
// returns the decoded length.
template <class Window>
std::expected<std::size_t, VornError> run_frame(ByteView stored, std::size_t max_len, std::size_t first_step,
                                                std::size_t max_step, Window&& window) {
  FrameContext ctx(stored);
  const std::uint8_t* in = stored.data();
  std::size_t left = stored.size();
  std::size_t produced = 0;
  std::size_t step = first_step;
  for (;;) {
    // Never more room than the cap (+1 to notice an overflow).
    std::size_t room = std::min(step, max_len + 1 - produced);
    step = std::min<std::size_t>(step * 2, max_step);
    std::uint8_t* dst_at = window(produced, room);
    std::size_t dst = room, src = left;
    std::size_t hint = LZ4F_decompress(ctx.get(), dst_at, &dst, in, &src, nullptr);
    if (LZ4F_isError(hint)) return std::unexpected(VornError::DecodeError{LZ4F_getErrorName(hint)});
    produced += dst;
    in += src;
    left -= src;
    if (produced > max_len) return std::unexpected(inflates_too_far());
    if (hint == 0) {
      ctx.mark_complete();
      return produced;
    }
    if (left == 0 && dst == 0) return std::unexpected(truncated());
  }
}

// The frames this engine writes for normal blocks: independent blocks of at
// most 64 KiB, no checksums, no content size, no dictionary. Such a frame is
// decoded here block by block straight into `dst`, without the frame
// decoder's state machine. Returns the decoded length, or nothing when the
// frame is of any other form or anything is off (a bad header, a block that
// fails, the cap): the caller then runs the frame decoder, which gives the
// result and the error text for those.
std::optional<std::size_t> decode_plain_frame(ByteView stored, std::size_t max_len, std::uint8_t* dst,
                                              std::size_t dst_size) {
  constexpr std::size_t kHeader = 7;  // magic, FLG, BD, HC
  constexpr std::size_t kMaxBlock = std::size_t{64} << 10;
  constexpr std::uint8_t kFlg = 0x60;  // version 01, independent blocks, nothing else
  constexpr std::uint8_t kBd = 0x40;   // 64 KiB blocks
  // The header checksum covers only FLG and BD, which are fixed here.
  static const std::uint8_t kHc = [] {
    const std::uint8_t descriptor[2] = {kFlg, kBd};
    return static_cast<std::uint8_t>(XXH32(descriptor, 2, 0) >> 8);
  }();
  if (stored.size() < kHeader + 4 || read_le32(stored.data()) != LZ4F_MAGICNUMBER || stored[4] != kFlg ||
      stored[5] != kBd || stored[6] != kHc) {
    return std::nullopt;
  }
  std::size_t pos = kHeader, produced = 0;
  const std::size_t limit = std::min(max_len, dst_size);
  for (;;) {
    if (stored.size() - pos < 4) return std::nullopt;
    const std::uint32_t word = read_le32(stored.data() + pos);
    pos += 4;
    if (word == 0) return produced;  // end mark
    const bool raw = (word & 0x80000000u) != 0;
    const std::size_t size = word & 0x7fffffffu;
    if (size > kMaxBlock || size > stored.size() - pos) return std::nullopt;
    const std::size_t room = std::min(kMaxBlock, limit - produced);
    if (raw) {
      if (size > room) return std::nullopt;
      std::copy_n(stored.data() + pos, size, dst + produced);
      produced += size;
    } else {
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + pos),
                                        reinterpret_cast<char*>(dst + produced), static_cast<int>(size),
                                        static_cast<int>(room));
      if (n < 0) return std::nullopt;
      produced += static_cast<std::size_t>(n);
    }
    pos += size;
  }
}

// The high-compression search at its lowest level: frames stay plain LZ4
// (any reader decodes them at the same speed), about a tenth smaller on
// text than the fast search for twice its time; higher levels gain under 1%.
constexpr int kFrameLevel = 4;

using CctxPtr = std::unique_ptr<LZ4F_cctx, decltype(&LZ4F_freeCompressionContext)>;

// One compression context per thread, kept: the one-shot frame call builds
// and clears a fresh 256 KiB search state for every frame, which cost more
// than compressing a small block. A frame written through a kept context has
// the same bytes (each frame starts the search over; blocks are independent).
LZ4F_cctx* thread_cctx() {
  thread_local CctxPtr ctx = [] {
    LZ4F_cctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION)))
      fault("LZ4 compression context could not be created");
    return CctxPtr(raw, LZ4F_freeCompressionContext);
  }();
  return ctx.get();
}

}  // namespace

void compress_into(Bytes& out, ByteView bytes, CompressionType type) {
  if (type == CompressionType::None) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  // The smallest block size that holds the input (64 KiB at least): the
  // frames written so far have exactly these headers.
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = bytes.size() <= (std::size_t{64} << 10)   ? LZ4F_max64KB
                                : bytes.size() <= (std::size_t{256} << 10) ? LZ4F_max256KB
                                : bytes.size() <= (std::size_t{1} << 20)   ? LZ4F_max1MB
                                                                           : LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = kFrameLevel;
  // Every block goes out as it fills, straight from the input: the context
  // keeps no input buffer.
  prefs.autoFlush = 1;
  LZ4F_compressOptions_t options{};
  options.stableSrc = 1;
  const std::size_t bound = LZ4F_compressFrameBound(bytes.size(), &prefs);
  const std::size_t at = out.size();
  out.resize(at + bound);
  LZ4F_cctx* ctx = thread_cctx();
  std::size_t n = 0;
  auto step = [&](std::size_t written) {
    if (LZ4F_isError(written)) fault(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(written)));
    n += written;
  };
  step(LZ4F_compressBegin(ctx, out.data() + at, bound, &prefs));
  step(LZ4F_compressUpdate(ctx, out.data() + at + n, bound - n, bytes.data(), bytes.size(), &options));
  step(LZ4F_compressEnd(ctx, out.data() + at + n, bound - n, nullptr));
  out.resize(at + n);
}

std::expected<void, VornError> decompress_into(Bytes& out, ByteView stored, CompressionType type,
                                               std::size_t max_len) {
  if (type == CompressionType::None) {
    if (stored.size() > max_len) return std::unexpected(VornError::DecodeError{"Invalid bytes"});
    out.insert(out.end(), stored.begin(), stored.end());
    return {};
  }
  std::size_t start = out.size();
  // The output grows with what the frame actually yields; a block rarely
  // inflates more than 4x.
  auto n = run_frame(stored, max_len, std::max<std::size_t>(1024, stored.size() * 4), 1u << 20,
                     [&](std::size_t produced, std::size_t room) {
                       out.resize(start + produced + room);
                       return out.data() + start + produced;
                     });
  if (!n) {
    out.resize(start);
    return std::unexpected(std::move(n.error()));
  }
  out.resize(start + *n);
  return {};
}

// Room for the largest normal block body, so the fast path never runs short.
constexpr std::size_t kPlainScratch = std::size_t{256} << 10;

std::expected<ByteView, VornError> decompress_view(Bytes& scratch, ByteView stored, CompressionType type,
                                                   std::size_t max_len) {
  if (type == CompressionType::None) {
    if (stored.size() > max_len) return std::unexpected(VornError::DecodeError{"Invalid bytes"});
    return stored;
  }
  // Our own frames of normal blocks decode straight into the scratch.
  if (scratch.size() < kPlainScratch) scratch.resize(kPlainScratch);
  if (auto plain = decode_plain_frame(stored, max_len, scratch.data(), scratch.size())) {
    return ByteView(scratch).first(*plain);
  }
  // Room for a whole 64 KiB block from the start lets the decoder write
  // straight into the scratch instead of through its own buffer.
  auto n = run_frame(stored, max_len, std::max<std::size_t>(std::size_t{64} << 10, stored.size() * 4), 1u << 20,
                     [&](std::size_t produced, std::size_t room) {
                       if (scratch.size() < produced + room) scratch.resize(produced + room);
                       return scratch.data() + produced;
                     });
  if (!n) return std::unexpected(std::move(n.error()));
  return ByteView(scratch).first(*n);
}

std::expected<std::size_t, VornError> decompressed_length(ByteView stored, CompressionType type,
                                                          std::size_t max_len) {
  if (type == CompressionType::None) {
    if (stored.size() > max_len) return std::unexpected(VornError::DecodeError{"Invalid bytes"});
    return stored.size();
  }
  constexpr std::size_t kWindow = std::size_t{64} << 10;
  thread_local Bytes window(kWindow);
  return run_frame(stored, max_len, kWindow, kWindow, [&](std::size_t, std::size_t) { return window.data(); });
}

}  // namespace vorn
