#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/kv_store/block.h"
#include "engine/kv_store/block_cache.h"

namespace vorn {

// A sorted-table file: "VORN", schema version 0, the blocks back to back in
// key order, then the block count, one meta per block, the xxHash32 of the
// metas and the offset of the count (all little-endian).
inline constexpr std::uint8_t kSsTableMagic[4] = {'V', 'O', 'R', 'N'};
inline constexpr std::size_t kSsTableHeaderLen = 5;

struct BlockMeta {
  std::size_t offset = 0;
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
  kestrane::base::Bytes first_key;
  std::optional<kestrane::base::Bytes> last_key;  // absent for a large block

  const kestrane::base::Bytes& last_or_first() const { return last_key ? *last_key : first_key; }
};

// Appends the meta section: the block count, each meta, the checksum of the
// metas and the offset of the count.
void append_meta_section(kestrane::base::Bytes& file, const std::vector<BlockMeta>& metas);

// A table over shared file bytes, read through a cache of decoded blocks.
class SsTable {
 public:
  SsTable(SharedBytes data, std::vector<BlockMeta> metas, std::size_t meta_offset);

  // Structure and checksums; with verify_blocks also every block's own
  // checksum. Every block is decoded once and checked against its meta, so
  // that reading an imported table never meets a broken block.
  static std::expected<SsTable, VornError> import(SharedBytes file, bool verify_blocks);

  const SharedBytes& data() const { return data_; }
  const std::vector<BlockMeta>& metas() const { return metas_; }
  const kestrane::base::Bytes& first_key() const { return first_key_; }
  const kestrane::base::Bytes& last_key() const { return last_key_; }
  std::size_t meta_offset() const { return meta_offset_; }
  std::size_t block_count() const { return metas_.size(); }

  std::shared_ptr<const Block> get_block(std::size_t index) const;
  // The value stored for exactly this key (an empty value is a value here).
  std::optional<SharedBytes> get(kestrane::base::ByteView key) const;
  bool contains_key(kestrane::base::ByteView key) const { return get(key).has_value(); }
  // The last block whose first key is <= key (block 0 when none is).
  std::size_t start_block_for(kestrane::base::ByteView key) const;
  // The number of blocks whose last key is <= key, clamped to the last block.
  std::size_t block_index_for_end(kestrane::base::ByteView key) const;
  // Shares the file bytes; a cache of its own.
  SsTable clone_table() const { return SsTable(data_, metas_, meta_offset_); }

 private:
  std::expected<std::shared_ptr<const Block>, VornError> decode_block(std::size_t index) const;
  SharedBytes block_extent(std::size_t index) const;

  SharedBytes data_;
  std::vector<BlockMeta> metas_;
  kestrane::base::Bytes first_key_;
  kestrane::base::Bytes last_key_;
  std::size_t meta_offset_;
  std::shared_ptr<BlockCache> cache_;
};

// Writes a table from entries in strictly increasing key order.
class SsTableBuilder {
 public:
  SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none,
                 std::size_t capacity = 0);

  // Empty keys are ignored; empty values too, unless should_encode_none.
  void add(kestrane::base::ByteView key, kestrane::base::ByteView value);
  // Adds a whole block whose keys follow those added so far: small blocks
  // join the current one, big ones are written as they are (a decoded block
  // with the same compression without being recompressed).
  void add_new_block(const std::shared_ptr<const Block>& block);
  bool is_empty() const { return metas_.empty() && block_builder_.is_empty(); }
  SsTable finish();

 private:
  void finish_current_block(const std::shared_ptr<const Block>& block);
  void flush_builder();
  // Compresses the raw body at buffer_[start..] in place when asked and it
  // pays, then appends its checksum; returns the compression used.
  CompressionType seal_block(std::size_t start);

  kestrane::base::Bytes buffer_;
  kestrane::base::Bytes scratch_;  // compression output, reused
  BlockBuilder block_builder_;
  std::vector<BlockMeta> metas_;
  kestrane::base::Bytes first_key_, last_key_;
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
};

// Bounds of a scan: included or excluded key, or unbounded.
struct KeyBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  kestrane::base::Bytes key;

  static KeyBound included(kestrane::base::ByteView k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static KeyBound excluded(kestrane::base::ByteView k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  static KeyBound unbounded() { return {}; }
};

using KvEntry = std::pair<kestrane::base::Bytes, SharedBytes>;

// A double-ended range iterator over one table; each entry is yielded once
// even when both ends are used.
class SsTableIter {
 public:
  SsTableIter(const SsTable& table, const KeyBound& start, const KeyBound& end);
  std::optional<KvEntry> next();
  std::optional<KvEntry> next_back();

 private:
  void settle();
  void apply_end(BlockIter& it) const;
  const SsTable* table_;
  KeyBound end_;
  std::size_t front_block_ = 0, back_block_ = 0;
  std::optional<BlockIter> front_;  // serves both ends once the blocks meet
  std::optional<BlockIter> back_;
  bool empty_ = false;
};

}  // namespace vorn
