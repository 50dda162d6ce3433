/*
 * Converts blocks of a sorted table between stored bytes and entries, and walks the entries from
 * both ends. When reading, decode strips the checksum, inflates the body and has check_normal
 * prove the layout before a Block exists; entry() relies on that and does no bounds checks of its
 * own. When writing, BlockBuilder lays a raw body straight into the table's buffer, while encode
 * produces the stored form of an existing Block. Cursors reach entries through entry() and mark an
 * invalid position with an empty key, so building and decoding both refuse empty keys.
 */
#include "engine/kv_store/block.h"

#include <algorithm>

#include "engine/common/checksum.h"
#include "engine/common/fault.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {
VornError invalid_bytes() { return VornError::DecodeError{"Invalid bytes"}; }
}  // namespace

// Needs i < entry_count(); a large block ignores i. Entry 0 is a bare value, its key being
// first_key. Later entries are a shared-prefix length p (1 byte), a suffix length s (2 bytes), the
// suffix, then the value. With first key "apple", "apricot" is stored as p = 2, s = 5, "ricot",
// and its value begins at start + 8.
Block::EntryAt Block::entry(std::size_t i) const {
  if (const Large* l = large()) return EntryAt{l->key, 0, l->value.size()};
  const Normal& n = *normal();
  std::size_t end = i + 1 < n.offsets.size() ? n.offsets[i + 1] : n.data.size();
  if (i == 0) return EntryAt{n.first_key, 0, end};
  std::size_t start = n.offsets[i];
  std::size_t p = n.data[start];
  std::size_t s = read_u16_le(&n.data[start + 1]);
  Bytes key(n.first_key.begin(), n.first_key.begin() + static_cast<std::ptrdiff_t>(p));
  key.insert(key.end(), n.data.begin() + static_cast<std::ptrdiff_t>(start + 3),
             n.data.begin() + static_cast<std::ptrdiff_t>(start + 3 + s));
  return EntryAt{std::move(key), start + 3 + s, end};
}

ByteView Block::value_bytes(const EntryAt& e) const {
  const Bytes& src = is_large() ? large()->value : normal()->data;
  return ByteView(src).subspan(e.value_start, e.value_end - e.value_start);
}

// Needs at least one entry, since size() - 1 would wrap on an empty normal block; check_normal
// rejects a count of 0.
Bytes Block::last_key() const {
  if (is_large()) return large()->key;
  return entry(normal()->offsets.size() - 1).key;
}

CompressionType Block::encode(Bytes& out, CompressionType requested) const {
  // The stored bytes already end in their checksum, so this path must return before another is
  // appended.
  if (stored_ && stored_->compression == requested) {
    out.insert(out.end(), stored_->bytes.view().begin(), stored_->bytes.view().end());
    return requested;
  }
  Bytes body_buf;
  ByteView body;
  if (const Large* l = large()) {
    body = l->value;
  } else {
    const Normal& n = *normal();
    body_buf.reserve(n.data.size() + 2 * n.offsets.size() + 2);
    body_buf = n.data;
    for (std::uint16_t o : n.offsets) put_u16_le(body_buf, o);
    put_u16_le(body_buf, static_cast<std::uint16_t>(n.offsets.size()));
    body = body_buf;
  }
  std::size_t start = out.size();
  compress_into(out, body, requested);
  CompressionType used = requested;
  // LZ4 output longer than the raw body is dropped and the body stored as is; equal length keeps
  // LZ4. Readers need the returned type, not the requested one, to decode the block.
  if (requested == CompressionType::LZ4 && out.size() - start > body.size()) {
    out.resize(start);
    out.insert(out.end(), body.begin(), body.end());
    used = CompressionType::None;
  }
  // Hashes only what this call appended, in its final form, so it has to follow the fallback
  // above.
  put_u32_le(out, vorn_xxh32(ByteView(out).subspan(start)));
  return used;
}

