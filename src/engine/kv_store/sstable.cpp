/*
 * Reads, writes and iterates over sorted tables held as one byte buffer. A file is a magic number
 * and version byte, the blocks each ending in a checksum, then a metadata section and its offset
 * in the last four bytes. Import checks all of this up front, so later lookups can binary search
 * the metadata and treat a block that fails to decode as a broken invariant. The builder takes
 * entries in ascending key order, cuts them into blocks and writes the metadata last. The iterator
 * walks from both ends, loading blocks as it reaches them.
 */
#include "engine/kv_store/sstable.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/common/checksum.h"
#include "engine/common/fault.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

VornError invalid(const char* what) { return VornError::DecodeError{what}; }

std::size_t block_weight(const Block& b) { return b.data_len(); }

bool key_less(ByteView a, ByteView b) { return compare_keys(a, b) == std::strong_ordering::less; }

}  // namespace

// Takes metadata that already matches `data`; nothing is checked here. The first and last keys are
// kept apart so that get() can reject a key out of range without loading a block. Each table built
// this way starts with a block cache of its own.
SsTable::SsTable(SharedBytes data, std::vector<BlockMeta> metas, std::size_t meta_offset)
    : data_(std::move(data)), metas_(std::move(metas)), meta_offset_(meta_offset), cache_(std::make_shared<BlockCache>()) {
  if (!metas_.empty()) {
    first_key_ = metas_.front().first_key;
    last_key_ = metas_.back().last_or_first();
  }
}

// Only start offsets are stored, so a block ends where the next begins, and the last one at the
// metadata. With offsets 5 and 105 and metadata at 205, block 0 is bytes 5 to 105, its checksum in
// the last four.
SharedBytes SsTable::block_extent(std::size_t i) const {
  std::size_t end = i + 1 < metas_.size() ? metas_[i + 1].offset : meta_offset_;
  return data_.slice(metas_[i].offset, end);
}

std::expected<std::shared_ptr<const Block>, VornError> SsTable::decode_block(std::size_t i) const {
  const BlockMeta& m = metas_[i];
  return Block::decode(block_extent(i), m.is_large, m.first_key, m.compression_type);
}

// Decodes only when the cache lacks the block. The shared pointer lets callers hold the block
// independently of the cache.
std::shared_ptr<const Block> SsTable::get_block(std::size_t i) const {
  if (i >= metas_.size()) fault(kUnwrapNone);
  return cache_->get_or_insert(i, block_weight, [&] {
    auto b = decode_block(i);
    // Import decoded every block once; one that fails now is a broken invariant.
    if (!b) fault(fmt::format("sorted-table block {} no longer decodes: {}", i, b.error().display()));
    return std::move(*b);
  });
}

