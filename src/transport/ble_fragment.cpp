/*
 * Cuts a transport frame into self-describing BLE fragments and parses received ones back into
 * views. Writing starts in FragmentWriter::create, which does the checks and builds the shared
 * header prefix once; next() then appends the per-fragment fields and a slice of the frame until
 * done() holds. write_fragments is that loop run to the end. Parsing goes through
 * parse_fragment_header, to which parse_fragment adds the UTF-8 check. Failures come back as
 * TransportError values of kind Other.
 */
#include "transport/ble_fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/utf8.h"

namespace kestrane::transport {
namespace {

TransportError other(std::string text) { return TransportError(TransportError::Kind::Other, std::move(text)); }

// Does no bounds check: the caller must already know that at + 1 lies inside d.
std::uint16_t read_u16(base::ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

[[maybe_unused]] std::uint8_t* put_u16(std::uint8_t* out, std::size_t v) {
  out[0] = static_cast<std::uint8_t>(v & 0xff);
  out[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  return out + 2;
}

}  // namespace

std::size_t fragment_payload_capacity(std::size_t fragment_size, std::size_t id_len) {
  const std::size_t header = kFragmentFixedHeader + id_len;
  // Comparing first keeps the unsigned subtraction from wrapping. With a size of 185 and a 36-byte
  // id the header takes 46 bytes, leaving 139 for payload.
  return fragment_size > header ? fragment_size - header : 0;
}

std::size_t max_fragmented_frame(std::size_t fragment_size, std::size_t id_len) {
  return kMaxFragments * fragment_payload_capacity(fragment_size, id_len);
}

Result<FragmentWriter> FragmentWriter::create(base::ByteView frame, std::string_view message_id,
                                             std::size_t fragment_size) {
  const std::size_t n = message_id.size();
  // The id length travels in one byte, and head_ has room for exactly 255 id bytes after the fixed
  // fields.
  if (n > 0xff) return std::unexpected(other("Message id too long for a BLE fragment"));
  const std::size_t per = fragment_payload_capacity(fragment_size, n);
  if (per == 0) return std::unexpected(other("BLE fragment size leaves no room for payload"));
  // Rounds up: 300 bytes at 139 each give (300 + 138) / 139 = 3 fragments, the last carrying 22.
  const std::size_t count = frame.empty() ? 1 : (frame.size() + per - 1) / per;
  if (count > kMaxFragments) return std::unexpected(other(kTooManyFragments));
  FragmentWriter w;
  w.frame_ = frame;
  w.per_ = per;
  w.count_ = count;
  std::uint8_t* h = w.head_.data();
  *h++ = kFragmentMagic0;
  *h++ = kFragmentMagic1;
  *h++ = kFragmentVersion;
  *h++ = static_cast<std::uint8_t>(n);
  if (n != 0) h = std::copy(message_id.begin(), message_id.end(), h);
  w.head_len_ = static_cast<std::size_t>(h - w.head_.data());
  return w;
}

// Each fragment is allocated at its exact size and filled once, never
// zeroed first. The index, count and length go in as one word: written into
// the shared header byte by byte and then copied out, they would be read back
// by wider loads than the stores that wrote them, which stalls every fragment.
base::Bytes FragmentWriter::next() {
  const std::size_t i = next_++;
  const std::size_t start = i * per_;
  // Calling this once done would put start past the frame's end, and the subtraction could wrap.
  const std::size_t len = std::min(per_, frame_.size() - start);
  std::array<std::uint8_t, 8> fields;
  if constexpr (std::endian::native == std::endian::little) {
    // In little-endian memory the index fills bytes 0-1, the count 2-3 and the length 4-5; the two
    // bytes left over are not sent.
    const std::uint64_t word = std::uint64_t{i} | std::uint64_t{count_} << 16 | std::uint64_t{len} << 32;
    std::memcpy(fields.data(), &word, sizeof word);
  } else {
    put_u16(put_u16(put_u16(fields.data(), i), count_), len);
  }
  base::Bytes f;
  f.reserve(head_len_ + 6 + len);
  f.assign(head_.data(), head_.data() + head_len_);
  f.insert(f.end(), fields.data(), fields.data() + 6);
  if (len != 0) f.insert(f.end(), frame_.data() + start, frame_.data() + start + len);
  return f;
}

Result<std::vector<base::Bytes>> write_fragments(base::ByteView frame, std::string_view message_id,
                                                 std::size_t fragment_size) {
  auto writer = FragmentWriter::create(frame, message_id, fragment_size);
  if (!writer) return std::unexpected(writer.error());
  std::vector<base::Bytes> out;
  out.reserve(writer->count());
  while (!writer->done()) out.push_back(writer->next());
  return out;
}

Result<FragmentView> parse_fragment_header(base::ByteView d) {
  if (d.size() < kFragmentFixedHeader) return std::unexpected(other("Fragment too short"));
  if (d[0] != kFragmentMagic0 || d[1] != kFragmentMagic1) return std::unexpected(other("Invalid fragment magic"));
  if (d[2] != kFragmentVersion) return std::unexpected(other(fmt::format("Unsupported fragment version {}", d[2])));
  const std::size_t n = d[3];
  // The id length comes from the sender, so it must be checked before the fields behind the id are
  // read.
  if (d.size() < kFragmentFixedHeader + n) return std::unexpected(other("Fragment truncated (id)"));
  FragmentView f;
  f.message_id = base::as_chars(d.subspan(4, n));
  f.index = read_u16(d, 4 + n);
  f.count = read_u16(d, 6 + n);
  const std::size_t m = read_u16(d, 8 + n);
  if (d.size() < kFragmentFixedHeader + n + m) return std::unexpected(other("Fragment truncated (data)"));
  if (f.count > kMaxFragments) return std::unexpected(other("Fragment count exceeds maximum"));
  // Also rejects a count of zero, since no index is below it.
  if (f.index >= f.count) return std::unexpected(other("Fragment index out of range"));
  f.payload = d.subspan(kFragmentFixedHeader + n, m);
  return f;
}

Result<FragmentView> parse_fragment(base::ByteView d) {
  auto f = parse_fragment_header(d);
  // A header failure skips the UTF-8 check and is returned with its own error.
  if (f && !base::is_valid_utf8(f->message_id)) return std::unexpected(other("Invalid UTF-8 in message ID"));
  return f;
}

}  // namespace kestrane::transport
