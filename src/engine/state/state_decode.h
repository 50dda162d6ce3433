#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/columnar/serial.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/value.h"

// Pieces every container-state snapshot shares: the peer table, lamport
// deltas, the list and text value readers, and the one way their failures
// are worded ("{context}{suffix}").

namespace vorn {

inline constexpr const char* kDecodeMapState = "Decode map state failed";
inline constexpr const char* kDecodeListState = "Decode list state failed";
inline constexpr const char* kDecodeMovableListState = "Decode movable list state failed";
inline constexpr const char* kDecodeTreeState = "Decode tree state failed";
inline constexpr const char* kDecodeRichtextState = "Decode richtext state failed";
inline constexpr const char* kDecodeListValue = "Decode list value failed";
inline constexpr const char* kPeerIndexOutOfRange = ": peer index out of range";

// The unread rest of a container's state bytes.
using StateDecodeCursor = SerialReader;

VornError state_decode_error(std::string_view context, std::string_view suffix = {});

std::expected<std::vector<PeerID>, VornError> decode_peer_table(StateDecodeCursor& cur, std::string_view context);
std::expected<std::uint64_t, VornError> read_state_varint(StateDecodeCursor& cur, std::string_view context);
std::expected<Lamport, VornError> add_lamport_delta(Counter counter, std::int32_t delta, std::string_view context);
// A peer index read from the state bytes, checked against the table.
std::expected<PeerID, VornError> peer_at(const std::vector<PeerID>& peers, std::uint64_t index,
                                         std::string_view context);

// [count][values]: the value and the rest of the bytes (the state bytes).
std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_list_value(kestrane::base::ByteView b);
std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_movable_list_value(
    kestrane::base::ByteView b);
// [length][UTF-8]: a String value and the rest of the bytes.
std::expected<std::pair<VornValue, kestrane::base::ByteView>, VornError> decode_text_value(kestrane::base::ByteView b);

// Numbers peers in the order an encoder first meets them.
class PeerTableWriter {
 public:
  std::uint64_t index_of(PeerID peer);
  const std::vector<PeerID>& peers() const { return peers_; }
  // LEB128 count, then each peer as u64 little-endian.
  void write(kestrane::base::Bytes& out) const;

 private:
  std::vector<PeerID> peers_;
  std::unordered_map<PeerID, std::uint64_t> index_;
};

}  // namespace vorn