std::expected<SsTable, VornError> SsTable::import(SharedBytes file, bool verify_blocks) {
  ByteView d = file.view();
  std::size_t len = d.size();
  // Four bytes of magic, one of version and the four-byte offset at the end are the least a file
  // can have.
  if (len < 9) return std::unexpected(invalid("Invalid sstable bytes"));
  if (!std::equal(d.begin(), d.begin() + 4, std::begin(kSsTableMagic))) return std::unexpected(invalid("Invalid magic number"));
  if (d[4] != 0)
    return std::unexpected(VornError::DecodeError{
        fmt::format("Invalid schema version {}!, current support max version is {}", d[4], 0)});
  std::size_t meta_offset = read_u32_le(&d[len - 4]);
  if (meta_offset >= len - 4) return std::unexpected(invalid("Invalid bytes"));
  // The length of the metadata section without the trailing offset. It must hold the count and the
  // checksum, eight bytes together, besides the metas.
  std::size_t s = len - 4 - meta_offset;
  if (s <= 3) return std::unexpected(invalid("Invalid bytes"));
  std::size_t n = read_u32_le(&d[meta_offset]);
  // The smallest meta takes 7 bytes: a 4-byte offset, a 2-byte key length and the flags. With `s`
  // at 100, 13 metas can fit (91 of 92 bytes) but 14 cannot. This bounds the reserve below by the
  // file's real size, and testing `s < 8` first keeps the subtraction from wrapping.
  if (n > 10'000'000 || s < 8 || 7 * n > s - 8) return std::unexpected(invalid("Invalid bytes"));
  std::uint32_t computed = vorn_xxh32(d.subspan(meta_offset + 4, s - 8));

  std::vector<BlockMeta> metas;
  metas.reserve(n);
  std::size_t pos = meta_offset + 4;
  std::size_t end = len;  // the metas may only read up to the file's end
  // `pos` moves only after a successful check, so it never passes `end` and the subtraction cannot
  // wrap.
  auto need = [&](std::size_t k) { return end - pos >= k; };
  for (std::size_t i = 0; i < n; ++i) {
    if (!need(6)) return std::unexpected(invalid("Invalid bytes"));
    BlockMeta m;
    m.offset = read_u32_le(&d[pos]);
    std::size_t klen = read_u16_le(&d[pos + 4]);
    pos += 6;
    if (!need(klen)) return std::unexpected(invalid("Invalid bytes"));
    m.first_key.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + klen));
    pos += klen;
    if (!need(1)) return std::unexpected(invalid("Invalid bytes"));
    std::uint8_t flags = d[pos++];
    // The high bit marks a large block and the low seven hold the compression code: 0x81 is a
    // large LZ4 block, 0x01 an ordinary one. A large block stores no last key.
    m.is_large = flags & 0x80;
    std::uint8_t code = flags & 0x7F;
    if (m.is_large && code >= 2)
      return std::unexpected(VornError::DecodeError{fmt::format("Invalid compression type: {}", code)});
    if (!m.is_large) {
      if (!need(2)) return std::unexpected(invalid("Invalid bytes"));
      std::size_t llen = read_u16_le(&d[pos]);
      pos += 2;
      if (!need(llen)) return std::unexpected(invalid("Invalid bytes"));
      m.last_key = Bytes(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + llen));
      pos += llen;
      if (code >= 2) return std::unexpected(VornError::DecodeError{fmt::format("Invalid compression type: {}", code)});
    }
    m.compression_type = static_cast<CompressionType>(code);
    metas.push_back(std::move(m));
  }
  if (!need(4)) return std::unexpected(invalid("Invalid bytes"));
  // The sum covers the metas but not the count before them, just as append_meta_section writes it.
  if (read_u32_le(&d[pos]) != computed) return std::unexpected(VornError::DecodeChecksumMismatchError{});

  // Block extents.
  if (metas.empty()) return std::unexpected(invalid("Invalid bytes"));
  for (std::size_t i = 0; i < metas.size(); ++i) {
    std::size_t off = metas[i].offset;
    std::size_t next = i + 1 < metas.size() ? metas[i + 1].offset : meta_offset;
    // Requires rising offsets that start after the header and leave room for each block's
    // checksum. As the last extent ends at the metadata, every later slice and checksum read stays
    // within the file.
    if (off < kSsTableHeaderLen || off >= next || next - off < 4 || next > meta_offset)
      return std::unexpected(invalid("Invalid bytes"));
  }
  // Covers the bytes as stored, compressed or not, so this pass needs no decompression.
  if (verify_blocks) {
    for (std::size_t i = 0; i < metas.size(); ++i) {
      std::size_t off = metas[i].offset;
      std::size_t next = i + 1 < metas.size() ? metas[i + 1].offset : meta_offset;
      if (vorn_xxh32(d.subspan(off, next - off - 4)) != read_u32_le(&d[next - 4]))
        return std::unexpected(VornError::DecodeChecksumMismatchError{});
    }
  }

  // Check every block once: its key range must match its meta and follow
  // the previous block's, so later reads cannot fail.
  Bytes last_key;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const BlockMeta& m = metas[i];
    std::size_t next = i + 1 < metas.size() ? metas[i + 1].offset : meta_offset;
    auto ok = Block::validate(d.subspan(m.offset, next - m.offset), m.is_large, m.first_key, m.compression_type,
                              last_key);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // validate() reports the last key it found in `last_key`. It must agree with the metadata,
    // because lookups choose blocks by the metadata alone.
    if (last_key != m.last_or_first() || key_less(m.last_or_first(), m.first_key))
      return std::unexpected(invalid("Invalid bytes"));
    // Strictly less, so no key can occur in two blocks; the binary searches below rely on it.
    if (i > 0 && !key_less(metas[i - 1].last_or_first(), m.first_key))
      return std::unexpected(invalid("Invalid bytes"));
  }
  SsTable table(std::move(file), std::move(metas), meta_offset);
  return table;
}

