#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/kv_store/compress.h"
#include "engine/kv_store/shared_bytes.h"

namespace vorn {

// The cap on a normal block's entries region, which keeps offsets in a u16.
inline constexpr std::size_t kMaxBlockEntriesLen = 65535;
// A normal block's body: entries, a u16 offset per entry (at most 65,535),
// and the count.
inline constexpr std::size_t kMaxNormalBlockBody = kMaxBlockEntriesLen + 2 * 65535 + 2;
// The most a large block's value may inflate to when it is decompressed.
inline constexpr std::size_t kMaxLargeBlockValue = 64u << 20;

// A decoded block of a sorted table, immutable and shared between the block
// cache and its cursors. A normal block holds entries in strictly increasing
// key order, keys stored as differences from its first key (which travels in
// the block's meta); a large block holds one entry too big for a normal one.
class Block {
 public:
  struct Normal {
    std::vector<std::uint16_t> offsets;  // entry starts in `data`; offsets[0] = 0
    kestrane::base::Bytes data;          // the entries region
    kestrane::base::Bytes first_key;
  };
  struct Large {
    kestrane::base::Bytes key;
    kestrane::base::Bytes value;
  };
  // The exact bytes a decoded block was read from (body and checksum).
  struct Stored {
    SharedBytes bytes;
    CompressionType compression = CompressionType::None;
  };

  explicit Block(Normal n) : v_(std::move(n)) {}
  explicit Block(Large l) : v_(std::move(l)) {}
  Block(Normal n, Stored stored) : v_(std::move(n)) { stored_.emplace(std::move(stored)); }
  Block(Large l, Stored stored) : v_(std::move(l)) { stored_.emplace(std::move(stored)); }

  bool is_large() const { return std::holds_alternative<Large>(v_); }
  const Normal* normal() const { return std::get_if<Normal>(&v_); }
  const Large* large() const { return std::get_if<Large>(&v_); }
  std::size_t entry_count() const { return is_large() ? 1 : normal()->offsets.size(); }
  // Weight in the block cache: the entries region, or the value.
  std::size_t data_len() const { return is_large() ? large()->value.size() : normal()->data.size(); }
  const kestrane::base::Bytes& first_key() const { return is_large() ? large()->key : normal()->first_key; }
  kestrane::base::Bytes last_key() const;

  // Key of entry i and the range of its value inside data (or the value).
  struct EntryAt {
    kestrane::base::Bytes key;
    std::size_t value_start = 0, value_end = 0;
  };
  EntryAt entry(std::size_t i) const;
  kestrane::base::ByteView value_bytes(const EntryAt& e) const;

  // Appends the stored form (body, compressed when that pays, then the
  // xxHash32 of the stored body) and returns the compression used. A block
  // read with the same compression re-emits its stored bytes.
  CompressionType encode(kestrane::base::Bytes& out, CompressionType requested) const;
  static std::expected<std::shared_ptr<const Block>, VornError> decode(SharedBytes stored, bool is_large,
                                                                       kestrane::base::ByteView first_key,
                                                                       CompressionType compression);
  // Checks stored bytes exactly as decode does, without building the block;
  // `last_key` receives the block's last key.
  static std::expected<void, VornError> validate(kestrane::base::ByteView stored, bool is_large,
                                                 kestrane::base::ByteView first_key, CompressionType compression,
                                                 kestrane::base::Bytes& last_key);

 private:
  std::variant<Normal, Large> v_;
  std::optional<Stored> stored_;
};

// Accumulates one block's body at the end of a table's buffer, so each
// entry is copied once, straight to where it is stored. The buffer is passed
// to each call (the table builder that owns it may move).
class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t block_size) : block_size_(block_size) {}

  // False when the entry does not belong in this block: the caller finishes
  // it and starts a new one. The first entry starts the block at out's end.
  bool add(kestrane::base::Bytes& out, kestrane::base::ByteView key, kestrane::base::ByteView value);
  bool is_empty() const { return !large_ && offsets_.empty(); }
  bool is_large() const { return large_; }
  // Where the block's body starts in the buffer.
  std::size_t start() const { return start_; }
  // The size estimate the table builder compares with the block size.
  std::size_t estimated_size() const { return large_ ? data_len_ : data_len_ + 2 * offsets_.size() + 6; }
  // Appends what ends the body (a normal block's offsets and count), so
  // that out[start()..] is the raw body, and readies the builder for the
  // next block.
  void finish_body(kestrane::base::Bytes& out);

 private:
  std::vector<std::uint16_t> offsets_;
  kestrane::base::Bytes first_key_;
  std::size_t start_ = 0;
  std::size_t data_len_ = 0;
  std::size_t block_size_;
  bool large_ = false;
};

// A cursor pair over one block: the front moves forward, the back backward,
// and each entry is read once from either end.
class BlockIter {
 public:
  explicit BlockIter(std::shared_ptr<const Block> block);
  static BlockIter new_from(std::shared_ptr<const Block> block, kestrane::base::ByteView key);
  static BlockIter new_to(std::shared_ptr<const Block> block, kestrane::base::ByteView key);

  void seek_front(kestrane::base::ByteView key);
  void seek_back(kestrane::base::ByteView key);
  void set_front(std::int64_t i);
  void set_back(std::int64_t i);

  bool front_valid() const { return !front_.key.empty() && back_.index >= front_.index; }
  bool back_valid() const { return !back_.key.empty() && back_.index >= front_.index; }
  const kestrane::base::Bytes& front_key() const { return front_.key; }
  const kestrane::base::Bytes& back_key() const { return back_.key; }
  SharedBytes front_value() const;
  SharedBytes back_value() const;

  std::optional<std::pair<kestrane::base::Bytes, SharedBytes>> next();
  std::optional<std::pair<kestrane::base::Bytes, SharedBytes>> next_back();

 private:
  struct Pos {
    std::int64_t index = 0;
    kestrane::base::Bytes key;  // empty: invalid
    std::size_t value_start = 0, value_end = 0;
  };
  void place(Pos& p, std::int64_t i) const;
  SharedBytes value_of(const Pos& p) const;
  std::int64_t count() const { return static_cast<std::int64_t>(block_->entry_count()); }

  std::shared_ptr<const Block> block_;
  Pos front_, back_;
};

}  // namespace vorn
