#include "transport/ble_fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace kestrane::transport {
namespace {

TransportError other(std::string text) { return TransportError(TransportError::Kind::Other, std::move(text)); }

std::uint16_t read_u16(base::ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::uint8_t* put_u16(std::uint8_t* out, std::size_t v) {
  out[0] = static_cast<std::uint8_t>(v & 0xff);
  out[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  return out + 2;
}

}  // namespace

std::size_t fragment_payload_capacity(std::size_t fragment_size, std::size_t id_len) {
  const std::size_t header = kFragmentFixedHeader + id_len;
  return fragment_size > header ? fragment_size - header : 0;
}

std::size_t max_fragmented_frame(std::size_t fragment_size, std::size_t id_len) {
  return kMaxFragments * fragment_payload_capacity(fragment_size, id_len);
}

Result<std::vector<base::Bytes>> write_fragments(base::ByteView frame, std::string_view message_id,
                                                 std::size_t fragment_size) {
  const std::size_t n = message_id.size();
  if (n > 0xff) return std::unexpected(other("Message id too long for a BLE fragment"));
  const std::size_t per = fragment_payload_capacity(fragment_size, n);
  if (per == 0) return std::unexpected(other("BLE fragment size leaves no room for payload"));
  const std::size_t count = frame.empty() ? 1 : (frame.size() + per - 1) / per;
  if (count > kMaxFragments) return std::unexpected(other(kTooManyFragments));

  // The header up to the index is the same in every fragment; the rest of
  // it goes in per fragment. Each fragment is filled once, never zeroed first.
  std::array<std::uint8_t, kFragmentFixedHeader + 0xff> head;
  std::uint8_t* const id_end = [&] {
    std::uint8_t* w = head.data();
    *w++ = kFragmentMagic0;
    *w++ = kFragmentMagic1;
    *w++ = kFragmentVersion;
    *w++ = static_cast<std::uint8_t>(n);
    return n != 0 ? std::copy(message_id.begin(), message_id.end(), w) : w;
  }();
  std::vector<base::Bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * per;
    const std::size_t len = std::min(per, frame.size() - start);
    std::uint8_t* w = put_u16(id_end, i);
    w = put_u16(w, count);
    w = put_u16(w, len);
    base::Bytes& f = out.emplace_back();
    f.reserve(kFragmentFixedHeader + n + len);
    f.assign(head.data(), w);
    if (len != 0) f.insert(f.end(), frame.data() + start, frame.data() + start + len);
  }
  return out;
}

Result<FragmentView> parse_fragment_header(base::ByteView d) {
  if (d.size() < kFragmentFixedHeader) return std::unexpected(other("Fragment too short"));
  if (d[0] != kFragmentMagic0 || d[1] != kFragmentMagic1) return std::unexpected(other("Invalid fragment magic"));
  if (d[2] != kFragmentVersion) return std::unexpected(other(fmt::format("Unsupported fragment version {}", d[2])));
  const std::size_t n = d[3];
  if (d.size() < kFragmentFixedHeader + n) return std::unexpected(other("Fragment truncated (id)"));
  FragmentView f;
  f.message_id = base::as_chars(d.subspan(4, n));
  f.index = read_u16(d, 4 + n);
  f.count = read_u16(d, 6 + n);
  const std::size_t m = read_u16(d, 8 + n);
  if (d.size() < kFragmentFixedHeader + n + m) return std::unexpected(other("Fragment truncated (data)"));
  if (f.count > kMaxFragments) return std::unexpected(other("Fragment count exceeds maximum"));
  if (f.index >= f.count) return std::unexpected(other("Fragment index out of range"));
  f.payload = d.subspan(kFragmentFixedHeader + n, m);
  return f;
}

Result<FragmentView> parse_fragment(base::ByteView d) {
  auto f = parse_fragment_header(d);
  if (f && !base::is_valid_utf8(f->message_id)) return std::unexpected(other("Invalid UTF-8 in message ID"));
  return f;
}

}  // namespace kestrane::transport
