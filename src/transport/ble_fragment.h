#pragma once

// The BLE fragment: "KT", version 1, id length (u8), the message id (UTF-8),
// then fragment index, fragment count and payload length as little-endian
// u16, then the payload. The payloads of fragments 0 to count − 1, in index
// order, are the message's transport frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "transport/transport.h"

namespace kestrane::transport {

inline constexpr std::uint8_t kFragmentMagic0 = 'K';
inline constexpr std::uint8_t kFragmentMagic1 = 'T';
inline constexpr std::uint8_t kFragmentVersion = 1;
// Header bytes besides the id.
inline constexpr std::size_t kFragmentFixedHeader = 10;
inline constexpr std::size_t kMaxFragments = 512;

inline constexpr const char* kTooManyFragments = "Message would require too many BLE fragments";

// One parsed fragment; the views point into the bytes it was parsed from.
struct FragmentView {
  std::string_view message_id;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  base::ByteView payload;
};

// Payload bytes per fragment of the given whole size (header included), 0
// when the size leaves no room.
std::size_t fragment_payload_capacity(std::size_t fragment_size, std::size_t id_len);
// The largest frame that fits in kMaxFragments fragments of that size.
std::size_t max_fragmented_frame(std::size_t fragment_size, std::size_t id_len);

// Cuts a frame into fragments of at most `fragment_size` bytes each, header
// included. Too many fragments, an id over 255 bytes or a size without room
// for payload are refused; an empty frame is one empty fragment.
Result<std::vector<base::Bytes>> write_fragments(base::ByteView frame, std::string_view message_id,
                                                 std::size_t fragment_size);

// The same fragments as write_fragments, cut one at a time as they are
// asked for: a sender that hands them out one by one holds one at a time,
// and each is freed (and its storage reused) before the next is cut. The
// frame is viewed, not copied, and must outlive the writer.
class FragmentWriter {
 public:
  // A writer with nothing to cut.
  FragmentWriter() = default;
  // The same checks and errors as write_fragments.
  static Result<FragmentWriter> create(base::ByteView frame, std::string_view message_id, std::size_t fragment_size);

  std::size_t count() const { return count_; }
  std::size_t remaining() const { return count_ - next_; }
  bool done() const { return next_ == count_; }
  // The next fragment in index order; only while not done.
  base::Bytes next();

 private:
  base::ByteView frame_;
  // The header up to the index, the same in every fragment.
  std::array<std::uint8_t, kFragmentFixedHeader + 0xff> head_{};
  std::size_t head_len_ = 0;
  std::size_t per_ = 0;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Checks a fragment's header; bytes after the payload are ignored.
Result<FragmentView> parse_fragment(base::ByteView data);
// The same checks except the id's UTF-8, for a caller that checks the id
// itself only where it has not seen it before.
Result<FragmentView> parse_fragment_header(base::ByteView data);

}  // namespace kestrane::transport