std::size_t SsTable::start_block_for(ByteView key) const {
  // The number of blocks whose first key is <= key, less one.
  auto it = std::upper_bound(metas_.begin(), metas_.end(), key,
                             [](ByteView k, const BlockMeta& m) { return key_less(k, m.first_key); });
  std::size_t count = static_cast<std::size_t>(it - metas_.begin());
  // A key before every block maps to block 0. With first keys b, h and p, key k gives a count of 2
  // and so block 1, while a gives block 0.
  return count == 0 ? 0 : count - 1;
}

// Finds the first block whose last key is above `key`, or the last block if there is none. With
// last keys f, m and t, key m gives block 2 although m is in block 1; SsTableIter::settle steps
// back for that case. Needs at least one block, or the subtraction would wrap.
std::size_t SsTable::block_index_for_end(ByteView key) const {
  auto it = std::upper_bound(metas_.begin(), metas_.end(), key,
                             [](ByteView k, const BlockMeta& m) { return key_less(k, m.last_or_first()); });
  std::size_t b = static_cast<std::size_t>(it - metas_.begin());
  return std::min(b, metas_.size() - 1);
}

// A stored deletion comes back as an empty value, not as nullopt, so the caller can tell "deleted
// here" from "look in an older table".
std::optional<SharedBytes> SsTable::get(ByteView key) const {
  if (metas_.empty() || key_less(key, first_key_) || key_less(last_key_, key)) return std::nullopt;
  BlockIter it = BlockIter::new_from(get_block(start_block_for(key)), key);
  if (!it.front_valid() || compare_keys(it.front_key(), key) != std::strong_ordering::equal) return std::nullopt;
  return it.front_value();
}

// ---- builder

SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none,
                               std::size_t capacity)
    : block_builder_(block_size), block_size_(block_size), compression_(compression),
      should_encode_none_(should_encode_none) {
  buffer_.reserve(std::max<std::size_t>(capacity, kSsTableHeaderLen));
  buffer_.insert(buffer_.end(), std::begin(kSsTableMagic), std::end(kSsTableMagic));
  buffer_.push_back(0);
}

// Closes the open block and records its metadata. The offset and size class are read before the
// body is finished, and sealing comes straight after, since it treats everything from the offset
// to the end of the buffer as this block.
void SsTableBuilder::flush_builder() {
  if (block_builder_.is_empty()) return;
  BlockMeta m;
  m.offset = block_builder_.start();
  m.is_large = block_builder_.is_large();
  block_builder_.finish_body(buffer_);
  m.compression_type = seal_block(m.offset);
  m.first_key = std::exchange(first_key_, {});
  if (!m.is_large) m.last_key = std::exchange(last_key_, {});
  // Also clears the key a large block left unused, so that it cannot leak into the next block.
  last_key_.clear();
  metas_.push_back(std::move(m));
}

