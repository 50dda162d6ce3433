/*
 * Reads and writes the pieces that container snapshots have in common: the peer table, integers,
 * lamport deltas and leading list or text values. The cursor moves forward with each successful
 * read, so callers must ask for the pieces in the order they were written. Failures come back as
 * decode errors, most of them prefixed with the caller's context. On the writing side peers are
 * numbered first and the table is written last, since a peer numbered after write would be missing
 * from the output.
 */
#include "engine/state/state_decode.h"

#include <limits>

#include "base/varint.h"
#include "engine/encoding/value_codec.h"

namespace vorn {

VornError state_decode_error(std::string_view context, std::string_view suffix) {
  std::string text(context);
  text += suffix;
  return VornError::DecodeError{std::move(text)};
}

std::expected<std::vector<PeerID>, VornError> decode_peer_table(StateDecodeCursor& cur, std::string_view context) {
  auto n = cur.u64();
  if (!n) return std::unexpected(state_decode_error(context, ": invalid peer table length"));
  // Keeps *n * 8 within 64 bits: a count of 2^61 would wrap to 0 and pass the length check below.
  if (*n >= (std::uint64_t{1} << 61)) return std::unexpected(state_decode_error(context, ": peer table byte length overflow"));
  // Checked before reserve, so a claimed count cannot allocate more than the bytes at hand
  // justify.
  if (cur.remaining() < *n * 8) return std::unexpected(state_decode_error(context, ": truncated peer table"));
  auto raw = cur.take(static_cast<std::size_t>(*n * 8));
  if (!raw) return std::unexpected(state_decode_error(context, ": truncated peer table"));
  std::vector<PeerID> peers;
  peers.reserve(static_cast<std::size_t>(*n));
  for (std::size_t i = 0; i < *n; ++i) {
    PeerID p = 0;
    // The lowest byte comes first: 01 02 followed by six zeros gives 0x0201, or 513.
    for (std::size_t k = 0; k < 8; ++k) p |= PeerID{(*raw)[i * 8 + k]} << (8 * k);
    peers.push_back(p);
  }
  return peers;
}

std::expected<std::uint64_t, VornError> read_state_varint(StateDecodeCursor& cur, std::string_view context) {
  auto v = cur.u64();
  if (!v) return std::unexpected(state_decode_error(context, ": invalid integer"));
  return *v;
}

// A lamport is stored as its distance from the counter. The sum is taken in 64 bits so it cannot
// overflow before the range checks: counter 5 with delta 3 gives 8, while delta -7 gives -2 and is
// refused.
std::expected<Lamport, VornError> add_lamport_delta(Counter counter, std::int32_t delta, std::string_view context) {
  if (counter < 0) return std::unexpected(state_decode_error(context, ": negative counter"));
  std::int64_t sum = std::int64_t{counter} + delta;
  if (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min())
    return std::unexpected(state_decode_error(context, ": lamport overflow"));
  if (sum < 0) return std::unexpected(state_decode_error(context, ": negative lamport"));
  return static_cast<Lamport>(sum);
}

std::expected<PeerID, VornError> peer_at(const std::vector<PeerID>& peers, std::uint64_t index,
                                         std::string_view context) {
  // Compared as 64 bits before the cast to size_t, so a huge index cannot be narrowed into a valid
  // one.
  if (index >= peers.size()) return std::unexpected(state_decode_error(context, kPeerIndexOutOfRange));
  return peers[static_cast<std::size_t>(index)];
}

std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_list_value(kestrane::base::ByteView b) {
  SerialReader r(b);
  auto v = decode_value_list(r);
  if (!v) return std::unexpected(VornError::DecodeError{kDecodeListValue});
  return std::pair{std::move(*v), r.rest()};
}

std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_movable_list_value(
    kestrane::base::ByteView b) {
  return decode_list_value(b);
}

std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_text_value(kestrane::base::ByteView b) {
  SerialReader r(b);
  auto t = r.text();
  if (!t) return std::unexpected(VornError::DecodeError{kDecodeListValue});
  return std::pair{VornValue::from_string(std::string(*t)), r.rest()};
}

std::uint64_t PeerTableWriter::index_of(PeerID peer) {
  // The size is read before the push, so a new peer gets the index it is about to occupy. Peers 7,
  // 9, 7 give 0, 1, 0.
  auto [it, fresh] = index_.try_emplace(peer, peers_.size());
  if (fresh) peers_.push_back(peer);
  return it->second;
}

void PeerTableWriter::write(kestrane::base::Bytes& out) const {
  kestrane::base::write_uvarint(out, peers_.size());
  for (PeerID p : peers_)
    for (std::size_t k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
}

}  // namespace vorn
