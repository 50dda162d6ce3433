#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "engine/columnar/columnar_error.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"

// The block value form: values carried by ops inside change blocks. Signed
// LEB128 integers, big-endian doubles, map keys as indexes into the block's
// key table, and a container value as its kind alone (its id follows from
// the op that carries it). Nested lists and maps are read without recursion.

namespace vorn {

// The keys of one change block, numbered in order of first registration.
class KeyRegister {
 public:
  std::size_t register_key(const InternalString& key);
  const std::vector<InternalString>& keys() const { return keys_; }

 private:
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::size_t> index_;
};

// A position and the remaining length inside a block's value bytes.
struct BlockValueReader {
  kestrane::base::ByteView data;
  std::size_t pos = 0;
  std::size_t remaining() const { return data.size() - pos; }
};

inline constexpr std::uint64_t kMaxBlockCollection = 268'435'456;

// Appends the value, registering every map key it meets; returns the bytes
// written.
std::size_t encode_block_value(const VornValue& v, kestrane::base::Bytes& out, KeyRegister& keys);
// Containers get the Normal id {peer, counter} of the op carrying the value;
// the j-th element of a top-level list the counter + j (saturating). Nesting
// deeper than the value serial form allows is refused like any other fault:
// DecodeDataCorruptionError.
std::expected<VornValue, VornError> decode_block_value(BlockValueReader& r, const std::vector<InternalString>& keys,
                                                       PeerID peer, Counter counter);
std::expected<std::uint64_t, VornError> read_block_leb128(BlockValueReader& r);
std::expected<std::int64_t, VornError> read_block_sleb128(BlockValueReader& r);

void write_sleb128(kestrane::base::Bytes& out, std::int64_t v);

// The positions of a tree, prefix-compressed: each row the number of bytes
// shared with the previous position and the rest.
struct PositionArenaRow {
  std::uint64_t common_prefix_len = 0;
  kestrane::base::Bytes rest;
};
struct PositionArena {
  static std::vector<PositionArenaRow> from_positions(const std::vector<kestrane::base::Bytes>& positions);
  // A one-field columnar record: a table of an AnyRle u64 column and a plain
  // column of byte strings.
  static kestrane::base::Bytes encode(const std::vector<PositionArenaRow>& rows);
  static std::expected<std::vector<PositionArenaRow>, ColumnarError> decode_rows(kestrane::base::ByteView bytes);
  static std::expected<std::vector<kestrane::base::Bytes>, VornError> decode(const std::vector<PositionArenaRow>& rows);
};

}  // namespace vorn