namespace {

// The key of the entry at `start` (not the first), rebuilt into `key`
// without allocating once `key` has grown.
void rebuild_key(Bytes& key, ByteView first_key, ByteView data, std::size_t start, std::size_t p, std::size_t s) {
  key.assign(first_key.begin(), first_key.begin() + static_cast<std::ptrdiff_t>(p));
  key.insert(key.end(), data.begin() + static_cast<std::ptrdiff_t>(start + 3),
             data.begin() + static_cast<std::ptrdiff_t>(start + 3 + s));
}

struct NormalLayout {
  std::size_t count = 0;
  std::size_t data_len = 0;
};

// Every entry must be well formed and keys strictly increasing, so that
// cursors never read outside the block. `last` receives the last key; `key`
// is a work buffer.
std::expected<NormalLayout, VornError> check_normal(ByteView buf, ByteView first_key, Bytes& last, Bytes& key) {
  std::size_t n = buf.size();
  if (n < 2) return std::unexpected(invalid_bytes());
  std::size_t count = read_u16_le(&buf[n - 2]);
  // Keeps the subtraction below from wrapping: a count of 10 needs at least 22 bytes for its
  // offsets and the count itself.
  if (count == 0 || n < 2 * count + 2) return std::unexpected(invalid_bytes());
  std::size_t data_len = n - 2 * count - 2;
  if (data_len > kMaxBlockEntriesLen) return std::unexpected(invalid_bytes());
  ByteView data = buf.first(data_len);
  auto offset = [&](std::size_t i) -> std::size_t { return read_u16_le(&buf[data_len + 2 * i]); };
  // entry() takes the first value to start at 0 without reading this offset.
  if (offset(0) != 0) return std::unexpected(invalid_bytes());
  if (count >= 2 && offset(1) > data_len) return std::unexpected(invalid_bytes());
  last.assign(first_key.begin(), first_key.end());
  std::size_t prev_start = 0;
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t start = offset(i);
    std::size_t end = i + 1 < count ? offset(i + 1) : data_len;
    // The order matters: end < start is ruled out before end - start is computed, and the 3 bytes
    // guarantee that p and s can be read.
    if (start < prev_start || end < start || end > data_len || end - start < 3) return std::unexpected(invalid_bytes());
    std::size_t p = data[start];
    std::size_t s = read_u16_le(&data[start + 1]);
    // Must come before rebuild_key, which copies p and s bytes without checking them.
    if (p > first_key.size() || start + 3 + s > end) return std::unexpected(invalid_bytes());
    rebuild_key(key, first_key, data, start, p, s);
    if (key.empty() || compare_keys(key, last) != std::strong_ordering::greater) return std::unexpected(invalid_bytes());
    // The accepted key becomes the one to beat, and the old buffer is reused for the next key.
    std::swap(last, key);
    prev_start = start;
  }
  return NormalLayout{count, data_len};
}

// Per-thread work buffers for decoding, kept between blocks.
struct DecodeScratch {
  Bytes body, last, key;
};
// The next decode or validate on the same thread overwrites these buffers, so whatever outlives
// the call has to be copied out.
DecodeScratch& decode_scratch() {
  thread_local DecodeScratch scratch;
  return scratch;
}

}  // namespace

std::expected<std::shared_ptr<const Block>, VornError> Block::decode(SharedBytes stored, bool is_large,
                                                                     ByteView first_key,
                                                                     CompressionType compression) {
  if (first_key.empty() || stored.size() < 4) return std::unexpected(invalid_bytes());
  ByteView body = stored.view().first(stored.size() - 4);
  // A large block's body is the value alone, with no offsets or count to check.
  if (is_large) {
    Bytes buf;
    auto ok = decompress_into(buf, body, compression, kMaxLargeBlockValue);
    if (!ok) return std::unexpected(std::move(ok.error()));
    Stored kept{std::move(stored), compression};
    return std::make_shared<const Block>(Large{Bytes(first_key.begin(), first_key.end()), std::move(buf)},
                                         std::move(kept));
  }
  DecodeScratch& scratch = decode_scratch();
  auto decoded = decompress_view(scratch.body, body, compression, kMaxNormalBlockBody);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto layout = check_normal(*decoded, first_key, scratch.last, scratch.key);
  if (!layout) return std::unexpected(std::move(layout.error()));
  Normal block;
  block.offsets.resize(layout->count);
  for (std::size_t i = 0; i < layout->count; ++i) block.offsets[i] = read_u16_le(&(*decoded)[layout->data_len + 2 * i]);
  // Without compression, decoded views the bytes of stored itself, so everything is copied out
  // before stored is moved below.
  block.data.assign(decoded->begin(), decoded->begin() + static_cast<std::ptrdiff_t>(layout->data_len));
  block.first_key.assign(first_key.begin(), first_key.end());
  return std::make_shared<const Block>(std::move(block), Stored{std::move(stored), compression});
}

// On failure last_key may hold an earlier key of the block, because check_normal updates it as it
// goes.
std::expected<void, VornError> Block::validate(ByteView stored, bool is_large, ByteView first_key,
                                               CompressionType compression, Bytes& last_key) {
  if (first_key.empty() || stored.size() < 4) return std::unexpected(invalid_bytes());
  ByteView body = stored.first(stored.size() - 4);
  if (is_large) {
    auto n = decompressed_length(body, compression, kMaxLargeBlockValue);
    if (!n) return std::unexpected(std::move(n.error()));
    last_key.assign(first_key.begin(), first_key.end());
    return {};
  }
  DecodeScratch& scratch = decode_scratch();
  auto decoded = decompress_view(scratch.body, body, compression, kMaxNormalBlockBody);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto layout = check_normal(*decoded, first_key, last_key, scratch.key);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return {};
}

