#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/utf8.h"
#include "engine/columnar/serial.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/encoding/in_place_bytes.h"
#include "engine/version/frontiers.h"

// The outer record of a change block and its header: peers, change
// boundaries, lamports and dependencies, readable without the ops.

namespace vorn {

struct EncodedBlock {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  kestrane::base::ByteView header;
  kestrane::base::ByteView change_meta;
  kestrane::base::ByteView cids;
  kestrane::base::ByteView keys;
  kestrane::base::ByteView positions;
  kestrane::base::ByteView ops;
  kestrane::base::ByteView delete_id_starts;
  kestrane::base::ByteView values;

  static Serial<EncodedBlock> deserialize(kestrane::base::ByteView bytes);
  // The fields in one pass over the plain LEB128 form the encoder writes;
  // false for any other bytes, which deserialize reads or refuses.
  bool read_plain(kestrane::base::ByteView bytes);
  void serialize(kestrane::base::Bytes& out) const;
};

[[gnu::always_inline]] inline bool EncodedBlock::read_plain(kestrane::base::ByteView bytes) {
  InPlaceBytes r(bytes);
  return r.u32_whole(counter_start) && r.u32_whole(counter_len) && r.u32_whole(lamport_start) &&
         r.u32_whole(lamport_len) && r.u32_whole(n_changes) && r.field(header) && r.field(change_meta) &&
         r.field(cids) && r.field(keys) && r.field(positions) && r.field(ops) && r.field(delete_id_starts) &&
         r.field(values);
}

struct ChangeBlockHeader {
  std::vector<PeerID> peers;
  std::vector<Counter> counters;  // n_changes + 1 boundaries
  std::vector<Lamport> lamports;
  std::vector<Frontiers> deps;
  PeerID peer = 0;
  std::uint32_t n_changes = 0;
  Counter counter = 0;

  // Filled once on first use and shared by later decodes of the block.
  const std::vector<InternalString>* keys() const;
  const std::vector<ContainerID>* cids() const;
  std::expected<void, VornError> ensure_tables(const EncodedBlock& block) const;

 private:
  mutable std::mutex tables_mu_;
  mutable std::optional<std::vector<InternalString>> keys_;
  mutable std::optional<std::vector<ContainerID>> cids_;
};

inline constexpr const char* kDecodeBlockError = "Decode block error";

std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_change_block_meta(const EncodedBlock& block);
// The same into a header the caller holds: a decode that keeps no header
// allocates none.
std::expected<void, VornError> decode_change_block_meta_into(const EncodedBlock& block, ChangeBlockHeader& header);
// EncodedBlock::deserialize, then the header.
std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_block_header(kestrane::base::ByteView bytes);
std::expected<std::vector<InternalString>, VornError> decode_block_keys(kestrane::base::ByteView keys);
std::expected<std::vector<ContainerID>, VornError> decode_block_cids(kestrane::base::ByteView cids,
                                                                     const std::vector<PeerID>& peers,
                                                                     const std::vector<InternalString>& keys);
// Each key of a block's key table, its UTF-8 checked, handed to `f` in
// order; false at the first fault (a length that does not end within ten
// bytes or overflows, a key past the table's end, text that is not UTF-8) or
// when `f` returns false.
template <class F>
bool for_each_block_key(kestrane::base::ByteView keys, F&& f) {
  std::size_t pos = 0;
  while (pos < keys.size()) {
    std::uint64_t len = 0;
    bool done = false;
    for (unsigned i = 0; i < 10 && pos < keys.size(); ++i) {
      const std::uint8_t b = keys[pos++];
      if (i == 9 && b > 1) return false;
      len |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done || len > keys.size() - pos) return false;
    std::string_view text(reinterpret_cast<const char*>(keys.data() + pos), len);
    if (!kestrane::base::is_valid_utf8(text) || !f(text)) return false;
    pos += len;
  }
  return true;
}
// The same appended to tables the caller keeps (and empties) between blocks.
std::expected<void, VornError> decode_block_keys_into(kestrane::base::ByteView keys, std::vector<InternalString>& out);
std::expected<void, VornError> decode_block_cids_into(kestrane::base::ByteView cids, const std::vector<PeerID>& peers,
                                                      const std::vector<InternalString>& keys,
                                                      std::vector<ContainerID>& out);
VornError block_error(std::string_view text);

}  // namespace vorn