// Compresses the block in place, appends its checksum and returns the type really used, which the
// metadata must record. A 1000-byte body with a 600-byte frame is overwritten and the buffer cut
// to `start + 600`; with a 1010-byte frame it stays raw and None is returned.
CompressionType SsTableBuilder::seal_block(std::size_t start) {
  CompressionType used = compression_;
  if (compression_ == CompressionType::LZ4) {
    scratch_.clear();
    compress_into(scratch_, ByteView(buffer_).subspan(start), CompressionType::LZ4);
    // Stored raw when compression does not pay.
    if (scratch_.size() > buffer_.size() - start) {
      used = CompressionType::None;
    } else {
      std::copy(scratch_.begin(), scratch_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
      buffer_.resize(start + scratch_.size());
    }
  }
  put_u32_le(buffer_, vorn_xxh32(ByteView(buffer_).subspan(start)));
  return used;
}

// Keys must arrive in strictly ascending order: `last_key_` is simply the latest key, and import
// refuses blocks that overlap. Empty keys are skipped, and deletions too unless the builder was
// told to store them.
void SsTableBuilder::add(ByteView key, ByteView value) {
  if (key.empty()) return;
  if (value.empty() && !should_encode_none_) return;
  // An empty `first_key_` means that no block has been started.
  if (first_key_.empty()) first_key_.assign(key.begin(), key.end());
  if (block_builder_.add(buffer_, key, value)) {
    last_key_.assign(key.begin(), key.end());
    return;
  }
  // The open block refused the entry, so it is closed and the entry starts the next one. Flushing
  // emptied `first_key_`, hence both keys are set again below.
  flush_builder();
  if (!block_builder_.add(buffer_, key, value)) fault("an entry must fit an empty block");
  first_key_.assign(key.begin(), key.end());
  last_key_ = first_key_;
}

void SsTableBuilder::add_new_block(const std::shared_ptr<const Block>& block) {
  std::size_t incoming = block->data_len() + (block->is_large() ? 8 : 8 * block->entry_count());
  // A block that still fits beside the pending entries is added entry by entry, which avoids a
  // trail of undersized blocks. With a 4096-byte block size and 1000 bytes pending, a block of
  // 2000 bytes and 10 entries counts as 2080, and 3080 is below the limit.
  bool one_by_one = block_builder_.estimated_size() + incoming < block_size_;
  if (!one_by_one && !should_encode_none_) {
    for (std::size_t i = 0; i < block->entry_count() && !one_by_one; ++i) {
      Block::EntryAt e = block->entry(i);
      // A single deletion marker forces the slow path, because only add() filters markers out.
      one_by_one = e.value_end == e.value_start;
    }
  }
  if (one_by_one) {
    for (std::size_t i = 0; i < block->entry_count(); ++i) {
      Block::EntryAt e = block->entry(i);
      add(e.key, block->value_bytes(e));
    }
    return;
  }
  // Pending entries have smaller keys and must reach the buffer first.
  flush_builder();
  first_key_ = block->first_key();
  last_key_ = block->last_key();
  finish_current_block(block);
}

void SsTableBuilder::finish_current_block(const std::shared_ptr<const Block>& block) {
  // The block goes straight to the end of the buffer, where an open block would still be growing.
  if (!block_builder_.is_empty()) fault("assertion failed: self.block_builder.is_empty()");
  BlockMeta m;
  m.offset = buffer_.size();
  m.compression_type = block->encode(buffer_, compression_);
  m.is_large = block->is_large();
  m.first_key = std::exchange(first_key_, {});
  if (!m.is_large) m.last_key = std::exchange(last_key_, {});
  last_key_.clear();
  metas_.push_back(std::move(m));
}

// Writes the count, the metas, their checksum and the section's own offset, in the layout import
// reads back. Any change here must be mirrored there.
void append_meta_section(Bytes& file, const std::vector<BlockMeta>& metas) {
  std::size_t meta_offset = file.size();
  put_u32_le(file, static_cast<std::uint32_t>(metas.size()));
  for (const BlockMeta& m : metas) {
    put_u32_le(file, static_cast<std::uint32_t>(m.offset));
    put_u16_le(file, static_cast<std::uint16_t>(m.first_key.size()));
    file.insert(file.end(), m.first_key.begin(), m.first_key.end());
    file.push_back(static_cast<std::uint8_t>((m.is_large ? 0x80 : 0) | static_cast<std::uint8_t>(m.compression_type)));
    if (!m.is_large) {
      put_u16_le(file, static_cast<std::uint16_t>(m.last_key->size()));
      file.insert(file.end(), m.last_key->begin(), m.last_key->end());
    }
  }
  put_u32_le(file, vorn_xxh32(ByteView(file).subspan(meta_offset + 4)));
  put_u32_le(file, static_cast<std::uint32_t>(meta_offset));
}

// Spends the builder: its buffer and metas move into the table. The last block must be flushed
// before the metadata offset is taken.
SsTable SsTableBuilder::finish() {
  flush_builder();
  std::size_t meta_offset = buffer_.size();
  append_meta_section(buffer_, metas_);
  auto data = std::make_shared<const Bytes>(std::move(buffer_));
  return SsTable(SharedBytes::from(std::move(data)), std::move(metas_), meta_offset);
}

// ---- iterator

SsTableIter::SsTableIter(const SsTable& table, const KeyBound& start, const KeyBound& end)
    : table_(&table), end_(end) {
  if (table.block_count() == 0) {
    empty_ = true;
    return;
  }
  front_block_ = start.kind == KeyBound::Kind::Unbounded ? 0 : table.start_block_for(start.key);
  back_block_ = end.kind == KeyBound::Kind::Unbounded ? table.block_count() - 1 : table.block_index_for_end(end.key);
  // The end lies in a block before the start, so the range is empty. `front_` then stays unset,
  // which is why next() and next_back() test `empty_` first.
  if (back_block_ < front_block_) {
    empty_ = true;
    return;
  }
  front_.emplace(table.get_block(front_block_));
  if (start.kind != KeyBound::Kind::Unbounded) front_->seek_front(start.key);
  // When both bounds fall in one block, a single iterator carries both cursors, so the ends cannot
  // yield the same entry twice.
  BlockIter* back = &*front_;
  if (back_block_ != front_block_) {
    back_.emplace(table.get_block(back_block_));
    back = &*back_;
  }
  if (start.kind == KeyBound::Kind::Excluded && front_->front_valid() && front_->front_key() == start.key) front_->next();
  apply_end(*back);
  // Either end may have nothing in its first block. With blocks b..f and h..k, a start of g picks
  // the first block, finds nothing there and must move on to h.
  settle();
}

void SsTableIter::apply_end(BlockIter& it) const {
  if (end_.kind == KeyBound::Kind::Unbounded) return;
  it.seek_back(end_.key);
  if (end_.kind == KeyBound::Kind::Excluded && it.back_valid() && it.back_key() == end_.key) it.next_back();
}

// Moves an exhausted end to the next block towards the other end; when the
// two meet, one block iterator serves both. The end block is found by the
// last keys of the blocks, so a block whose last key is the end key is passed
// over and the back steps back into it: the end bound applies there too,
// or an excluded end key would be yielded.
void SsTableIter::settle() {
  while (back_ && !front_->front_valid() && front_block_ < back_block_) {
    ++front_block_;
    if (front_block_ == back_block_) {
      // Moved rather than reloaded, because its back cursor already reflects the end bound and
      // what next_back() has taken. The start bound needs no second look: later blocks begin above
      // it.
      front_ = std::move(back_);
      back_.reset();
    } else {
      front_.emplace(table_->get_block(front_block_));
    }
  }
  while (back_ && !back_->back_valid() && back_block_ > front_block_) {
    --back_block_;
    if (back_block_ == front_block_) {
      back_.reset();  // front_'s back cursor still stands on its block's last entry
      apply_end(*front_);
    } else {
      back_.emplace(table_->get_block(back_block_));
      apply_end(*back_);
    }
  }
}

std::optional<KvEntry> SsTableIter::next() {
  if (empty_) return std::nullopt;
  auto e = front_->next();
  if (!e) return std::nullopt;
  // Settling after each step leaves both cursors ready for the next call, from whichever end it
  // comes.
  settle();
  return e;
}

std::optional<KvEntry> SsTableIter::next_back() {
  if (empty_) return std::nullopt;
  BlockIter& b = back_ ? *back_ : *front_;
  auto e = b.next_back();
  if (!e) return std::nullopt;
  settle();
  return e;
}

}  // namespace vorn