bool BlockBuilder::add(Bytes& out, ByteView key, ByteView value) {
  // Refused even by an empty builder, so retrying in a new block does not help.
  if (key.empty()) return false;
  if (is_empty()) {
    start_ = out.size();
    first_key_.assign(key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
    data_len_ = value.size();
    // Only the value's size decides this. A large block records no offset, and large_ is what
    // stops is_empty() from reporting true.
    if (value.size() > kMaxBlockEntriesLen || value.size() > block_size_) {
      large_ = true;
    } else {
      offsets_.push_back(0);
    }
    return true;
  }
  if (offsets_.size() >= 65535) return false;
  // The shared length is stored in one byte, hence the cap of 255.
  std::size_t limit = std::min<std::size_t>({key.size(), first_key_.size(), 255});
  std::size_t p = 0;
  while (p < limit && key[p] == first_key_[p]) ++p;
  // A key that runs through the whole shorter key without a difference (a
  // prefix relation, or equality) is written whole.
  if (p == std::min(key.size(), first_key_.size())) p = 0;
  std::size_t s = key.size() - p;
  // Also keeps s and the new offset within 16 bits. A large block takes no second entry: its
  // data_len_ already exceeds this limit or the block size tested next.
  if (data_len_ + 3 + s + value.size() > kMaxBlockEntriesLen) return false;
  if (estimated_size() + s + value.size() + 3 > block_size_) return false;
  // Offsets count from the block's start, not from the start of out.
  offsets_.push_back(static_cast<std::uint16_t>(data_len_));
  std::uint8_t head[3] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)};
  out.insert(out.end(), head, head + 3);
  out.insert(out.end(), key.begin() + static_cast<std::ptrdiff_t>(p), key.end());
  out.insert(out.end(), value.begin(), value.end());
  data_len_ += 3 + s + value.size();
  return true;
}

// Call only after an add: an empty builder would write a count of 0, which decode rejects. start_
// is left alone, so start() still locates the body afterwards.
void BlockBuilder::finish_body(Bytes& out) {
  if (!large_) {
    for (std::uint16_t o : offsets_) put_u16_le(out, o);
    put_u16_le(out, static_cast<std::uint16_t>(offsets_.size()));
  }
  offsets_.clear();
  data_len_ = 0;
  large_ = false;
}

BlockIter::BlockIter(std::shared_ptr<const Block> block) : block_(std::move(block)) {
  set_front(0);
  set_back(count() - 1);
}

BlockIter BlockIter::new_from(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.seek_front(key);
  return it;
}

BlockIter BlockIter::new_to(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.seek_back(key);
  return it;
}

// An index outside the block is kept while the key is cleared, so front and back can still be
// compared by index.
void BlockIter::place(Pos& p, std::int64_t i) const {
  p.index = i;
  if (i < 0 || i >= count()) {
    p.key.clear();
    p.value_start = p.value_end = 0;
    return;
  }
  Block::EntryAt e = block_->entry(static_cast<std::size_t>(i));
  p.key = std::move(e.key);
  p.value_start = e.value_start;
  p.value_end = e.value_end;
}

void BlockIter::set_front(std::int64_t i) { place(front_, i); }
void BlockIter::set_back(std::int64_t i) { place(back_, i); }

void BlockIter::seek_front(ByteView key) {
  std::int64_t lo = 0, hi = count();
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    auto c = compare_keys(block_->entry(static_cast<std::size_t>(mid)).key, key);
    if (c == std::strong_ordering::equal) {
      lo = mid;
      break;
    }
    if (c == std::strong_ordering::less) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  set_front(lo);
}

void BlockIter::seek_back(ByteView key) {
  // Starting at the front keeps the back from landing more than one before it. If even the front's
  // key is greater than key, the back ends at front - 1 and both ends become invalid.
  std::int64_t lo = std::max<std::int64_t>(front_.index, 0), hi = count();
  // The last entry from the front on whose key is <= key: lo ends one past it.
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    if (compare_keys(block_->entry(static_cast<std::size_t>(mid)).key, key) != std::strong_ordering::greater) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  set_back(lo - 1);
}

SharedBytes BlockIter::value_of(const Pos& p) const {
  // The key can stay empty because value_bytes reads only the range.
  return SharedBytes::view_of(block_, block_->value_bytes(Block::EntryAt{{}, p.value_start, p.value_end}));
}
SharedBytes BlockIter::front_value() const { return value_of(front_); }
SharedBytes BlockIter::back_value() const { return value_of(back_); }

std::optional<std::pair<Bytes, SharedBytes>> BlockIter::next() {
  if (!front_valid()) return std::nullopt;
  std::pair<Bytes, SharedBytes> out{front_.key, front_value()};
  std::int64_t i = front_.index + 1;
  if (i > back_.index) {
    place(front_, count());  // past the back: exhausted
    // Replaces the count() set by place with back + 1, so back_valid() fails too and next_back()
    // cannot return the same entry again. With three entries, next, next_back, next yield 0, 2, 1,
    // leaving front at 2 and back at 1.
    front_.index = i;
  } else {
    set_front(i);
  }
  return out;
}

std::optional<std::pair<Bytes, SharedBytes>> BlockIter::next_back() {
  if (!back_valid()) return std::nullopt;
  std::pair<Bytes, SharedBytes> out{back_.key, back_value()};
  std::int64_t i = back_.index - 1;
  if (i < front_.index) {
    place(back_, -1);
    // Mirrors next(): the back rests at front - 1, which ends both directions.
    back_.index = i;
  } else {
    set_back(i);
  }
  return out;
}

}  // namespace vorn
